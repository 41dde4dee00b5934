/*
 * Lets libpq parse the connection string, sets host, hostaddr and port apart from the other
 * settings, and builds one ConnAttempt per host from them. The lists are split and their lengths
 * compared before any element is used by index. A single host returns early with its settings as
 * written; several hosts are walked once per round.
 */
#include "storage/pg/host_list.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>

#include "storage/pg/errors.h"
#include "util/format.h"

namespace nalu::pg {

namespace {

// Keeps empty elements, since positions must match across the lists: ",h2" gives "" and "h2". Even
// "" gives one element, so the result is never empty and ports[0] exists.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

bool IsHostKey(std::string_view k) { return k == "host" || k == "hostaddr" || k == "port"; }

}  // namespace

Result<std::vector<ConnAttempt>> ConnAttempts(std::string_view conn_string) {
  char* err = nullptr;
  // libpq needs a terminated string, which a string_view does not promise.
  const std::string text(conn_string);
  // Owns the option array; host, hostaddr and port below may point into it, so it must live as
  // long as they are used.
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> opts(
      PQconninfoParse(text.c_str(), &err), PQconninfoFree);
  if (!opts) {
    std::string msg = err ? LibpqMessage(err) : "cannot parse the connection string";
    if (err) PQfreemem(err);
    return Error(msg, ErrorKind::kInvalidInput);
  }
  std::vector<std::pair<std::string, std::string>> common;
  const char* host = nullptr;
  const char* hostaddr = nullptr;
  const char* port = nullptr;
  std::string session_attrs;
  for (PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
    // A null value means that the string does not set the option; it is left out so that libpq
    // applies its own default.
    if (o->val == nullptr) continue;
    std::string_view k = o->keyword;
    if (k == "host") host = o->val;
    if (k == "hostaddr") hostaddr = o->val;
    if (k == "port") port = o->val;
    if (k == "target_session_attrs") session_attrs = o->val;
    if (!IsHostKey(k)) common.emplace_back(o->keyword, o->val);
  }
  // The environment's hosts apply only when the string names neither, so a PGHOSTADDR is not
  // paired with a host from the string. PGPORT is looked up separately and can complete a string
  // that has a host.
  if (host == nullptr && hostaddr == nullptr) {
    host = std::getenv("PGHOST");
    hostaddr = std::getenv("PGHOSTADDR");
  }
  if (port == nullptr) port = std::getenv("PGPORT");
  std::vector<std::string> hosts = SplitList(host ? host : "");
  std::vector<std::string> addrs = SplitList(hostaddr ? hostaddr : "");
  std::vector<std::string> ports = SplitList(port ? port : "");
  // host sets the number of attempts and hostaddr does so only without it; with neither there is
  // one attempt, to libpq's default.
  const size_t n = host ? hosts.size() : hostaddr ? addrs.size() : 1;
  // Without host, n is the length of addrs itself, so this can fail only when both lists are
  // given.
  if (hostaddr && addrs.size() != n) {
    return Error(
        Format("could not match %v host names to %v hostaddr values", hosts.size(), addrs.size()),
        ErrorKind::kInvalidInput);
  }
  if (ports.size() != 1 && ports.size() != n) {
    return Error(Format("could not match %v port numbers to %v hosts", ports.size(), n),
                 ErrorKind::kInvalidInput);
  }
  if (n <= 1) {
    // One host: libpq reads the settings as written.
    ConnAttempt one;
    one.settings = std::move(common);
    for (PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
      // Only values from the string are copied. A host taken from the environment shows in
      // `where`, and libpq reads it from there itself.
      if (o->val != nullptr && IsHostKey(o->keyword)) one.settings.emplace_back(o->keyword, o->val);
    }
    one.where = (host ? hosts[0] : hostaddr ? addrs[0] : "") + ":" + ports[0];
    return std::vector<ConnAttempt>{std::move(one)};
  }
  // Rounds of target_session_attrs; "" keeps the string's own.
  std::vector<std::string> rounds = {""};
  if (session_attrs == "prefer-standby") rounds = {"standby", "any"};
  std::vector<ConnAttempt> out;
  for (const std::string& round : rounds) {
    // Hosts are the inner loop, so each is tried as a standby before any is taken as it is: two
    // hosts under prefer-standby give four attempts.
    for (size_t i = 0; i < n; ++i) {
      ConnAttempt a;
      for (const auto& [k, v] : common) {
        a.settings.emplace_back(k, k == "target_session_attrs" && !round.empty() ? round : v);
      }
      // An empty element means libpq's default, as in the list.
      if (host && !hosts[i].empty()) a.settings.emplace_back("host", hosts[i]);
      if (hostaddr && !addrs[i].empty()) a.settings.emplace_back("hostaddr", addrs[i]);
      const std::string& p = ports.size() == 1 ? ports[0] : ports[i];
      if (!p.empty()) a.settings.emplace_back("port", p);
      // More than one host means that host or hostaddr is set, so addrs[i] exists when host is
      // null.
      a.where = (host ? hosts[i] : addrs[i]) + ":" + p;
      out.push_back(std::move(a));
    }
  }
  return out;
}

}  // namespace nalu::pg

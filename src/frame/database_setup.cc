#include "frame/database_setup.h"

#include <libpq-fe.h>

#include <boost/url.hpp>
#include <string_view>
#include <utility>

#include "storage/migrate/license_migrator.h"
#include "storage/pg/conn_string.h"
#include "storage/pg/errors.h"
#include "util/context.h"
#include "util/format.h"

namespace nalu::frame {

namespace {

// A URI's host list may name several hosts ("h1:5432,h2:5433"), which a
// URI parser refuses: the list is set aside and a placeholder host parsed
// in its place.
constexpr std::string_view kHostsPlaceholder = "hosts.invalid";

// Where the host list of URI `s` lies (after the user info, before the path).
std::pair<size_t, size_t> HostListSpan(std::string_view s) {
  const size_t begin_auth = s.find("://") + 3;
  size_t end = s.find_first_of("/?#", begin_auth);
  if (end == std::string_view::npos) end = s.size();
  const size_t at = s.rfind('@', end);
  const size_t begin = at != std::string_view::npos && at >= begin_auth ? at + 1 : begin_auth;
  return {begin, end};
}

// The settings of one connection string in its URI form.
struct URIStrings {
  std::string admin;
  std::string service;
  std::string admin_user;
};

Result<URIStrings> BuildURIs(const DatabaseOptions& options) {
  std::string text = options.connection_string;
  auto [hb, he] = HostListSpan(text);
  const std::string hosts = text.substr(hb, he - hb);
  const bool listed = hosts.find(',') != std::string::npos;
  if (listed) text.replace(hb, he - hb, kHostsPlaceholder);
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    // The parser's message names the fault, never the input text.
    return Errorf("failed to parse connection string: %v",
                  Error(parsed.error().message(), ErrorKind::kInvalidInput));
  }
  boost::urls::url admin_url(*parsed);
  if (options.connect_timeout > std::chrono::nanoseconds(0)) {
    auto secs = std::chrono::ceil<std::chrono::seconds>(options.connect_timeout).count();
    admin_url.params().set("connect_timeout", std::to_string(secs));
  }
  admin_url.normalize();
  // Puts the host list back in place of the placeholder.
  auto text_of = [&](const boost::urls::url& u) {
    std::string out(u.buffer());
    if (listed) {
      auto [b, e] = HostListSpan(out);
      out.replace(b, e - b, hosts);
    }
    return out;
  };
  URIStrings out;
  out.admin = text_of(admin_url);
  out.admin_user = admin_url.has_userinfo() ? std::string(admin_url.user()) : std::string();
  out.service = out.admin;
  if (!options.runtime_user.empty()) {
    boost::urls::url service_url = admin_url;
    service_url.set_user(options.runtime_user);
    service_url.set_password(options.runtime_password);
    out.service = text_of(service_url);
  }
  return out;
}

// A key=value value in single quotes, with \ and ' escaped.
std::string Quoted(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// The same for a string of the key=value form ("host=h1,h2 port=1,2 ...").
Result<URIStrings> BuildKeyValues(const DatabaseOptions& options) {
  std::string admin = options.connection_string;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(admin.c_str(), &err);
  if (!opts) {
    std::string msg = err ? pg::LibpqMessage(err) : "malformed";
    if (err) PQfreemem(err);
    return Errorf("failed to parse connection string: %v",
                  Error(pg::ScrubSecrets(msg, admin), ErrorKind::kInvalidInput));
  }
  PQconninfoFree(opts);
  URIStrings out;
  if (options.connect_timeout > std::chrono::nanoseconds(0)) {
    auto secs = std::chrono::ceil<std::chrono::seconds>(options.connect_timeout).count();
    pg::DropConnParams(admin, "connect_timeout");
    admin += " connect_timeout=" + std::to_string(secs);
  }
  for (const pg::ConnParam& p : pg::ConnParams(admin)) {
    if (p.key == "user") out.admin_user = pg::ConnParamValue(admin, p);
  }
  out.admin = admin;
  out.service = admin;
  if (!options.runtime_user.empty()) {
    pg::DropConnParams(out.service, "user");
    pg::DropConnParams(out.service, "password");
    out.service +=
        " user=" + Quoted(options.runtime_user) + " password=" + Quoted(options.runtime_password);
  }
  return out;
}

}  // namespace

Result<DatabaseSettings> ConnectionStrings(const DatabaseOptions& options) {
  const bool has_user = !options.runtime_user.empty();
  const bool has_password = !options.runtime_password.empty();
  auto built =
      pg::IsConnURI(options.connection_string) ? BuildURIs(options) : BuildKeyValues(options);
  if (!built.ok()) return built.error();
  DatabaseSettings settings;
  settings.admin_connection_string = built->admin;
  settings.service_connection_string = built->service;
  settings.admin_user = built->admin_user;
  if (!has_user && has_password)
    return Error("runtime user options is required", ErrorKind::kInvalidInput);
  if (has_user && !has_password)
    return Error("runtime password option is required", ErrorKind::kInvalidInput);
  return settings;
}

Result<DatabaseSettings> PrepareDatabase(const DatabaseOptions& options) {
  auto strings = ConnectionStrings(options);
  if (!strings.ok()) return strings.error();
  DatabaseSettings settings = std::move(*strings);
  const std::string& admin_user = settings.admin_user;

  auto migrator = migrate::LicenseMigrator::New(
      Context::Background(), {.Enabled = false,
                              .AdminConnectionString = settings.admin_connection_string,
                              .RuntimeConnectionString = "",
                              .AdminUser = admin_user,
                              .RuntimeUser = options.runtime_user});
  if (!migrator.ok()) return Errorf("failed to initalize migrator: %w", migrator.error());
  // Every way out closes the migrator; its close error is of no interest.
  struct Closer {
    migrate::LicenseMigrator* m;
    ~Closer() { (void)m->Close(); }
  } closer{migrator->get()};

  if (options.migrate) {
    if (auto st = (*migrator)->Migrate(); !st.ok())
      return Errorf("failed to migrate license database: %w", st.error());
  }
  auto latest = (*migrator)->HasLatestVersion();
  if (!latest.ok())
    return Errorf("failed to check if license database has latest version: %w", latest.error());
  if (!*latest)
    return Error("license database does not have latest version, migration is necessary");
  return settings;
}

}  // namespace nalu::frame

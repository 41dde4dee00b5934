/*
 * Checks a request's access token before the wrapped handler runs. RequireRights asks right_for
 * which right is needed, PresentedToken takes the token from the Authorization header, and the
 * current token set decides; Refuse answers 401 or 403. A token set is never changed once built:
 * Reload swaps in a new one under the lock while running requests keep the one they hold.
 */
#include "http/access_control.h"

#include <utility>

#include "http/error_reply.h"
#include "util/ascii.h"
#include "util/logging.h"

namespace nalu::http {

namespace {

// The value of one character of the standard Base64 alphabet, or -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes standard Base64 (padding optional); nullopt on any other text.
std::optional<std::string> DecodeBase64(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // Four characters carry three bytes; a single one left over holds 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    // "TW" gives 19 and 22, together 12 bits: the top 8 are "M", and 4 wait for the next
    // character. Older bits shifted out of acc have already been written.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Splits "Scheme credentials" at the first run of blanks.
std::pair<std::string_view, std::string_view> SplitScheme(std::string_view value) {
  value = util::Trim(value);
  size_t sp = value.find_first_of(" \t");
  if (sp == std::string_view::npos) return {value, {}};
  return {value.substr(0, sp), util::Trim(value.substr(sp))};
}

boost::asio::awaitable<void> Refuse(const log::Logger& logger, ResponseWriter& w, Request& req,
                                    int status, std::string msg, std::string detail) {
  if (status == 401) {
    // Clears an earlier challenge, so the reply carries exactly these two.
    w.header().Del("WWW-Authenticate");
    w.header().Add("WWW-Authenticate", kBasicChallenge);
    w.header().Add("WWW-Authenticate", kBearerChallenge);
  }
  // The client sees only msg; detail, such as the token's name, goes to the log.
  co_await ReplyError(w, status, msg);
  logger.Errorf("%v (%v%v %v from %v)", msg, detail, req.method, req.path, req.remote_addr);
}

}  // namespace

Result<std::shared_ptr<AccessControl>> AccessControl::Open(std::string path) {
  auto tokens = AccessTokens::Load(path);
  if (!tokens.ok()) return tokens.error();
  return std::make_shared<AccessControl>(std::move(path), std::move(*tokens));
}

AccessControl::AccessControl(std::string path, AccessTokens tokens)
    : path_(std::move(path)), tokens_(std::make_shared<const AccessTokens>(std::move(tokens))) {}

Status AccessControl::Reload() {
  auto tokens = AccessTokens::Load(path_);
  if (!tokens.ok()) return tokens.error();
  // Loading is finished before the lock is taken, so readers wait only for the pointer swap. A
  // failed load has returned above and leaves the old tokens in force.
  auto fresh = std::make_shared<const AccessTokens>(std::move(*tokens));
  WriterLock lock(mu_);
  tokens_ = std::move(fresh);
  return Status();
}

std::shared_ptr<const AccessTokens> AccessControl::Current() const {
  ReaderLock lock(mu_);
  return tokens_;
}

// Nullopt means no token was offered in a known scheme; an empty string means Basic or Bearer
// credentials without a usable token. RequireRights reports the first as missing, the second as
// invalid.
std::optional<std::string> PresentedToken(const Request& req) {
  if (!req.headers.Has("Authorization")) return std::nullopt;
  auto [scheme, credentials] = SplitScheme(req.headers.Get("Authorization"));
  if (util::EqualFold(scheme, "Bearer")) return std::string(credentials);
  if (!util::EqualFold(scheme, "Basic")) return std::nullopt;
  auto decoded = DecodeBase64(credentials);
  if (!decoded) return std::string();
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::string();
  // The user name is ignored, and only the first colon splits: "u:a:b" yields "a:b".
  return decoded->substr(colon + 1);
}

Handler RequireRights(std::shared_ptr<const AccessControl> access, RightFor right_for,
                      Handler next) {
  return [access = std::move(access), right_for = std::move(right_for), next = std::move(next),
          logger = log::Logger::WithFields(false, "handle-access", "")](
             ResponseWriter& w, Request& req) -> boost::asio::awaitable<void> {
    const std::optional<Right> need = right_for(req);
    // No right needed: the request passes without a look at its Authorization header.
    if (!need) {
      co_await next(w, req);
      co_return;
    }
    const std::optional<std::string> presented = PresentedToken(req);
    if (!presented) {
      co_await Refuse(logger, w, req, 401, "missing access token", "");
      co_return;
    }
    // Held until the handler ends, so the set that token comes from survives a Reload during the
    // co_awaits below.
    const std::shared_ptr<const AccessTokens> tokens = access->Current();
    const AccessToken* token = presented->empty() ? nullptr : tokens->Find(*presented);
    if (token == nullptr) {
      co_await Refuse(logger, w, req, 401, "invalid access token", "");
      co_return;
    }
    if ((token->rights & RightBit(*need)) == 0) {
      co_await Refuse(logger, w, req, 403,
                      Format("access token lacks the right %v", RightName(*need)),
                      Format("token %q, ", token->name));
      co_return;
    }
    co_await next(w, req);
  };
}

}  // namespace nalu::http

// Access control of the request pipeline: a request that needs a right must
// carry a token of the access-token file (access_tokens.h) that grants it.
//
// Credentials: "Authorization: Bearer <token>" (programs) or HTTP Basic
// with the token as the password and any user name (browsers). Answers, in
// the plain-text error form (error_reply.h), each with one error-level log
// line that names the token's name but never the token:
//   401 "missing access token" or "invalid access token", with two
//       WWW-Authenticate fields offering both schemes (kBasicChallenge,
//       kBearerChallenge);
//   403 "access token lacks the right <right>" for a known token without
//       the right.
// A request that needs no right passes without a look at its header.
//
// AccessControl holds the tokens of one file and swaps them on Reload; the
// handlers made by RequireRights read the current set per request. All of
// it is safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/access_tokens.h"
#include "http/handler.h"
#include "util/mutex.h"
#include "util/result.h"

namespace nalu::http {

inline constexpr std::string_view kAccessRealm = "nalu-usage";
inline constexpr std::string_view kBasicChallenge = R"(Basic realm="nalu-usage", charset="UTF-8")";
inline constexpr std::string_view kBearerChallenge = R"(Bearer realm="nalu-usage")";

// The right a request needs, or nullopt for none.
using RightFor = std::function<std::optional<Right>(const Request&)>;

class AccessControl {
 public:
  // Reads the token file at `path` (AccessTokens::Load); its errors are
  // returned unchanged.
  static Result<std::shared_ptr<AccessControl>> Open(std::string path);

  explicit AccessControl(std::string path, AccessTokens tokens);

  // Reads the file again and, when it parses, serves its tokens from the
  // next request on; otherwise returns the error and keeps the tokens it had.
  Status Reload();

  // The tokens served now; a request keeps the set it started with.
  std::shared_ptr<const AccessTokens> Current() const;

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  mutable SharedMutex mu_;
  std::shared_ptr<const AccessTokens> tokens_ GUARDED_BY(mu_);
};

// The token a request presents: the Bearer token, or the password of Basic
// credentials. nullopt without an Authorization header or with a scheme of
// neither kind; "" for credentials that cannot be read (bad Base64, no ':').
std::optional<std::string> PresentedToken(const Request& req);

// Passes a request to `next` when `right_for` names no right for it or its
// token grants that right; answers 401 or 403 (above) otherwise. Keeps
// `access` alive.
Handler RequireRights(std::shared_ptr<const AccessControl> access, RightFor right_for,
                      Handler next);

}  // namespace nalu::http

// The access-control wrapper over a fixed token file: the credentials it
// reads (Bearer, Basic), its 401 and 403 answers and their log lines, the
// requests it lets through, and reloading the file.
#include "http/access_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "http/testing/response_recorder.h"
#include "http/testing/run_sync.h"
#include "util/hex.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace nalu::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MakeRequest;
using ::testing::Not;
using testing::RunSync;

// Hashes with OpenSSL directly instead of through access_tokens.cc, so the token files written
// here do not depend on the code under test.
std::string Sha256Hex(const std::string& text) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, EVP_sha256(), nullptr);
  // The digest is raw bytes and may contain zeros, so its length is passed along instead of being
  // found by a terminator.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// A line of the token file for `token`.
std::string Line(const std::string& name, const std::string& token, const std::string& rights) {
  // The closing line feed lets the results of several calls be joined into one file, as SetUp
  // does.
  return name + " sha256:" + Sha256Hex(token) + " " + rights + "\n";
}

// "Basic " and Base64 of `user_pass`.
std::string Basic(std::string_view user_pass) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "Basic ";
  size_t i = 0;
  // A full group of three bytes becomes four digits: "u:p" is 0x75 0x3a 0x70 and gives "dTpw". The
  // bound is written as i + 2 < size because size - 2 would wrap around for input shorter than two
  // bytes.
  for (; i + 2 < user_pass.size(); i += 3) {
    // Without the casts a byte above 0x7f would be sign-extended where char is signed, and would
    // overwrite the bits of its neighbours.
    unsigned v = (static_cast<unsigned char>(user_pass[i]) << 16) |
                 (static_cast<unsigned char>(user_pass[i + 1]) << 8) |
                 static_cast<unsigned char>(user_pass[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two bytes can be left over. They fill the upper bits of the group, and '=' stands in
  // for the digits they do not reach: a lone "u" gives "dQ==", while two bytes give three digits
  // and one '='.
  if (size_t rest = user_pass.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(user_pass[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(user_pass[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

class AccessControlTest : public ::testing::Test {
 protected:
  // handler_ is built once and reads the token set per request, so a test can call
  // access_->Reload() and go on using it. A failed assertion here keeps the test body from
  // running.
  void SetUp() override {
    // Each token has one right and lacks the other, so a 403 can be provoked for both rights.
    path_ = dir_.Write("tokens",
                       Line("rec", "rec-token", "record") + Line("reader", "read-token", "read"));
    auto opened = AccessControl::Open(path_);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    access_ = *opened;
    // POST needs record, /open nothing, everything else read.
    handler_ = RequireRights(
        access_,
        [](const Request& r) -> std::optional<Right> {
          // The path is tested before the method, so /open needs no right for a POST either.
          if (r.path == "/open") return std::nullopt;
          return r.method == "POST" ? Right::kRecord : Right::kRead;
        },
        [](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
          (void)co_await w.Write("passed " + r.path);
        });
  }

  // The challenges are views into last_header_, so they hold until the next Call replaces it; code
  // and body are the reply's own.
  struct Reply {
    int code;
    std::string body;
    std::vector<std::string_view> challenges;
  };
  Reply Call(const std::string& method, const std::string& path, const std::string& auth) {
    Request r = MakeRequest(method, path);
    r.remote_addr = "192.0.2.7:4000";
    // An empty auth leaves the field out altogether, which is the "missing" case and not that of
    // an empty field.
    if (!auth.empty()) r.headers.Add("Authorization", auth);
    ResponseRecorder w;
    RunSync(handler_(w, r));
    // The header is kept in the fixture because the views returned below would dangle if it were a
    // local of this method.
    last_header_ = w.sent_header();
    return {w.code(), w.body(), last_header_.Values("WWW-Authenticate")};
  }

  nalu::testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<AccessControl> access_;
  Handler handler_;
  Headers last_header_;
};

// "Missing" is expected without credentials of a known scheme; a bare "Bearer" or unreadable Basic
// data counts as presented and is "invalid". The hash case shows that a line of the token file
// cannot be used to get in, since the presented text is hashed again. Basic("read-token") has no
// colon and is not taken for a password.
TEST_F(AccessControlTest, EachCredentialGetsItsAnswer) {
  const std::string kMissing = "missing access token\n";
  const std::string kInvalid = "invalid access token\n";
  struct Case {
    const char* name;
    std::string method, path, auth;
    int code;
    std::string body;
  } cases[] = {
      {"no credentials", "GET", "/r", "", 401, kMissing},
      {"another scheme", "GET", "/r", "Digest username=\"x\"", 401, kMissing},
      {"wrong bearer", "GET", "/r", "Bearer nope", 401, kInvalid},
      {"empty bearer", "GET", "/r", "Bearer", 401, kInvalid},
      {"hash as token", "GET", "/r", "Bearer sha256:" + Sha256Hex("read-token"), 401, kInvalid},
      {"wrong basic password", "GET", "/r", Basic("u:nope"), 401, kInvalid},
      {"token as basic user", "GET", "/r", Basic("read-token:"), 401, kInvalid},
      {"basic without colon", "GET", "/r", Basic("read-token"), 401, kInvalid},
      {"basic not base64", "GET", "/r", "Basic !!!", 401, kInvalid},
      {"bearer without the right", "GET", "/r", "Bearer rec-token", 403,
       "access token lacks the right read\n"},
      {"basic without the right", "POST", "/r", Basic("anyone:read-token"), 403,
       "access token lacks the right record\n"},
      {"bearer with the right", "GET", "/r", "Bearer read-token", 200, "passed /r"},
      {"scheme in any case, blanks around", "GET", "/r", "  bEARER   read-token ", 200,
       "passed /r"},
      {"basic with the right", "POST", "/r", Basic("instance-7:rec-token"), 200, "passed /r"},
      {"basic with an empty user", "GET", "/r", Basic(":read-token"), 200, "passed /r"},
      {"open path, nothing", "GET", "/open", "", 200, "passed /open"},
      {"open path, wrong token", "GET", "/open", "Bearer nope", 200, "passed /open"},
  };
  for (const auto& c : cases) {
    Reply r = Call(c.method, c.path, c.auth);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // The matcher also fixes the order, Basic before Bearer. A 403 must carry no challenge,
    // because the token was recognized.
    if (c.code == 401) {
      EXPECT_THAT(r.challenges, ElementsAre(kBasicChallenge, kBearerChallenge)) << c.name;
    } else {
      EXPECT_TRUE(r.challenges.empty()) << c.name;
    }
    if (c.code >= 400) {
      EXPECT_EQ(last_header_.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(last_header_.Get("X-Content-Type-Options"), "nosniff") << c.name;
    }
  }
}

// The three calls cover a known token without the right, an unknown token and an accepted one. The
// first can be logged by name; the second has no entry, so its line gives just the request and the
// client.
TEST_F(AccessControlTest, RefusalsAreLoggedWithTheNameNeverTheToken) {
  std::vector<std::string> lines;
  {
    nalu::testing::LogCapture capture;
    Call("GET", "/r", "Bearer rec-token");
    Call("GET", "/x", Basic("u:guess-token"));
    Call("GET", "/r", "Bearer read-token");  // let through: no line
    lines = capture.lines();
  }
  // A fatal check, because lines[0] and lines[1] are read below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("level=error"));
  // The message is itself quoted in the log line, so the quotes around the name arrive as
  // backslash and quote. The name "rec" is also the start of "rec-token", but the quote after it
  // keeps the search for the token below from matching.
  EXPECT_THAT(lines[0], HasSubstr("access token lacks the right read (token \\\"rec\\\", GET /r "
                                  "from 192.0.2.7:4000)"));
  EXPECT_THAT(lines[0], HasSubstr("step=handle-access"));
  EXPECT_THAT(lines[1], HasSubstr("invalid access token (GET /x from 192.0.2.7:4000)"));
  for (const auto& line : lines) {
    for (const char* secret : {"rec-token", "guess-token", "read-token"})
      EXPECT_THAT(line, Not(HasSubstr(secret)));
    EXPECT_THAT(line, Not(HasSubstr(Sha256Hex("rec-token"))));
  }
}

// The same handler_ answers throughout, so changed answers can come just from the swapped token
// set.
TEST_F(AccessControlTest, ReloadSwapsTheTokensAndABadFileKeepsThem) {
  ASSERT_EQ(Call("GET", "/r", "Bearer read-token").code, 200);

  // Overwrites the file at the path given to Open; the old token is left out, so it must turn from
  // 200 to 401.
  dir_.Write("tokens", Line("reader2", "new-token", "read"));
  ASSERT_TRUE(access_->Reload().ok());
  EXPECT_EQ(Call("GET", "/r", "Bearer read-token").code, 401);
  EXPECT_EQ(Call("GET", "/r", "Bearer new-token").code, 200);

  // Two digits instead of 64 make the parse fail, and new-token must still be accepted after the
  // refused reload.
  dir_.Write("tokens", "reader3 sha256:00 read\n");
  Status st = access_->Reload();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            path_ + ":1: invalid hash: expected \"sha256:\" and 64 hexadecimal digits");
  EXPECT_EQ(Call("GET", "/r", "Bearer new-token").code, 200);
}

// nullopt and "" are told apart here because they lead to different answers, "missing" and
// "invalid". Basic credentials are split at the first colon, so "u:p:q" yields "p:q".
TEST(PresentedTokenTest, ReadsBearerAndTheBasicPassword) {
  struct Case {
    const char* header;  // nullptr: no Authorization field
    std::optional<std::string> want;
  } cases[] = {
      {nullptr, std::nullopt}, {"Negotiate abc", std::nullopt},
      {"Bearer t0k", "t0k"},   {"Basic dTpwOnE=", "p:q"},  // u:p:q, the password holds a colon
      {"Basic dTpw", "p"},                                 // u:p without padding
      {"Basic dQ==", ""},                                  // u, no colon
      {"Basic d", ""},                                     // not Base64
  };
  for (const auto& c : cases) {
    Request r = MakeRequest("GET", "/");
    if (c.header != nullptr) r.headers.Add("Authorization", c.header);
    EXPECT_EQ(PresentedToken(r), c.want) << (c.header ? c.header : "(none)");
  }
}

}  // namespace
}  // namespace nalu::http

/*
 * Runs the static file server against a small embedded tree and compares status, headers and body
 * with expected values. Get carries a request through Serve into a recorder and hands back a plain
 * Reply, so the tests themselves never touch a coroutine, except the last one, which serves from a
 * root of its own. The tree and the main server are built on first use and shared by the tests, so
 * a case must not depend on what an earlier one did. Most tests loop over a table, and the trace
 * names the row that failed.
 */
#include "http/file_server.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/testing/response_recorder.h"
#include "http/testing/run_sync.h"

namespace nalu::http {
namespace {

// A small tree shaped like the web page's: assets below "static", one file
// outside it.
const EmbeddedFS& Tree() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for the shared server as well.
  static const EmbeddedFS fs({
      {"html/page.html", "<p>template</p>"},
      {"static/assets/css/site.css", "body{}"},
      {"static/assets/favicon/icon.png", "\x89PNG"},
      {"static/assets/favicon/favicon.ico", "ico"},
      {"static/assets/favicon/site.webmanifest", "{\"name\":\"x\"}"},
      {"static/assets/favicon/tile.xml", "<x/>"},
      {"static/assets/font/f.woff2", "w2"},
      {"static/assets/font/f.woff", "w1"},
      {"static/assets/img/logo.svg", "<svg/>"},
      {"static/docs/index.html", "<p>docs</p>"},
      {"static/js/app.js", "0123456789"},
  });
  return fs;
}

// Names are looked up below "static": "js/app.js" means "static/js/app.js", while "html/page.html"
// lies outside the root.
const FileServer& Server() {
  static const FileServer server(Tree(), "static");
  return server;
}

// Holds its own copies, so a reply can still be read after the recorder in Get is gone.
struct Reply {
  int status;
  Headers header;
  std::string body;
};

// Serves `target` (the path below the removed prefix, as StripPrefix leaves
// it, plus an optional query) like the /ui/ handler does.
Reply Get(const std::string& target, const std::map<std::string, std::string>& headers = {},
          const std::string& method = "GET") {
  Request req = testing::MakeRequest(method, target);
  for (const auto& [k, v] : headers) req.headers.Set(k, v);
  ResponseRecorder w;
  // The path goes in without the query, which the server has to take from the request when a
  // redirect keeps it. Request and recorder are locals, so the coroutine must finish before Get
  // returns.
  testing::RunSync(Server().Serve(w, req, req.path));
  return {w.code(), w.sent_header(), w.body()};
}

TEST(FileServerTest, ContentTypesByExtension) {
  // The type follows the extension. The web manifest row holds JSON but is expected as plain text.
  struct Case {
    const char* path;
    const char* type;
    const char* body;
  } cases[] = {
      {"assets/css/site.css", "text/css; charset=utf-8", "body{}"},
      {"js/app.js", "text/javascript; charset=utf-8", "0123456789"},
      {"assets/img/logo.svg", "image/svg+xml", "<svg/>"},
      {"assets/favicon/icon.png", "image/png", "\x89PNG"},
      {"assets/favicon/tile.xml", "text/xml; charset=utf-8", "<x/>"},
      {"assets/font/f.woff2", "font/woff2", "w2"},
      {"assets/font/f.woff", "font/woff", "w1"},
      {"assets/favicon/favicon.ico", "image/x-icon", "ico"},
      {"assets/favicon/site.webmanifest", "text/plain; charset=utf-8", "{\"name\":\"x\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = Get(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header.Get("Content-Type"), c.type);
    // Counts bytes, not characters: the hex escape in "\x89PNG" ends before the P, which gives a
    // length of 4.
    EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(std::string(c.body).size()));
    EXPECT_EQ(r.header.Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header.Get("ETag"), Server().ETag(c.path));
    // The tree is built from names and contents alone, with no modification time to report;
    // revalidation rests on the ETag.
    EXPECT_FALSE(r.header.Has("Last-Modified"));
    EXPECT_EQ(r.body, c.body);
  }
}

// Each byte of the ten-byte file is its own offset as a digit, so a body shows which range was
// cut: bytes=2-4 includes both ends and yields "234".
TEST(FileServerTest, ByteRanges) {
  const std::string etag = Server().ETag("js/app.js");
  // A single range that fits gives 206. A well-formed one with nothing inside the file gives 416,
  // and a malformed one is ignored and gives 200. In "bytes=20-30, 2-3" the first starts past the
  // last offset, 9, so one range is left and the reply is still 206.
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    int status;
    const char* content_range;  // "" when absent
    const char* body;
  } cases[] = {
      {"closed range", {{"Range", "bytes=2-4"}}, 206, "bytes 2-4/10", "234"},
      {"open end", {{"Range", "bytes=7-"}}, 206, "bytes 7-9/10", "789"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "bytes 7-9/10", "789"},
      {"suffix longer than the file", {{"Range", "bytes=-30"}}, 206, "bytes 0-9/10", "0123456789"},
      {"end beyond the file is cut", {{"Range", "bytes=5-100"}}, 206, "bytes 5-9/10", "56789"},
      {"unsatisfiable ranges are dropped",
       {{"Range", "bytes=20-30, 2-3"}},
       206,
       "bytes 2-3/10",
       "23"},
      {"start at the end",
       {{"Range", "bytes=10-"}},
       416,
       "bytes */10",
       "invalid range: failed to overlap\n"},
      {"empty suffix",
       {{"Range", "bytes=-0"}},
       416,
       "bytes */10",
       "invalid range: failed to overlap\n"},
      {"several ranges give the whole file", {{"Range", "bytes=0-1,4-5"}}, 200, "", "0123456789"},
      {"other unit ignored", {{"Range", "items=0-1"}}, 200, "", "0123456789"},
      {"reversed range ignored", {{"Range", "bytes=4-2"}}, 200, "", "0123456789"},
      {"garbage ignored", {{"Range", "bytes=a-b"}}, 200, "", "0123456789"},
      {"If-Range with the ETag",
       {{"Range", "bytes=0-0"}, {"If-Range", etag}},
       206,
       "bytes 0-0/10",
       "0"},
      {"If-Range with another tag",
       {{"Range", "bytes=0-0"}, {"If-Range", "\"old\""}},
       200,
       "",
       "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Get("js/app.js", c.headers);
    EXPECT_EQ(r.status, c.status);
    // Get returns "" for a missing field, so the empty table entry stands for a reply without
    // Content-Range.
    EXPECT_EQ(r.header.Get("Content-Range"), c.content_range);
    EXPECT_EQ(r.body, c.body);
    // A 416 carries an error line instead of bytes of the file, so the script's type and the
    // length check are tied to the other rows.
    if (c.status != 416) {
      EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(std::string(c.body).size()));
      EXPECT_EQ(r.header.Get("Content-Type"), "text/javascript; charset=utf-8");
    }
  }
}

TEST(FileServerTest, RevalidationWithTheContentHash) {
  const std::string etag = Server().ETag("assets/css/site.css");
  // Stops the test on a malformed tag, because the rows below are built from it.
  ASSERT_EQ(etag.size(), 34u);  // 32 hex digits in quotes
  EXPECT_NE(etag, Server().ETag("js/app.js"));
  // An unknown path yields an empty tag rather than a failure.
  EXPECT_EQ(Server().ETag("assets/none.css"), "");
  struct Case {
    std::string if_none_match;
    int status;
  };
  // A weak tag matches its strong form, one match within a list is enough, and "*" matches since
  // the file exists. Only the list without the current tag brings the body again.
  const Case cases[] = {
      {etag, 304}, {"W/" + etag, 304}, {"\"a\", " + etag, 304}, {"*", 304}, {"\"a\", \"b\"", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_none_match);
    Reply r = Get("assets/css/site.css", {{"If-None-Match", c.if_none_match}});
    EXPECT_EQ(r.status, c.status);
    // The tag is expected on the 304 as well as on the 200.
    EXPECT_EQ(r.header.Get("ETag"), etag);
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.header.Has("Content-Type"));
      EXPECT_FALSE(r.header.Has("Content-Length"));
    } else {
      EXPECT_EQ(r.body, "body{}");
    }
  }
}

// For "assets/css?x=1" the Location is relative, made of the last path element, a slash and the
// kept query. A request for index.html is sent to its directory as "./". Paths are not normalised
// here: "assets//css/site.css" is a 404 although the file exists, and ".." does not lead out of
// the root to html/page.html.
TEST(FileServerTest, RedirectsAndMissingFiles) {
  struct Case {
    const char* target;
    int status;
    const char* location;  // "" when absent
    const char* body;
  } cases[] = {
      {"assets", 301, "assets/", ""},
      {"assets/", 301, "assets/", ""},
      {"assets/css?x=1", 301, "css/?x=1", ""},
      {"docs/", 301, "docs/", ""},
      {"docs/index.html", 301, "./", ""},
      {"docs/index.html?y=2", 301, "./?y=2", ""},
      {"assets/none.css", 404, "", "404 page not found\n"},
      {"assets/css/site.css/more", 404, "", "404 page not found\n"},
      {"../html/page.html", 404, "", "404 page not found\n"},
      {"assets//css/site.css", 404, "", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header.Get("Location"), c.location);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 404) {
      EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// The length is that of the body a GET would bring, 10 bytes, while nothing is written.
TEST(FileServerTest, HeadSendsTheHeaderOnly) {
  Reply r = Get("js/app.js", {}, "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Length"), "10");
  EXPECT_EQ(r.body, "");
}

TEST(FileServerTest, WholeTreeAsRoot) {
  // The root "." exposes the whole tree, so html/page.html, out of reach for the shared server, is
  // found here.
  const FileServer whole(Tree(), ".");
  Request req = testing::MakeRequest("GET", "html/page.html");
  ResponseRecorder w;
  testing::RunSync(whole.Serve(w, req, req.path));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body(), "<p>template</p>");
}

}  // namespace
}  // namespace nalu::http

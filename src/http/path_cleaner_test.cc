/*
 * Tests the path normaliser by itself and then the wrapper that refuses or cleans a path before
 * passing the request on. The second test puts a recording handler behind the wrapper to see what
 * gets through.
 */
#include "http/path_cleaner.h"

#include <gtest/gtest.h>

#include "http/testing/response_recorder.h"
#include "http/testing/run_sync.h"

namespace nalu::http {
namespace {

using testing::MakeRequest;
using testing::RunSync;

TEST(CleanPathTest, Normalises) {
  struct Case {
    std::string in, want;
  };
  // In "/a/../../b/" the first ".." removes "a", the second finds nothing left at the root, and
  // the final slash is kept, giving "/b/". "/a/." ends in a dot rather than a slash, so it becomes
  // "/a".
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"usage/export", "/usage/export"},
      {"//usage///sessions/", "/usage/sessions/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/ui//", "/ui/"},
      {"/ui/.", "/ui"},
      {"/./", "/"},
      {"///", "/"},
      {".", "/"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a/../../b/", "/b/"},
      {"/a/..", "/"},
      {"/.hidden/x.", "/.hidden/x."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "in: " << c.in;
}

TEST(PathCleanerTest, RefusesTraversalElseCleansPathOnly) {
  struct Case {
    std::string target;
    int status;
    std::string seen_path;  // path the next handler saw ("" = not called)
  };
  const Case cases[] = {
      {"/usage/../version", 400, ""},
      {"/..", 400, ""},
      {"/a..b", 400, ""},
      {"/a%2E%2E/b", 400, ""},  // decoded before the check
      {"/usage//export?x=1", 200, "/usage/export"},
      {"//usage///sessions/", 200, "/usage/sessions/"},
      {"/ui/.", 200, "/ui"},
      {"/a.b/c", 200, "/a.b/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Fresh for each row: `seen` stays empty when the wrapper refuses the request and the handler
    // never runs.
    std::string seen, seen_target;
    Handler h = PathCleaner([&](ResponseWriter&, Request& r) -> boost::asio::awaitable<void> {
      seen = r.path;
      seen_target = r.target;
      co_return;
    });
    ResponseRecorder w;
    Request r = MakeRequest("GET", c.target);
    RunSync(h(w, r));
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(seen, c.seen_path);
    if (c.status == 400) {
      EXPECT_EQ(w.body(), "invalid traversal\n");
      EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      // Only the path is rewritten; the target still has its doubled slashes and query.
      EXPECT_EQ(seen_target, c.target);
    }
  }
}

}  // namespace
}  // namespace nalu::http

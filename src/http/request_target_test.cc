/*
 * Runs SplitTarget over a table of accepted and refused targets and compares the outputs of the
 * accepted ones.
 */
#include "http/request_target.h"

#include <gtest/gtest.h>

namespace nalu::http {
namespace {

TEST(RequestTargetTest, SplitsPathAndQuery) {
  struct Case {
    std::string target;
    bool ok;
    std::string path;
    std::string query;
  };
  // Only the path is decoded: "%20" becomes a space there but stays as sent in the query, and '+'
  // is kept.
  const Case cases[] = {
      {"/", true, "/", ""},           {"/a%20b/c?x=1&y=%20", true, "/a b/c", "x=1&y=%20"},
      {"/p?", true, "/p", ""},        {"/p?a?b", true, "/p", "a?b"},
      {"/a+b", true, "/a+b", ""},     {"/%2F", true, "//", ""},
      {"*", true, "*", ""},           {"http://other:8/p/q?z", true, "/p/q", "z"},
      {"https://h?q", true, "", "q"}, {"http://h", true, "", ""},
      {"abc", false, "", ""},         {"://h/p", false, "", ""},
      {"/a%zz", false, "", ""},       {"/a%2", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Stale text shows that an empty path or query is really written, not just left alone.
    std::string path = "old", query = "old";
    ASSERT_EQ(SplitTarget(c.target, path, query), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

}  // namespace
}  // namespace nalu::http

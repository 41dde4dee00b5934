/*
 * Opens a three-file in-memory tree through two wrappers that differ only in the runtime role, and
 * checks rendered text, unchanged listings and exact error messages.
 */
#include "storage/migrate/template_fs.h"

#include <gtest/gtest.h>

namespace nalu::migrate {
namespace {

TEST(TemplateFSTest, RendersOnOpenAndPassesTheTreeThrough) {
  static const std::string_view kGrant =
      "ALTER TABLE t OWNER TO {{ .AdminUser }};\n{{ if .RuntimeUser }}GRANT ALL ON t TO "
      "{{.RuntimeUser }};\n{{ end }}";
  // The second file parses but fails on execution, as the config has no such field; the third
  // already fails to parse.
  EmbeddedFS tree({{"files/1_a.up.sql", kGrant},
                   {"files/2_b.up.sql", "{{ .Missing }}"},
                   {"files/3_c.up.sql", "{{ end }}"}});
  TemplateFS with_runtime(tree, DBConfig{false, "postgres://a@h/d", "", "admin", "r1"});
  TemplateFS without_runtime(tree, DBConfig{false, "postgres://a@h/d", "", "admin", ""});

  auto entries = with_runtime.ReadDir("files");
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(*entries, *tree.ReadDir("files"));

  auto f = with_runtime.Open("files/1_a.up.sql");
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->Read(), "ALTER TABLE t OWNER TO admin;\nGRANT ALL ON t TO r1;\n");
  EXPECT_EQ(f->Stat().size, kGrant.size());  // the unrendered size
  // An empty RuntimeUser makes the condition false, so the GRANT line goes together with its
  // newline, which lies inside the block.
  auto g = without_runtime.Open("files/1_a.up.sql");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->Read(), "ALTER TABLE t OWNER TO admin;\n");

  struct Case {
    const char* path;
    const char* want;
  };
  // The missing file's error has no prefix because Open returns the tree's error before rendering
  // starts. In "1:3" the column counts from 0: two braces and a space precede the dot.
  const Case cases[] = {
      {"files/9_x.up.sql", "open files/9_x.up.sql: file does not exist"},
      {"files/2_b.up.sql",
       "failed to execute template: template: 2_b.up.sql:1:3: executing \"2_b.up.sql\" at "
       "<.Missing>: "
       "no field Missing in a DBConfig"},
      {"files/3_c.up.sql",
       "failed to parse underlying file: template: 3_c.up.sql:1: unexpected {{end}}"},
  };
  for (const auto& c : cases) {
    auto r = with_runtime.Open(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace nalu::migrate

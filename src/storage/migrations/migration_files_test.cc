#include "storage/migrations/migration_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace nalu::storage {
namespace {

using ::testing::ElementsAre;

TEST(MigrationFilesTest, TreeHoldsTheSixteenFiles) {
  auto entries = MigrationFiles().ReadDir("files");
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) names.push_back(e.name);
  EXPECT_THAT(names,
              ElementsAre("0_init.up.sql", "10_add_usage_content_type.up.sql",
                          "11_definer_search_path.up.sql", "12_incremental_summary.up.sql",
                          "13_runtime_least_privilege.up.sql", "14_late_pings.up.sql",
                          "15_summary_less_work.up.sql", "1_license_init.up.sql",
                          "2_license_usage_reporting.up.sql", "3_usage_summary_calculation.up.sql",
                          "4_license_usage_report.up.sql", "5_active_grants_fix.up.sql",
                          "6_remove_user_id.up.sql", "7_add_usage_stats.up.sql",
                          "8_add_sessionid_component_feature_usage.up.sql",
                          "9_delete_zero_feature_reports.up.sql"));
  auto top = MigrationFiles().ReadDir(".");
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].name, "files");
}

// Every statement of version 0 is a comment: the file is never executed,
// but a statement in it would be a sign of a misplaced step.
TEST(MigrationFilesTest, VersionZeroHoldsCommentsOnly) {
  std::string_view text = *MigrationFiles().ReadFile("files/0_init.up.sql");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == text.npos ? text.npos : eol - pos);
    EXPECT_TRUE(line.empty() || line.starts_with("--")) << line;
    if (eol == text.npos) break;
    pos = eol + 1;
  }
}

// Files from 1 on: one transaction with the session settings first and the
// runtime grants last, using no template action beyond the role names.
// Versions 1 to 12 grant everything in the schema; from 13 on, grants name
// their objects and rights, and none gives a right that the service never
// uses (TRIGGER, TRUNCATE, REFERENCES, or all at once).
TEST(MigrationFilesTest, EachFileIsOneTransactionWithFrameAndGrants) {
  const std::set<std::string> allowed = {"{{ .AdminUser }}", "{{ .RuntimeUser }}",
                                         "{{.RuntimeUser }}", "{{ if .RuntimeUser }}", "{{ end }}"};
  const std::string frame =
      "BEGIN;\n\nSET statement_timeout = 0;\nSET client_encoding = 'UTF8';\n"
      "SET standard_conforming_strings = on;\nSET check_function_bodies = false;\n"
      "SET client_min_messages = warning;\n";
  auto entries = MigrationFiles().ReadDir("files");
  ASSERT_TRUE(entries.ok());
  for (const DirEntry& e : *entries) {
    if (e.name == "0_init.up.sql") continue;
    SCOPED_TRACE(e.name);
    std::string text(*MigrationFiles().ReadFile("files/" + e.name));

    size_t begin = text.find("BEGIN;");
    ASSERT_NE(begin, std::string::npos);
    EXPECT_EQ(text.compare(begin, frame.size(), frame), 0) << "frame must open the file";
    EXPECT_EQ(text.find("BEGIN;", begin + 1), std::string::npos);
    EXPECT_TRUE(text.ends_with("COMMIT;\n"));
    EXPECT_EQ(text.find("COMMIT;"), text.size() - 8);

    for (size_t open = text.find("{{"); open != std::string::npos;
         open = text.find("{{", open + 2)) {
      std::string action = text.substr(open, text.find("}}", open) + 2 - open);
      EXPECT_TRUE(allowed.count(action)) << action;
    }
    size_t grants = text.find("{{ if .RuntimeUser }}");
    ASSERT_NE(grants, std::string::npos);
    std::string block = text.substr(grants, text.find("{{ end }}", grants) - grants);
    const bool grants_all = std::stoul(e.name) <= 12;
    for (const char* what : {"GRANT ALL ON ALL SEQUENCES IN SCHEMA nalu TO",
                             "GRANT ALL ON ALL TABLES IN SCHEMA nalu TO",
                             "GRANT ALL ON ALL FUNCTIONS IN SCHEMA nalu TO"}) {
      EXPECT_EQ(block.find(what) != std::string::npos, grants_all) << what;
    }
    EXPECT_NE(block.find("GRANT USAGE ON SCHEMA nalu TO"), std::string::npos);
    if (!grants_all) {
      for (size_t at = text.find("GRANT "); at != std::string::npos;
           at = text.find("GRANT ", at + 1)) {
        std::string statement = text.substr(at, text.find(';', at) - at);
        for (const char* right : {"GRANT ALL", "TRIGGER", "TRUNCATE", "REFERENCES"}) {
          EXPECT_EQ(statement.find(right), std::string::npos) << statement;
        }
      }
    }
    // Nothing but the level update of version 3 follows the grants.
    std::string tail = text.substr(text.find("{{ end }}") + 9);
    std::string allowed_tail = e.name.starts_with("3_")
                                   ? "\n\nUPDATE lic_maintenance.versioning SET object_version = "
                                     "61 WHERE object_type = 'PL';\n\nCOMMIT;\n"
                                   : "\n\nCOMMIT;\n";
    EXPECT_EQ(tail, allowed_tail);
  }
}

}  // namespace
}  // namespace nalu::storage

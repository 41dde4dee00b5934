#include "storage/testing/apply_migrations.h"

#include "storage/migrations/migration_files.h"

namespace nalu::storage::testing {
namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

Result<std::string> RenderMigration(std::string_view text, std::string_view admin_user,
                                    std::string_view runtime_user) {
  static constexpr std::string_view kIf = "{{ if .RuntimeUser }}";
  static constexpr std::string_view kEnd = "{{ end }}";
  std::string out(text);
  for (size_t start = out.find(kIf); start != std::string::npos; start = out.find(kIf, start)) {
    size_t end = out.find(kEnd, start);
    if (end == std::string::npos) return Error("unterminated {{ if .RuntimeUser }}");
    if (runtime_user.empty()) {
      out.erase(start, end + kEnd.size() - start);
    } else {
      out.erase(end, kEnd.size());
      out.erase(start, kIf.size());
    }
  }
  ReplaceAll(out, "{{ .AdminUser }}", admin_user);
  ReplaceAll(out, "{{ .RuntimeUser }}", runtime_user);
  ReplaceAll(out, "{{.RuntimeUser }}", runtime_user);
  if (size_t pos = out.find("{{"); pos != std::string::npos) {
    return Error("unsupported template action: " + out.substr(pos, out.find("}}", pos) + 2 - pos));
  }
  return out;
}

Status ApplyMigrations(TestDatabase& db, uint32_t from, uint32_t to, std::string_view admin_user,
                       std::string_view runtime_user) {
  auto entries = MigrationFiles().ReadDir("files");
  if (!entries.ok()) return entries.error();
  for (uint32_t v = from + 1; v <= to; ++v) {
    std::string prefix = std::to_string(v) + "_";
    const DirEntry* file = nullptr;
    for (const DirEntry& e : *entries) {
      if (e.name.starts_with(prefix)) file = &e;
    }
    if (!file) return Error("no migration file for version " + std::to_string(v));
    auto text = MigrationFiles().ReadFile("files/" + file->name);
    if (!text.ok()) return text.error();
    auto sql = RenderMigration(*text, admin_user, runtime_user);
    if (!sql.ok()) return sql.error().Wrap(file->name);
    if (Status s = db.Exec(*sql); !s.ok()) {
      // A failed file leaves its transaction open on the connection.
      (void)db.Exec("ROLLBACK");
      return s.error().Wrap("migration " + file->name + " failed");
    }
  }
  return {};
}

}  // namespace nalu::storage::testing

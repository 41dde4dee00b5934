#include "storage/migrate/template_fs.h"

#include "util/format.h"

namespace nalu::migrate {

tmpl::Value DBConfig::ToValue() const {
  return tmpl::Value::Struct("DBConfig", {{"Enabled", Enabled},
                                          {"AdminConnectionString", AdminConnectionString},
                                          {"RuntimeConnectionString", RuntimeConnectionString},
                                          {"AdminUser", AdminUser},
                                          {"RuntimeUser", RuntimeUser}});
}

Result<TemplateFile> TemplateFile::New(const DirEntry& entry, std::string_view contents,
                                       const DBConfig& data) {
  // The contents are already in memory, so reading cannot fail ("failed to
  // read: %w") and neither can handing the rendered text on ("failed to
  // flush buffer to reader: %w").
  auto parsed = tmpl::Template::Parse(entry.name, contents);
  if (!parsed.ok()) return Errorf("failed to parse underlying file: %w", parsed.error());
  auto rendered = parsed->Execute(data.ToValue());
  if (!rendered.ok()) return Errorf("failed to execute template: %w", rendered.error());
  return TemplateFile(entry, std::move(*rendered));
}

Result<TemplateFile> TemplateFS::Open(std::string_view path) const {
  auto entry = fs_->Stat(path);
  if (!entry.ok()) return entry.error();
  auto contents = fs_->ReadFile(path);
  if (!contents.ok()) return contents.error();
  return TemplateFile::New(*entry, *contents, data_);
}

}  // namespace nalu::migrate

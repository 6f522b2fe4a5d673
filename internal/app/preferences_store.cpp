#include "internal/app/preferences_store.h"

#include <filesystem>
#include <mutex>

#include "internal/base/files.h"
#include "internal/base/json.h"

namespace ormel::app {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using routing::RoutingPreferences;
using routing::Template;

namespace {

// One lock for both files of every store: stores are cheap values, often several over the
// same paths, so the lock cannot live in the store itself.
std::mutex& fileMutex() {
  static std::mutex mu;
  return mu;
}

// The file's text, or nullopt when it does not exist.
Result<std::optional<std::string>> readIfPresent(const std::string& path) {
  auto text = base::ReadStateFile(path);
  if (!text) {
    if (base::IsNotExist(text.error())) return std::optional<std::string>();
    return base::Fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

template <class T>
Result<T> decodeText(std::string_view text) {
  auto tree = base::Parse(text);
  if (!tree) return base::Fail(tree.error());
  return base::DecodeAs<T>(*tree);
}

Error writeIndented(const std::string& path, const base::OrderedJson& doc) {
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    if (Error e = base::MkdirAll(dir, 0700)) return e;
  }
  // Replaced whole by a rename (never through a link), not written in place as the Part says:
  // same text, but a full disk or a reader in another process never sees half a file.
  return base::WriteStateFile(path, base::DumpIndent(doc), 0600);
}

}  // namespace

RoutingPreferences normalizePreferences(RoutingPreferences p) {
  if (p.Mode.empty()) p.Mode = std::string(routing::ModeGlobal);
  if (p.SelectedTemplateID.empty()) p.SelectedTemplateID = std::string(routing::DefaultTemplateID);
  return p;
}

RoutingPreferences defaultPreferences() { return normalizePreferences({}); }

Result<RoutingPreferences> FilePreferencesStore::LoadRoutingPreferences(const base::Context&) const {
  std::lock_guard lock(fileMutex());
  auto text = readIfPresent(Path);
  if (!text) return base::Fail(text.error());
  if (!*text) return defaultPreferences();
  auto prefs = decodeText<RoutingPreferences>(**text);
  if (!prefs) return base::Fail(prefs.error());
  return normalizePreferences(std::move(*prefs));
}

Error FilePreferencesStore::SaveRoutingPreferences(const base::Context&, const RoutingPreferences& p) const {
  RoutingPreferences stored = normalizePreferences(p);
  stored.TemplateFallbackReason.clear();
  base::OrderedJson doc = stored;
  std::lock_guard lock(fileMutex());
  return writeIndented(Path, doc);
}

Result<std::vector<Template>> FilePreferencesStore::LoadRoutingTemplates(const base::Context&) const {
  std::lock_guard lock(fileMutex());
  auto text = readIfPresent(routingTemplatePath());
  if (!text) return base::Fail(text.error());
  if (!*text) return std::vector<Template>{};
  return decodeText<std::vector<Template>>(**text);
}

Error FilePreferencesStore::SaveRoutingTemplates(const base::Context&, const std::vector<Template>& templates) const {
  base::OrderedJson doc = base::OrderedJson::array();
  for (const auto& t : templates) doc.push_back(base::OrderedJson(t));
  std::lock_guard lock(fileMutex());
  return writeIndented(routingTemplatePath(), doc);
}

std::string FilePreferencesStore::routingTemplatePath() const {
  if (!TemplatePath.empty()) return TemplatePath;
  return (fs::path(Path).parent_path() / kRoutingTemplatesFileName).string();
}

}  // namespace ormel::app

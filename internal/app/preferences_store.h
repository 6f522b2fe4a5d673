#pragma once
// The user's routing choice ("routing-preferences.json") and the last template list the
// backend gave ("routing-templates.json"), each a small JSON file indented by two spaces,
// replaced whole through the state-file writer of base/files.h (a temporary file renamed over
// the old one, never through a link) rather than rewritten in place, so that a full disk or a
// reader in another process never sees half a file. Both are decoded exactly as read: a
// leading byte-order mark makes a file undecodable rather than being skipped.
//
// Every read and write of these files within the process goes through one lock, so a save
// from the front end, the fallback rewrite and the cache write never interleave and a reader
// never sees a half-rewritten file.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/routing/rules.h"

namespace ormel::app {

inline constexpr std::string_view kRoutingPreferencesFileName = "routing-preferences.json";
inline constexpr std::string_view kRoutingTemplatesFileName = "routing-templates.json";

class RoutingPreferencesStore {
 public:
  virtual ~RoutingPreferencesStore() = default;
  virtual base::Result<routing::RoutingPreferences> LoadRoutingPreferences(const base::Context& ctx) const = 0;
  virtual base::Error SaveRoutingPreferences(const base::Context& ctx, const routing::RoutingPreferences& p) const = 0;
};

class RoutingTemplateStore {
 public:
  virtual ~RoutingTemplateStore() = default;
  virtual base::Result<std::vector<routing::Template>> LoadRoutingTemplates(const base::Context& ctx) const = 0;
  virtual base::Error SaveRoutingTemplates(const base::Context& ctx,
                                           const std::vector<routing::Template>& templates) const = 0;
};

// An empty mode becomes "global" and an empty template "bypass-cn"; nothing else is checked,
// so an unknown mode stays as it is (and is built as "global").
routing::RoutingPreferences normalizePreferences(routing::RoutingPreferences p);

// What a missing preferences file (or no store at all) means.
routing::RoutingPreferences defaultPreferences();

class FilePreferencesStore final : public RoutingPreferencesStore, public RoutingTemplateStore {
 public:
  FilePreferencesStore() = default;
  explicit FilePreferencesStore(std::string path, std::string templatePath = {})
      : Path(std::move(path)), TemplatePath(std::move(templatePath)) {}

  std::string Path{};
  // "" means "routing-templates.json" beside Path.
  std::string TemplatePath{};

  // Normalised; a missing file gives the defaults and no error.
  base::Result<routing::RoutingPreferences> LoadRoutingPreferences(const base::Context& ctx) const override;
  // Normalised first; the fallback reason is never stored.
  base::Error SaveRoutingPreferences(const base::Context& ctx, const routing::RoutingPreferences& p) const override;
  // A missing file gives no templates and no error.
  base::Result<std::vector<routing::Template>> LoadRoutingTemplates(const base::Context& ctx) const override;
  base::Error SaveRoutingTemplates(const base::Context& ctx,
                                   const std::vector<routing::Template>& templates) const override;

  std::string routingTemplatePath() const;
};

}  // namespace ormel::app

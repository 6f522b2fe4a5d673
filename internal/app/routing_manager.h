#pragma once
// The user's routing choice joined with the templates on offer: the backend's templates (the
// last list kept in a cache file, so rules mode still works offline) merged with the two
// built-in ones, a vanished choice replaced by "bypass-cn", and the routing section of a
// connection built from the result. Nothing is kept in memory: every call reads the
// preferences afresh and asks the backend for the templates again. Only errors of the
// preferences file reach the caller; template problems fall back to the cache or the built-ins.

#include <memory>
#include <optional>
#include <vector>

#include "internal/api/service_servers.h"
#include "internal/app/preferences_store.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/routing/rules.h"

namespace ormel::app {

inline constexpr std::string_view kTemplateUnavailable = "template_unavailable";

// A routing section with the preferences it was built from.
struct RoutingSelection {
  base::Json Config{};
  routing::RoutingPreferences Preferences{};
};

// The templates on offer and whether they are the backend's word on what exists: a fresh
// fetch, or the cache of the last one. Only the built-ins, because the backend could not be
// asked and no cache was usable, say nothing about the user's remote template.
struct AvailableTemplates {
  std::vector<routing::Template> List{};
  bool Authoritative = false;
};

class RoutingManager {
 public:
  RoutingManager() = default;
  // Either may be absent: no service counts as a backend that cannot be reached, no store as
  // the default preferences and no cache. The store is the template cache too when it is one.
  RoutingManager(std::optional<api::RoutingService> routingService,
                 std::shared_ptr<const RoutingPreferencesStore> preferences)
      : routingService_(std::move(routingService)), preferences_(std::move(preferences)) {}

  // The routing section for a connection (no LAN rules: the proxy-core builder adds them)
  // and the effective preferences.
  base::Result<RoutingSelection> BuildConfigWithPreferences(const base::Context& ctx) const;
  base::Result<base::Json> BuildConfig(const base::Context& ctx) const;
  base::Result<routing::RoutingPreferences> ResolvePreferences(const base::Context& ctx) const;
  std::vector<routing::Template> Templates(const base::Context& ctx) const;

  base::Result<routing::RoutingPreferences> loadPreferences(const base::Context& ctx) const;
  // Fetched, else cached, else built in; always holds "bypass-cn".
  AvailableTemplates loadTemplates(const base::Context& ctx) const;
  std::vector<routing::Template> loadCachedTemplates(const base::Context& ctx) const;
  void saveCachedTemplates(const base::Context& ctx, const std::vector<routing::Template>& templates) const;
  // A choice the templates lack becomes "bypass-cn" with the reason "template_unavailable";
  // it is written back only when the templates are authoritative, so a backend that is
  // briefly out of reach never costs the user their choice.
  base::Result<routing::RoutingPreferences> resolvePreferences(const base::Context& ctx,
                                                               const AvailableTemplates& templates,
                                                               routing::RoutingPreferences prefs) const;

 private:
  base::Result<std::pair<routing::RoutingPreferences, AvailableTemplates>> resolve(const base::Context& ctx) const;

  std::optional<api::RoutingService> routingService_{};
  std::shared_ptr<const RoutingPreferencesStore> preferences_{};
};

}  // namespace ormel::app

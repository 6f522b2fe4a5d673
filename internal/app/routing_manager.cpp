/*
 * Answers routing questions through one chain: resolve() loads the stored preferences, gathers the
 * templates on offer and replaces a choice they lack, and the callers build a config from that
 * pair or return part of it. Preferences come first, so a load error ends the call before the
 * backend is asked or the cache written. Templates() stays outside the chain and works even when
 * the preferences cannot be read. The methods are const, yet a call can still rewrite the cache or
 * the preferences file.
 */
#include "internal/app/routing_manager.h"

#include <algorithm>

#include "internal/routing/policy.h"
#include "internal/routing/templates.h"

namespace ormel::app {

using base::Result;
using routing::RoutingPreferences;
using routing::Template;

namespace {

// Fields are copied by name, so one added to the DTO is lost until it is listed here too.
routing::RemoteTemplate fromDTO(const api::RoutingTemplateDTO& d) {
  routing::RemoteTemplate t{
      .DisplayName = d.DisplayName,
      .DisplayDescription = d.DisplayDescription,
      .EffectSummary = d.EffectSummary,
      .IconEmoji = d.IconEmoji,
      .Recommended = d.Recommended,
      .DisplayHidden = d.DisplayHidden,
      .DisplayLocale = d.DisplayLocale,
      .ID = d.ID,
      .Name = d.Name,
      .Description = d.Description,
      .Icon = d.Icon,
      .Rules = {},
      .DefaultOutbound = d.DefaultOutbound,
  };
  for (const auto& r : d.Rules) {
    t.Rules.push_back(routing::RemoteRule{.Type = r.Type,
                                          .Domain = r.Domain,
                                          .IP = r.IP,
                                          .Port = r.Port,
                                          .Network = r.Network,
                                          .OutboundTag = r.OutboundTag});
  }
  return t;
}

}  // namespace

Result<RoutingPreferences> RoutingManager::loadPreferences(const base::Context& ctx) const {
  if (!preferences_) return defaultPreferences();
  auto p = preferences_->LoadRoutingPreferences(ctx);
  if (!p) return base::Fail(p.error());
  // The store is an interface whose implementations need not normalise, so the gaps are filled
  // here as well.
  return normalizePreferences(std::move(*p));
}

std::vector<Template> RoutingManager::loadCachedTemplates(const base::Context& ctx) const {
  // The cast finds out whether the same object is a template cache too. A null store casts to
  // null, so both cases end at the next line.
  const auto* cache = dynamic_cast<const RoutingTemplateStore*>(preferences_.get());
  if (cache == nullptr) return {};
  auto list = cache->LoadRoutingTemplates(ctx);
  if (!list) return {};
  return std::move(*list);
}

void RoutingManager::saveCachedTemplates(const base::Context& ctx, const std::vector<Template>& templates) const {
  const auto* cache = dynamic_cast<const RoutingTemplateStore*>(preferences_.get());
  if (cache == nullptr) return;
  // A cache that cannot be written only costs the offline fallback.
  (void)cache->SaveRoutingTemplates(ctx, templates);
}

AvailableTemplates RoutingManager::loadTemplates(const base::Context& ctx) const {
  std::optional<api::RoutingTemplatesResponse> fetched;
  if (routingService_) {
    auto r = routingService_->FetchTemplatesResponse(ctx);
    if (r) fetched = std::move(*r);
  }
  // A reply with an empty template list is still an answer and does not come this way; a failed
  // fetch or an absent service does.
  if (!fetched) {
    std::vector<Template> cached = loadCachedTemplates(ctx);
    if (cached.empty()) return {routing::BuiltInTemplates(), false};
    // Marking comes before the merge, so a built-in that the merge adds to the cached ones stays
    // unmarked.
    for (auto& t : cached) t.DisplayFromCache = true;
    return {routing::MergeTemplates(cached), true};
  }
  std::vector<routing::RemoteTemplate> remote;
  remote.reserve(fetched->Templates.size());
  for (const auto& d : fetched->Templates) remote.push_back(fromDTO(d));
  std::vector<Template> merged = routing::MergeTemplates(routing::FromRemoteTemplates(remote));
  // The merged list is stored, built-ins included. An empty one would read back as no cache at
  // all.
  if (!merged.empty()) saveCachedTemplates(ctx, merged);
  return {std::move(merged), true};
}

Result<RoutingPreferences> RoutingManager::resolvePreferences(const base::Context& ctx,
                                                              const AvailableTemplates& templates,
                                                              RoutingPreferences prefs) const {
  // The mode plays no part here: a vanished choice is replaced in "direct" mode too.
  const bool known = std::any_of(templates.List.begin(), templates.List.end(),
                                 [&](const Template& t) { return t.ID == prefs.SelectedTemplateID; });
  if (known) return prefs;
  prefs.SelectedTemplateID = std::string(routing::DefaultTemplateID);
  prefs.TemplateFallbackReason = std::string(kTemplateUnavailable);
  if (preferences_ && templates.Authoritative) {
    // A failed write fails the whole call, although a usable fallback is at hand. After a
    // successful write to the file store the next call finds "bypass-cn" on offer and reports no
    // reason, so the caller hears of the replacement once.
    if (base::Error e = preferences_->SaveRoutingPreferences(ctx, prefs)) return base::Fail(e);
  }
  return prefs;
}

Result<std::pair<RoutingPreferences, AvailableTemplates>> RoutingManager::resolve(const base::Context& ctx) const {
  auto stored = loadPreferences(ctx);
  if (!stored) return base::Fail(stored.error());
  AvailableTemplates templates = loadTemplates(ctx);
  auto effective = resolvePreferences(ctx, templates, std::move(*stored));
  if (!effective) return base::Fail(effective.error());
  return std::pair{std::move(*effective), std::move(templates)};
}

Result<RoutingSelection> RoutingManager::BuildConfigWithPreferences(const base::Context& ctx) const {
  auto r = resolve(ctx);
  if (!r) return base::Fail(r.error());
  // These names refer into r. The preferences are not moved into the builder because they are
  // returned as well; the template list is not needed again.
  auto& [prefs, templates] = *r;
  routing::ConfigBuilder b{
      .AllowLAN = std::nullopt,
      .Mode = prefs.Mode,
      .UserRules = prefs.UserRules,
      .Templates = std::move(templates.List),
      .SelectedTemplateID = prefs.SelectedTemplateID,
  };
  // Braces evaluate from left to right, so the config is built before prefs is moved away.
  return RoutingSelection{b.Build(), std::move(prefs)};
}

Result<base::Json> RoutingManager::BuildConfig(const base::Context& ctx) const {
  auto r = BuildConfigWithPreferences(ctx);
  if (!r) return base::Fail(r.error());
  return std::move(r->Config);
}

Result<RoutingPreferences> RoutingManager::ResolvePreferences(const base::Context& ctx) const {
  auto r = resolve(ctx);
  if (!r) return base::Fail(r.error());
  return std::move(r->first);
}

std::vector<Template> RoutingManager::Templates(const base::Context& ctx) const { return loadTemplates(ctx).List; }

}  // namespace ormel::app

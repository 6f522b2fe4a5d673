// The front end's app-configuration operations and what a successful refresh applies.
#include <fmt/format.h>

#include "internal/appconfig/version_policy.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/app.h"
#include "internal/desktop/app_error.h"

namespace ormel::desktop {

using base::Error;

namespace {

// OnForeground reuses the current snapshot while the last refresh attempt is younger than this.
// The comparison is strict, so at exactly 60 s it asks again.
constexpr base::Duration kForegroundRefreshEvery = std::chrono::seconds(60);
constexpr base::Duration kKeepConnectedSendLimit = std::chrono::seconds(3);

// The sources logVersionPolicy may write out. A source outside this list is logged as "unknown",
// so unexpected text never enters that field of the diagnostic line.
constexpr std::string_view kKnownPolicySources[] = {
    "global",       "platform",          "app_version",           "app_versions",
    "product_platform", "product_app_versions", "effective_app_version", "product_platform_channel",
};

}  // namespace

// Copies the flags one to one except for three entries. Crypto payment and the lifetime plan also
// need direct, and guest checkout also needs the direct app checkout flag: guest on with direct
// checkout off is written as false, whatever the distribution. Every key is written even when its
// value is false, so the front end can read any of the 21 without testing for presence.
base::OrderedJson featureFlagsOutput(const appconfig::FeatureFlags& f, bool direct) {
  return base::ObjectWriter()
      .Set("diagnosticsUploadEnabled", f.DiagnosticsUploadEnabled)
      .Set("keepConnectedEnabled", f.KeepConnectedEnabled)
      .Set("autoSelectEnabled", f.AutoSelectEnabled)
      .Set("speedTestEnabled", f.SpeedTestEnabled)
      .Set("routingEnabled", f.RoutingEnabled)
      .Set("referralEnabled", f.ReferralEnabled)
      .Set("rewardedAdsEnabled", f.RewardedAdsEnabled)
      .Set("stripeDirectAppCheckoutEnabled", f.StripeDirectAppCheckoutEnabled)
      .Set("cryptoPaymentEnabled", direct && f.CryptoPaymentEnabled)
      .Set("lifetimePlanEnabled", direct && f.LifetimePlanEnabled)
      .Set("stripeGuestCheckoutEnabled", f.StripeGuestCheckoutEnabled && f.StripeDirectAppCheckoutEnabled)
      .Set("stripeCustomerPortalEnabled", f.StripeCustomerPortalEnabled)
      .Set("freeSharedNodesEnabled", f.FreeSharedNodesEnabled)
      .Set("regionalSharedNodeQualityEnabled", f.RegionalSharedNodeQualityEnabled)
      .Set("connectionOwnershipEnabled", f.ConnectionOwnershipEnabled)
      .Set("freeTrafficQuotaEnabled", f.FreeTrafficQuotaEnabled)
      .Set("growthCampaignsEnabled", f.GrowthCampaignsEnabled)
      .Set("inAppGrowthEnabled", f.InAppGrowthEnabled)
      .Set("welcomeGiftEnabled", f.WelcomeGiftEnabled)
      .Set("dedicatedNodesEnabled", f.DedicatedNodesEnabled)
      .Set("present", f.Present)
      .Take();
}

namespace {

base::OrderedJson updateOutput(const appconfig::UpdateDecision& d) {
  base::ObjectWriter w;
  w.Set("kind", d.Kind)
      .Set("currentVersion", d.CurrentVersion)
      .SetOmitEmpty("latestVersion", d.LatestVersion)
      .SetOmitEmpty("minSupportedVersion", d.MinSupportedVersion)
      .SetOmitEmpty("message", d.Message);
  // The translations go out only when there are some, so the front end sees either a filled object
  // or no key at all.
  if (!d.MessageI18n.empty()) {
    base::OrderedJson m = base::OrderedJson::object();
    for (const auto& [lang, text] : d.MessageI18n) m[lang] = text;
    w.Set("messageI18n", m);
  }
  w.SetOmitEmpty("url", d.URL).SetOmitEmpty("source", d.Source);
  if (d.DirectDownload) {
    w.Set("directUpdate",
          base::ObjectWriter().Set("version", d.DirectDownload->Version).Set("sizeBytes", d.DirectDownload->SizeBytes).Take());
  }
  return w.Take();
}

}  // namespace

// Found by argument-dependent lookup when an AppConfigOutput is assigned to a JSON value.
// DirectDistribution gets no key of its own; it only decides how the two payment flags come out.
void to_json(base::OrderedJson& j, const AppConfigOutput& o) {
  base::ObjectWriter w;
  w.Set("channel", o.Channel)
      .Set("version", o.Version)
      .SetOmitEmpty("fetchedAt", o.FetchedAt)
      .Set("fromCache", o.FromCache)
      .Set("fetched", o.Fetched)
      .Set("flags", featureFlagsOutput(o.Flags, o.DirectDistribution))
      .Set("update", updateOutput(o.Update))
      .Set("maintenance",
           base::ObjectWriter().Set("active", o.MaintenanceActive).SetOmitEmpty("message", o.MaintenanceMessage).Take());
  if (o.ProbeTargets.empty()) {
    w.Set("probeTargets", base::OrderedJson(nullptr));
  } else {
    w.Set("probeTargets", o.ProbeTargets);
  }
  w.SetOmitEmpty("error", o.Error);
  j = w.Take();
}

void to_json(base::OrderedJson& j, const ForegroundOutput& o) {
  base::ObjectWriter w;
  w.Set("appConfig", o.AppConfig)
      .Set("unreadCount", o.UnreadCount)
      .Set("unreadKnown", o.UnreadKnown)
      .Set("session", o.Session);
  if (o.Checkout) w.Set("checkout", *o.Checkout);
  j = w.Take();
}

// Joins a snapshot with this program's channel and version. The error is independent of the
// snapshot: after a failed refresh both are filled, so Error can be set while Fetched is true and
// the older flags are still reported. Fetched depends only on the snapshot's time being non-zero.
AppConfigOutput App::appConfigOutput(const Error& err, const appconfig::Snapshot& s) const {
  AppConfigOutput o;
  o.Channel = channel_;
  o.Version = identity_.AppVersion;
  if (!s.FetchedAt.IsZero()) o.FetchedAt = base::FormatRFC3339(s.FetchedAt.UTC());
  o.FromCache = s.FromCache;
  o.Fetched = !s.FetchedAt.IsZero();
  o.Flags = s.Flags;
  // Without the seam the build counts as not direct, which hides crypto payment and the lifetime
  // plan.
  o.DirectDistribution = seams_.distributionChannel && seams_.distributionChannel() == "direct";
  o.Update = s.Update;
  o.MaintenanceActive = s.MaintenanceMode;
  o.MaintenanceMessage = s.MaintenanceMessage;
  o.ProbeTargets = s.ProbeTargets;
  // The text is a wrapped application error, which ParseAppError can turn back into its parts.
  if (err) o.Error = wrapError(err).Message();
  return o;
}

AppConfigOutput App::GetAppConfig(const base::Context& ctx) {
  bool attempted;
  {
    // The lock covers only the read of the stamp and is released before RefreshAppConfig, which
    // takes the same mutex.
    std::lock_guard lk(configRefreshMu_);
    attempted = !lastConfigRefresh_.IsZero();
  }
  if (attempted) return appConfigOutput({}, appConfig_->Current());
  return RefreshAppConfig(ctx);
}

AppConfigOutput App::RefreshAppConfig(const base::Context& ctx) {
  // Read before the request goes out; taken afterwards, it would already include a sign-in that
  // happened during the wait, and the comparison below would notice nothing.
  const uint64_t gen = sessionGeneration();
  auto [snap, err] = appConfig_->Refresh(ctx);
  {
    std::lock_guard lk(configRefreshMu_);
    // Stamped before the error is looked at, so a failed attempt also starts the 60 s pause of
    // OnForeground and keeps GetAppConfig from asking again. Direct calls of this method are not
    // held back.
    lastConfigRefresh_ = clock_->Now();
  }
  // A failure returns before anything is applied: policies, capabilities and the keep-connected
  // state stay as the last successful refresh left them.
  if (err) {
    logNetworkFailure(ctx, err);
    writeSupportLog("app config refresh failed: " + err.Message());
    return appConfigOutput(err, snap);
  }
  // A refresh that straddles a sign-in must not give the old account's policies to the new one.
  if (sessionGeneration() == gen && seams_.applyConfigPolicies) seams_.applyConfigPolicies(*this, snap);
  logVersionPolicy(snap.Update);
  applyCapabilities(snap.Flags);
  applyFlagSideEffects(snap.Flags);
  return appConfigOutput({}, snap);
}

base::Result<api::ClientMessagesPageResponse> App::fetchMessagesPage(const base::Context& ctx,
                                                                    std::string_view cursor, int64_t limit) {
  const std::string trimmed = base::TrimSpace(cursor);
  api::ClientMessagesPageResponse page;
  // The callback can hand back only an Error, so the page leaves it through the captured variable
  // and is returned only when authed reports no error.
  Error e = authed(ctx, app::EndpointClass::Read, [&](const base::Context& c) -> Error {
    auto r = engagementService_->FetchMessages(c, trimmed, limit);
    if (!r) return r.error();
    page = std::move(*r);
    return {};
  });
  if (e) return base::Fail(e);
  return page;
}

// Gathers what the front end needs on returning to the foreground. The parts fail separately: a
// configuration error is carried inside AppConfig, and the session, unread count and checkout are
// still filled in.
ForegroundOutput App::OnForeground(const base::Context& ctx) {
  if (seams_.trackForeground) seams_.trackForeground();
  ForegroundOutput out;
  base::Time last;
  {
    std::lock_guard lk(configRefreshMu_);
    last = lastConfigRefresh_;
  }
  // A zero stamp means no attempt yet and forces a refresh, whatever the clock says.
  if (!last.IsZero() && clock_->Since(last) < kForegroundRefreshEvery) {
    out.AppConfig = appConfigOutput({}, appConfig_->Current());
  } else {
    out.AppConfig = RefreshAppConfig(ctx);
  }
  out.Session = GetSessionState();
  if (session_->Current().IsLoggedIn) {
    // A failed fetch is not reported as an error. UnreadKnown stays false, which lets the front
    // end tell "no unread messages" from "not known".
    if (auto page = fetchMessagesPage(ctx, "", 20)) {
      out.UnreadCount = page->UnreadCount;
      out.UnreadKnown = true;
    }
  }
  if (seams_.checkoutInProgress) out.Checkout = seams_.checkoutInProgress();
  if (seams_.routingForeground) seams_.routingForeground(*this, ctx);
  return out;
}

// Decides from the snapshot in memory, without a request; an empty Error lets the connection go
// ahead. The forced update is tested first, so with both conditions set the user is told to update
// and not to wait for maintenance to end.
Error App::connectionBlockedByConfig() const {
  appconfig::Snapshot s = appConfig_->Current();
  if (s.Update.Kind == appconfig::kUpdateForced) {
    AppError e;
    e.Kind = "forced_update";
    e.MessageText = s.Update.Message.empty() ? "update required" : s.Update.Message;
    // Detail carries the update address, so the front end can offer it together with the message.
    e.Detail = s.Update.URL;
    return e.Err();
  }
  if (s.MaintenanceMode) {
    AppError e;
    e.Kind = "maintenance";
    e.NetworkCode = "S1";
    e.HelpID = 110;
    e.Retryable = true;
    e.MessageText = s.MaintenanceMessage.empty() ? "maintenance" : s.MaintenanceMessage;
    return e.Err();
  }
  return {};
}

void App::applyCapabilities(const appconfig::FeatureFlags& flags) {
  apiClient_->SetCapabilities(capabilitiesFor(flags, channel_, identity_.Product));
}

void App::applyFlagSideEffects(const appconfig::FeatureFlags& flags) {
  // Until recovery can tell whether the same tunnel must be kept, the stored choice and the
  // configuration's switch decide.
  auto settings = loadDesktopSettings();
  // Keeping the connection needs readable settings, the user's stored choice and the
  // configuration's flag. If the settings cannot be loaded, the result is false.
  const bool keep = settings && settings->KeepConnectedEnabled && flags.KeepConnectedEnabled;
  // Built on the background context, so a caller that gives up does not stop the service from
  // learning the new value. The three-second limit bounds the wait, and the result is dropped
  // because the refresh has succeeded either way.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kKeepConnectedSendLimit);
  (void)ipcClient_->SetKeepConnected(ctx, keepConnectedParams(keep));
  cancel();
  // Runs after each successful refresh that leaves keep false, not only when the value changes.
  if (!keep && seams_.cancelRecovery) seams_.cancelRecovery();
  if (!flags.FreeSharedNodesEnabled) servers_->dropSharedSelection();
}

// Logs whether each version parses and not its text, for example current_parse=true, which is
// enough to tell a malformed version from a policy decision.
void App::logVersionPolicy(const appconfig::UpdateDecision& d) {
  std::string source = "unknown";
  for (std::string_view known : kKnownPolicySources) {
    if (d.Source == known) source = d.Source;
  }
  auto parses = [](const std::string& v) { return appconfig::ParseVersion(v).Valid; };
  writeDiagnosticLog(fmt::format("version policy source={} decision={} current_parse={} latest_parse={} min_parse={}",
                                 source, d.Kind, parses(d.CurrentVersion), parses(d.LatestVersion),
                                 parses(d.MinSupportedVersion)));
}

}  // namespace ormel::desktop

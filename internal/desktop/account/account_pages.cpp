/*
 * Answers the desktop program's account pages: devices, messages, promo codes and referrals. A
 * call checks its input, sends the request through the App's signed-in wrapper as a read or a
 * write, and turns the backend's response into an output record, which the to_json functions shape
 * for the page. Failures from the backend go through wrapError, while input mistakes are reported
 * as "validation" before any request is made. The session, the app settings and the other features
 * are read from the App on each call. Steps that follow a completed write must not turn it into a
 * failure.
 */
#include "internal/desktop/account/account_pages.h"

#include "internal/base/text.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/text_utils.h"

namespace ormel::desktop::account {

using base::Error;
using R = base::Result<base::OrderedJson>;

namespace {

// A blank id would reach the path as an empty segment, which the backend client refuses as
// something other than the user's mistake.
Error requireID(const std::string& id, std::string_view what) {
  // Tests for empty only, so callers must pass an id they have already trimmed. For "device" the
  // text reads "device id is required".
  if (id.empty()) return NewAppError("validation", std::string(what) + " id is required");
  return {};
}

}  // namespace

// ---- records

void to_json(base::OrderedJson& j, const DeviceOutput& d) {
  // The id, the name and the flags are written even when empty or false, so the page can rely on
  // them; the descriptive texts are dropped when empty.
  j = base::ObjectWriter()
          .Set("id", d.ID)
          .Set("name", d.Name)
          .SetOmitEmpty("platform", d.Platform)
          .SetOmitEmpty("deviceModel", d.DeviceModel)
          .SetOmitEmpty("osVersion", d.OSVersion)
          .SetOmitEmpty("lastSeen", d.LastSeen)
          .Set("isCurrent", d.IsCurrent)
          .SetOmitEmpty("status", d.Status)
          .Set("canRename", d.CanRename)
          .Set("canRemove", d.CanRemove)
          .Take();
}

void to_json(base::OrderedJson& j, const DeviceListOutput& l) {
  j = base::ObjectWriter()
          .Set("devices", l.Devices)
          .Set("deviceCount", l.DeviceCount)
          .Set("deviceLimit", l.DeviceLimit)
          .Take();
}

void to_json(base::OrderedJson& j, const NotificationOutput& n) {
  j = base::ObjectWriter()
          .Set("id", n.ID)
          .Set("title", n.Title)
          .SetOmitEmpty("body", n.Body)
          .SetOmitEmpty("category", n.Category)
          .SetOmitEmpty("priority", n.Priority)
          .SetOmitEmpty("actionUrl", n.ActionURL)
          .Set("isRead", n.IsRead)
          .SetOmitEmpty("publishedAt", n.PublishedAt)
          .SetOmitEmpty("createdAt", n.CreatedAt)
          .SetOmitEmpty("readAt", n.ReadAt)
          .SetOmitEmpty("expiresAt", n.ExpiresAt)
          .Take();
}

void to_json(base::OrderedJson& j, const NotificationsOutput& n) {
  j = base::ObjectWriter()
          .Set("messages", n.Messages)
          .SetOmitEmpty("nextCursor", n.NextCursor)
          .Set("unreadCount", n.UnreadCount)
          .Take();
}

void to_json(base::OrderedJson& j, const NotificationActionOutput& a) {
  j = base::ObjectWriter().SetOmitEmpty("message", a.Message).Set("unreadCount", a.UnreadCount).Take();
}

void to_json(base::OrderedJson& j, const RedeemCodeOutput& r) {
  // Written in steps because the traffic state is optional: the key is absent when there is no
  // state, not filled with zeros that would look like real usage.
  base::ObjectWriter w;
  w.Set("message", r.Message).SetOmitEmpty("planName", r.PlanName).SetOmitEmpty("expiresAt", r.ExpiresAt);
  if (r.TrafficState) w.Set("trafficState", *r.TrafficState);
  j = w.Take();
}

void to_json(base::OrderedJson& j, const ReferralMilestoneOutput& m) {
  j = base::ObjectWriter()
          .Set("count", m.Count)
          .Set("rewardDays", m.RewardDays)
          .SetOmitEmpty("status", m.Status)
          .Set("claimable", m.Claimable)
          .Take();
}

void to_json(base::OrderedJson& j, const ReferralStatusOutput& s) {
  j = base::ObjectWriter()
          .SetOmitEmpty("referralCode", s.ReferralCode)
          .SetOmitEmpty("referralLink", s.ReferralLink)
          .Set("completedReferralCount", s.CompletedReferralCount)
          .Set("pendingReferralCount", s.PendingReferralCount)
          .Set("canBindReferral", s.CanBindReferral)
          .Set("hasBoundReferral", s.HasBoundReferral)
          .SetOmitEmpty("bindingWindowExpiresAt", s.BindingWindowExpiresAt)
          .Set("milestones", s.Milestones)
          .Set("totalEarnedDays", s.TotalEarnedDays)
          .SetOmitEmpty("premiumExpiresAt", s.PremiumExpiresAt)
          .Take();
}

// ---- conversions

bool isCurrentDevice(const api::DeviceInfo& d, const auth::Session& s) {
  // The backend's own answer wins, even when it is false; ids are compared only when it gave none.
  if (d.IsCurrent) return *d.IsCurrent;
  // The session knows this device by two ids, and either may match either id of the listed device.
  // Blank ones are skipped, because an empty session id would otherwise equal a missing id in the
  // list and mark a foreign device as this one.
  for (const std::string& mine : {base::TrimSpace(s.ServerDeviceID), base::TrimSpace(s.DeviceID)}) {
    if (!mine.empty() && (mine == d.ID || mine == d.DeviceID)) return true;
  }
  return false;
}

DeviceOutput deviceOutput(const api::DeviceInfo& d, const auth::Session& s, bool listHasCurrent) {
  DeviceOutput o;
  o.ID = d.ID;
  // Takes the first name that is not blank, then the ids, and the fixed word only when all three
  // are blank, so the page has something to show.
  o.Name = firstNonEmpty({d.Name, d.DeviceID, d.ID});
  if (o.Name.empty()) o.Name = "Device";
  o.Platform = d.Platform;
  o.DeviceModel = d.DeviceModel;
  o.OSVersion = d.OSVersion;
  o.LastSeen = d.LastSeen;
  o.IsCurrent = isCurrentDevice(d, s);
  o.Status = d.Status;
  // Depends on the whole list: when this device is in it, every entry can be renamed; when it is
  // not, none can, as no entry is current either. Removal is the reverse of being current,
  // matching the refusal in RemoveDevice.
  o.CanRename = listHasCurrent || o.IsCurrent;
  o.CanRemove = !o.IsCurrent;
  return o;
}

DeviceListOutput deviceListOutput(const api::DeviceListResponse& r, const auth::Session& s) {
  bool hasCurrent = false;
  // A separate pass first, because the entries built below need to know whether this device
  // appears anywhere, even after them.
  for (const auto& d : r.Devices) hasCurrent = hasCurrent || isCurrentDevice(d, s);
  DeviceListOutput o;
  // Creates the list even when there are no devices, which keeps an empty answer distinct from the
  // unset list that GetDevices gives when signed out.
  o.Devices.emplace();
  for (const auto& d : r.Devices) o.Devices->push_back(deviceOutput(d, s, hasCurrent));
  const auto n = static_cast<int64_t>(r.Devices.size());
  o.DeviceCount = r.DeviceCount.value_or(n);
  // Without a limit from the backend, the number of listed devices stands in, but at least 1:
  // three devices give 3, an empty list gives 1.
  o.DeviceLimit = r.DeviceLimit.value_or(n > 0 ? n : 1);
  return o;
}

NotificationOutput notificationOutput(const api::ClientMessage& m) {
  // Filled by position, so the order must follow the members of NotificationOutput; nearly all are
  // texts, and two swapped ones would still compile. A message without a read flag counts as
  // unread.
  return {m.ID,        m.Title, m.Body,        m.Category,  m.Priority, m.ActionURL, m.IsRead.value_or(false),
          m.PublishedAt, m.CreatedAt, m.ReadAt, m.ExpiresAt};
}

NotificationsOutput notificationsOutput(const api::ClientMessagesPageResponse& p) {
  NotificationsOutput o;
  // The client moves a page's items into Messages; a page decoded elsewhere may not have.
  const auto& list = p.Messages.empty() ? p.Items : p.Messages;
  for (const auto& m : list) o.Messages.push_back(notificationOutput(m));
  o.NextCursor = p.NextCursor;
  o.UnreadCount = p.UnreadCount;
  return o;
}

ReferralStatusOutput referralStatusOutput(const api::ReferralStatusResponse& r) {
  ReferralStatusOutput o;
  o.ReferralCode = r.ReferralCode;
  o.ReferralLink = base::TrimSpace(r.ReferralLink.value_or(""));
  o.CompletedReferralCount = r.CompletedReferralCount;
  o.PendingReferralCount = r.PendingReferralCount;
  // A missing flag counts as false, so the page does not claim a state that the backend has not
  // confirmed.
  o.CanBindReferral = r.CanBindReferral.value_or(false);
  o.HasBoundReferral = r.HasBoundReferral.value_or(false);
  o.BindingWindowExpiresAt = r.BindingWindowExpiresAt;
  // Also filled by position: count, reward days, status, claimable.
  for (const auto& m : r.Milestones) o.Milestones.push_back({m.Count, m.RewardDays, m.Status, m.Claimable.value_or(false)});
  o.TotalEarnedDays = r.TotalEarnedDays;
  o.PremiumExpiresAt = r.PremiumExpiresAt;
  return o;
}

// ---- devices

R AccountPages::GetDevices(const base::Context& ctx) {
  // A copy taken before the request, so the current device is judged by the session as it was when
  // the call began.
  const auth::Session s = app_.Session().Current();
  // Being signed out is not an error here: the page gets an empty record and the backend is not
  // asked.
  if (!s.IsLoggedIn) return pageJson(DeviceListOutput{});
  auto r = authedValue(app_, ctx, app::EndpointClass::Read,
                       [&](const base::Context& c) { return app_.DeviceAPI().FetchDevices(c); });
  if (!r) return base::Fail(wrapError(r.error()));
  return pageJson(deviceListOutput(*r, s));
}

R AccountPages::RenameDevice(const base::Context& ctx, std::string_view deviceID, std::string_view name) {
  const std::string id = base::TrimSpace(deviceID);
  if (Error e = requireID(id, "device")) return base::Fail(e);
  // Only the id is checked; the name is trimmed and passed on, even when empty.
  const std::string newName = base::TrimSpace(name);
  const auth::Session s = app_.Session().Current();
  auto r = authedValue(app_, ctx, app::EndpointClass::Write,
                       [&](const base::Context& c) { return app_.DeviceAPI().RenameDevice(c, id, newName); });
  if (!r) return base::Fail(wrapError(r.error()));
  // The response is a single device with no list to search, so the flag is given as true and the
  // device just renamed stays renamable.
  return pageJson(deviceOutput(*r, s, true));
}

Error AccountPages::RemoveDevice(const base::Context& ctx, std::string_view deviceID) {
  const std::string id = base::TrimSpace(deviceID);
  if (Error e = requireID(id, "device")) return e;
  const auth::Session s = app_.Session().Current();
  // Either id of this device may be passed in, so both are compared. The id is known to be
  // non-empty by now, so a session without ids cannot match by accident.
  if (id == base::TrimSpace(s.ServerDeviceID) || id == base::TrimSpace(s.DeviceID)) {
    return NewAppError("validation", "cannot remove current device");
  }
  // There is no value to convert, so the result goes straight through wrapError, success included.
  return wrapError(app_.authed(ctx, app::EndpointClass::Write,
                               [&](const base::Context& c) { return app_.DeviceAPI().RemoveDevice(c, id); }));
}

// ---- messages

R AccountPages::GetNotifications(const base::Context& ctx, std::string_view cursor) {
  // Asks for up to 20 messages. The cursor is passed on unchanged and is the nextCursor of the
  // previous answer.
  auto page = app_.fetchMessagesPage(ctx, cursor, 20);
  if (!page) return base::Fail(wrapError(page.error()));
  return pageJson(notificationsOutput(*page));
}

R AccountPages::GetNotification(const base::Context& ctx, std::string_view messageID) {
  const std::string id = base::TrimSpace(messageID);
  if (Error e = requireID(id, "message")) return base::Fail(e);
  auto r = authedValue(app_, ctx, app::EndpointClass::Read,
                       [&](const base::Context& c) { return app_.EngagementAPI().FetchMessage(c, id); });
  if (!r) return base::Fail(wrapError(r.error()));
  return pageJson(notificationOutput(*r));
}

namespace {
NotificationActionOutput actionOutput(const api::MessageActionResponse& a) {
  // A response without a count is shown as 0 unread, since the page's record has no way to say
  // "unknown".
  return {a.Message, a.UnreadCount.value_or(0)};
}
}  // namespace

R AccountPages::MarkNotificationRead(const base::Context& ctx, std::string_view messageID) {
  const std::string id = base::TrimSpace(messageID);
  if (Error e = requireID(id, "message")) return base::Fail(e);
  auto r = authedValue(app_, ctx, app::EndpointClass::Write,
                       [&](const base::Context& c) { return app_.EngagementAPI().MarkMessageRead(c, id); });
  if (!r) return base::Fail(wrapError(r.error()));
  return pageJson(actionOutput(*r));
}

R AccountPages::MarkAllNotificationsRead(const base::Context& ctx) {
  auto r = authedValue(app_, ctx, app::EndpointClass::Write,
                       [&](const base::Context& c) { return app_.EngagementAPI().MarkAllMessagesRead(c); });
  if (!r) return base::Fail(wrapError(r.error()));
  return pageJson(actionOutput(*r));
}

Error AccountPages::DeleteNotification(const base::Context& ctx, std::string_view messageID) {
  const std::string id = base::TrimSpace(messageID);
  if (Error e = requireID(id, "message")) return e;
  return wrapError(app_.authed(ctx, app::EndpointClass::Write,
                               [&](const base::Context& c) { return app_.EngagementAPI().DeleteMessage(c, id); }));
}

// ---- promo codes and referrals

R AccountPages::RedeemCode(const base::Context& ctx, std::string_view code) {
  // Trimmed before the check, so a code of spaces is refused here and one pasted with stray spaces
  // still works.
  const std::string trimmed = base::TrimSpace(code);
  if (trimmed.empty()) return base::Fail(NewAppError("validation", "code is required"));
  auto r = authedValue(app_, ctx, app::EndpointClass::Write,
                       [&](const base::Context& c) { return app_.EngagementAPI().RedeemPromoCode(c, trimmed); });
  if (!r) return base::Fail(wrapError(r.error()));
  RedeemCodeOutput o;
  // An empty snapshot replaces a missing one, so the two lines below need no check of their own.
  // The entitlement describes what the user now has and is preferred; the promo's own plan and end
  // date fill the gaps.
  const api::EntitlementSnapshot ent = r->Entitlement.value_or(api::EntitlementSnapshot{});
  o.PlanName = firstNonEmpty({ent.PlanName, r->Promo.PlanName});
  o.ExpiresAt = firstNonEmpty({ent.PremiumExpiresAt, r->Promo.EffectiveEndsAt});
  // The code is spent by now: a failed traffic read only leaves the state out.
  if (ConnectionFeature* conn = app_.Connection()) {
    // Without a connection feature this is skipped, and the state is left out just as after a
    // failed read.
    auto [traffic, err] = conn->GetTrafficState(ctx);
    if (!err) o.TrafficState = std::move(traffic);
  }
  return pageJson(o);
}

R AccountPages::GetReferralStatus(const base::Context& ctx) {
  // The settings can be absent, so the pointer is tested before the flag is read; absent settings
  // count as referrals switched off, and no request is sent.
  if (!app_.AppConfig() || !app_.AppConfig()->Current().Flags.ReferralEnabled) {
    return base::Fail(NewAppError("not_implemented", "referral is not enabled"));
  }
  auto r = authedValue(app_, ctx, app::EndpointClass::Read,
                       [&](const base::Context& c) { return app_.EngagementAPI().FetchReferralStatus(c); });
  if (!r) return base::Fail(wrapError(r.error()));
  return pageJson(referralStatusOutput(*r));
}

R AccountPages::BindReferralCode(const base::Context& ctx, std::string_view code) {
  const std::string trimmed = base::TrimSpace(code);
  if (trimmed.empty()) return base::Fail(NewAppError("validation", "referral code is required"));
  auto r = authedValue(app_, ctx, app::EndpointClass::Write,
                       [&](const base::Context& c) { return app_.EngagementAPI().BindReferral(c, trimmed); });
  if (!r) return base::Fail(wrapError(r.error()));
  // The backend answers a binding with the full referral status, so no second request is needed to
  // update the page.
  return pageJson(referralStatusOutput(*r));
}

R AccountPages::ClaimReferralMilestone(const base::Context& ctx, int64_t milestone) {
  // The milestone goes on as given; whether it exists and can be claimed is for the backend to
  // decide.
  auto r = authedValue(app_, ctx, app::EndpointClass::Write,
                       [&](const base::Context& c) { return app_.EngagementAPI().ClaimReferral(c, milestone); });
  if (!r) return base::Fail(wrapError(r.error()));
  // The reward is granted by now: a failed refresh only goes to the support log.
  if (CommerceFeature* commerce = app_.Commerce()) {
    // Runs only after a successful claim, because entitlements read earlier would not yet include
    // the reward.
    if (auto refreshed = commerce->RefreshEntitlements(ctx); !refreshed) {
      app_.writeDiagnosticLog("post-claim refresh failed: " + refreshed.error().Message());
    }
  }
  // Built from the claim's own response, so the outcome of the refresh does not change what the
  // page gets.
  return pageJson(referralStatusOutput(*r));
}

void InstallAccountPages(AppDeps& deps) {
  // Stores a factory and creates nothing yet, as the App does not exist at this point. The pages
  // work through the App they are given, so it must outlive them.
  deps.accountPages = [](App& app) -> std::unique_ptr<AccountPagesFeature> {
    return std::make_unique<AccountPages>(app);
  };
}

}  // namespace ormel::desktop::account

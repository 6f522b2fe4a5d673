#pragma once
// The account pages in the App: the account's devices (rename, removal), the in-app messages,
// promo codes, the referral programme (account_pages.cpp) and the dedicated nodes
// (dedicated_nodes.cpp). No state of their own: every call asks the backend inside authed, with
// the session read once before it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/api/records_account.h"
#include "internal/api/records_dedicated.h"
#include "internal/api/records_engagement.h"
#include "internal/auth/session.h"
#include "internal/desktop/app.h"

namespace ormel::desktop::account {

// ---- the front end's records

struct DeviceOutput {
  std::string ID;
  std::string Name;
  std::string Platform;  // omitted when empty, as the texts below
  std::string DeviceModel;
  std::string OSVersion;
  std::string LastSeen;
  bool IsCurrent = false;
  std::string Status;
  bool CanRename = false;
  bool CanRemove = false;
};

struct DeviceListOutput {
  std::optional<std::vector<DeviceOutput>> Devices;  // null only while signed out
  int64_t DeviceCount = 0;
  int64_t DeviceLimit = 1;
};

struct NotificationOutput {
  std::string ID;
  std::string Title;
  std::string Body;  // omitted when empty, as the texts below
  std::string Category;
  std::string Priority;
  std::string ActionURL;
  bool IsRead = false;
  std::string PublishedAt;
  std::string CreatedAt;
  std::string ReadAt;
  std::string ExpiresAt;
};

struct NotificationsOutput {
  std::vector<NotificationOutput> Messages;
  std::string NextCursor;  // omitted when empty
  int64_t UnreadCount = 0;
};

struct NotificationActionOutput {
  std::string Message;  // omitted when empty
  int64_t UnreadCount = 0;
};

struct RedeemCodeOutput {
  std::string Message = "ok";
  std::string PlanName;  // omitted when empty
  std::string ExpiresAt;
  std::optional<base::OrderedJson> TrafficState;
};

struct ReferralMilestoneOutput {
  int64_t Count = 0;
  int64_t RewardDays = 0;
  std::string Status;  // omitted when empty
  bool Claimable = false;
};

struct ReferralStatusOutput {
  std::string ReferralCode;  // omitted when empty, as the texts below
  std::string ReferralLink;
  int64_t CompletedReferralCount = 0;
  int64_t PendingReferralCount = 0;
  bool CanBindReferral = false;
  bool HasBoundReferral = false;
  std::string BindingWindowExpiresAt;
  std::vector<ReferralMilestoneOutput> Milestones;
  int64_t TotalEarnedDays = 0;
  std::string PremiumExpiresAt;
};

struct DedicatedNodeOutput {
  std::string ID;
  std::string Status;
  std::string ProgressStep;
  std::string RegionID;
  std::string Protocol;
  std::string ServerID;  // omitted when empty
  int64_t IPChangesRemaining = 0;
  int64_t TrafficQuotaBytes = 0;
  int64_t TrafficUsedBytes = 0;
  bool TrafficExhausted = false;
  std::string ExpiresAt;  // omitted when empty, as the texts below
  std::string GraceUntil;
  std::string FailureReason;
  std::string CreatedAt;
};

struct DedicatedNodesOutput {
  bool Enabled = false;
  std::string PromoUntil;  // omitted when empty
  std::vector<DedicatedNodeOutput> Nodes;
};

struct DedicatedRegionOutput {
  std::string RegionID;
  std::string Name;
  std::string CountryCode;
  bool Recommended = false;
  bool Available = false;
  int64_t EstimatedReadySeconds = 0;
};

struct DedicatedRegionsOutput {
  std::vector<DedicatedRegionOutput> Regions;
  std::vector<std::string> Protocols;  // omitted when empty
  std::string PromoUntil;              // omitted when empty
  int64_t MaxPerUser = 0;
  int64_t IPChangeLimit = 0;
  int64_t TrafficQuotaBytes = 0;
  int64_t GracePeriodSeconds = 0;
};

void to_json(base::OrderedJson& j, const DeviceOutput& d);
void to_json(base::OrderedJson& j, const DeviceListOutput& l);
void to_json(base::OrderedJson& j, const NotificationOutput& n);
void to_json(base::OrderedJson& j, const NotificationsOutput& n);
void to_json(base::OrderedJson& j, const NotificationActionOutput& a);
void to_json(base::OrderedJson& j, const RedeemCodeOutput& r);
void to_json(base::OrderedJson& j, const ReferralMilestoneOutput& m);
void to_json(base::OrderedJson& j, const ReferralStatusOutput& s);
void to_json(base::OrderedJson& j, const DedicatedNodeOutput& n);
void to_json(base::OrderedJson& j, const DedicatedNodesOutput& n);
void to_json(base::OrderedJson& j, const DedicatedRegionOutput& r);
void to_json(base::OrderedJson& j, const DedicatedRegionsOutput& r);

// A record as the front end's JSON.
inline base::OrderedJson pageJson(const auto& v) {
  base::OrderedJson j = v;
  return j;
}

// ---- conversions

// The backend's is_current when sent; otherwise whether the session's server or local device
// id (trimmed, not empty) is the device's id or device id.
bool isCurrentDevice(const api::DeviceInfo& d, const auth::Session& s);
DeviceOutput deviceOutput(const api::DeviceInfo& d, const auth::Session& s, bool listHasCurrent);
DeviceListOutput deviceListOutput(const api::DeviceListResponse& r, const auth::Session& s);
NotificationOutput notificationOutput(const api::ClientMessage& m);
NotificationsOutput notificationsOutput(const api::ClientMessagesPageResponse& p);
ReferralStatusOutput referralStatusOutput(const api::ReferralStatusResponse& r);
DedicatedNodeOutput dedicatedNodeOutput(const api::DedicatedNode& n);
DedicatedRegionOutput dedicatedRegionOutput(const api::DedicatedRegion& r);

// The dedicated-node errors.
base::Error dedicatedFeatureOff();
// Nothing for nothing; the feature-off error for a 404 without a code; otherwise wrapError.
base::Error dedicatedError(const base::Error& err);

inline constexpr size_t kDedicatedKeyLimit = 64;

// The value of one backend call run inside authed with the class; the error untranslated.
template <class F>
auto authedValue(App& app, const base::Context& ctx, app::EndpointClass cls, F&& call)
    -> std::invoke_result_t<F&, const base::Context&> {
  using R = std::invoke_result_t<F&, const base::Context&>;
  std::optional<typename R::value_type> got;
  base::Error err = app.authed(ctx, cls, [&](const base::Context& c) -> base::Error {
    auto r = call(c);
    if (!r) return r.error();
    got = std::move(*r);
    return {};
  });
  if (err) return base::Fail(err);
  return std::move(*got);
}

class AccountPages final : public AccountPagesFeature {
 public:
  explicit AccountPages(App& app) : app_(app) {}

  base::Result<base::OrderedJson> GetDevices(const base::Context& ctx) override;
  base::Result<base::OrderedJson> RenameDevice(const base::Context& ctx, std::string_view deviceID,
                                               std::string_view name) override;
  base::Error RemoveDevice(const base::Context& ctx, std::string_view deviceID) override;

  base::Result<base::OrderedJson> GetNotifications(const base::Context& ctx, std::string_view cursor) override;
  base::Result<base::OrderedJson> GetNotification(const base::Context& ctx, std::string_view id) override;
  base::Result<base::OrderedJson> MarkNotificationRead(const base::Context& ctx, std::string_view id) override;
  base::Result<base::OrderedJson> MarkAllNotificationsRead(const base::Context& ctx) override;
  base::Error DeleteNotification(const base::Context& ctx, std::string_view id) override;

  base::Result<base::OrderedJson> RedeemCode(const base::Context& ctx, std::string_view code) override;
  base::Result<base::OrderedJson> GetReferralStatus(const base::Context& ctx) override;
  base::Result<base::OrderedJson> BindReferralCode(const base::Context& ctx, std::string_view code) override;
  base::Result<base::OrderedJson> ClaimReferralMilestone(const base::Context& ctx, int64_t milestone) override;

  base::Result<base::OrderedJson> GetDedicatedNodes(const base::Context& ctx) override;
  base::Result<base::OrderedJson> GetDedicatedRegions(const base::Context& ctx) override;
  base::Result<base::OrderedJson> CreateDedicatedNode(const base::Context& ctx, std::string_view regionID,
                                                      std::string_view protocol,
                                                      std::string_view idempotencyKey) override;
  base::Result<base::OrderedJson> GetDedicatedNode(const base::Context& ctx, std::string_view nodeID) override;
  base::Result<base::OrderedJson> ReplaceDedicatedNodeIP(const base::Context& ctx, std::string_view nodeID) override;
  base::Result<base::OrderedJson> DeleteDedicatedNode(const base::Context& ctx, std::string_view nodeID) override;

  // The feature gate: a configuration manager, the product "ormel" (any case) and the flag on.
  bool dedicatedEnabled() const;

 private:
  using NodeCall = std::function<base::Result<api::DedicatedNode>(const base::Context&, const std::string&)>;
  base::Result<base::OrderedJson> dedicatedNodeCall(const base::Context& ctx, std::string_view nodeID,
                                                    app::EndpointClass cls, const NodeCall& call);

  App& app_;
};

// Fills the App's builder of its account pages.
void InstallAccountPages(AppDeps& deps);

}  // namespace ormel::desktop::account

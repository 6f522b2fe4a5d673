#pragma once
// What the account pages add to the App: the account's devices, the in-app messages, promo codes,
// referrals and dedicated nodes that the front end calls. The App's library cannot depend on the
// account package, so the App holds them behind this interface; account::Install builds it.

#include <cstdint>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace ormel::desktop {

class AccountPagesFeature {
 public:
  virtual ~AccountPagesFeature() = default;

  // Every error is an AppError; a local check fails before any request.
  virtual base::Result<base::OrderedJson> GetDevices(const base::Context& ctx) = 0;
  virtual base::Result<base::OrderedJson> RenameDevice(const base::Context& ctx, std::string_view deviceID,
                                                       std::string_view name) = 0;
  virtual base::Error RemoveDevice(const base::Context& ctx, std::string_view deviceID) = 0;

  virtual base::Result<base::OrderedJson> GetNotifications(const base::Context& ctx, std::string_view cursor) = 0;
  virtual base::Result<base::OrderedJson> GetNotification(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<base::OrderedJson> MarkNotificationRead(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<base::OrderedJson> MarkAllNotificationsRead(const base::Context& ctx) = 0;
  virtual base::Error DeleteNotification(const base::Context& ctx, std::string_view id) = 0;

  virtual base::Result<base::OrderedJson> RedeemCode(const base::Context& ctx, std::string_view code) = 0;
  virtual base::Result<base::OrderedJson> GetReferralStatus(const base::Context& ctx) = 0;
  virtual base::Result<base::OrderedJson> BindReferralCode(const base::Context& ctx, std::string_view code) = 0;
  virtual base::Result<base::OrderedJson> ClaimReferralMilestone(const base::Context& ctx, int64_t milestone) = 0;

  virtual base::Result<base::OrderedJson> GetDedicatedNodes(const base::Context& ctx) = 0;
  virtual base::Result<base::OrderedJson> GetDedicatedRegions(const base::Context& ctx) = 0;
  virtual base::Result<base::OrderedJson> CreateDedicatedNode(const base::Context& ctx, std::string_view regionID,
                                                              std::string_view protocol,
                                                              std::string_view idempotencyKey) = 0;
  virtual base::Result<base::OrderedJson> GetDedicatedNode(const base::Context& ctx, std::string_view nodeID) = 0;
  virtual base::Result<base::OrderedJson> ReplaceDedicatedNodeIP(const base::Context& ctx,
                                                                 std::string_view nodeID) = 0;
  virtual base::Result<base::OrderedJson> DeleteDedicatedNode(const base::Context& ctx, std::string_view nodeID) = 0;
};

}  // namespace ormel::desktop

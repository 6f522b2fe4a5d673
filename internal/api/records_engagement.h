/*
 * Data holders for messages, promo codes and referrals, filled either by a caller before encoding
 * or by DecodeJson from a reply. Plain members fall back to empty or 0 when their key is missing,
 * and the std::optional ones are used where absence has to stay visible. Nested records are
 * declared before the records that hold them.
 */
#pragma once
// Records of the in-app messages, promo codes and referrals.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/records_json.h"

namespace ormel::api {

struct ClientMessage {
  std::string ID{};
  std::string Title{};
  std::string Body{};
  std::string Category{};
  std::string Priority{};
  std::string ActionURL{};
  // nullopt means the message came without a read flag, which differs from an explicit false.
  std::optional<bool> IsRead{};
  std::string PublishedAt{};
  std::string ReadAt{};
  std::string ExpiresAt{};
  std::string CreatedAt{};
};

// A page may carry its list under "messages" or under "items"; FetchMessages moves the
// items into Messages when only they are filled.
struct ClientMessagesPageResponse {
  std::vector<ClientMessage> Messages{};
  std::vector<ClientMessage> Items{};
  std::string NextCursor{};
  // Not optional, so a page without the key looks the same as one reporting 0 unread messages.
  int64_t UnreadCount = 0;
};

struct MessageActionResponse {
  std::string Message{};
  // Here a missing count can be told from 0, unlike in the page record: a reply without the key
  // leaves nullopt, so a caller can keep the number it already has.
  std::optional<int64_t> UnreadCount{};
};

struct PromoRedeemRequest {
  std::string Code{};
};

struct PromoGrant {
  std::string PlanName{};
  int64_t DurationDays = 0;
  std::string CampaignKey{};
  std::string EffectiveStartsAt{};
  std::string EffectiveEndsAt{};
  std::optional<bool> IsActiveNow{};
};

struct EntitlementSnapshot {
  std::string PlanName{};
  std::string PremiumExpiresAt{};
  std::optional<bool> IsActive{};
};

struct PromoRedeemResponse {
  PromoGrant Promo{};
  // Absent when the reply carries only the promo; check it before use.
  std::optional<EntitlementSnapshot> Entitlement{};
};

struct ReferralBindRequest {
  std::string ReferralCode{};
};

struct ReferralClaimRequest {
  int64_t MilestoneCount = 0;
};

struct ReferralMilestone {
  int64_t Count = 0;
  int64_t RewardDays = 0;
  std::string Status{};
  std::optional<bool> Claimable{};
};

struct ReferralStatusResponse {
  std::string ReferralCode{};
  // The only optional text in these records: nullopt for no link, as opposed to a link that is
  // present but empty.
  std::optional<std::string> ReferralLink{};
  int64_t CompletedReferralCount = 0;
  int64_t PendingReferralCount = 0;
  std::optional<bool> CanBindReferral{};
  std::optional<bool> HasBoundReferral{};
  std::string BindingWindowExpiresAt{};
  std::vector<ReferralMilestone> Milestones{};
  int64_t TotalEarnedDays = 0;
  std::string PremiumExpiresAt{};
};

// Each line declares two free functions; a new record needs its line here and one
// ORMEL_API_RECORD_JSON in a single .cpp file, or its use fails at link time.
ORMEL_API_DECLARE_JSON(ClientMessage);
ORMEL_API_DECLARE_JSON(ClientMessagesPageResponse);
ORMEL_API_DECLARE_JSON(MessageActionResponse);
ORMEL_API_DECLARE_JSON(PromoRedeemRequest);
ORMEL_API_DECLARE_JSON(PromoGrant);
ORMEL_API_DECLARE_JSON(EntitlementSnapshot);
ORMEL_API_DECLARE_JSON(PromoRedeemResponse);
ORMEL_API_DECLARE_JSON(ReferralBindRequest);
ORMEL_API_DECLARE_JSON(ReferralClaimRequest);
ORMEL_API_DECLARE_JSON(ReferralMilestone);
ORMEL_API_DECLARE_JSON(ReferralStatusResponse);

}  // namespace ormel::api

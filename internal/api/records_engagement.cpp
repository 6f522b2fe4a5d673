/*
 * Gives the message, promo and referral records their JSON form. Each describe lists key and
 * member pairs once, and the macro below it turns that list into DecodeJson and to_json. Lists and
 * nested records such as the milestones or the promo grant are converted through the pairs of
 * their own types, which the header declares up front. A wrong type deep inside a reply thus fails
 * the whole decode and leaves the target as it was.
 */
#include "internal/api/records_engagement.h"

namespace ormel::api {

using record_detail::RecordOf;

// The constraint limits this overload to ClientMessage; without it, the describe templates here
// would all have the same signature and clash.
template <class F, RecordOf<ClientMessage> R>
void describe(F& f, R& r) {
  // Only the id and the title are written unconditionally. When reading, even these two may be
  // missing and then stay empty.
  f.field("id", r.ID)
      .field("title", r.Title)
      .omit("body", r.Body)
      .omit("category", r.Category)
      .omit("priority", r.Priority)
      .omit("action_url", r.ActionURL)
      .omit("is_read", r.IsRead)
      .omit("published_at", r.PublishedAt)
      .omit("read_at", r.ReadAt)
      .omit("expires_at", r.ExpiresAt)
      .omit("created_at", r.CreatedAt);
}
ORMEL_API_RECORD_JSON(ClientMessage)

template <class F, RecordOf<ClientMessagesPageResponse> R>
void describe(F& f, R& r) {
  // Both list keys are read independently and nothing is merged at this level, so a page with only
  // "items" decodes with Messages empty.
  f.omit("messages", r.Messages)
      .omit("items", r.Items)
      .omit("next_cursor", r.NextCursor)
      .omit("unread_count", r.UnreadCount);
}
ORMEL_API_RECORD_JSON(ClientMessagesPageResponse)

template <class F, RecordOf<MessageActionResponse> R>
void describe(F& f, R& r) {
  f.omit("message", r.Message).omit("unread_count", r.UnreadCount);
}
ORMEL_API_RECORD_JSON(MessageActionResponse)

template <class F, RecordOf<PromoRedeemRequest> R>
void describe(F& f, R& r) {
  f.field("code", r.Code);
}
ORMEL_API_RECORD_JSON(PromoRedeemRequest)

template <class F, RecordOf<PromoGrant> R>
void describe(F& f, R& r) {
  // A grant with nothing filled in encodes as an empty object, because no key here is
  // unconditional.
  f.omit("plan_name", r.PlanName)
      .omit("duration_days", r.DurationDays)
      .omit("campaign_key", r.CampaignKey)
      .omit("effective_starts_at", r.EffectiveStartsAt)
      .omit("effective_ends_at", r.EffectiveEndsAt)
      .omit("is_active_now", r.IsActiveNow);
}
ORMEL_API_RECORD_JSON(PromoGrant)

template <class F, RecordOf<EntitlementSnapshot> R>
void describe(F& f, R& r) {
  f.omit("plan_name", r.PlanName).omit("premium_expires_at", r.PremiumExpiresAt).omit("is_active", r.IsActive);
}
ORMEL_API_RECORD_JSON(EntitlementSnapshot)

template <class F, RecordOf<PromoRedeemResponse> R>
void describe(F& f, R& r) {
  // The promo object is written even when its grant is empty, whereas the entitlement appears only
  // if present.
  f.field("promo", r.Promo).omit("entitlement", r.Entitlement);
}
ORMEL_API_RECORD_JSON(PromoRedeemResponse)

template <class F, RecordOf<ReferralBindRequest> R>
void describe(F& f, R& r) {
  f.field("referral_code", r.ReferralCode);
}
ORMEL_API_RECORD_JSON(ReferralBindRequest)

template <class F, RecordOf<ReferralClaimRequest> R>
void describe(F& f, R& r) {
  // Written with field so that a count of 0 still reaches the wire instead of dropping the key.
  f.field("milestone_count", r.MilestoneCount);
}
ORMEL_API_RECORD_JSON(ReferralClaimRequest)

template <class F, RecordOf<ReferralMilestone> R>
void describe(F& f, R& r) {
  f.omit("count", r.Count).omit("reward_days", r.RewardDays).omit("status", r.Status).omit("claimable", r.Claimable);
}
ORMEL_API_RECORD_JSON(ReferralMilestone)

template <class F, RecordOf<ReferralStatusResponse> R>
void describe(F& f, R& r) {
  // No key is guaranteed in either direction, so an empty object decodes without error into a
  // status with zero counts, no milestones and unset flags.
  f.omit("referral_code", r.ReferralCode)
      .omit("referral_link", r.ReferralLink)
      .omit("completed_referral_count", r.CompletedReferralCount)
      .omit("pending_referral_count", r.PendingReferralCount)
      .omit("can_bind_referral", r.CanBindReferral)
      .omit("has_bound_referral", r.HasBoundReferral)
      .omit("binding_window_expires_at", r.BindingWindowExpiresAt)
      .omit("milestones", r.Milestones)
      .omit("total_earned_days", r.TotalEarnedDays)
      .omit("premium_expires_at", r.PremiumExpiresAt);
}
ORMEL_API_RECORD_JSON(ReferralStatusResponse)

}  // namespace ormel::api

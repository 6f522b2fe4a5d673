/*
 * Maps message, promo code and referral operations to typed calls on the shared client, with no
 * other state kept between them. An endpoint helper supplies the path, and a small record carries
 * the body where there is one. Replies are passed on as decoded, except that FetchMessages fills
 * one list from another and DeleteMessage reduces its reply to success or error.
 */
#include "internal/api/service_engagement.h"

#include "internal/api/endpoints.h"
#include "internal/api/records_account.h"
#include "internal/api/service_call.h"

namespace ormel::api {

using base::Result;

Result<ClientMessagesPageResponse> EngagementService::FetchMessages(const base::Context& ctx, std::string_view cursor,
                                                                    int64_t limit) const {
  auto r = typedCall<ClientMessagesPageResponse>(*client_, ctx, ClientMessages(cursor, limit), MethodGet);
  // Copies rather than moves, so Items stays filled as well. With two entries under Items alone
  // both lists end up with two; a filled Messages is left untouched.
  if (r && r->Messages.empty() && !r->Items.empty()) r->Messages = r->Items;
  return r;
}

// An ID that cannot stand as one path segment, such as "..", comes back as an error before any
// request is made.
Result<ClientMessage> EngagementService::FetchMessage(const base::Context& ctx, std::string_view message_id) const {
  return typedCall<ClientMessage>(*client_, ctx, ClientMessageDetail(message_id), MethodGet);
}

Result<MessageActionResponse> EngagementService::MarkMessageRead(const base::Context& ctx,
                                                                 std::string_view message_id) const {
  return typedCall<MessageActionResponse>(*client_, ctx, ClientMessageRead(message_id), MethodPost);
}

Result<MessageActionResponse> EngagementService::MarkAllMessagesRead(const base::Context& ctx) const {
  return typedCall<MessageActionResponse>(*client_, ctx, authorized("/client/messages/read-all"), MethodPost);
}

// An empty Error means success, so a caller's "if (e)" reads as failure. The decoded reply itself
// is dropped.
base::Error EngagementService::DeleteMessage(const base::Context& ctx, std::string_view message_id) const {
  auto r = typedCall<MessageResponse>(*client_, ctx, ClientMessageDelete(message_id), MethodDelete);
  return r ? base::Error() : r.error();
}

Result<PromoRedeemResponse> EngagementService::RedeemPromoCode(const base::Context& ctx, std::string_view code) const {
  PromoRedeemRequest req{.Code = std::string(code)};
  return typedCall<PromoRedeemResponse>(*client_, ctx, ClientPromoRedeem(), MethodPost, RequestValue::Of(req));
}

Result<ReferralStatusResponse> EngagementService::FetchReferralStatus(const base::Context& ctx) const {
  return typedCall<ReferralStatusResponse>(*client_, ctx, authorized("/client/referral/status"), MethodGet);
}

// Returns the same record type as FetchReferralStatus, so one handler can serve reading, binding
// and claiming.
Result<ReferralStatusResponse> EngagementService::BindReferral(const base::Context& ctx,
                                                               std::string_view referral_code) const {
  ReferralBindRequest req{.ReferralCode = std::string(referral_code)};
  return typedCall<ReferralStatusResponse>(*client_, ctx, ClientReferralBind(), MethodPost, RequestValue::Of(req));
}

Result<ReferralStatusResponse> EngagementService::ClaimReferral(const base::Context& ctx,
                                                                int64_t milestone_count) const {
  // The count is passed on as given; no range is checked before sending.
  ReferralClaimRequest req{.MilestoneCount = milestone_count};
  return typedCall<ReferralStatusResponse>(*client_, ctx, ClientReferralClaim(), MethodPost, RequestValue::Of(req));
}

}  // namespace ormel::api

#pragma once
// In-app messages, promo codes and referrals.

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/api/client.h"
#include "internal/api/records_engagement.h"

namespace ormel::api {

class EngagementService {
 public:
  explicit EngagementService(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  // One page: cursor only when not empty, limit only when above 0. A page that lists its
  // messages under "items" alone has them in Messages too.
  base::Result<ClientMessagesPageResponse> FetchMessages(const base::Context& ctx, std::string_view cursor,
                                                         int64_t limit) const;
  base::Result<ClientMessage> FetchMessage(const base::Context& ctx, std::string_view message_id) const;
  base::Result<MessageActionResponse> MarkMessageRead(const base::Context& ctx, std::string_view message_id) const;
  base::Result<MessageActionResponse> MarkAllMessagesRead(const base::Context& ctx) const;
  base::Error DeleteMessage(const base::Context& ctx, std::string_view message_id) const;

  base::Result<PromoRedeemResponse> RedeemPromoCode(const base::Context& ctx, std::string_view code) const;

  base::Result<ReferralStatusResponse> FetchReferralStatus(const base::Context& ctx) const;
  base::Result<ReferralStatusResponse> BindReferral(const base::Context& ctx, std::string_view referral_code) const;
  base::Result<ReferralStatusResponse> ClaimReferral(const base::Context& ctx, int64_t milestone_count) const;

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace ormel::api

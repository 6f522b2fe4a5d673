/*
 * Turns the backend's profile record into the one the front end shows, and writes and reads that
 * form as JSON. The conversion tidies the texts, fills in defaults for absent fields and then
 * decides premium access, with the first match winning among lifetime, paid and promotion. The
 * membership word is derived from that result, so it must be asked for afterwards. Writer and
 * reader have to agree on every key, or a stored profile loses fields when it is read back.
 * Nothing here keeps state or reads the clock; the caller passes the time in.
 */
#include "internal/desktop/account/profile.h"

#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/text_utils.h"

namespace ormel::desktop::account {

namespace {

// The lowered word when it is one of the known ones, else empty.
std::string knownWord(std::string_view s, std::initializer_list<std::string_view> known) {
  // Lowered before comparing, so "Past_Due " matches past_due. A word outside the list, such as
  // "canceled", becomes empty, and the writer then leaves its key out.
  std::string w = lowerTrimmed(s);
  for (std::string_view k : known) {
    if (w == k) return w;
  }
  return {};
}

}  // namespace

void to_json(base::OrderedJson& j, const WelcomeGiftOutput& g) {
  j = base::ObjectWriter()
          .Set("campaignId", g.CampaignID)
          .Set("days", g.Days)
          .SetOmitEmpty("grantedAt", g.GrantedAt)
          .SetOmitEmpty("expiresAt", g.ExpiresAt)
          .Take();
}

// The calls set the order of the keys in the output. The plain Set calls write a value even when
// it is false, so isGuest, emailVerified, hasActivePromo and isPremium are present in every
// profile.
void to_json(base::OrderedJson& j, const UserProfileOutput& p) {
  base::ObjectWriter w;
  w.Set("id", p.ID)
      .SetOmitEmpty("email", p.Email)
      .SetOmitEmpty("status", p.Status)
      .SetOmitEmpty("planName", p.PlanName)
      .SetOmitEmpty("planExpiresAt", p.PlanExpiresAt)
      .Set("isGuest", p.IsGuest)
      .Set("emailVerified", p.EmailVerified)
      .Set("hasActivePromo", p.HasActivePromo)
      .SetOmitEmpty("promoExpiresAt", p.PromoExpiresAt)
      .SetOmitEmpty("premiumAccessSource", p.PremiumAccessSource)
      .SetOmitEmpty("premiumPaidProvider", p.PremiumPaidProvider)
      .SetOmitEmpty("premiumPaidStripeKind", p.PremiumPaidStripeKind)
      .SetOmitEmpty("stripeCardSubscriptionStatus", p.StripeCardSubscriptionStatus)
      .SetOmitEmpty("isLifetime", p.IsLifetime)
      .SetOmitEmpty("directCheckoutEmailBindStatus", p.DirectCheckoutEmailBindStatus)
      .Set("isPremium", p.IsPremium)
      .SetOmitEmpty("premiumExpiresAt", p.PremiumExpiresAt);
  // Both optional parts leave no key behind when they are unset.
  if (p.TrafficState) w.Set("trafficState", *p.TrafficState);
  if (p.WelcomeGift) w.Set("welcomeGift", *p.WelcomeGift);
  j = w.Take();
}

base::Error DecodeJson(const base::Json& v, WelcomeGiftOutput& g, std::string_view path) {
  return base::ObjectReader(v, path)
      .Get("campaignId", g.CampaignID)
      .Get("days", g.Days)
      .Get("grantedAt", g.GrantedAt)
      .Get("expiresAt", g.ExpiresAt)
      .Err();
}

base::Error DecodeJson(const base::Json& v, UserProfileOutput& p, std::string_view path) {
  // Read into a temporary first, so that its shape can be checked before it reaches the profile.
  std::optional<base::Json> traffic;
  base::Error err = base::ObjectReader(v, path)
                        .Get("id", p.ID)
                        .Get("email", p.Email)
                        .Get("status", p.Status)
                        .Get("planName", p.PlanName)
                        .Get("planExpiresAt", p.PlanExpiresAt)
                        .Get("isGuest", p.IsGuest)
                        .Get("emailVerified", p.EmailVerified)
                        .Get("hasActivePromo", p.HasActivePromo)
                        .Get("promoExpiresAt", p.PromoExpiresAt)
                        .Get("premiumAccessSource", p.PremiumAccessSource)
                        .Get("premiumPaidProvider", p.PremiumPaidProvider)
                        .Get("premiumPaidStripeKind", p.PremiumPaidStripeKind)
                        .Get("stripeCardSubscriptionStatus", p.StripeCardSubscriptionStatus)
                        .Get("isLifetime", p.IsLifetime)
                        .Get("directCheckoutEmailBindStatus", p.DirectCheckoutEmailBindStatus)
                        .Get("isPremium", p.IsPremium)
                        .Get("premiumExpiresAt", p.PremiumExpiresAt)
                        .Get("trafficState", traffic)
                        .Get("welcomeGift", p.WelcomeGift)
                        .Err();
  // This returns before the reader's own error is looked at, so a trafficState of the wrong shape
  // is reported ahead of a bad field elsewhere.
  if (traffic && !traffic->is_object()) {
    return base::errors::Errorf("{}: trafficState is not an object", path.empty() ? "profile" : path);
  }
  // The stored record keeps its members' order.
  if (traffic) p.TrafficState = base::OrderedJson::parse(base::Dump(*traffic));
  // On an error the profile may already be partly filled, so a caller should not use it.
  return err;
}

bool expiryValid(std::string_view expiry, base::Time now) {
  std::string t = base::TrimSpace(expiry);
  // Must come before the parse: a blank text is no valid time either and would otherwise count as
  // in force.
  if (t.empty()) return false;
  auto parsed = base::ParseRFC3339(t);
  if (!parsed) return true;
  // Strict, so an expiry equal to now has already run out.
  return parsed->After(now);
}

UserProfileOutput userProfileOutput(const api::ProfileResponse& r, base::Time now) {
  const api::UserInfo& u = r.User;
  UserProfileOutput p;
  p.ID = u.ID;
  p.Email = u.Email;
  p.Status = base::TrimSpace(u.Status);
  if (p.Status.empty()) p.Status = "active";
  p.PlanName = u.PlanName;
  p.PlanExpiresAt = u.PlanExpiresAt;
  // An absent guest flag means guest, while the other absent flags mean false.
  p.IsGuest = u.IsGuest.value_or(true);
  p.EmailVerified = u.EmailVerified.value_or(false);
  p.HasActivePromo = r.HasActivePromo.value_or(false);
  p.PromoExpiresAt = r.PromoExpiresAt;
  p.PremiumAccessSource = lowerTrimmed(r.PremiumAccessSource);
  p.PremiumPaidProvider = lowerTrimmed(r.PremiumPaidProvider);
  p.PremiumPaidStripeKind = lowerTrimmed(r.PremiumPaidStripeKind);
  p.StripeCardSubscriptionStatus = knownWord(r.StripeCardSubscriptionStatus, {"active", "past_due"});
  p.IsLifetime = r.IsLifetime.value_or(false);
  p.DirectCheckoutEmailBindStatus =
      knownWord(r.DirectCheckoutEmailBindStatus, {"bound", "email_taken", "email_missing", "already_has_email"});
  // The gift is dropped as a whole when its campaign is blank or its days are not positive.
  if (r.WelcomeGift && !base::TrimSpace(r.WelcomeGift->CampaignID).empty() && r.WelcomeGift->Days > 0) {
    p.WelcomeGift = WelcomeGiftOutput{base::TrimSpace(r.WelcomeGift->CampaignID), r.WelcomeGift->Days,
                                      r.WelcomeGift->GrantedAt, r.WelcomeGift->ExpiresAt};
  }

  // Lifetime is tested first, so an expired plan date cannot take access away. The date is cleared
  // and PremiumExpiresAt stays empty, so no end is shown.
  if (p.IsLifetime) {
    p.IsPremium = true;
    p.PlanExpiresAt.clear();
    if (p.PremiumAccessSource.empty()) p.PremiumAccessSource = "paid";
  } else if (p.PremiumAccessSource == "paid" && (u.PlanExpiresAt.empty() || expiryValid(u.PlanExpiresAt, now))) {
    // A paid plan with no expiry at all is open-ended. The emptiness test does not trim, so an
    // expiry of two spaces goes to expiryValid instead and is refused.
    p.IsPremium = true;
    p.PremiumExpiresAt = u.PlanExpiresAt;
  } else if (p.HasActivePromo && expiryValid(r.PromoExpiresAt, now)) {
    p.IsPremium = true;
    p.PremiumExpiresAt = r.PromoExpiresAt;
    // Only an empty source is filled in. A paid plan that has lapsed but is covered by a promotion
    // keeps "paid" and takes the promotion's expiry.
    if (p.PremiumAccessSource.empty()) p.PremiumAccessSource = "promo";
  }
  return p;
}

std::string membershipOf(const UserProfileOutput& p) {
  // IsPremium decides first, since a lapsed plan can still carry the source "paid". Any premium
  // source other than "promo" counts as vip.
  if (!p.IsPremium) return "free";
  return p.PremiumAccessSource == "promo" ? "trial" : "vip";
}

}  // namespace ormel::desktop::account

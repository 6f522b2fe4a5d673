/*
 * Maps the account records to JSON by pairing each key with the member that holds its value. A
 * describe overload hands these pairs to a visitor, and the ORMEL_API_RECORD_JSON line after it
 * connects the list to the type declared in the header. A key passed to field belongs in the JSON
 * whatever its value, while omit leaves it out when the member is empty. The strings are the wire
 * names: renaming a member is harmless, changing a key is not.
 */
#include "internal/api/records_account.h"

namespace ormel::api {

using record_detail::RecordOf;

// RecordOf limits each overload to one record type, which keeps these otherwise identical
// signatures apart. The visitor type F decides what is done with each member.
template <class F, RecordOf<DeviceRegisterRequest> R>
void describe(F& f, R& r) {
  f.field("device_id", r.DeviceID)
      .omit("platform", r.Platform)
      .omit("product", r.Product)
      .omit("app_version", r.AppVersion)
      .omit("device_model", r.DeviceModel)
      .omit("os_version", r.OSVersion);
}
ORMEL_API_RECORD_JSON(DeviceRegisterRequest)

template <class F, RecordOf<OTPRequestCodeRequest> R>
void describe(F& f, R& r) {
  // All four keys are written even when empty, unlike the registration above, where platform may
  // be left out.
  f.field("email", r.Email).field("purpose", r.Purpose).field("platform", r.Platform).field("device_id", r.DeviceID);
}
ORMEL_API_RECORD_JSON(OTPRequestCodeRequest)

template <class F, RecordOf<OTPVerifyCodeRequest> R>
void describe(F& f, R& r) {
  f.field("email", r.Email)
      .field("code", r.Code)
      .field("platform", r.Platform)
      .field("device_id", r.DeviceID)
      .field("app_version", r.AppVersion);
}
ORMEL_API_RECORD_JSON(OTPVerifyCodeRequest)

template <class F, RecordOf<SessionRenewRequest> R>
void describe(F& f, R& r) {
  f.field("device_id", r.DeviceID);
}
ORMEL_API_RECORD_JSON(SessionRenewRequest)

template <class F, RecordOf<OTPCodeResponse> R>
void describe(F& f, R& r) {
  // The two numbers are plain integers, so a reply without the key looks the same as one that
  // sends 0.
  f.omit("message", r.Message)
      .omit("resend_after", r.ResendAfter)
      .omit("expires_at", r.ExpiresAt)
      .omit("delivery_target", r.DeliveryTarget);
}
ORMEL_API_RECORD_JSON(OTPCodeResponse)

template <class F, RecordOf<UserInfo> R>
void describe(F& f, R& r) {
  f.field("id", r.ID)
      .omit("email", r.Email)
      .omit("status", r.Status)
      .omit("plan_name", r.PlanName)
      .omit("plan_expires_at", r.PlanExpiresAt)
      .omit("is_guest", r.IsGuest)
      .omit("email_verified", r.EmailVerified)
      .omit("is_unlimited_traffic", r.IsUnlimitedTraffic)
      .omit("traffic_used", r.TrafficUsed)
      .omit("traffic_limit", r.TrafficLimit);
}
ORMEL_API_RECORD_JSON(UserInfo)

template <class F, RecordOf<DeviceInfo> R>
void describe(F& f, R& r) {
  // id and device_id are different keys with different members; swapping them would still compile,
  // since both are strings.
  f.field("id", r.ID)
      .omit("device_id", r.DeviceID)
      .omit("name", r.Name)
      .omit("platform", r.Platform)
      .omit("device_model", r.DeviceModel)
      .omit("os_version", r.OSVersion)
      .omit("last_seen", r.LastSeen)
      .omit("is_current", r.IsCurrent)
      .omit("status", r.Status)
      .omit("created_at", r.CreatedAt)
      .omit("device_count", r.DeviceCount)
      .omit("device_limit", r.DeviceLimit);
}
ORMEL_API_RECORD_JSON(DeviceInfo)

template <class F, RecordOf<LoginResponse> R>
void describe(F& f, R& r) {
  // Nested records use their own describe, so a changed key in UserInfo also changes the profile
  // reply, and one in DeviceInfo also changes the device list.
  f.field("token", r.Token)
      .omit("user", r.User)
      .omit("device", r.Device)
      .omit("traffic_state", r.TrafficState)
      .omit("network_access", r.NetworkAccess)
      .omit("is_new_user", r.IsNewUser)
      .omit("merge_status", r.MergeStatus)
      .omit("merge_required_action", r.MergeRequiredAction);
}
ORMEL_API_RECORD_JSON(LoginResponse)

template <class F, RecordOf<DeviceListResponse> R>
void describe(F& f, R& r) {
  // An empty list still keeps its devices key, while the two counts can be absent.
  f.field("devices", r.Devices).omit("device_count", r.DeviceCount).omit("device_limit", r.DeviceLimit);
}
ORMEL_API_RECORD_JSON(DeviceListResponse)

template <class F, RecordOf<DeviceRenameRequest> R>
void describe(F& f, R& r) {
  f.field("name", r.Name);
}
ORMEL_API_RECORD_JSON(DeviceRenameRequest)

template <class F, RecordOf<WelcomeGift> R>
void describe(F& f, R& r) {
  f.field("campaign_id", r.CampaignID)
      .field("days", r.Days)
      .omit("granted_at", r.GrantedAt)
      .omit("expires_at", r.ExpiresAt);
}
ORMEL_API_RECORD_JSON(WelcomeGift)

template <class F, RecordOf<ProfileResponse> R>
void describe(F& f, R& r) {
  // The user record is a plain field here, whereas the login reply may lack it altogether.
  f.field("user", r.User)
      .omit("traffic_state", r.TrafficState)
      .omit("has_active_promo", r.HasActivePromo)
      .omit("promo_expires_at", r.PromoExpiresAt)
      .omit("premium_access_source", r.PremiumAccessSource)
      .omit("premium_paid_provider", r.PremiumPaidProvider)
      .omit("premium_paid_stripe_kind", r.PremiumPaidStripeKind)
      .omit("stripe_card_subscription_status", r.StripeCardSubscriptionStatus)
      .omit("is_lifetime", r.IsLifetime)
      .omit("direct_checkout_email_bind_status", r.DirectCheckoutEmailBindStatus)
      .omit("welcome_gift", r.WelcomeGift);
}
ORMEL_API_RECORD_JSON(ProfileResponse)

template <class F, RecordOf<WelcomeGiftAckRequest> R>
void describe(F& f, R& r) {
  f.field("campaign_id", r.CampaignID);
}
ORMEL_API_RECORD_JSON(WelcomeGiftAckRequest)

template <class F, RecordOf<UpdatePasswordRequest> R>
void describe(F& f, R& r) {
  f.field("password", r.Password);
}
ORMEL_API_RECORD_JSON(UpdatePasswordRequest)

template <class F, RecordOf<MessageResponse> R>
void describe(F& f, R& r) {
  f.omit("message", r.Message);
}
ORMEL_API_RECORD_JSON(MessageResponse)

template <class F, RecordOf<EmptyResponse> R>
void describe(F&, R&) {}
// No key is listed, so nothing from such a reply reaches the record.
ORMEL_API_RECORD_JSON(EmptyResponse)

}  // namespace ormel::api

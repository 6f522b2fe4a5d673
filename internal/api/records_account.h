/*
 * Plain data records for the account calls: requests to be filled in by the caller, and replies to
 * be filled from JSON. Strings and plain counters start out empty or zero, while std::optional
 * keeps a missing value apart from false, 0 or an empty record. The macros at the end declare the
 * JSON conversion of each struct. The keys themselves are listed in records_account.cpp, and a new
 * member stays out of the JSON until it is listed there too.
 */
#pragma once
// Records of sign-in, the session, the profile and the devices of an account.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/records_json.h"
#include "internal/api/records_traffic.h"

namespace ormel::api {

// The login calls leave DeviceModel and OSVersion empty, so those keys are never sent.
struct DeviceRegisterRequest {
  // The records are aggregates, so member order matters: inserting one shifts positional
  // initialisers, and designated initialisers must follow the order of declaration.
  std::string DeviceID{};
  std::string Platform{};
  std::string Product{};
  std::string AppVersion{};
  std::string DeviceModel{};
  std::string OSVersion{};
};

struct OTPRequestCodeRequest {
  std::string Email{};
  std::string Purpose{};  // always "login"
  std::string Platform{};
  std::string DeviceID{};
};

struct OTPVerifyCodeRequest {
  std::string Email{};
  std::string Code{};
  std::string Platform{};
  std::string DeviceID{};
  std::string AppVersion{};
};

struct SessionRenewRequest {
  std::string DeviceID{};
};

struct OTPCodeResponse {
  std::string Message{};
  int64_t ResendAfter = 0;
  int64_t ExpiresAt = 0;
  std::string DeliveryTarget{};
};

struct UserInfo {
  std::string ID{};
  std::string Email{};
  std::string Status{};
  std::string PlanName{};
  std::string PlanExpiresAt{};
  // Three states: unset, true and false. A bare if on the optional asks whether there is a value,
  // not whether that value is true.
  std::optional<bool> IsGuest{};
  std::optional<bool> EmailVerified{};
  std::optional<bool> IsUnlimitedTraffic{};
  int64_t TrafficUsed = 0;
  int64_t TrafficLimit = 0;
};

struct DeviceInfo {
  std::string ID{};
  std::string DeviceID{};
  std::string Name{};
  std::string Platform{};
  std::string DeviceModel{};
  std::string OSVersion{};
  std::string LastSeen{};
  std::optional<bool> IsCurrent{};
  std::string Status{};
  std::string CreatedAt{};
  std::optional<int64_t> DeviceCount{};
  std::optional<int64_t> DeviceLimit{};
};

// Token is the bearer token of every later call. A reply without "user" has no User record
// at all, which is not the same as an empty one.
struct LoginResponse {
  std::string Token{};
  std::optional<UserInfo> User{};
  std::optional<DeviceInfo> Device{};
  // The api:: qualifier is needed because the member has the same name as its type; unqualified,
  // the name would change its meaning within the class, which is ill-formed.
  std::optional<api::TrafficState> TrafficState{};
  std::optional<api::NetworkAccess> NetworkAccess{};
  std::optional<bool> IsNewUser{};
  std::string MergeStatus{};
  std::string MergeRequiredAction{};
};

struct DeviceListResponse {
  std::vector<DeviceInfo> Devices{};
  std::optional<int64_t> DeviceCount{};
  std::optional<int64_t> DeviceLimit{};
};

struct DeviceRenameRequest {
  std::string Name{};
};

struct WelcomeGift {
  std::string CampaignID{};
  int64_t Days = 0;
  std::string GrantedAt{};
  std::string ExpiresAt{};
};

struct ProfileResponse {
  // Not optional, unlike the login reply's User, so it exists even when nothing filled it; its ID
  // is then empty.
  UserInfo User{};
  std::optional<api::TrafficState> TrafficState{};
  std::optional<bool> HasActivePromo{};
  std::string PromoExpiresAt{};
  std::string PremiumAccessSource{};
  std::string PremiumPaidProvider{};
  std::string PremiumPaidStripeKind{};
  std::string StripeCardSubscriptionStatus{};
  std::optional<bool> IsLifetime{};
  std::string DirectCheckoutEmailBindStatus{};
  // Unset means no gift, so Days need not double as a marker.
  std::optional<api::WelcomeGift> WelcomeGift{};
};

struct WelcomeGiftAckRequest {
  std::string CampaignID{};
};

struct UpdatePasswordRequest {
  std::string Password{};
};

struct MessageResponse {
  std::string Message{};
};

// A reply whose content is not used.
struct EmptyResponse {};

// Each type declared here needs its ORMEL_API_RECORD_JSON line in records_account.cpp, including
// those that appear nested in another record.
ORMEL_API_DECLARE_JSON(DeviceRegisterRequest);
ORMEL_API_DECLARE_JSON(OTPRequestCodeRequest);
ORMEL_API_DECLARE_JSON(OTPVerifyCodeRequest);
ORMEL_API_DECLARE_JSON(SessionRenewRequest);
ORMEL_API_DECLARE_JSON(OTPCodeResponse);
ORMEL_API_DECLARE_JSON(UserInfo);
ORMEL_API_DECLARE_JSON(DeviceInfo);
ORMEL_API_DECLARE_JSON(LoginResponse);
ORMEL_API_DECLARE_JSON(DeviceListResponse);
ORMEL_API_DECLARE_JSON(DeviceRenameRequest);
ORMEL_API_DECLARE_JSON(WelcomeGift);
ORMEL_API_DECLARE_JSON(ProfileResponse);
ORMEL_API_DECLARE_JSON(WelcomeGiftAckRequest);
ORMEL_API_DECLARE_JSON(UpdatePasswordRequest);
ORMEL_API_DECLARE_JSON(MessageResponse);
ORMEL_API_DECLARE_JSON(EmptyResponse);

}  // namespace ormel::api

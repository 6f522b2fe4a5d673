/*
 * Turns each account or device operation into one client call: it picks an endpoint and method,
 * packs arguments into a request record where needed, and returns the decoded reply or the error.
 * Operations that report only success or failure pass through errorOf, except AckWelcomeGift,
 * which calls Do directly.
 */
#include "internal/api/service_account.h"

#include "internal/api/endpoints.h"
#include "internal/api/service_call.h"

namespace ormel::api {

using base::Error;
using base::Result;

namespace {

// Keeps only the outcome: a default Error, which tests false, stands for success. The reply has
// already been decoded by then, so one that does not fit T counts as a failure.
template <class T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

}  // namespace

Result<ProfileResponse> UserService::FetchProfile(const base::Context& ctx) const {
  return typedCall<ProfileResponse>(*client_, ctx, authorized("/user/profile"), MethodGet);
}

Error UserService::UpdatePassword(const base::Context& ctx, std::string_view password) const {
  UpdatePasswordRequest req{.Password = std::string(password)};
  return errorOf(typedCall<MessageResponse>(*client_, ctx, UserProfile(), MethodPut, RequestValue::Of(req)));
}

Error UserService::DeleteAccount(const base::Context& ctx) const {
  return errorOf(typedCall<EmptyResponse>(*client_, ctx, authorized("/user/profile"), MethodDelete));
}

Error UserService::AckWelcomeGift(const base::Context& ctx, std::string_view campaign_id) const {
  WelcomeGiftAckRequest req{.CampaignID = std::string(campaign_id)};
  return client_->Do(ctx, ClientWelcomeGiftAck(), MethodPost, RequestValue::Of(req));
}

Result<DeviceListResponse> DeviceService::FetchDevices(const base::Context& ctx) const {
  return typedCall<DeviceListResponse>(*client_, ctx, authorized("/client/devices"), MethodGet);
}

// The id selects the endpoint and the name is the body; the reply is the device record.
Result<DeviceInfo> DeviceService::RenameDevice(const base::Context& ctx, std::string_view device_id,
                                               std::string_view name) const {
  DeviceRenameRequest req{.Name = std::string(name)};
  return typedCall<DeviceInfo>(*client_, ctx, ClientDeviceUpdate(device_id), MethodPut, RequestValue::Of(req));
}

Error DeviceService::RemoveDevice(const base::Context& ctx, std::string_view device_id) const {
  return errorOf(typedCall<MessageResponse>(*client_, ctx, ClientDeviceDelete(device_id), MethodDelete));
}

}  // namespace ormel::api

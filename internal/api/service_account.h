/*
 * Two thin services over a shared Client: each method makes a single client call and returns its
 * result or error. They keep no other state, so copies of a service work through the same client.
 */
#pragma once
// The user's profile and account, and the devices of the account.

#include <memory>
#include <string_view>

#include "internal/api/client.h"
#include "internal/api/records_account.h"

namespace ormel::api {

class UserService {
 public:
  explicit UserService(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  base::Result<ProfileResponse> FetchProfile(const base::Context& ctx) const;
  base::Error UpdatePassword(const base::Context& ctx, std::string_view password) const;
  base::Error DeleteAccount(const base::Context& ctx) const;
  // The reply body is not read.
  base::Error AckWelcomeGift(const base::Context& ctx, std::string_view campaign_id) const;

 private:
  // Shared, so the client lives at least as long as the service. It must not be null: the methods
  // dereference it without a check.
  std::shared_ptr<Client> client_;
};

class DeviceService {
 public:
  explicit DeviceService(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  base::Result<DeviceListResponse> FetchDevices(const base::Context& ctx) const;
  base::Result<DeviceInfo> RenameDevice(const base::Context& ctx, std::string_view device_id,
                                        std::string_view name) const;
  base::Error RemoveDevice(const base::Context& ctx, std::string_view device_id) const;

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace ormel::api

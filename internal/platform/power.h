#pragma once
// Power notifications: suspend and resume reported to a callback on a thread of the system.
//
// Windows meaning: PowerRegisterSuspendResumeNotification with a callback recipient
// (DEVICE_NOTIFY_CALLBACK) and PowerUnregisterSuspendResumeNotification, both looked up in
// powrprof.dll by name; the callback receives PBT_APMSUSPEND (4), PBT_APMRESUMESUSPEND (7)
// and PBT_APMRESUMEAUTOMATIC (18).
//
// Linux form: none (NoPowerNotifications): the service relies on the power events that the
// service manager's dispatcher turns from signals into change requests. Fake form
// (FakePowerNotifications): sends the event types a test gives.

#include <cstdint>
#include <functional>
#include <mutex>

namespace ormel::platform {

class PowerNotifications {
 public:
  virtual ~PowerNotifications() = default;
  // The unregister function, or an empty one when notifications cannot be registered.
  virtual std::function<void()> Register(std::function<void(uint32_t event_type)> callback) = 0;
};

class NoPowerNotifications final : public PowerNotifications {
 public:
  std::function<void()> Register(std::function<void(uint32_t)>) override { return {}; }
};

class FakePowerNotifications final : public PowerNotifications {
 public:
  explicit FakePowerNotifications(bool available = true) : available_(available) {}
  std::function<void()> Register(std::function<void(uint32_t)> callback) override {
    std::lock_guard l(mu_);
    if (!available_) return {};
    callback_ = std::move(callback);
    ++registered_;
    return [this] {
      std::lock_guard l(mu_);
      callback_ = nullptr;
      ++unregistered_;
    };
  }
  // Calls the registered callback, as the system's thread would; false when none is registered.
  bool Send(uint32_t event_type) {
    std::function<void(uint32_t)> cb;
    {
      std::lock_guard l(mu_);
      cb = callback_;
    }
    if (!cb) return false;
    cb(event_type);
    return true;
  }
  int Registered() const {
    std::lock_guard l(mu_);
    return registered_;
  }
  int Unregistered() const {
    std::lock_guard l(mu_);
    return unregistered_;
  }

 private:
  mutable std::mutex mu_;
  bool available_;
  std::function<void(uint32_t)> callback_;
  int registered_ = 0;
  int unregistered_ = 0;
};

}  // namespace ormel::platform

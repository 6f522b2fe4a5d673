#pragma once
// The user's own Internet Settings (the system proxy of the signed-in user) and the notice
// that tells running programs they changed.
//
// Windows meaning: the key "Software\Microsoft\Windows\CurrentVersion\Internet Settings" of the
// current user's hive (values ProxyServer, ProxyOverride, ProxyEnable), and InternetSetOptionW
// with no handle and no buffer from "wininet.dll" (option 39: settings changed, 37: refresh);
// a call fails when the system reports a non-zero error code.
//
// Linux form: the user's hive is a file-backed key store (registry.h) in "Koravi VPN registry"
// of the user's configuration folder; no program reads it, so the notice only appends the
// option's number as a line to "internet-options.log" in that folder. Fake form
// (FakeInternetOptions): records the options, with a failure switch.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/platform/registry.h"

namespace ormel::platform {

inline constexpr std::string_view kInternetSettingsKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr uint32_t kInternetOptionSettingsChanged = 39;
inline constexpr uint32_t kInternetOptionRefresh = 37;

class InternetOptions {
 public:
  virtual ~InternetOptions() = default;
  virtual base::Error Notify(uint32_t option) = 0;
};

// The current user's hive; its store is made on the first write.
std::shared_ptr<Registry> UserRegistry();
std::shared_ptr<InternetOptions> SystemInternetOptions();

class FakeInternetOptions final : public InternetOptions {
 public:
  base::Error Notify(uint32_t option) override;
  // Later notices fail with err (none: they succeed again); failed ones are recorded too.
  void Fail(base::Error err);
  std::vector<uint32_t> Notices() const;

 private:
  mutable std::mutex mu_;
  base::Error fail_;
  std::vector<uint32_t> notices_;
};

}  // namespace ormel::platform

#pragma once
// The device identifier sent with every backend request, kept in device_id (the identifier
// and one line break). It is answered only once stored, so it survives a restart. A file
// whose text is not an identifier (36 characters, 8-4-4-4-12 hexadecimal digits) is
// replaced, so nothing else ever reaches a request header.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace ormel::auth {

inline constexpr std::string_view kDeviceIDFileName = "device_id";

class DeviceIDStore {
 public:
  std::string Path;
  // Seed of the stable identifier for a device that had a session before identifiers were
  // stored (the desktop: host name, ":" and the data folder).
  std::string LegacySeed;
  std::function<bool()> HasLegacySession;

  // Holds the lock for the whole call, file access included: concurrent first calls make and
  // store one identifier.
  base::Result<std::string> DeviceID();

 private:
  std::mutex mu_;
  std::string cached_;  // guarded by mu_
};

// The first 32 hexadecimal digits of SHA-256(seed), grouped 8-4-4-4-12. An empty seed takes
// "windows:" and the computer's host name.
std::string StableDeviceID(std::string_view seed);

}  // namespace ormel::auth

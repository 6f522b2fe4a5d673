/*
 * Answers the device identifier from memory, then from the file, and only then makes one: derived
 * from LegacySeed for a device with a legacy session, random otherwise.
 */
#include "internal/auth/device_id.h"

#include <filesystem>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/ids/ids.h"
#include "internal/platform/host.h"

namespace ormel::auth {

namespace errors = base::errors;
namespace fs = std::filesystem;
using base::Fail;
using base::Result;

std::string StableDeviceID(std::string_view seed_in) {
  std::string seed = seed_in.empty() ? "windows:" + platform::HostName().value_or("") : std::string(seed_in);
  std::string h = base::Sha256Hex(seed);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20, 12);
}

Result<std::string> DeviceIDStore::DeviceID() {
  std::lock_guard lock(mu_);
  if (!cached_.empty()) return cached_;
  if (Path.empty()) return Fail(errors::New("device id path is not configured"));

  auto raw = base::ReadStateFile(Path);
  // Only a missing file may lead to a new identifier. Any other read error is returned, so a
  // stored one is not overwritten because it could not be read.
  if (!raw && !base::IsNotExist(raw.error())) return Fail(raw.error());
  if (raw) {
    std::string id = base::TrimSpace(*raw);
    if (!id.empty() && ids::IsUUID(id)) {
      cached_ = id;
      return cached_;
    }
  }

  std::string id;
  if (!LegacySeed.empty() && HasLegacySession && HasLegacySession()) {
    id = StableDeviceID(LegacySeed);
  } else {
    id = ids::NewUUID();
  }
  if (auto e = base::MkdirAll(fs::path(Path).parent_path(), 0700)) return Fail(e);
  if (auto e = base::WriteStateFile(Path, id + "\n", 0600)) return Fail(e);
  // Set only after the write succeeded, so a failed call leaves the next one to try again.
  cached_ = id;
  return cached_;
}

}  // namespace ormel::auth

#pragma once
// Protection of small secrets (the stored session token) for the current user.
//
// Windows: CryptProtectData / CryptUnprotectData in the current user's scope, with a
// description, no extra entropy, no prompt and the no-UI flag; the blob is opaque.
//
// Linux stand-in: AES-256-GCM with a per-user key of 32 random bytes in an owner-only file
// ("data-protection.key") in a folder outside the desktop data folder:
// $ORMEL_DATA_PROTECTION_KEY_DIR when set, else $XDG_CONFIG_HOME (when absolute) or
// ~/.config, plus "ormel-data-protection". The key is made on first protection. A key file
// that is not a regular file, that another user owns, that group or others may access, or
// that does not hold exactly 32 bytes is refused, never used or replaced. A data folder
// copied to another user or machine therefore fails to unprotect, as on Windows.
//
// Blob: "ODP1", description length (2 bytes, big-endian), description, 12-byte nonce,
// cipher text, 16-byte tag; everything before the nonce is authenticated too.

#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace ormel::platform {

// Environment variable that moves the key folder (tests, unprivileged tools).
inline constexpr std::string_view kDataProtectionKeyDirEnv = "ORMEL_DATA_PROTECTION_KEY_DIR";
inline constexpr std::string_view kDataProtectionKeyFileName = "data-protection.key";

// The key folder as described above; "" when no home folder is known.
std::string DataProtectionKeyDir();

struct DataProtectionOptions {
  // The key folder; empty takes DataProtectionKeyDir().
  std::string key_dir;
};

// Protects data for the current user. The description travels in the blob (authenticated,
// not secret).
base::Result<std::string> ProtectData(std::string_view data, std::string_view description,
                                      const DataProtectionOptions& opts = {});
// The data of a blob made by ProtectData with the same user's key. A blob that is damaged,
// truncated or made with another key fails; a missing key fails without making one.
base::Result<std::string> UnprotectData(std::string_view blob, const DataProtectionOptions& opts = {});

}  // namespace ormel::platform

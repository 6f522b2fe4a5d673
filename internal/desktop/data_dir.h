#pragma once
// The desktop data folder, decided once when the App is built.

#include <optional>
#include <string>
#include <string_view>

namespace ormel::desktop {

inline constexpr std::string_view kDataDirEnv = "ORMEL_DATA_DIR";

// $ORMEL_DATA_DIR trimmed, when that is not empty (as it is: no product folder is added);
// else the per-user configuration folder (the temporary folder when there is none) with
// "Koravi VPN Test" on the test channel and "Koravi VPN" on every other.
std::string appDataDir(std::string_view channel);

// The same from given values: the environment's text (none when unset), the per-user folder
// ("" when unknown) and the temporary folder.
std::string dataDirFrom(const std::optional<std::string>& env, const std::string& user_dir, const std::string& temp_dir,
                        std::string_view channel);

}  // namespace ormel::desktop

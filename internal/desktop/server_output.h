#pragma once
// One server of the catalogue as the front end shows it: names, country, tier, latency and the
// access verdict. Pure: the snapshot passes in everything a row depends on.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/records_traffic.h"
#include "internal/api/server_info.h"
#include "internal/base/json.h"

namespace ormel::desktop {

// Trimmed and upper-cased; "UK" is "GB"; anything but two letters A-Z (empty too) is "XX".
std::string normalizeCountryCode(std::string_view code);
// The trimmed name, else the first non-blank of the "en", "zh-Hans" and "zh" names; "" when none.
std::string localizedServerName(std::string_view name, const std::map<std::string, std::string>& localized);
// normalizeCountryCode of the first non-empty of the server's country code, its display
// location's and its country.
std::string serverCountryCode(const api::GroupedServer& server);
// "pro" or "free" for the category; for the others from the server's tier and status.
std::string tierLabel(std::string_view category, const api::GroupedServer& server);

// The row of one server of the section. Keys in display order; optional ones are left out
// when empty.
base::OrderedJson serverOutput(std::string_view sectionKey, bool freeSharedEnabled,
                               const std::optional<api::NetworkAccess>& access, const api::GroupedServer& server);

}  // namespace ormel::desktop

/*
 * Decides whether a region's users must be asked before usage data is collected, from two sorted
 * tables of two-letter codes. requiresConsent normalises its text, looks it up among the known
 * codes and then among the consent ones, so text it can't place leads to asking. The detail
 * functions lend both tables out as views, so that they can be checked on their own.
 */
#include "internal/reporting/consent.h"

#include <algorithm>
#include <array>
#include <string>

#include "internal/base/text.h"

namespace ormel::reporting {

namespace {

// Sorted, as contains needs. A new code goes in its place with the size raised; a size larger than
// the list leaves empty views at the end, which breaks the order.
constexpr std::array<std::string_view, 250> kKnown = {
    "AD", "AE", "AF", "AG", "AI", "AL", "AM", "AO", "AQ", "AR", "AS", "AT", "AU", "AW", "AX", "AZ",
    "BA", "BB", "BD", "BE", "BF", "BG", "BH", "BI", "BJ", "BL", "BM", "BN", "BO", "BQ", "BR", "BS",
    "BT", "BV", "BW", "BY", "BZ", "CA", "CC", "CD", "CF", "CG", "CH", "CI", "CK", "CL", "CM", "CN",
    "CO", "CR", "CU", "CV", "CW", "CX", "CY", "CZ", "DE", "DJ", "DK", "DM", "DO", "DZ", "EC", "EE",
    "EG", "EH", "ER", "ES", "ET", "FI", "FJ", "FK", "FM", "FO", "FR", "GA", "GB", "GD", "GE", "GF",
    "GG", "GH", "GI", "GL", "GM", "GN", "GP", "GQ", "GR", "GS", "GT", "GU", "GW", "GY", "HK", "HM",
    "HN", "HR", "HT", "HU", "ID", "IE", "IL", "IM", "IN", "IO", "IQ", "IR", "IS", "IT", "JE", "JM",
    "JO", "JP", "KE", "KG", "KH", "KI", "KM", "KN", "KP", "KR", "KW", "KY", "KZ", "LA", "LB", "LC",
    "LI", "LK", "LR", "LS", "LT", "LU", "LV", "LY", "MA", "MC", "MD", "ME", "MF", "MG", "MH", "MK",
    "ML", "MM", "MN", "MO", "MP", "MQ", "MR", "MS", "MT", "MU", "MV", "MW", "MX", "MY", "MZ", "NA",
    "NC", "NE", "NF", "NG", "NI", "NL", "NO", "NP", "NR", "NU", "NZ", "OM", "PA", "PE", "PF", "PG",
    "PH", "PK", "PL", "PM", "PN", "PR", "PS", "PT", "PW", "PY", "QA", "RE", "RO", "RS", "RU", "RW",
    "SA", "SB", "SC", "SD", "SE", "SG", "SH", "SI", "SJ", "SK", "SL", "SM", "SN", "SO", "SR", "SS",
    "ST", "SV", "SX", "SY", "SZ", "TC", "TD", "TF", "TG", "TH", "TJ", "TK", "TL", "TM", "TN", "TO",
    "TR", "TT", "TV", "TW", "TZ", "UA", "UG", "UK", "UM", "US", "UY", "UZ", "VA", "VC", "VE", "VG",
    "VI", "VN", "VU", "WF", "WS", "YE", "YT", "ZA", "ZM", "ZW",
};

// No alias is resolved, so the United Kingdom needs both GB and UK here.
constexpr std::array<std::string_view, 32> kConsent = {
    "AT", "BE", "BG", "CY", "CZ", "DE", "DK", "EE", "ES", "FI", "FR", "GB", "GR", "HR", "HU", "IE",
    "IS", "IT", "LI", "LT", "LU", "LV", "MT", "NL", "NO", "PL", "PT", "RO", "SE", "SI", "SK", "UK",
};

bool contains(std::span<const std::string_view> sorted, std::string_view code) {
  return std::binary_search(sorted.begin(), sorted.end(), code);
}

}  // namespace

bool requiresConsent(std::string_view region) {
  std::string code = base::ToUpperASCII(base::TrimSpace(region));
  // Unknown text stops here with true: "XK" is in neither table, and the second lookup alone would
  // answer false for it.
  if (!contains(kKnown, code)) return true;
  return contains(kConsent, code);
}

namespace detail {
std::span<const std::string_view> knownRegions() { return kKnown; }
std::span<const std::string_view> consentRegions() { return kConsent; }
}  // namespace detail

}  // namespace ormel::reporting

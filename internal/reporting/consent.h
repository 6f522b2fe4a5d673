#pragma once
// Whether a region's law asks for the user's consent before usage data is collected.

#include <span>
#include <string_view>

namespace ormel::reporting {

// The region, trimmed of white space and upper-cased: a known code requires consent exactly
// when it is a consent region; any other text (the empty one too) requires consent.
bool requiresConsent(std::string_view region);

namespace detail {
// Every officially assigned ISO 3166-1 alpha-2 code plus "UK", sorted.
std::span<const std::string_view> knownRegions();
// The member states of the European Union, both codes of the United Kingdom, Iceland,
// Liechtenstein and Norway, sorted.
std::span<const std::string_view> consentRegions();
}  // namespace detail

}  // namespace ormel::reporting

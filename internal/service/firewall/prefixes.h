#pragma once
// What the kill switch's guard blocks: the exact complement of the allowed prefixes.

#include <string>
#include <vector>

#include "internal/base/netaddr.h"

namespace ormel::service::firewall {

// The complement of allowed within 0.0.0.0/0 and ::/0 as the fewest aligned prefixes, in
// address order, IPv4 first. Allowed prefixes are taken masked; overlaps are fine. With
// nothing allowed: "0.0.0.0/0" and "::/0".
std::vector<base::Prefix> blockedAddressPrefixes(const std::vector<base::Prefix>& allowed);

// The guard's texts: each prefix in canonical CIDR form, a whole family's /0 as its two /1
// halves.
std::vector<std::string> guardPrefixTexts(const std::vector<base::Prefix>& blocked);

// Groups of at most size, in order.
std::vector<std::vector<std::string>> chunked(const std::vector<std::string>& items, size_t size);

}  // namespace ormel::service::firewall

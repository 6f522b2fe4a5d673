#pragma once
// The check of a proxy-core document's routing before the service runs it or swaps it into a
// running core: every rule must send traffic to an outbound the document has, use only what
// the core supports, name only geo groups that the geo files in the given folder really hold,
// and build into a valid matching condition of the core. Geo references are resolved from
// that folder (not by the core's loader), so a missing group fails with the geo codes.
//
// Errors are short codes, the whole text of the error: "routing_candidate_invalid",
// "routing_balancer_unsupported", "routing_target_invalid", "routing_rule_invalid",
// "routing_external_resource_unsupported", "routing_condition_invalid", or a geo code of the
// geo files ("geoip_unavailable", "geosite_group_unavailable", ...) unchanged. The first
// failure in document and member order is returned. The geo files are read anew on each call.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/errors.h"

namespace ormel::config {

base::Error ValidateRoutingCandidate(std::string_view document, const std::filesystem::path& geoDir);

// One rule of the routing section against the allowed outbound tags.
base::Error validateCandidateRule(const nlohmann::json& rule, const std::filesystem::path& geoDir,
                                  const std::set<std::string>& allowedTargets);

}  // namespace ormel::config

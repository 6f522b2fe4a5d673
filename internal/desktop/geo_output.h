#pragma once
// The routing screen's records: the routing templates without their rules, the status of the
// geo files (from the service or from the local inspection), and the base addresses an update
// request offers the service.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/geoassets/geoassets.h"
#include "internal/ipc/records.h"
#include "internal/routing/rules.h"

namespace ormel::desktop {

base::OrderedJson routingTemplateOutput(const routing::Template& t);
// {directory, ready, files [{name, path, exists, sizeBytes, ready, updatedAt?}], error?}; the
// version digest of the local inspection is not passed on.
base::OrderedJson geoAssetStatusOutput(const ipc::GeoAssetStatusResult& r);
base::OrderedJson geoAssetStatusOutput(const geoassets::GeoAssetsStatus& s);

// The environment's backend address (trimmed) first, but only where the backend client takes
// it; then each base URL of the client without a trailing "/api/v1/".
std::vector<std::string> geoAssetBaseURLs(std::string_view envValue, bool envHonoured,
                                          const std::vector<std::string>& clientBaseURLs);

}  // namespace ormel::desktop

// The dedicated nodes of the account pages: the gate, the six operations and their records.
#include <algorithm>

#include "internal/api/api_error.h"
#include "internal/base/text.h"
#include "internal/desktop/account/account_pages.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/server_output.h"
#include "internal/desktop/text_utils.h"

namespace ormel::desktop::account {

using base::Error;
using R = base::Result<base::OrderedJson>;

namespace {

// Clamps a count from the backend for display: -5 becomes 0, 7 stays 7.
int64_t notNegative(int64_t v) { return std::max<int64_t>(v, 0); }

// Builds the error for input refused locally, before a request is sent.
Error invalidRequest(std::string message) {
  AppError e;
  e.Kind = "validation";
  e.Code = "DEDICATED_INVALID_REQUEST";
  e.MessageText = std::move(message);
  return e.Err();
}

}  // namespace

// The identifying and traffic fields are written even when empty or zero; the fields set with
// SetOmitEmpty are left out when empty, so a reader must treat them as optional.
void to_json(base::OrderedJson& j, const DedicatedNodeOutput& n) {
  j = base::ObjectWriter()
          .Set("id", n.ID)
          .Set("status", n.Status)
          .Set("progressStep", n.ProgressStep)
          .Set("regionId", n.RegionID)
          .Set("protocol", n.Protocol)
          .SetOmitEmpty("serverId", n.ServerID)
          .Set("ipChangesRemaining", n.IPChangesRemaining)
          .Set("trafficQuotaBytes", n.TrafficQuotaBytes)
          .Set("trafficUsedBytes", n.TrafficUsedBytes)
          .Set("trafficExhausted", n.TrafficExhausted)
          .SetOmitEmpty("expiresAt", n.ExpiresAt)
          .SetOmitEmpty("graceUntil", n.GraceUntil)
          .SetOmitEmpty("failureReason", n.FailureReason)
          .SetOmitEmpty("createdAt", n.CreatedAt)
          .Take();
}

// enabled and nodes are written even for a default output, which is what a switched-off feature
// returns.
void to_json(base::OrderedJson& j, const DedicatedNodesOutput& n) {
  j = base::ObjectWriter()
          .Set("enabled", n.Enabled)
          .SetOmitEmpty("promoUntil", n.PromoUntil)
          .Set("nodes", n.Nodes)
          .Take();
}

void to_json(base::OrderedJson& j, const DedicatedRegionOutput& r) {
  j = base::ObjectWriter()
          .Set("regionId", r.RegionID)
          .Set("name", r.Name)
          .Set("countryCode", r.CountryCode)
          .Set("recommended", r.Recommended)
          .Set("available", r.Available)
          .Set("estimatedReadySeconds", r.EstimatedReadySeconds)
          .Take();
}

// An empty region list is still written, while an empty protocol list is left out.
void to_json(base::OrderedJson& j, const DedicatedRegionsOutput& r) {
  j = base::ObjectWriter()
          .Set("regions", r.Regions)
          .SetOmitEmpty("protocols", r.Protocols)
          .SetOmitEmpty("promoUntil", r.PromoUntil)
          .Set("maxPerUser", r.MaxPerUser)
          .Set("ipChangeLimit", r.IPChangeLimit)
          .Set("trafficQuotaBytes", r.TrafficQuotaBytes)
          .Set("gracePeriodSeconds", r.GracePeriodSeconds)
          .Take();
}

// Normalises one backend node: IDs and times are trimmed, status words are also lowercased so they
// can be compared directly, and counts are clamped at zero.
DedicatedNodeOutput dedicatedNodeOutput(const api::DedicatedNode& n) {
  DedicatedNodeOutput o;
  o.ID = base::TrimSpace(n.ID);
  o.Status = lowerTrimmed(n.Status);
  o.ProgressStep = lowerTrimmed(n.ProgressStep);
  o.RegionID = base::TrimSpace(n.RegionID);
  o.Protocol = lowerTrimmed(n.Protocol);
  // A node without a protocol is shown as "vless". This runs after trimming, so a blank string
  // gets the default too.
  if (o.Protocol.empty()) o.Protocol = "vless";
  o.ServerID = base::TrimSpace(n.ServerID);
  o.IPChangesRemaining = notNegative(n.IPChangesRemaining);
  o.TrafficQuotaBytes = notNegative(n.TrafficQuotaBytes);
  o.TrafficUsedBytes = notNegative(n.TrafficUsedBytes);
  o.TrafficExhausted = n.TrafficExhausted;
  o.ExpiresAt = base::TrimSpace(n.ExpiresAt);
  o.GraceUntil = base::TrimSpace(n.GraceUntil);
  o.FailureReason = base::TrimSpace(n.FailureReason);
  o.CreatedAt = base::TrimSpace(n.CreatedAt);
  return o;
}

DedicatedRegionOutput dedicatedRegionOutput(const api::DedicatedRegion& r) {
  DedicatedRegionOutput o;
  o.RegionID = base::TrimSpace(r.RegionID);
  o.Name = base::TrimSpace(r.Name);
  // A region without a name shows its ID in capitals, so "de-1" appears as "DE-1". RegionID must
  // be set before this.
  if (o.Name.empty()) o.Name = upperTrimmed(o.RegionID);
  o.CountryCode = normalizeCountryCode(r.CountryCode);
  o.Recommended = r.Recommended;
  o.Available = r.Available;
  o.EstimatedReadySeconds = notNegative(r.EstimatedReadySeconds);
  return o;
}

// Used both when the local gate is closed and when the backend says the feature is off, so callers
// see one error for both.
Error dedicatedFeatureOff() {
  AppError e;
  e.Kind = "not_found";
  e.Status = 404;
  e.Reason = "dedicated_feature_off";
  e.MessageText = "dedicated nodes unavailable";
  return e.Err();
}

// No error stays no error. The feature-off test comes before the general wrapping, so that case
// keeps its own reason, "dedicated_feature_off".
Error dedicatedError(const Error& err) {
  if (!err) return {};
  if (api::IsDedicatedFeatureOff(err)) return dedicatedFeatureOff();
  return wrapError(err);
}

// The gate each operation checks before sending anything: a loaded config, the product "ormel" in
// any letter case, and the config flag. It is evaluated per call, so a config change applies from
// the next call.
bool AccountPages::dedicatedEnabled() const {
  // Must come first, as the last line dereferences the config.
  if (!app_.AppConfig()) return false;
  if (!base::EqualFold(base::TrimSpace(app_.Identity().Product), "ormel")) return false;
  return app_.AppConfig()->Current().Flags.DedicatedNodesEnabled;
}

// Unlike the other operations, this answers a switched-off feature with a normal page whose
// enabled is false, not with an error.
R AccountPages::GetDedicatedNodes(const base::Context& ctx) {
  DedicatedNodesOutput o;
  if (!dedicatedEnabled()) return pageJson(o);
  auto r = authedValue(app_, ctx, app::EndpointClass::Read,
                       [&](const base::Context& c) { return app_.DedicatedAPI().List(c); });
  if (!r) {
    // The local flag can be on while the backend has the feature off; the page is then the same as
    // behind a closed gate. Other errors are returned.
    if (api::IsDedicatedFeatureOff(r.error())) return pageJson(o);
    return base::Fail(dedicatedError(r.error()));
  }
  o.Enabled = true;
  o.PromoUntil = base::TrimSpace(r->PromoUntil);
  for (const auto& n : r->Nodes) {
    // A node with a blank ID is dropped, since the calls on a single node refuse a blank ID.
    if (!base::TrimSpace(n.ID).empty()) o.Nodes.push_back(dedicatedNodeOutput(n));
  }
  return pageJson(o);
}

// Fails when the feature is off, both at the gate and on the backend's word, where the node list
// would return a disabled page.
R AccountPages::GetDedicatedRegions(const base::Context& ctx) {
  if (!dedicatedEnabled()) return base::Fail(dedicatedFeatureOff());
  auto r = authedValue(app_, ctx, app::EndpointClass::Read,
                       [&](const base::Context& c) { return app_.DedicatedAPI().Regions(c); });
  if (!r) return base::Fail(dedicatedError(r.error()));
  DedicatedRegionsOutput o;
  for (const auto& region : r->Regions) {
    if (!base::TrimSpace(region.RegionID).empty()) o.Regions.push_back(dedicatedRegionOutput(region));
  }
  for (const auto& p : r->Protocols) {
    // Protocols are compared after trimming and lowercasing, so a blank entry is skipped and "
    // VLESS " is listed as "vless".
    if (std::string lp = lowerTrimmed(p); !lp.empty()) o.Protocols.push_back(std::move(lp));
  }
  o.PromoUntil = base::TrimSpace(r->PromoUntil);
  o.MaxPerUser = r->MaxPerUser;
  o.IPChangeLimit = r->IPChangeLimit;
  o.TrafficQuotaBytes = r->TrafficQuotaBytes;
  o.GracePeriodSeconds = r->GracePeriodSeconds;
  return pageJson(o);
}

// The caller supplies the idempotency key and has to repeat the same one when it retries the same
// creation; none is generated here.
R AccountPages::CreateDedicatedNode(const base::Context& ctx, std::string_view regionID, std::string_view protocol,
                                    std::string_view idempotencyKey) {
  if (!dedicatedEnabled()) return base::Fail(dedicatedFeatureOff());
  api::DedicatedCreateRequest req;
  req.RegionID = base::TrimSpace(regionID);
  req.IdempotencyKey = base::TrimSpace(idempotencyKey);
  req.Protocol = lowerTrimmed(protocol);
  // The checks run on trimmed values, so a key of spaces counts as missing. A key of exactly
  // kDedicatedKeyLimit bytes passes and one byte more fails. The protocol may be empty and is sent
  // that way.
  if (req.RegionID.empty() || req.IdempotencyKey.empty() || req.IdempotencyKey.size() > kDedicatedKeyLimit) {
    return base::Fail(invalidRequest("region and idempotency key are required"));
  }
  auto r = authedValue(app_, ctx, app::EndpointClass::Write,
                       [&](const base::Context& c) { return app_.DedicatedAPI().Create(c, req); });
  if (!r) return base::Fail(dedicatedError(r.error()));
  return pageJson(dedicatedNodeOutput(*r));
}

// The common path of the get, replace and delete operations: gate, ID check, authorised call,
// error mapping, then the node as output. The caller picks the endpoint class and the API method.
R AccountPages::dedicatedNodeCall(const base::Context& ctx, std::string_view nodeID, app::EndpointClass cls,
                                  const NodeCall& call) {
  if (!dedicatedEnabled()) return base::Fail(dedicatedFeatureOff());
  const std::string id = base::TrimSpace(nodeID);
  if (id.empty()) return base::Fail(invalidRequest("dedicated node id is required"));
  // The call receives the trimmed ID, not the caller's text.
  auto r = authedValue(app_, ctx, cls, [&](const base::Context& c) { return call(c, id); });
  if (!r) return base::Fail(dedicatedError(r.error()));
  return pageJson(dedicatedNodeOutput(*r));
}

R AccountPages::GetDedicatedNode(const base::Context& ctx, std::string_view nodeID) {
  return dedicatedNodeCall(ctx, nodeID, app::EndpointClass::Read,
                           [this](const base::Context& c, const std::string& id) { return app_.DedicatedAPI().Get(c, id); });
}

// Sent as a write, and answers with the node as the backend returns it, so the page can redraw
// from the result.
R AccountPages::ReplaceDedicatedNodeIP(const base::Context& ctx, std::string_view nodeID) {
  return dedicatedNodeCall(ctx, nodeID, app::EndpointClass::Write, [this](const base::Context& c, const std::string& id) {
    return app_.DedicatedAPI().ReplaceIP(c, id);
  });
}

// Answers with a node record as well, not an empty result, because it shares dedicatedNodeCall.
R AccountPages::DeleteDedicatedNode(const base::Context& ctx, std::string_view nodeID) {
  return dedicatedNodeCall(ctx, nodeID, app::EndpointClass::Write, [this](const base::Context& c, const std::string& id) {
    return app_.DedicatedAPI().Delete(c, id);
  });
}

}  // namespace ormel::desktop::account

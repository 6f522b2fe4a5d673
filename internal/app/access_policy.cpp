/*
 * Turns the server list and the account's network access record into answers about which nodes may
 * be used, how they are grouped and which one a one-tap connect takes. A server's display record
 * is reduced to a category, and EvaluateAccess maps that category, the lock flag and the access
 * mode to an allow or a deny with a reason. BuildSections and QuickConnect both rely on that same
 * decision. Category, mode, reason, status and protocol text is compared trimmed and without
 * regard to letter case, while section keys are only trimmed.
 */
#include "internal/app/access_policy.h"

#include <algorithm>

#include "internal/base/text.h"

namespace ormel::app {

namespace {

bool trimmedFold(std::string_view s, std::string_view want) { return base::EqualFold(base::TrimSpace(s), want); }

std::string trimmedLower(std::string_view s) { return base::CaseFold(base::TrimSpace(s)); }

// An absent flag is neither true nor false, so both helpers return false for it and the caller's
// choice of helper decides which way a missing value falls.
bool isTrue(const std::optional<bool>& b) { return b.has_value() && *b; }
bool isFalse(const std::optional<bool>& b) { return b.has_value() && !*b; }

bool isFairUse(const std::optional<api::NetworkAccess>& na) { return na && trimmedFold(na->Reason, "fair_use"); }

// Fair use and exceeded traffic are passed through; other reason text, or no record, becomes the
// plain denied reason.
std::string deniedReason(const std::optional<api::NetworkAccess>& na) {
  if (isFairUse(na)) return std::string(kReasonFairUse);
  if (na && trimmedFold(na->Reason, "traffic_exceeded")) return std::string(kReasonTrafficExceeded);
  return std::string(kReasonDenied);
}

AccessDecision allow() { return AccessDecision{true, "", false}; }
AccessDecision deny(std::string_view reason) { return AccessDecision{false, std::string(reason), false}; }

// Independent and legacy sections tie at 0, which leaves their order to the stable sort in
// BuildSections.
int sectionRank(std::string_view key) {
  if (key == kSectionDedicated) return -1;
  if (key == kSectionFreeShared) return 1;
  return 0;
}

// An entry counts unless its status says offline, so an empty or unfamiliar status passes.
bool isProtocol(const api::ServerProtocolEntry& e, std::string_view protocol) {
  return trimmedFold(e.Protocol, protocol) && !trimmedFold(e.Status, "offline");
}

}  // namespace

// No display, a schema other than 1 or a blank category means legacy, while text that is present
// but not recognised means unknown. The difference matters because EvaluateAccess refuses unknown
// outright: "  Independent_Pro " gives "independent_pro", "premium" gives "unknown".
NodeCategory categoryOfDisplay(const std::optional<api::ServerDisplay>& display) {
  if (!display || display->SchemaVersion != 1) return NodeCategory(kCategoryLegacy);
  std::string c = trimmedLower(display->Category);
  if (c.empty()) return NodeCategory(kCategoryLegacy);
  for (std::string_view known : {kCategoryDedicated, kCategoryFreeShared, kCategoryIndependentPro,
                                 kCategoryIndependentFree}) {
    if (c == known) return c;
  }
  return NodeCategory(kCategoryUnknown);
}

NodeCategory CategoryOf(const api::GroupedServer& server) { return categoryOfDisplay(server.Display); }

// The first matching check wins, so their order decides which reason is reported. The lock flag
// has no effect on free shared nodes, whose branches return before it is read.
AccessDecision EvaluateAccess(const AccessContext& ctx, std::string_view category, bool locked) {
  const bool freeShared = category == kCategoryFreeShared;
  if (freeShared && !ctx.FreeSharedNodesEnabled) return deny(kReasonFlagDisabled);
  if (category == kCategoryUnknown) return deny(kReasonUnknownCategory);
  const auto& na = ctx.NetworkAccess;
  // With no record, free shared nodes are refused because they need explicit permission, and other
  // nodes are open unless locked.
  if (!na) {
    if (freeShared) return deny(kReasonDenied);
    if (locked) return deny(kReasonLocked);
    return allow();
  }
  // An explicit false refuses in any mode; an absent value goes on to be judged by the mode.
  if (isFalse(na->Allowed)) return deny(deniedReason(na));

  std::string mode = trimmedLower(na->Mode);
  if (mode == "full") {
    if (freeShared) return isTrue(na->SharedNodesAllowed) ? allow() : deny(kReasonDenied);
    // Fair use replaces the locked reason here, but exceeded traffic does not: that record still
    // gives "locked".
    if (locked) return deny(isFairUse(na) ? kReasonFairUse : kReasonLocked);
    if (isFalse(na->IndependentNodesAllowed)) return deny(deniedReason(na));
    return allow();
  }
  if (mode == "denied") return deny(deniedReason(na));
  if (mode == "shared_only") {
    if (freeShared) {
      if (!isTrue(na->SharedNodesAllowed)) return deny(kReasonDenied);
      // This allow carries a reason, so callers must test allowed and not whether the reason is
      // empty.
      return AccessDecision{true, std::string(kReasonSharedOnly), na->UpgradePromptRequired.value_or(false)};
    }
    return deny(isFairUse(na) ? kReasonFairUse : kReasonSharedOnly);
  }
  // Empty and unrecognised modes end here, where a node that is neither shared nor locked needs
  // Allowed to be explicitly true. Mode "trial" with Allowed absent gives "unknown_mode".
  if (freeShared) return deny(kReasonUnknownMode);
  if (locked) return deny(kReasonLocked);
  return isTrue(na->Allowed) ? allow() : deny(kReasonUnknownMode);
}

AccessDecision EvaluateNodeAccess(const AccessContext& ctx, const api::GroupedServer& server) {
  NodeCategory category = CategoryOf(server);
  AccessDecision d = EvaluateAccess(ctx, category, server.Locked);
  // The server's own lock reason can only reword a denial, never cause one.
  if (!d.allowed && category != kCategoryFreeShared && trimmedFold(server.LockedReason, "fair_use")) {
    return deny(kReasonFairUse);
  }
  return d;
}

std::optional<api::ServerProtocolEntry> PreferredVLESSProtocol(const std::vector<api::ServerProtocolEntry>& entries) {
  for (const auto& e : entries) {
    if (isProtocol(e, "vless")) return e;
  }
  return std::nullopt;
}

std::optional<api::ServerProtocolEntry> PreferredProtocol(const std::vector<api::ServerProtocolEntry>& entries) {
  if (auto v = PreferredVLESSProtocol(entries)) return v;
  for (const auto& e : entries) {
    if (isProtocol(e, "wireguard")) return e;
  }
  return std::nullopt;
}

// The entry's identifier is returned as it stands; only the fallback server ID is trimmed.
std::string NodeID(const api::GroupedServer& server) {
  if (auto p = PreferredProtocol(server.Protocols)) return p->NodeID;
  return base::TrimSpace(server.ID);
}

bool IsWireGuardServer(const api::GroupedServer& server) {
  if (!server.Servers.empty()) return false;
  auto p = PreferredProtocol(server.Protocols);
  return p && trimmedFold(p->Protocol, "wireguard");
}

bool IsConnectable(const api::GroupedServer& server) {
  return !server.Servers.empty() || PreferredProtocol(server.Protocols).has_value();
}

namespace {

// An unrecognised key or schema drops the display's own title too: key "vip_nodes" with title
// "VIP" lands in the legacy section under the legacy title.
std::pair<std::string, std::string> sectionKeyAndTitle(const api::GroupedServer& server,
                                                       const SectionTitles& defaults) {
  if (server.Display && server.Display->SchemaVersion == 1) {
    std::string key = base::TrimSpace(server.Display->SectionKey);
    const std::string* fallback = nullptr;
    if (key == kSectionIndependent) {
      fallback = &defaults.Independent;
    } else if (key == kSectionFreeShared) {
      fallback = &defaults.FreeShared;
    } else if (key == kSectionDedicated) {
      fallback = &defaults.Dedicated;
    }
    if (fallback) {
      std::string title = base::TrimSpace(server.Display->SectionTitle);
      if (title.empty()) title = *fallback;
      return {key, title};
    }
  }
  return {std::string(kSectionLegacy), defaults.Legacy};
}

}  // namespace

std::vector<Section> BuildSections(const std::vector<api::GroupedServer>& servers, const AccessContext& ctx,
                                   const SectionTitles& defaults) {
  std::vector<Section> sections;
  for (const auto& server : servers) {
    if (!IsConnectable(server)) continue;
    NodeCategory category = CategoryOf(server);
    // Nodes refused for other reasons stay listed; these vanish while the switch is off.
    if (category == kCategoryFreeShared && !ctx.FreeSharedNodesEnabled) continue;
    auto [key, title] = sectionKeyAndTitle(server, defaults);
    auto it = std::find_if(sections.begin(), sections.end(), [&](const Section& s) { return s.Key == key; });
    if (it == sections.end()) {
      sections.push_back(Section{key, title, {}, false});
      // push_back may reallocate and invalidate iterators, so the position is taken afresh.
      it = sections.end() - 1;
    } else if (it->Title.empty() && !title.empty()) {
      it->Title = title;
    }
    it->Servers.push_back(server);
    // The lock is tested separately because EvaluateAccess ignores it for free shared nodes.
    if (!server.Locked && EvaluateAccess(ctx, category, false).allowed) it->HasUnlocked = true;
  }
  std::stable_sort(sections.begin(), sections.end(),
                   [](const Section& a, const Section& b) { return sectionRank(a.Key) < sectionRank(b.Key); });
  return sections;
}

namespace {

// Only the first candidate is examined, since QuickConnect uses no other. A missing record or an
// absent shared-nodes flag rejects the plan.
bool planUsable(const std::optional<api::AutoConnectPlan>& plan, const AccessContext& ctx) {
  if (!plan || !ctx.FreeSharedNodesEnabled || plan->Candidates.empty()) return false;
  if (base::TrimSpace(plan->Candidates.front().NodeID).empty()) return false;
  if (plan->SchemaVersion != 0 && plan->SchemaVersion != 1) return false;
  const auto& na = ctx.NetworkAccess;
  if (!na || !isTrue(na->SharedNodesAllowed)) return false;
  std::string mode = trimmedLower(na->Mode);
  return mode == "full" || mode == "shared_only";
}

// Candidate for a one-tap connect: unlocked, connectable, not WireGuard and allowed.
bool pickable(const api::GroupedServer& server, const NodeCategory& category, const AccessContext& ctx) {
  return !server.Locked && IsConnectable(server) && !IsWireGuardServer(server) &&
         EvaluateAccess(ctx, category, server.Locked).allowed;
}

// Zero means not measured, whether the quality record is missing or reports 0.
int64_t latencyOf(const api::GroupedServer& s) { return s.Quality ? s.Quality->LatencyMs : 0; }

}  // namespace

QuickConnectResult QuickConnect(const std::vector<api::GroupedServer>& servers, const AccessContext& ctx,
                                const std::optional<api::AutoConnectPlan>& plan) {
  const api::GroupedServer* best = nullptr;
  for (const auto& server : servers) {
    NodeCategory category = CategoryOf(server);
    // Dedicated and unknown nodes are never picked; free shared ones wait for the last rule.
    if (category != kCategoryIndependentPro && category != kCategoryIndependentFree && category != kCategoryLegacy) {
      continue;
    }
    if (!pickable(server, category, ctx)) continue;
    if (!best) {
      best = &server;
      continue;
    }
    int64_t lat = latencyOf(server);
    int64_t bestLat = latencyOf(*best);
    // A recommendation beats any latency. Between equals only a measured, strictly lower latency
    // wins: 80 then 50 takes the second, 50 then 50 keeps the first.
    if (server.Recommended && !best->Recommended) {
      best = &server;
    } else if (server.Recommended == best->Recommended && lat > 0 && (bestLat == 0 || lat < bestLat)) {
      best = &server;
    }
  }
  if (best) return QuickConnectResult{NodeID(*best), false, 1};
  if (planUsable(plan, ctx)) return QuickConnectResult{plan->Candidates.front().NodeID, true, 2};
  for (const auto& server : servers) {
    NodeCategory category = CategoryOf(server);
    if (category == kCategoryFreeShared && pickable(server, category, ctx)) {
      return QuickConnectResult{NodeID(server), false, 3};
    }
  }
  return QuickConnectResult{};
}

bool ContainsNode(const std::vector<api::GroupedServer>& servers, std::string_view node_id) {
  std::string id = base::TrimSpace(node_id);
  // Without this, a blank query would match a server whose own identifier is empty.
  if (id.empty()) return false;
  for (const auto& server : servers) {
    if (NodeID(server) == id) return true;
    for (const auto& member : server.Servers) {
      if (member.ID == id) return true;
    }
  }
  return false;
}

}  // namespace ormel::app

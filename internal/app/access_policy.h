#pragma once
// Whether the account may use a node, and the grouping of the server list into sections and
// the one-tap quick-connect pick. Pure rules: no state, no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/records_servers.h"
#include "internal/api/records_traffic.h"
#include "internal/api/server_info.h"

namespace ormel::app {

// "legacy", "dedicated", "free_shared", "independent_pro", "independent_free" or "unknown".
using NodeCategory = std::string;
inline constexpr std::string_view kCategoryLegacy = "legacy";
inline constexpr std::string_view kCategoryDedicated = "dedicated";
inline constexpr std::string_view kCategoryFreeShared = "free_shared";
inline constexpr std::string_view kCategoryIndependentPro = "independent_pro";
inline constexpr std::string_view kCategoryIndependentFree = "independent_free";
inline constexpr std::string_view kCategoryUnknown = "unknown";

// Reasons of an access decision.
inline constexpr std::string_view kReasonSharedOnly = "shared_only";
inline constexpr std::string_view kReasonFlagDisabled = "flag_disabled";
inline constexpr std::string_view kReasonUnknownCategory = "unknown_category";
inline constexpr std::string_view kReasonDenied = "denied";
inline constexpr std::string_view kReasonFairUse = "fair_use";
inline constexpr std::string_view kReasonTrafficExceeded = "traffic_exceeded";
inline constexpr std::string_view kReasonLocked = "locked";
inline constexpr std::string_view kReasonUnknownMode = "unknown_mode";

// Section keys.
inline constexpr std::string_view kSectionDedicated = "dedicated_nodes";
inline constexpr std::string_view kSectionIndependent = "independent_nodes";
inline constexpr std::string_view kSectionLegacy = "legacy";
inline constexpr std::string_view kSectionFreeShared = "free_shared_nodes";

struct AccessContext {
  // The app configuration's free-shared-nodes switch.
  bool FreeSharedNodesEnabled = false;
  // The account's access as the backend last reported it; absent when unknown.
  std::optional<api::NetworkAccess> NetworkAccess;
};

struct AccessDecision {
  bool allowed = false;
  std::string reason;  // empty when allowed, except "shared_only"
  bool upgradePrompt = false;

  friend bool operator==(const AccessDecision&, const AccessDecision&) = default;
};

struct Section {
  std::string Key;
  std::string Title;
  std::vector<api::GroupedServer> Servers;
  // At least one server is unlocked and allowed.
  bool HasUnlocked = false;
};

struct SectionTitles {
  std::string Independent;
  std::string FreeShared;
  std::string Legacy;
  std::string Dedicated;
};

struct QuickConnectResult {
  std::string nodeID;
  bool useAutoConnect = false;
  // 1 best independent or legacy node, 2 the auto-connect plan, 3 first free shared node,
  // 0 nothing found.
  int rule = 0;

  friend bool operator==(const QuickConnectResult&, const QuickConnectResult&) = default;
};

NodeCategory CategoryOf(const api::GroupedServer& server);
NodeCategory categoryOfDisplay(const std::optional<api::ServerDisplay>& display);

AccessDecision EvaluateAccess(const AccessContext& ctx, std::string_view category, bool locked);
AccessDecision EvaluateNodeAccess(const AccessContext& ctx, const api::GroupedServer& server);

std::string NodeID(const api::GroupedServer& server);
// The first online VLESS entry.
std::optional<api::ServerProtocolEntry> PreferredVLESSProtocol(const std::vector<api::ServerProtocolEntry>& entries);
// The first online VLESS entry, else the first online WireGuard entry.
std::optional<api::ServerProtocolEntry> PreferredProtocol(const std::vector<api::ServerProtocolEntry>& entries);
bool IsWireGuardServer(const api::GroupedServer& server);
// Lists member servers or has a preferred protocol entry.
bool IsConnectable(const api::GroupedServer& server);

// Sections in rank order: dedicated, then independent and legacy (first-appearance order),
// then free shared.
std::vector<Section> BuildSections(const std::vector<api::GroupedServer>& servers, const AccessContext& ctx,
                                   const SectionTitles& defaults = {});

QuickConnectResult QuickConnect(const std::vector<api::GroupedServer>& servers, const AccessContext& ctx,
                                const std::optional<api::AutoConnectPlan>& plan);

bool ContainsNode(const std::vector<api::GroupedServer>& servers, std::string_view node_id);

}  // namespace ormel::app

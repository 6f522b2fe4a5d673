/*
 * Holds what the backend sends about servers: flat or grouped lists, two kinds of connection plan,
 * and routing templates with their rules. The plans hang as optionals on the grouped reply, so a
 * caller tests for them before reading their candidates. The types only carry values; ranges, such
 * as those of ports or timeouts, are not checked here.
 */
#pragma once
// Records of the server lists with the backend's plans for automatic connection, and of the
// routing templates. The server records themselves are in server_info.h.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/records_json.h"
#include "internal/api/records_traffic.h"
#include "internal/api/server_info.h"

namespace ormel::api {

struct ServersResponse {
  std::vector<ServerInfo> Servers{};
  // The type comes from records_traffic.h and needs the api:: prefix, since the member has the
  // same name.
  std::optional<api::NetworkAccess> NetworkAccess{};
};

struct AutoConnectCandidate {
  std::string NodeID{};
  std::string ServerID{};
  std::string CountryCode{};
  std::string Category{};
  // Plain number: a candidate sent without an order cannot be told from one with order 0.
  int64_t Order = 0;
};

// Durations of the plans are whole milliseconds.
struct AutoConnectPlan {
  int64_t SchemaVersion = 0;
  // Kept in the order received; decoding into the list does not sort by Order.
  std::vector<AutoConnectCandidate> Candidates{};
  int64_t BudgetMs = 0;
};

struct AutoSelectParallelProbe {
  int64_t Count = 0;
  int64_t TimeoutMs = 0;
};

struct AutoSelectProbe {
  std::string Host{};
  // A JSON number is expected, and as types are strict, a port sent as the text "443" fails the
  // decode.
  int64_t Port = 0;
};

struct AutoSelectCandidate {
  std::string NodeID{};
  std::string ServerID{};
  std::string CountryCode{};
  std::string DisplayName{};
  // nullopt when the candidate came without a probe target; check before using host and port.
  std::optional<AutoSelectProbe> Probe{};
};

struct AutoSelectPlan {
  int64_t SchemaVersion = 0;
  std::string Pool{};
  int64_t TotalBudgetMs = 0;
  int64_t SoftNoticeMs = 0;
  int64_t PerAttemptTimeoutMs = 0;
  int64_t MinRemainingToStartMs = 0;
  // Not optional: if the key is missing, count and timeout are both 0, so a reader must be ready
  // for zero probes.
  AutoSelectParallelProbe ParallelProbe{};
  std::vector<AutoSelectCandidate> Candidates{};
};

struct GroupedServersResponse {
  std::vector<GroupedServer> Servers{};
  std::optional<api::NetworkAccess> NetworkAccess{};
  // The two plans have different candidate types and different budget members, so they cannot be
  // swapped for one another.
  std::optional<AutoConnectPlan> AutoConnect{};
  std::optional<AutoSelectPlan> AutoSelect{};
};

struct ProxyCoreRuleDTO {
  std::string Type{};
  std::vector<std::string> Domain{};
  std::vector<std::string> IP{};
  // Text here, in contrast to the numeric port of AutoSelectProbe: "443" decodes, while the bare
  // number 443 is a type error.
  std::string Port{};
  std::string Network{};
  std::string OutboundTag{};
};

struct RoutingTemplateDTO {
  std::string DisplayName{};
  std::string DisplayDescription{};
  std::string EffectSummary{};
  std::string IconEmoji{};
  bool Recommended = false;
  bool DisplayHidden = false;
  std::string DisplayLocale{};
  std::string ID{};
  std::string Name{};
  std::string Description{};
  std::string Icon{};
  // Order is preserved from the reply, which matters if rules are applied one after another.
  std::vector<ProxyCoreRuleDTO> Rules{};
  std::string DefaultOutbound{};
};

struct RoutingTemplatesResponse {
  std::vector<RoutingTemplateDTO> Templates{};
  std::string LastUpdated{};
};

ORMEL_API_DECLARE_JSON(ServersResponse);
ORMEL_API_DECLARE_JSON(AutoConnectCandidate);
ORMEL_API_DECLARE_JSON(AutoConnectPlan);
ORMEL_API_DECLARE_JSON(AutoSelectParallelProbe);
ORMEL_API_DECLARE_JSON(AutoSelectProbe);
ORMEL_API_DECLARE_JSON(AutoSelectCandidate);
ORMEL_API_DECLARE_JSON(AutoSelectPlan);
ORMEL_API_DECLARE_JSON(GroupedServersResponse);
ORMEL_API_DECLARE_JSON(ProxyCoreRuleDTO);
ORMEL_API_DECLARE_JSON(RoutingTemplateDTO);
ORMEL_API_DECLARE_JSON(RoutingTemplatesResponse);

}  // namespace ormel::api

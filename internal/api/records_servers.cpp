/*
 * Ties the server lists, the automatic connection plans and the routing templates to their JSON
 * keys. GroupedServersResponse is the widest: it pulls in the server records, the network access
 * and both plan types, each converted by its own DecodeJson and to_json. Because a record is
 * replaced only after all its members decoded, a badly typed candidate rejects the whole list
 * reply, not just its plan. Missing keys are accepted and leave defaults.
 */
#include "internal/api/records_servers.h"

namespace ormel::api {

using record_detail::RecordOf;

// Matches ServersResponse alone, const when encoding and mutable when decoding, so a single list
// of keys serves both.
template <class F, RecordOf<ServersResponse> R>
void describe(F& f, R& r) {
  f.field("servers", r.Servers).omit("network_access", r.NetworkAccess);
}
ORMEL_API_RECORD_JSON(ServersResponse)

template <class F, RecordOf<AutoConnectCandidate> R>
void describe(F& f, R& r) {
  // All keys are conditional, so an order of 0 is not written and reads back as the default 0.
  f.omit("node_id", r.NodeID)
      .omit("server_id", r.ServerID)
      .omit("country_code", r.CountryCode)
      .omit("category", r.Category)
      .omit("order", r.Order);
}
ORMEL_API_RECORD_JSON(AutoConnectCandidate)

template <class F, RecordOf<AutoConnectPlan> R>
void describe(F& f, R& r) {
  // The plan for auto_connect drops its empty members, unlike the one for auto_select below, which
  // writes all of its keys.
  f.omit("schema_version", r.SchemaVersion).omit("candidates", r.Candidates).omit("budget_ms", r.BudgetMs);
}
ORMEL_API_RECORD_JSON(AutoConnectPlan)

template <class F, RecordOf<AutoSelectParallelProbe> R>
void describe(F& f, R& r) {
  f.field("count", r.Count).field("timeout_ms", r.TimeoutMs);
}
ORMEL_API_RECORD_JSON(AutoSelectParallelProbe)

template <class F, RecordOf<AutoSelectProbe> R>
void describe(F& f, R& r) {
  f.field("host", r.Host).field("port", r.Port);
}
ORMEL_API_RECORD_JSON(AutoSelectProbe)

template <class F, RecordOf<AutoSelectCandidate> R>
void describe(F& f, R& r) {
  // The probe is the only nested object that may be absent; the ids and the display name are
  // written even when empty.
  f.field("node_id", r.NodeID)
      .field("server_id", r.ServerID)
      .omit("country_code", r.CountryCode)
      .field("display_name", r.DisplayName)
      .omit("probe", r.Probe);
}
ORMEL_API_RECORD_JSON(AutoSelectCandidate)

template <class F, RecordOf<AutoSelectPlan> R>
void describe(F& f, R& r) {
  // Zero budgets and an empty candidate list stay visible in the output. The nested parallel_probe
  // is always written too, with its count and timeout.
  f.field("schema_version", r.SchemaVersion)
      .field("pool", r.Pool)
      .field("total_budget_ms", r.TotalBudgetMs)
      .field("soft_notice_ms", r.SoftNoticeMs)
      .field("per_attempt_timeout_ms", r.PerAttemptTimeoutMs)
      .field("min_remaining_to_start_ms", r.MinRemainingToStartMs)
      .field("parallel_probe", r.ParallelProbe)
      .field("candidates", r.Candidates);
}
ORMEL_API_RECORD_JSON(AutoSelectPlan)

template <class F, RecordOf<GroupedServersResponse> R>
void describe(F& f, R& r) {
  // Both plans are independent of each other: a reply may bring one, both or neither.
  f.field("servers", r.Servers)
      .omit("network_access", r.NetworkAccess)
      .omit("auto_connect", r.AutoConnect)
      .omit("auto_select", r.AutoSelect);
}
ORMEL_API_RECORD_JSON(GroupedServersResponse)

template <class F, RecordOf<ProxyCoreRuleDTO> R>
void describe(F& f, R& r) {
  // The conditions that are empty are left out, so a rule with only a type, domains and a tag is
  // written with just those three keys.
  f.field("type", r.Type)
      .omit("domain", r.Domain)
      .omit("ip", r.IP)
      .omit("port", r.Port)
      .omit("network", r.Network)
      .field("outbound_tag", r.OutboundTag);
}
ORMEL_API_RECORD_JSON(ProxyCoreRuleDTO)

template <class F, RecordOf<RoutingTemplateDTO> R>
void describe(F& f, R& r) {
  // The display keys come first but are all conditional. For a template with none of them set, the
  // written object starts at "id" and has six keys, including "rules" even when the list is empty.
  f.omit("display_name", r.DisplayName)
      .omit("display_description", r.DisplayDescription)
      .omit("effect_summary", r.EffectSummary)
      .omit("icon_emoji", r.IconEmoji)
      .omit("recommended", r.Recommended)
      .omit("display_hidden", r.DisplayHidden)
      .omit("display_locale", r.DisplayLocale)
      .field("id", r.ID)
      .field("name", r.Name)
      .field("description", r.Description)
      .field("icon", r.Icon)
      .field("rules", r.Rules)
      .field("default_outbound", r.DefaultOutbound);
}
ORMEL_API_RECORD_JSON(RoutingTemplateDTO)

template <class F, RecordOf<RoutingTemplatesResponse> R>
void describe(F& f, R& r) {
  f.field("templates", r.Templates).omit("last_updated", r.LastUpdated);
}
ORMEL_API_RECORD_JSON(RoutingTemplatesResponse)

}  // namespace ormel::api

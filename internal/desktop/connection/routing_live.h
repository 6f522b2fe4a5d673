#pragma once
// The user's routing choice as the front end sees it, and the live routing of a connected
// proxy-core tunnel: the choice is stored through the preferences store, shown beside what the
// service says it runs, and pushed into the running tunnel with UpdateRouting instead of a
// reconnect. Every selection sent to the service carries a digest of the preferences, a version
// and a request id; the digest in the service's snapshot tells whether the tunnel runs the
// choice shown.
//
// routingMu_ guards the counter, the remembered fallback reason and the last update's outcome,
// and is held across load, check and store of a save so that two saves never interleave. It is
// never held across a pipe or backend call.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/preferences_store.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/ipc/records.h"
#include "internal/routing/rules.h"

namespace ormel::desktop {
class App;
}

namespace ormel::desktop::connection {

// One update gets this long, on the pipe and as the service's deadline.
inline constexpr base::Duration kRoutingUpdateLimit = std::chrono::seconds(3);

// The most user rules a save keeps, and the most room they may take on the service's pipe: the
// rules as they travel (their routing section, written as a JSON string inside the request's
// configuration text). The rest of a line (kMaxLineBytes) is left for the server's outbound,
// the template's and the LAN rules and the request's own fields, so that the start request and
// every UpdateRouting of an accepted set fit.
inline constexpr size_t kMaxRoutingUserRules = 500;
inline constexpr size_t kMaxRoutingUserRulesBytes = 40 * 1024;
inline constexpr std::string_view kRoutingRulesTooLarge =
    "too many routing rules: at most 500 rules, of at most 40 KB in all, can be saved";
inline constexpr std::string_view kReasonRequestTooLarge = "request_too_large";

// A rule as the front end sends and shows it.
struct RoutingRuleOutput {
  std::string Type{};
  std::vector<std::string> Domain{};  // omitted when empty
  std::vector<std::string> IP{};      // omitted when empty
  std::string Port{};                 // omitted when empty
  std::string Network{};              // omitted when empty
  std::string OutboundTag{};
};
base::Error DecodeJson(const base::Json& v, RoutingRuleOutput& out, std::string_view path);

struct SaveRoutingPreferencesInput {
  std::string Mode{};
  std::string SelectedTemplateID{};
  std::vector<RoutingRuleOutput> UserRules{};
};
base::Error DecodeJson(const base::Json& v, SaveRoutingPreferencesInput& out, std::string_view path);

struct RoutingPreferencesOutput {
  std::string Mode{};
  std::string SelectedTemplateID{};
  std::vector<routing::Rule> UserRules{};  // [] when none
  bool RoutingEnabled = false;
  std::optional<ipc::RoutingSnapshot> Applied{};  // omitted when absent
  std::string PendingReason{};                    // omitted when empty
  std::string TemplateFallbackReason{};           // omitted when empty
};
void to_json(base::OrderedJson& j, const RoutingPreferencesOutput& o);

// 64 lower-case hex digits of SHA-256 over the compact text {"mode","selectedTemplateId",
// "userRules"}: mode and template defaulted, "<", ">" and "&" escaped as \u003c, \u003e and
// \u0026. A null rules pointer is written as null, an empty list as [].
std::string routingPreferencesDigest(std::string_view mode, std::string_view templateID,
                                     const std::vector<routing::Rule>* rules);
// The store writes an empty rule list as null and reads it back as empty, so in memory an empty
// list is "no list": the digest of a choice stays the same across a round trip through the file.
std::string routingPreferencesDigest(const routing::RoutingPreferences& p);

// The reason words shown to the front end; any other non-empty word is "update_failed".
std::string routingReasonFilter(std::string_view reason);
// The built-in ids and "" as they are; any other id "template-" and 16 hex digits of its
// SHA-256, so that backend template ids do not reach the log.
std::string diagnosticTemplateID(std::string_view id);
// The front end's rules as stored: tags, types, lists and networks cleaned; a rule without any
// condition dropped.
std::vector<routing::Rule> routingRulesInput(const std::vector<RoutingRuleOutput>& in);

// The bytes the rules take on the pipe, counted as kMaxRoutingUserRulesBytes counts them.
size_t routingUserRulesWireBytes(const std::vector<routing::Rule>& rules);
// A request the service's pipe would never take (ipc's ErrRequestTooLarge) is the saved
// configuration's fault, not the server's: a validation error that says so and is not retried.
// Any other error comes back unchanged.
base::Error requestTooLargeAsConfigurationError(const base::Error& err);

class LiveRouting {
 public:
  explicit LiveRouting(App& app);

  // Bound to the front end; errors are AppErrors or errors the bound table translates.
  base::Result<RoutingPreferencesOutput> GetRoutingPreferences(const base::Context& ctx);
  base::Result<RoutingPreferencesOutput> SaveRoutingPreferences(const base::Context& ctx,
                                                                const SaveRoutingPreferencesInput& in);

  // A new version and request id for the preferences; their fallback reason is remembered for
  // the next output.
  ipc::RoutingSelection routingSelection(const routing::RoutingPreferences& p);
  // The shown record for the preferences, with what the service runs; writes the
  // "routing_state" record with the trigger.
  RoutingPreferencesOutput routingOutput(const base::Context& ctx, std::string_view trigger,
                                         const routing::RoutingPreferences& p);
  // The stored preferences' output for its record alone (foreground, connection established);
  // nothing when they do not load.
  void logStoredRoutingState(const base::Context& ctx, std::string_view trigger);
  bool routingRetryDue(const ipc::StatusResult& s, const routing::RoutingPreferences& p) const;
  // Pushes the current routing into the connected tunnel of the status. force: even when the
  // service already runs this digest (its LAN and kill-switch rules changed under it).
  void applyRoutingToConnection(const base::Context& ctx, const ipc::StatusResult& s, bool force = false);
  // After a saved change of the kill switch or LAN access: the routing again, under a new
  // version, when a proxy-core tunnel is connected.
  void resendAfterPolicyChange(const base::Context& ctx);

  // For tests.
  uint64_t routingVersion() const;
  struct LastUpdate {
    std::string result, reason, digest;
    base::Time at;
  };
  LastUpdate lastUpdate() const;

 private:
  void recordRoutingUpdate(const std::string& digest, bool ok, const std::string& reason);
  // What the preferences mean while routing is off: "global", the template defaulted.
  routing::RoutingPreferences effectivePreferences(routing::RoutingPreferences p) const;
  base::Result<routing::RoutingPreferences> shownPreferences(const base::Context& ctx, routing::RoutingPreferences p);
  bool routingEnabled() const;
  void logRoutingState(std::string_view trigger, const RoutingPreferencesOutput& o, const LastUpdate& last);

  App& app_;
  const base::Clock& clock_;
  const app::FilePreferencesStore store_;

  mutable std::mutex routingMu_;
  uint64_t routingVersion_ = 0;    // guarded by routingMu_
  std::string routingFallback_;    // guarded by routingMu_
  LastUpdate last_;                // guarded by routingMu_
};

}  // namespace ormel::desktop::connection

/*
 * Stores the user's routing choice, sends it to the session already running, and tells how far the
 * tunnel has taken it up. A digest of mode, template and rules ties the two sides together: equal
 * digests leave nothing to send, unequal ones give a pending reason. A save, or a read that finds
 * a retry due, goes through applyRoutingToConnection, which numbers the selection, sends it and
 * records the outcome; routingOutput then sets that outcome beside a new status. routingMu_ guards
 * the version counter, the last outcome and the held fallback reason.
 */
#include "internal/desktop/connection/routing_live.h"

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/app.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/connection/core.h"
#include "internal/ipc/protocol.h"
#include "internal/routing/policy.h"

namespace ormel::desktop::connection {

namespace errors = base::errors;
using base::Error;
using routing::Rule;
using routing::RoutingPreferences;

namespace {

// Reasons set on this side. retryableReason and routingReasonFilter compare the exact text, so a
// changed spelling changes what is retried and what is shown.
constexpr std::string_view kReasonCandidateInvalid = "candidate_invalid";
constexpr std::string_view kReasonExecutionUnknown = "execution_state_unknown";
constexpr std::string_view kReasonUpdateFailed = "update_failed";
constexpr std::string_view kReasonUnavailable = "non_destructive_update_unavailable";

// Only an empty value takes the fallback; blanks count as a value, so callers trim user input
// first.
std::string orDefault(std::string_view v, std::string_view fallback) {
  return std::string(v.empty() ? fallback : v);
}

// A JSON string as the digest's writer spells it: the HTML-sensitive "<", ">" and "&" and the
// two line separators escaped, invalid UTF-8 as U+FFFD.
void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto [r, width] = base::DecodeRune(s, i);
    // Advanced before the switch, because the continue statements in it go straight to the next
    // character.
    i += width;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      base::AppendRune(out, r);
    }
  }
  out += '"';
}

// The comma depends on the last character written, so the text must already hold the opening
// brace. Finished values end in a quote, a bracket or null, never in an opening brace, so only the
// first member goes without a comma.
void appendMember(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  appendJSONString(out, key);
  out += ':';
}

void appendList(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    appendJSONString(out, items[i]);
  }
  out += ']';
}

// Member order and the left-out empty members are part of the digest. A rule of type "field" for
// a.com starts {"type":"field","domain":["a.com"],"outboundTag": and has no ip, port or network.
// Reordering would make unchanged preferences differ from the digest a running tunnel holds.
void appendRule(std::string& out, const Rule& r) {
  out += '{';
  appendMember(out, "type");
  appendJSONString(out, r.Type);
  if (!r.Domain.empty()) {
    appendMember(out, "domain");
    appendList(out, r.Domain);
  }
  if (!r.IP.empty()) {
    appendMember(out, "ip");
    appendList(out, r.IP);
  }
  if (!r.Port.empty()) {
    appendMember(out, "port");
    appendJSONString(out, r.Port);
  }
  if (!r.Network.empty()) {
    appendMember(out, "network");
    appendJSONString(out, r.Network);
  }
  appendMember(out, "outboundTag");
  appendJSONString(out, r.OutboundTag);
  out += '}';
}

// Entries are trimmed and blank ones dropped, order and duplicates kept: " a ", "" and "b" give
// "a" and "b".
std::vector<std::string> cleanList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& v : in) {
    if (std::string t = base::TrimSpace(v); !t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Failures that may pass without a new choice. Any other reason, such as a commit that failed, is
// not sent again for the same digest.
bool retryableReason(std::string_view r) {
  return r == "timeout" || r == "not_connected" || r == "stale_session" || r == kReasonExecutionUnknown;
}

std::string formatTime(const base::Time& t) { return t.IsZero() ? std::string() : base::FormatRFC3339Nano(t.UTC()); }

}  // namespace

Error DecodeJson(const base::Json& v, RoutingRuleOutput& out, std::string_view path) {
  return base::DecodeFresh(v, out, path, [](base::ObjectReader& r, RoutingRuleOutput& f) {
    r.Get("type", f.Type)
        .Get("domain", f.Domain)
        .Get("ip", f.IP)
        .Get("port", f.Port)
        .Get("network", f.Network)
        .Get("outboundTag", f.OutboundTag);
  });
}

Error DecodeJson(const base::Json& v, SaveRoutingPreferencesInput& out, std::string_view path) {
  return base::DecodeFresh(v, out, path, [](base::ObjectReader& r, SaveRoutingPreferencesInput& f) {
    r.Get("mode", f.Mode).Get("selectedTemplateId", f.SelectedTemplateID).Get("userRules", f.UserRules);
  });
}

// userRules is written as an array even when empty, and "applied" is left out when the service
// reports no routing. Empty rule members are dropped, as in the digest.
void to_json(base::OrderedJson& j, const RoutingPreferencesOutput& o) {
  base::OrderedJson rules = base::OrderedJson::array();
  for (const Rule& r : o.UserRules) {
    rules.push_back(base::ObjectWriter()
                        .Set("type", r.Type)
                        .SetOmitEmpty("domain", r.Domain)
                        .SetOmitEmpty("ip", r.IP)
                        .SetOmitEmpty("port", r.Port)
                        .SetOmitEmpty("network", r.Network)
                        .Set("outboundTag", r.OutboundTag)
                        .Take());
  }
  base::ObjectWriter w;
  w.Set("mode", o.Mode).Set("selectedTemplateId", o.SelectedTemplateID).Set("userRules", rules);
  w.Set("routingEnabled", o.RoutingEnabled);
  if (o.Applied) {
    base::OrderedJson applied = *o.Applied;
    w.Set("applied", applied);
  }
  w.SetOmitEmpty("pendingReason", o.PendingReason).SetOmitEmpty("templateFallbackReason", o.TemplateFallbackReason);
  j = w.Take();
}

// Mode and template are defaulted first, so an unset value and the explicit default share a
// digest. No rules (null) and an empty list ([]) hash differently, so callers must settle on one
// form.
std::string routingPreferencesDigest(std::string_view mode, std::string_view templateID, const std::vector<Rule>* rules) {
  std::string text = "{";
  appendMember(text, "mode");
  appendJSONString(text, orDefault(mode, routing::ModeGlobal));
  appendMember(text, "selectedTemplateId");
  appendJSONString(text, orDefault(templateID, routing::DefaultTemplateID));
  appendMember(text, "userRules");
  if (!rules) {
    text += "null";
  } else {
    text += '[';
    for (size_t i = 0; i < rules->size(); ++i) {
      if (i) text += ',';
      appendRule(text, (*rules)[i]);
    }
    text += ']';
  }
  text += '}';
  return base::Sha256Hex(text);
}

// An empty rule list is passed as null. routingOutput does the same with its own call; if one of
// them passed the empty list, a choice already applied would look pending.
std::string routingPreferencesDigest(const RoutingPreferences& p) {
  return routingPreferencesDigest(p.Mode, p.SelectedTemplateID, p.UserRules.empty() ? nullptr : &p.UserRules);
}

// Only known reasons pass through. An unknown one becomes "update_failed", so free text from the
// service reaches neither the front end nor the log, and an empty reason stays empty.
std::string routingReasonFilter(std::string_view reason) {
  static constexpr std::string_view kShown[] = {"timeout",
                                                "stale_request",
                                                "stale_session",
                                                "commit_failed",
                                                "not_connected",
                                                "invalid_deadline",
                                                kReasonCandidateInvalid,
                                                kReasonExecutionUnknown,
                                                "candidate_scope_mismatch",
                                                kReasonUnavailable};
  if (reason.empty()) return {};
  for (std::string_view known : kShown) {
    if (reason == known) return std::string(reason);
  }
  return std::string(kReasonUpdateFailed);
}

// The two built-in ids are logged as they are. Any other becomes "template-" and the first 16 hex
// digits of its hash, so log lines about one template can be matched without showing its id.
std::string diagnosticTemplateID(std::string_view id) {
  if (id.empty() || id == routing::DefaultTemplateID || id == "builtin.smart-routing") return std::string(id);
  return "template-" + base::Sha256Hex(id).substr(0, 16);
}

// Turns front-end input into rules without refusing any: a tag other than block or direct becomes
// proxy, and an unknown network is cleared. " TCP " becomes "tcp", while "udp,tcp" is not an
// accepted spelling and is cleared.
std::vector<Rule> routingRulesInput(const std::vector<RoutingRuleOutput>& in) {
  std::vector<Rule> out;
  for (const RoutingRuleOutput& r : in) {
    Rule rule;
    const std::string tag = base::TrimSpace(r.OutboundTag);
    rule.OutboundTag = tag == routing::OutboundBlock || tag == routing::OutboundDirect ? tag
                                                                                       : std::string(routing::OutboundProxy);
    rule.Type = orDefault(base::TrimSpace(r.Type), "field");
    rule.Domain = cleanList(r.Domain);
    rule.IP = cleanList(r.IP);
    rule.Port = base::TrimSpace(r.Port);
    const std::string network = base::ToLowerASCII(base::TrimSpace(r.Network));
    if (network == "tcp" || network == "udp" || network == "tcp,udp") rule.Network = network;
    // Checked after the cleaning, so a rule whose only domain was blank and whose network was
    // "icmp" has nothing left to match and is dropped.
    if (rule.Domain.empty() && rule.IP.empty() && rule.Port.empty() && rule.Network.empty()) continue;
    out.push_back(std::move(rule));
  }
  return out;
}

// Dumped twice because the configuration travels as a JSON string inside the request, where each
// quote needs a backslash: the 7 bytes of {"a":1} become 11. Rules mode is assumed whatever mode
// is being saved, so a later switch to it does not meet a set that is too large.
size_t routingUserRulesWireBytes(const std::vector<Rule>& rules) {
  if (rules.empty()) return 0;
  const routing::ConfigBuilder b{.Mode = std::string(routing::ModeRules), .UserRules = rules};
  return base::Dump(base::Json(base::Dump(base::Json{{"routing", b.build()}}))).size();
}

namespace {

AppError tooLargeError(std::string message) {
  AppError a;
  a.Kind = "validation";
  a.Reason = std::string(kReasonRequestTooLarge);
  a.MessageText = std::move(message);
  return a;
}

}  // namespace

// Only the too-large error is reworded, as a validation error that tells the user what to remove;
// its original text is kept in Detail. Any other error comes back unchanged.
Error requestTooLargeAsConfigurationError(const Error& err) {
  if (!errors::Is(err, ipc::ErrRequestTooLarge)) return err;
  AppError a = tooLargeError("the connection settings are too large for the local service; remove routing rules (" +
                             std::string(kRoutingRulesTooLarge) + ")");
  a.Detail = err.Message();
  return a.Err();
}

LiveRouting::LiveRouting(App& app) : app_(app), clock_(app.Clock()), store_(app.RoutingPath()) {}

bool LiveRouting::routingEnabled() const { return app_.AppConfig()->Flags().RoutingEnabled; }

// With routing switched off the mode is global whatever was stored. The change is made to a copy,
// so the user's choice comes back when the flag does.
RoutingPreferences LiveRouting::effectivePreferences(RoutingPreferences p) const {
  p.Mode = routingEnabled() ? orDefault(p.Mode, routing::ModeGlobal) : std::string(routing::ModeGlobal);
  p.SelectedTemplateID = orDefault(p.SelectedTemplateID, routing::DefaultTemplateID);
  return p;
}

// The template is resolved only for rules mode with routing enabled. The resolver is not handed p
// and its answer replaces p whole, so SaveRoutingPreferences has to store first and call this
// afterwards.
base::Result<RoutingPreferences> LiveRouting::shownPreferences(const base::Context& ctx, RoutingPreferences p) {
  if (!routingEnabled() || p.Mode != routing::ModeRules) return p;
  auto resolved = app_.Routing().ResolvePreferences(ctx);
  if (!resolved) return base::Fail(wrapError(resolved.error()));
  return std::move(*resolved);
}

// Each call uses up a version, so every selection has its own request id: version 7 gives
// "routing-7". The number is raised under the lock, so two callers cannot share one.
ipc::RoutingSelection LiveRouting::routingSelection(const RoutingPreferences& p) {
  ipc::RoutingSelection s;
  s.preferencesDigest = routingPreferencesDigest(p);
  s.mode = p.Mode;
  s.templateId = p.SelectedTemplateID;
  std::lock_guard lk(routingMu_);
  s.version = ++routingVersion_;
  s.requestId = "routing-" + std::to_string(s.version);
  // An empty reason does not overwrite a held one, which waits until routingOutput takes it.
  if (!p.TemplateFallbackReason.empty()) routingFallback_ = p.TemplateFallbackReason;
  return s;
}

uint64_t LiveRouting::routingVersion() const {
  std::lock_guard lk(routingMu_);
  return routingVersion_;
}

// Hands out a copy made under the lock, so the digest, result and reason a caller compares belong
// to one update.
LiveRouting::LastUpdate LiveRouting::lastUpdate() const {
  std::lock_guard lk(routingMu_);
  return last_;
}

// The reason is dropped on success, so a caller may pass its fallback reason without checking the
// outcome first.
void LiveRouting::recordRoutingUpdate(const std::string& digest, bool ok, const std::string& reason) {
  std::lock_guard lk(routingMu_);
  last_.at = clock_.Now();
  last_.digest = digest;
  last_.result = ok ? "ok" : "failed";
  last_.reason = ok ? std::string() : reason;
}

// Due when the connected tunnel runs another choice and this one was either never tried or failed
// for a passing reason. If the last update of this very digest succeeded and the tunnel still
// shows another, it is not sent again.
bool LiveRouting::routingRetryDue(const ipc::StatusResult& s, const RoutingPreferences& p) const {
  if (s.status != ipc::StatusConnected || !s.routing) return false;
  const std::string digest = routingPreferencesDigest(p);
  if (s.routing->preferencesDigest == digest) return false;
  const LastUpdate last = lastUpdate();
  if (last.digest != digest) return true;
  return last.result == "failed" && retryableReason(last.reason);
}

// Does nothing unless the service is connected and names a session. The outcome is not returned
// but recorded, for routingOutput to show and routingRetryDue to judge.
void LiveRouting::applyRoutingToConnection(const base::Context& ctx, const ipc::StatusResult& s, bool force) {
  if (s.status != ipc::StatusConnected) return;
  const std::string session = !s.attemptId.empty() ? s.attemptId : s.routing ? s.routing->sessionId : std::string();
  if (session.empty()) return;

  auto candidate = app_.Preparer().RoutingCandidate(ctx);
  if (!candidate) {
    // No selection exists yet, so the digest is empty. It matches no real choice, and the next
    // read therefore counts the update as due again.
    recordRoutingUpdate("", false, std::string(kReasonCandidateInvalid));
    return;
  }
  // The tunnel outlives this program, and the service refuses a version not above the one it
  // runs: a fresh run's counter starts above the running selection's.
  if (s.routing) {
    std::lock_guard lk(routingMu_);
    // With version 7 running and a new counter at 0, the counter is lifted to 7 and the next
    // selection gets 8. A counter already higher is kept.
    routingVersion_ = std::max(routingVersion_, s.routing->version);
  }
  const ipc::RoutingSelection selection = routingSelection(candidate->Preferences);
  // The selection is built first because it carries the digest. When nothing is sent its version
  // goes unused, which leaves a gap but keeps the numbers rising.
  if (!force && s.routing && s.routing->preferencesDigest == selection.preferencesDigest) return;

  ipc::UpdateRoutingParams p;
  p.sessionId = session;
  p.selection = selection;
  try {
    p.configJson = base::Dump(base::Json{{"routing", candidate->Config}});
  } catch (const std::exception&) {
    recordRoutingUpdate(selection.preferencesDigest, false, std::string(kReasonCandidateInvalid));
    return;
  }
  // The same limit is given twice: the deadline travels to the service, and the context below ends
  // the wait on this side.
  p.deadline = clock_.Now().Add(kRoutingUpdateLimit).UTC();
  auto [uctx, cancel] = base::WithTimeout(ctx, kRoutingUpdateLimit, &clock_);
  auto r = app_.IPC().UpdateRouting(uctx, p);
  cancel();
  if (!r) {
    // A failed call does not tell whether the service took the change, so the state is recorded as
    // unknown, which is a retryable reason.
    recordRoutingUpdate(selection.preferencesDigest, false, std::string(kReasonExecutionUnknown));
    return;
  }
  // "Applied" alone is not enough: what now runs must have this digest and this session, or a
  // reply about another choice or tunnel would pass as success.
  const bool ok = r->applied && r->current && r->current->preferencesDigest == selection.preferencesDigest &&
                  r->current->sessionId == session;
  recordRoutingUpdate(selection.preferencesDigest, ok, r->reason.empty() ? std::string(kReasonUpdateFailed) : r->reason);
}

// Forced, because the digest covers only the user's preferences. The configuration built from them
// may differ after a policy change while the digest stays equal, and the usual check would then
// send nothing.
void LiveRouting::resendAfterPolicyChange(const base::Context& ctx) {
  auto s = app_.IPC().GetStatus(ctx);
  if (s) applyRoutingToConnection(ctx, *s, true);
}

base::Result<RoutingPreferencesOutput> LiveRouting::GetRoutingPreferences(const base::Context& ctx) {
  auto stored = store_.LoadRoutingPreferences(ctx);
  if (!stored) return base::Fail(wrapError(stored.error()));
  auto prefs = shownPreferences(ctx, std::move(*stored));
  if (!prefs) return base::Fail(prefs.error());
  // A read also serves as the retry for a failed update. The effective form is compared, so with
  // routing off a stored rules mode counts as global. A failed status query skips the retry but
  // not the read.
  if (auto s = app_.IPC().GetStatus(ctx); s && routingRetryDue(*s, effectivePreferences(*prefs))) {
    applyRoutingToConnection(ctx, *s);
  }
  return routingOutput(ctx, "read", *prefs);
}

base::Result<RoutingPreferencesOutput> LiveRouting::SaveRoutingPreferences(const base::Context& ctx,
                                                                           const SaveRoutingPreferencesInput& in) {
  RoutingPreferences prefs;
  {
    // Held from load to store, so two saves cannot mix their steps. The block ends before the
    // update is sent, because routingSelection, recordRoutingUpdate and routingOutput each take
    // this lock themselves.
    std::lock_guard lk(routingMu_);
    auto stored = store_.LoadRoutingPreferences(ctx);
    if (!stored) return base::Fail(wrapError(stored.error()));
    const std::string templateID = base::TrimSpace(in.SelectedTemplateID);
    // A blank template id keeps the stored one, and the default applies only when none was stored.
    prefs.SelectedTemplateID =
        !templateID.empty() ? templateID : orDefault(stored->SelectedTemplateID, routing::DefaultTemplateID);
    prefs.Mode = base::TrimSpace(in.Mode);
    if (prefs.Mode != routing::ModeGlobal && prefs.Mode != routing::ModeRules && prefs.Mode != routing::ModeDirect) {
      return base::Fail(NewAppError("validation", "invalid routing mode"));
    }
    prefs.UserRules = routingRulesInput(in.UserRules);
    // Refused before it is stored: a set the pipe cannot carry would make every later connect fail.
    if (prefs.UserRules.size() > kMaxRoutingUserRules ||
        routingUserRulesWireBytes(prefs.UserRules) > kMaxRoutingUserRulesBytes) {
      return base::Fail(tooLargeError(std::string(kRoutingRulesTooLarge)).Err());
    }
    if (Error e = store_.SaveRoutingPreferences(ctx, prefs)) return base::Fail(wrapError(e));
  }
  auto shown = shownPreferences(ctx, prefs);
  if (!shown) return base::Fail(shown.error());
  // By now the choice is stored. A service that cannot be reached does not fail the save; the
  // output carries a pending reason instead.
  if (auto s = app_.IPC().GetStatus(ctx)) applyRoutingToConnection(ctx, *s);
  app_.trackSettingChange("routing_mode", effectivePreferences(*shown).Mode);
  return routingOutput(ctx, "selection_changed", *shown);
}

RoutingPreferencesOutput LiveRouting::routingOutput(const base::Context& ctx, std::string_view trigger,
                                                    const RoutingPreferences& p) {
  const bool enabled = routingEnabled();
  RoutingPreferencesOutput o;
  o.Mode = effectivePreferences(p).Mode;
  o.SelectedTemplateID = orDefault(p.SelectedTemplateID, routing::DefaultTemplateID);
  o.UserRules = p.UserRules;
  o.RoutingEnabled = enabled;
  std::string fallback = p.TemplateFallbackReason;
  LastUpdate last;
  {
    // The held fallback is shown once: it is cleared here even when the preferences bring a reason
    // of their own, which comes first. The last update is copied under the same lock for the
    // comparison below.
    std::lock_guard lk(routingMu_);
    if (fallback.empty()) fallback = routingFallback_;
    routingFallback_.clear();
    last = last_;
  }
  // Replaces any template reason, since with routing switched off the template plays no part.
  if (!enabled && orDefault(p.Mode, routing::ModeGlobal) != routing::ModeGlobal) fallback = "routing_disabled";
  o.TemplateFallbackReason = fallback;

  // Asked again after any update was sent, so the output shows what runs now. When the service is
  // neither connecting nor connected, there is nothing to wait for and the pending reason stays
  // empty.
  auto s = app_.IPC().GetStatus(ctx);
  if (!s) {
    o.PendingReason = kReasonExecutionUnknown;
  } else if (s->status == ipc::StatusConnecting) {
    o.PendingReason = "waiting_for_connection";
  } else if (s->status == ipc::StatusConnected) {
    o.Applied = s->routing;
    const std::string shown = routingPreferencesDigest(o.Mode, o.SelectedTemplateID, p.UserRules.empty() ? nullptr : &p.UserRules);
    if (!s->routing || s->routing->preferencesDigest != shown) {
      // A first guess: other routing is running, or none is reported. If the last update carried
      // the shown digest and failed with "timeout", that replaces the guess; a failure recorded
      // for another choice does not.
      o.PendingReason = s->routing ? kReasonUnavailable : kReasonExecutionUnknown;
      // The service's own word on this very choice says more than the guess.
      if (last.digest == shown && last.result == "failed" && !last.reason.empty()) {
        o.PendingReason = routingReasonFilter(last.reason);
      }
    }
  }
  logRoutingState(trigger, o, last);
  return o;
}

// Run for the log line alone; if the preferences cannot be loaded, nothing is logged. It also uses
// up the held fallback reason, as every call of routingOutput does.
void LiveRouting::logStoredRoutingState(const base::Context& ctx, std::string_view trigger) {
  if (auto p = store_.LoadRoutingPreferences(ctx)) (void)routingOutput(ctx, trigger, *p);
}

// The log gets the number of rules, not the rules, and template ids and the update reason go
// through their filters. The members of the running selection appear only when the service
// reported one.
void LiveRouting::logRoutingState(std::string_view trigger, const RoutingPreferencesOutput& o, const LastUpdate& last) {
  nlohmann::json::object_t f;
  f["trigger"] = std::string(trigger);
  f["selected_mode"] = o.Mode;
  f["selected_template_id"] = diagnosticTemplateID(o.SelectedTemplateID);
  f["routing_enabled"] = o.RoutingEnabled;
  f["pending_reason"] = o.PendingReason;
  f["last_update_result"] = last.result;
  f["last_update_reason"] = routingReasonFilter(last.reason);
  if (!last.at.IsZero()) f["last_update_at"] = formatTime(last.at);
  if (const auto& a = o.Applied) {
    f["mode"] = a->mode;
    f["template_id"] = diagnosticTemplateID(a->templateId);
    f["rule_count"] = a->ruleCount;
    f["default_outbound"] = a->defaultOutbound;
    f["sniffing"] = a->sniffing;
    f["geo_ready"] = a->geoReady;
    f["geo_updated_at"] = formatTime(a->geoUpdatedAt);
    f["geo_version"] = a->geoVersion;
    f["session_id"] = a->sessionId;
    f["request_version"] = a->version;
    f["request_id"] = a->requestId;
    f["config_digest"] = a->configDigest;
  }
  logging::Record r;
  r.Level = "info";
  r.Cat = "tunnel";
  r.Event = "routing_state";
  r.Fields = std::move(f);
  (void)app_.Diagnostics().Record(r);
}

base::Result<base::OrderedJson> Core::GetRoutingPreferences(const base::Context& ctx) {
  auto o = routing_.GetRoutingPreferences(ctx);
  if (!o) return base::Fail(o.error());
  base::OrderedJson j = *o;
  return j;
}

// Input that cannot be decoded is refused as a validation error with the decoder's message, before
// anything is loaded or stored.
base::Result<base::OrderedJson> Core::SaveRoutingPreferences(const base::Context& ctx, const base::Json& input) {
  SaveRoutingPreferencesInput in;
  if (Error e = DecodeJson(input, in, "preferences")) return base::Fail(NewAppError("validation", e.Message()));
  auto o = routing_.SaveRoutingPreferences(ctx, in);
  if (!o) return base::Fail(o.error());
  base::OrderedJson j = *o;
  return j;
}

// With no live connection recorded the resend still goes ahead, and applyRoutingToConnection stops
// it unless the service itself reports a connected tunnel.
void Core::routingAfterPolicyChange(const base::Context& ctx) {
  // A WireGuard tunnel has no routing section to send.
  if (auto c = live_.current(); c && base::EqualFold(c->Protocol, "wireguard")) return;
  routing_.resendAfterPolicyChange(ctx);
}

}  // namespace ormel::desktop::connection

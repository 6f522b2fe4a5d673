/*
 * Connects the App's seams to the connection core and carries out the core's simpler calls.
 * Install runs before a Core exists, so each seam holds a shared Slot and looks the Core up at
 * call time. The constructor publishes itself there as its last step, and the destructor withdraws
 * itself first. The constructor also ties the parts together with callbacks: a replaced live
 * connection goes to the disconnect queue, and a user disconnect ends pause and recovery. The rest
 * turns results into front-end JSON, derives small values such as reasons, hosts and fingerprints,
 * and starts a tunnel from a raw configuration.
 */
#include "internal/desktop/connection/core.h"

#include <atomic>

#include "internal/app/access_policy.h"
#include "internal/base/text.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/connection/direct_address.h"
#include "internal/platform/folders.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/registry.h"

namespace ormel::desktop::connection {

namespace errors = base::errors;
using base::Error;

const Error ErrProbeFailed = errors::New("tunnel reachability probe failed");

// Lets the seams, made before the App exists, reach the core once the App built it.
struct Core::Slot {
  // Null until the Core's constructor has finished and again once its destructor has begun, so
  // every reader loads it once into a local and tests that copy.
  std::atomic<Core*> core{nullptr};
  // Kept here because the Core is built later than Install runs; the kill switch and the liaison
  // are both constructed from it.
  LiaisonPlatform platform;
};

void Install(AppDeps& d) { Install(d, MachineLiaisonPlatform()); }

// Seams and builder share ownership of one slot, so a seam called before the App has built its
// core still finds a valid slot with a null pointer. In that state the seams answer neutrally: no
// error, false, zero or an empty record.
void Install(AppDeps& d, LiaisonPlatform platform) {
  auto slot = std::make_shared<Core::Slot>();
  slot->platform = std::move(platform);
  // A resolver the caller has already put in place is kept; only an empty one is filled.
  if (!d.resolveDirectAddress) {
    d.resolveDirectAddress = [](const base::Context& ctx) {
      auto registry =
          platform::NewFileRegistry(std::filesystem::path(platform::ProgramDataDir()) / "Koravi VPN" / "registry");
      return directSendThroughAddress(ctx, *platform::NewLinuxIPHelper(registry));
    };
  }
  d.connection = [slot](App& app) -> std::unique_ptr<ConnectionFeature> { return std::make_unique<Core>(app, slot); };
  AppSeams& s = d.seams;
  // Only the error of the stop is passed on; the traffic figures in the StopOutput are dropped.
  // Without a core there is nothing to stop, which counts as success.
  s.stopTunnel = [slot](const base::Context& ctx, const std::string& trigger, const std::string& reason) -> Error {
    Core* c = slot->core.load();
    return c ? c->stopTunnel(ctx, trigger, reason).second : Error{};
  };
  s.releaseNetworkBlock = [slot](const base::Context& ctx) -> Error {
    Core* c = slot->core.load();
    return c ? c->releaseNetworkBlock(ctx) : Error{};
  };
  s.tunnelActive = [slot](const base::Context& ctx) {
    Core* c = slot->core.load();
    return c && c->tunnelActive(ctx);
  };
  s.currentConnection = [slot] {
    Core* c = slot->core.load();
    return c ? c->currentConnection() : CurrentConnectionOutput{};
  };
  s.tunnelTransition = [slot] {
    Core* c = slot->core.load();
    return c && c->transitionBusy();
  };
  // Unlike the other seams this one fails without a core, because an empty success would tell the
  // caller that a connection was made.
  s.connectRecentServer = [slot](App&, const base::Context& ctx,
                                 const api::GroupedServer& server) -> base::Result<base::OrderedJson> {
    Core* c = slot->core.load();
    if (!c) return base::Fail(notAvailable("ConnectRecentServer"));
    return c->connectRecentServer(ctx, server);
  };
  s.restoreActiveConnection = [slot](App&) {
    if (Core* c = slot->core.load()) c->restore();
  };
  s.observeStatus = [slot](App&, const ipc::StatusResult& st) {
    if (Core* c = slot->core.load()) c->observeStatus(st);
  };
  s.pendingDisconnectCount = [slot] {
    Core* c = slot->core.load();
    return c ? c->pendingDisconnectCount() : 0;
  };
  s.policyStopTunnel = [slot](const base::Context& ctx, const std::string& reason) {
    if (Core* c = slot->core.load()) c->policyStopTunnel(ctx, reason);
  };
  s.observeNetworkEvent = [slot](const api::NetworkEvent& e) {
    if (Core* c = slot->core.load()) c->observeNetworkEvent(e);
  };
  // Passes a getter instead of a pointer: no Core exists yet, so the pointer has to be loaded on
  // each use.
  installKillSwitchSeams(s, [slot] { return slot->core.load(); });
  s.routingForeground = [slot](App&, const base::Context& ctx) {
    if (Core* c = slot->core.load()) c->routing().logStoredRoutingState(ctx, "foreground");
  };
  s.routingAfterPolicyChange = [slot](App&, const base::Context& ctx) {
    if (Core* c = slot->core.load()) c->routingAfterPolicyChange(ctx);
  };
  s.vpnConnected = [slot] {
    Core* c = slot->core.load();
    return c && c->network().vpnNetworkContext();
  };
  s.logNetworkFailure = [slot](const base::Context&, const Error& err) {
    if (Core* c = slot->core.load()) c->network().logNetworkFailure(err);
  };
  s.watchDeviceNetwork = [slot](App&) {
    if (Core* c = slot->core.load()) c->network().startWatchNetwork();
  };
  s.watchClock = [slot](App&) {
    if (Core* c = slot->core.load()) c->network().startWatchClock();
  };
}

// Members are built in the order core.h declares them, and attempts_ takes references to
// transition_ and evidence_, so those two must stay declared before it. Several callbacks name
// parts that are built later, for example attempts_ reaches truth_ and routing_. They may
// therefore be stored during construction but not called until it is over.
Core::Core(App& app, std::shared_ptr<Slot> slot)
    : app_(app),
      clock_(app.Clock()),
      slot_(std::move(slot)),
      transition_(clock_),
      attempts_(app.IPC(), clock_, transition_, evidence_,
                AttemptHooks{.log = [&app](std::string_view line) { app.writeDiagnosticLog(line); },
                             .observe = [this](const ipc::StatusResult& st) { truth_.observe(st); },
                             .established =
                                 [this](const base::Context& ctx) {
                                   routing_.logStoredRoutingState(ctx, "connection_established");
                                 }}),
      control_(app.DataDir(), clock_, [&app](std::string_view line) { app.writeDiagnosticLog(line); }),
      live_(app.ActiveConnectionPath(),
            LiveRecordHooks{
                .userID = [&app] { return app.Session().Current().UserID; },
                .replaced =
                    [this](const ActiveConnection& old) {
                      // ladder_ is read when the event happens, not captured here, because
                      // setLadderHooks fills it after construction.
                      if (ladder_.stopped) ladder_.stopped(old, "replaced", old.EndReason);
                      // The replaced connection still has to be reported as ended; the report
                      // carries zero bytes in both directions and the connection's own end reason.
                      queue_.enqueue(disconnectRequest(old, 0, 0, old.EndReason));
                    },
                .published =
                    [this](const ActiveConnection& c) {
                      if (ladder_.published) ladder_.published(c);
                    },
                .log = [&app](std::string_view line) { app.writeSupportLog(line); },
            }),
      truth_(clock_),
      queue_(DisconnectQueueDeps{
          .path = app.DisconnectQueuePath(),
          .clock = &clock_,
          .deliver = [&app](const base::Context& ctx,
                            const api::DisconnectRequest& req) { return app.ConnectionAPI().ReportDisconnect(ctx, req); },
          .log = [&app](std::string_view line) { app.writeDiagnosticLog(line); },
          .networkDown = [this] { return deviceNetworkUnavailable(); },
      }),
      mode_(app.DataDir(), [&app](std::string_view nodeID) {
        // Tells the mode store whether a node belongs to the free shared category. Without a
        // server list, or when the node is not in it, the answer is false.
        auto snap = app.Servers().current();
        if (!snap) return false;
        for (const auto& s : snap->response.Servers) {
          if (app::NodeID(s) == nodeID) return app::categoryOfDisplay(s.Display) == app::kCategoryFreeShared;
        }
        return false;
      }, [&app] { return autoSelectPlanUsable(app.AppConfig()->Flags().AutoSelectEnabled, app.Servers().current().get()); }),
      killSwitch_(app, control_, slot_->platform),
      liaison_(app, slot_->platform) {
  // Any end of the connection runs by the user (disconnect, ladder, policy) ends a pause, the
  // desktop's recovery and an automatic switch episode too.
  control_.setCancelHook([this] {
    network_.endPause();
    // Fetched on every disconnect, so hooks set after construction are seen. It is a copy, so the
    // calls below run on it even if the hooks are replaced meanwhile.
    const RecoveryHooks hooks = recoveryHooks();
    if (hooks.cancelDesktopRecovery) hooks.cancelDesktopRecovery();
    if (hooks.dropAutoSwitch) hooks.dropAutoSwitch();
  });
  // Last step on purpose: once the pointer is stored, a seam on another thread can enter the core,
  // so all parts and the cancel hook must be in place.
  if (slot_) slot_->core.store(this);
}

Core::~Core() {
  // Withdrawn before anything closes, so that seams called from here on find no core. The two
  // closes then end background work while the parts it uses still exist.
  if (slot_) slot_->core.store(nullptr);
  network_.close();
  control_.close();
}

void Core::Close() {
  if (auto close = recoveryHooks().close) close();
  network_.close();
  control_.close();
}

void to_json(base::OrderedJson& j, const ConnectResult& r) {
  base::ObjectWriter w;
  w.Set("status", r.Status).Set("nodeId", r.NodeID).Set("switched", r.Switched).Set("triedNodes", r.TriedNodes)
      .Set("probePassed", r.ProbePassed);
  // The notice key is left out entirely when there is none; inside a notice, each empty text is
  // left out on its own.
  if (r.Notice) {
    w.Set("notice", base::ObjectWriter()
                        .SetOmitEmpty("code", r.Notice->Code)
                        .SetOmitEmpty("title", r.Notice->Title)
                        .SetOmitEmpty("message", r.Notice->Message));
  }
  j = w.Take();
}

void to_json(base::OrderedJson& j, const ConnectProgress& p) {
  j = base::ObjectWriter()
          .Set("autoSelect", p.AutoSelect)
          .Set("softNotice", p.SoftNotice)
          .Set("promptAutoSelect", p.PromptAutoSelect)
          .SetOmitEmpty("pool", p.Pool)
          .Set("phase", p.Phase)
          .SetOmitEmpty("nodeId", p.NodeID)
          .SetOmitEmpty("nodeName", p.NodeName)
          .Set("attempt", p.Attempt)
          .Set("triedNodes", p.TriedNodes)
          .Set("switching", p.Switching)
          .SetOmitEmpty("startedAt", p.StartedAt)
          .Take();
}

void to_json(base::OrderedJson& j, const StopOutput& o) {
  base::ObjectWriter w;
  w.Set("status", o.Status).Set("stats", base::ObjectWriter().Set("bytesSent", o.BytesSent).Set("bytesRecv", o.BytesRecv));
  if (o.TrafficState) w.Set("trafficState", *o.TrafficState);
  w.SetOmitEmpty("reportError", o.ReportError);
  if (o.TrafficExceeded) w.Set("trafficExceeded", true);
  j = w.Take();
}

// Maps a free-form word to one of five known reasons, ignoring case and surrounding blanks: "
// Stalled " gives "stalled", while an empty or unknown word gives "user".
std::string disconnectReasonFor(std::string_view word) {
  std::string w = base::ToLowerASCII(base::TrimSpace(word));
  for (std::string_view known : {"stalled", "auto_switch", "probe_failed", "app_background", "network_changed"}) {
    if (w == known) return w;
  }
  return "user";
}

// Whole seconds, cut and not rounded: 1.9 s gives 1. An unset start, or an end before the start
// after a clock change, gives 0, so the result is never negative.
int64_t elapsedSeconds(const base::Time& start, const base::Time& end) {
  if (start.IsZero() || end.Before(start)) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(end.Sub(start)).count();
}

namespace {

// The host of an absolute URL: no scheme, user information, port or path.
std::string hostOfURL(std::string_view raw) {
  const std::string trimmed = base::TrimSpace(raw);
  std::string_view u = trimmed;
  if (auto p = u.find("://"); p != std::string_view::npos) u.remove_prefix(p + 3);
  // The path goes before the search for '@', otherwise an '@' in the path would be taken for the
  // end of the user information. For "me:pw@host:8443/a@b" this leaves "me:pw@host:8443", the next
  // step "host:8443", and the last "host".
  u = u.substr(0, u.find_first_of("/?#"));
  if (auto at = u.rfind('@'); at != std::string_view::npos) u.remove_prefix(at + 1);
  // A bracketed IPv6 host contains colons, so it must be handled before the cut at the first ':'.
  // "[::1]:443" gives "::1"; a missing closing bracket gives an empty host.
  if (u.starts_with('[')) {
    auto close = u.find(']');
    return close == std::string_view::npos ? std::string() : std::string(u.substr(1, close - 1));
  }
  return std::string(base::TrimSpace(u.substr(0, u.find(':'))));
}

}  // namespace

// Entries without a host are skipped, so positions in the result need not match those in the
// input; duplicates stay.
std::vector<std::string> hostsOfBaseURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) {
    if (std::string host = hostOfURL(u); !host.empty()) out.push_back(std::move(host));
  }
  return out;
}

// Two servers have the same fingerprint when all ten fields agree. It is plain joined text that
// includes the UUID, not a hash, and changing the fields or their order changes every fingerprint.
std::string endpointFingerprint(const api::ServerInfo& s) {
  const api::VLESSConfig& c = s.Config;
  const std::vector<std::string> parts = {s.Host,     std::to_string(s.Port), s.Protocol, c.UUID,    c.Flow,
                                         c.Security, c.SNI,                  c.PublicKey, c.ShortID, c.Fingerprint};
  return base::Join(parts, "|");
}

base::OrderedJson Core::GetConnectProgress() const {
  std::lock_guard lk(progressMu_);
  // The conversion runs to_json while the lock is held, so the front end gets one consistent state
  // and not a half-applied change.
  base::OrderedJson j = progress_;
  return j;
}

// The callback runs with progressMu_ held. It must be short and must not call setProgress or
// GetConnectProgress, since the mutex is not recursive and the thread would block itself.
void Core::setProgress(const std::function<void(ConnectProgress&)>& change) {
  std::lock_guard lk(progressMu_);
  change(progress_);
}

// Only raises, and only while the phase is still "failed": with 2 recorded, 3 gives 3 and 1 leaves
// 2. A connect that has begun since then keeps its own count.
void Core::raiseFailedTriedNodes(int n) {
  setProgress([n](ConnectProgress& p) {
    if (p.Phase == "failed" && p.TriedNodes < n) p.TriedNodes = n;
  });
}

// Best effort: the result of the recording is discarded, so a diagnostics failure cannot disturb a
// connection.
void Core::record(std::string level, std::string cat, std::string event, std::string nodeID, std::string connID,
                  nlohmann::json::object_t fields) {
  logging::Record r;
  r.Level = std::move(level);
  r.Cat = std::move(cat);
  r.Event = std::move(event);
  r.NodeID = std::move(nodeID);
  r.ConnID = std::move(connID);
  r.Fields = std::move(fields);
  (void)app_.Diagnostics().Record(r);
}

std::string Core::currentNetworkType() const {
  const auto& src = app_.NetworkSource();
  if (!src) return "unknown";
  return api::NormalizeNetworkType(src->Snapshot().Type);
}

Error Core::SetConnectionMode(const base::Context&, std::string_view mode, std::string_view nodeID) {
  // The mode is stored first, so a rejected change sends no analytics event.
  if (Error e = mode_.set(mode, nodeID)) return e;
  if (ReportingFeature* reporting = app_.Reporting()) {
    reporting->Track("setting_change", base::Json{{"key", "auto_select"}, {"value", mode == "auto"}});
  }
  return {};
}

ConnectionModeOutput Core::GetConnectionMode(const base::Context&) { return mode_.get(); }

Error Core::releaseNetworkBlock(const base::Context& ctx) {
  ipc::ApplyKillSwitchParams p;
  p.enabled = false;
  p.mode = "disconnected";
  p.userRelease = true;
  auto r = app_.IPC().ApplyKillSwitch(ctx, p);
  // When the service refuses, the cached firewall answer stays. Only a confirmed release marks it,
  // which also makes control_ discard a firewall query that was already under way.
  if (!r) return r.error();
  control_.markNetworkBlockReleased();
  return {};
}

// "connecting" counts as active too; a state that cannot be read counts as inactive.
bool Core::tunnelActive(const base::Context& ctx) {
  auto s = app_.GetConnectionState(ctx);
  return s && (*s == "connected" || *s == "connecting");
}

CurrentConnectionOutput Core::currentConnection() const {
  CurrentConnectionOutput o;
  auto c = live_.current();
  if (!c) return o;
  // Auto-select is not stored as a flag of its own: a connection counts as automatic when it
  // carries a pool name.
  o.AutoSelect = !c->AutoPool.empty();
  o.AutoPool = c->AutoPool;
  o.NodeID = c->NodeID;
  o.Name = c->Name;
  o.Country = c->Country;
  o.CountryCode = c->CountryCode;
  o.City = c->City;
  o.Protocol = c->Protocol;
  o.Category = c->Category;
  o.SectionKey = c->SectionKey;
  return o;
}

base::Result<base::OrderedJson> Core::connectRecentServer(const base::Context& ctx, const api::GroupedServer& server) {
  const std::string nodeID = app::NodeID(server);
  if (auto snap = app_.Servers().current()) {
    if (Error e = authorizeNode(*snap, server)) return base::Fail(e);
  }
  // The mode is switched to manual for this node before the connect, and a failed connect does not
  // undo that here.
  if (Error e = mode_.set("manual", nodeID)) return base::Fail(e);
  auto [r, err] = connectRequestedNode(ctx, nodeID, true);
  if (err) return base::Fail(err);
  base::OrderedJson j = r;
  return j;
}

base::Result<base::OrderedJson> Core::ConnectNode(const base::Context& ctx, std::string_view nodeID, bool manual) {
  auto [r, err] = connectRequestedNode(ctx, nodeID, manual);
  if (err) return base::Fail(err);
  base::OrderedJson j = r;
  return j;
}

base::Result<std::string> Core::StartTunnel(const base::Context& ctx, const StartTunnelInput& in) {
  // Starting is a sign that the user wants a connection, so the disconnect intent goes first. It
  // stays cleared even when the idle check below refuses the start.
  control_.setUserDisconnected(false);
  if (Error e = ensureTunnelIdle(ctx)) return base::Fail(wrapError(e));
  // Opened only after the idle check, so a refused start leaves no attempt in the evidence.
  const uint64_t index = evidence_.beginConnectionAttempt(in.nodeId, "manual", base::Time{});
  ipc::StartTunnelParams p;
  p.configJson = in.configJson;
  p.nodeId = in.nodeId;
  p.connectionId = in.connectionId;
  // The raw configuration carries no policy of its own: the user's stored kill switch and LAN
  // choice apply to it, as to every other start.
  auto settings = app_.loadDesktopSettings();
  DesktopSettingsOutput s = settings ? *settings : DesktopSettingsOutput{};
  p.killSwitch = s.KillSwitchEnabled;
  p.allowLAN = s.AllowLANEnabled;
  StartOutcome out = attempts_.startTunnelAttempt(ctx, index, p);
  if (out.err) {
    // The clean-up runs on a context that the caller's cancellation does not reach; otherwise a
    // start that failed because it was cancelled could not stop what it had begun. A failure of
    // the stop is joined to the start's error, so neither is lost.
    auto [_, stopErr] = attempts_.stopTunnelAttempt(base::WithoutCancel(ctx), "connect-failed");
    return base::Fail(wrapError(errors::Join(out.err, stopErr)));
  }
  return out.attemptID;
}

}  // namespace ormel::desktop::connection

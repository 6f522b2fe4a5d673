// The user's disconnect and the stop every other path uses to take a tunnel down.

#include <limits>
#include <thread>

#include "internal/desktop/app_error.h"
#include "internal/desktop/connection/core.h"
#include "internal/ids/ids.h"

namespace ormel::desktop::connection {

namespace errors = base::errors;
using base::Error;

namespace {

// The service lifts its firewall on a user's stop reason; a stop that keeps the block names
// one it keeps the kill switch for.
const std::string kBlockKeptStopReason = "blocked-line-switch";

int64_t uint64ToInt64(uint64_t v) {
  constexpr auto top = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(v > top ? top : v);
}

}  // namespace

api::DisconnectRequest Core::disconnectRequest(const ActiveConnection& c, uint64_t sent, uint64_t recv,
                                               const std::string& reason) const {
  api::DisconnectRequest r;
  r.NodeID = c.NodeID;
  r.ConnectionID = c.ConnectionID;
  r.DeviceID = c.DeviceID;
  r.RequestID = c.RequestID;
  r.BytesSent = uint64ToInt64(sent);
  r.BytesRecv = uint64ToInt64(recv);
  r.Duration = elapsedSeconds(c.StartedAt, clock_.Now());
  r.DisconnectEventID = ids::NewUUID();
  r.DisconnectReason = api::NormalizeDisconnectReason(reason);
  r.NetworkType = currentNetworkType();
  if (c.ProbeSuccess > 0) r.ProbeSuccessCount = c.ProbeSuccess;
  return r;
}

void Core::queueDisconnectAsync(const api::DisconnectRequest& req) {
  // Queued first, so that nothing is lost when the program ends before the task ran; the
  // task replays the queue and takes up the traffic state the backend sent back.
  queue_.enqueue(req);
  control_.runControlTask([this](const base::Context& ctx) {
    DeliveryOutcome got = queue_.replay(ctx);
    if (got.err) app_.writeDiagnosticLog("disconnect report queued: " + got.err.Message());
    if (got.response) {
      StopOutput ignored;
      applyDisconnectResponse(ctx, ignored, *got.response);
    }
  });
}

void Core::reportDisconnectBestEffort(const base::Context& ctx, const std::string& connectionID,
                                      const std::string& requestID, const std::string& reason,
                                      const api::ConnectRequest& req) {
  api::DisconnectRequest d;
  d.NodeID = req.NodeID;
  d.DeviceID = req.DeviceID;
  d.ConnectionID = connectionID;
  d.RequestID = requestID;
  d.DisconnectEventID = ids::NewUUID();
  d.DisconnectReason = api::NormalizeDisconnectReason(reason);
  d.NetworkType = currentNetworkType();
  if (DeliveryOutcome got = queue_.reportWithQueue(ctx, d); got.err) {
    app_.writeDiagnosticLog("best-effort disconnect report failed: " + got.err.Message());
  }
}

std::pair<StopOutput, Error> Core::stopTunnel(const base::Context& parent, const std::string& trigger,
                                              const std::string& rawReason, const std::string& serviceReason) {
  auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(parent), kStopBound, &clock_);
  const std::string reason = api::NormalizeDisconnectReason(rawReason);
  app_.writeDiagnosticLog("disconnect requested reason=" + trigger);
  std::optional<ActiveConnection> taken = live_.take();
  if (ladder_.stopped) ladder_.stopped(taken, trigger, reason);
  resetStallEpisode();
  auto [stopped, err] = attempts_.stopTunnelAttempt(ctx, serviceReason.empty() ? trigger : serviceReason);
  StopOutput out;
  if (err) {
    (void)app_.ProxyAdapter().Stop(ctx);
    app_.writeDiagnosticLog("disconnect stop_tunnel_error=" + err.Message());
    if (taken) {
      out.Queued = disconnectRequest(*taken, 0, 0, reason);
      queue_.enqueue(*out.Queued);
    }
    cancel();
    return {out, err};
  }
  if (Error e = app_.ProxyAdapter().Stop(ctx)) app_.writeDiagnosticLog("disconnect proxy_adapter_error=" + e.Message());
  out.Status = stopped.status;
  out.BytesSent = stopped.stats.bytesSent;
  out.BytesRecv = stopped.stats.bytesRecv;
  if (taken) {
    api::DisconnectRequest req = disconnectRequest(*taken, stopped.stats.bytesSent, stopped.stats.bytesRecv, reason);
    if (reason == "network_changed") {
      // Sent once the device's network is back, by a later replay.
      queue_.enqueue(req);
      cancel();
      return {out, {}};
    }
    queueDisconnectAsync(req);
    out.Queued = req;
  }
  app_.writeDiagnosticLog("disconnect completed status=" + out.Status);
  cancel();
  return {out, {}};
}

void Core::resetStallEpisode() {
  app_.StallDetector().Reset();
  if (auto clear = recoveryHooks().clearStallEpisode) clear();
}

base::Result<base::OrderedJson> Core::StopTunnel(const base::Context& parent, std::string_view rawWord) {
  return stopTunnelAsUser(parent, rawWord, true);
}

base::Result<base::OrderedJson> Core::stopTunnelAsUser(const base::Context& parent, std::string_view rawWord,
                                                       bool releaseBlock) {
  const std::string word = rawWord.empty() ? std::string("user") : std::string(rawWord);
  auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(parent), std::chrono::seconds(10), &clock_);
  // Read before the stop closes it: a stalled connection's traffic state is looked at again.
  const RecoveryHooks hooks = recoveryHooks();
  const bool stalled = hooks.stallEpisodeOpen && hooks.stallEpisodeOpen();
  if (ladder_.userDisconnect) ladder_.userDisconnect();
  control_.cancelRuns();
  setProgress([](ConnectProgress& p) { p = ConnectProgress{.Phase = "idle"}; });

  // The kill switch's block is released beside the stop, not after it: the user gets the
  // network back even when the stop is slow.
  Error releaseErr;
  std::thread release;
  if (releaseBlock) {
    release = std::thread([&, rctx = base::WithoutCancel(ctx)] {
      auto [c, cancelRelease] = base::WithTimeout(rctx, std::chrono::seconds(10), &clock_);
      releaseErr = releaseNetworkBlock(c);
      cancelRelease();
    });
  }
  auto [out, stopErr] = stopTunnel(ctx, word, disconnectReasonFor(word), releaseBlock ? std::string() : kBlockKeptStopReason);
  if (release.joinable()) release.join();
  cancel();
  if (stalled) {
    control_.runControlTask([this](const base::Context& c) {
      auto [tctx, cancelTraffic] = base::WithTimeout(c, std::chrono::seconds(5), &clock_);
      (void)GetTrafficState(tctx);
      cancelTraffic();
    });
  }
  if (Error e = errors::Join(stopErr, releaseErr)) return base::Fail(wrapError(e));
  base::OrderedJson j = out;
  return j;
}

}  // namespace ormel::desktop::connection

/*
 * Connects to a server picked from the backend's automatic selection plan, trying candidates in
 * turn until one connects or the time budget runs out. ConnectAuto settles which pool may be used,
 * connectAutoPool takes the run lock and starts a controlled run, and runAutoPool loads the
 * catalogue, probes candidates in batches and hands them to the connection core one by one.
 * Connect progress and the memory of failed servers are shared with the rest of the App. The
 * install functions at the end give the core and the App access through hooks that do not keep the
 * recovery object alive.
 */
#include "internal/desktop/recovery/auto_select.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <set>

#include <fmt/format.h>

#include "internal/api/api_error.h"
#include "internal/api/endpoints.h"
#include "internal/api/netdiag.h"
#include "internal/app/access_policy.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/recovery/keep_connected.h"
#include "internal/desktop/recovery/other_vpn.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/networkstatus/state.h"
#include "internal/platform/folders.h"
#include "internal/platform/http_client.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/registry.h"

namespace ormel::desktop::recovery {

namespace errors = base::errors;
using base::Error;
using connection::ConnectProgress;
using connection::ConnectResult;
using std::chrono::milliseconds;

namespace {

Error serviceUnavailable(std::string message) { return NewAppError("service_unavailable", std::move(message)); }

// An unknown trigger counts as the list trigger, so the backend hears one of three known values.
std::string normalizedTrigger(std::string_view trigger) {
  if (trigger == kAutoTriggerPrompt || trigger == kAutoTriggerReconnect) return std::string(trigger);
  return std::string(kAutoTriggerList);
}

bool validPool(std::string_view pool) { return pool == "independent" || pool == "free_shared"; }

// The pointer leads into the snapshot and is valid only while that snapshot is held. It is nullptr
// when no server has the id.
const api::GroupedServer* serverOf(const ServerSnapshot& snap, std::string_view nodeID) {
  for (const auto& s : snap.response.Servers)
    if (app::NodeID(s) == nodeID) return &s;
  return nullptr;
}

// ladderAfterAutoFailure looks for the kind "probe_failed" before it starts the retry ladder, so a
// change of kind here would also stop those retries.
Error noCandidateConnected(const std::string& pool, int tried) {
  AppError a;
  a.Kind = "probe_failed";
  a.MessageText = pool == "free_shared" ? "暂时无法连接免费线路，请稍后重试，或使用 VIP 线路。" : "暂时无法连接，请稍后重试。";
  a.Retryable = true;
  a.TriedNodes = tried;
  return a.Err();
}

// These kinds concern the account or the App as a whole, so another candidate would meet the same
// answer; runAutoPool ends the run on them.
bool accountRestriction(const AppError& a) {
  for (std::string_view k : {"maintenance", "access_denied", "forced_update", "traffic_exceeded", "upgrade_required",
                             "device_limit_exceeded"}) {
    if (a.Kind == k) return true;
  }
  return false;
}

// A reply that says the plan's node is gone: the plan is fetched again.
bool refreshesPlan(const Error& err) {
  const auto* a = errors::As<api::APIError>(err);
  return a && (a->StatusCode == 404 || (a->StatusCode == 503 && a->codeIs("EXTERNAL_NODE_OFFLINE")));
}

// Runs fn when the scope ends.
struct OnExit {
  // Objects of this type run in reverse order of declaration, which connectAutoPool relies on.
  std::function<void()> fn;
  ~OnExit() {
    if (fn) fn();
  }
};

// The soft notice of a run: written once after its delay unless the run ended first.
struct SoftNotice {
  // Held by shared pointer by both the run and its timer callback, so a callback that fires late
  // still finds it. The flag is checked under the same lock that sets it, so no notice is written
  // once the run has stopped it.
  std::mutex mu;
  bool stopped = false;  // guarded by mu
};

// Finished pre-probes, posted by their tasks; the batch's caller alone reads them.
struct CompletionQueue {
  std::mutex mu;
  std::deque<std::pair<size_t, Error>> posted;  // guarded by mu
  base::RearmableSignal arrived;
};

}  // namespace

// Accepts the error in either form: a Failure, whose code alone decides, or an AppError, which
// must also be of kind "network". No error gives false.
bool isControlPlaneUnreachable(const Error& err) {
  if (!err) return false;
  auto unreachable = [](std::string_view code) { return code == "N2" || code == "N3" || code == "T1"; };
  if (const auto* f = errors::As<networkstatus::Failure>(err)) return unreachable(f->code);
  const auto* a = errors::As<AppError>(err);
  return a && a->Kind == "network" && unreachable(a->NetworkCode);
}

// An empty error means that the TCP connection and the TLS handshake both finished in time. The
// time is what is left until the context's deadline, measured on the context's own clock, or 30
// seconds when it has none.
Error directTLSProbe(const base::Context& ctx, const std::string& host, int port) {
  // An IPv6 host holds colons and is put in brackets in the messages: "::1" with port 443 reads
  // "[::1]:443".
  const std::string where = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                               : fmt::format("{}:{}", host, port);
  base::Duration limit = std::chrono::seconds(30);
  if (auto d = ctx.Deadline()) limit = d->Sub(ctx.GetClock().Now());
  // The deadline can have passed by the clock before the context reports it, so DeadlineExceeded
  // stands in when Err is still empty.
  if (limit <= base::Duration(0)) return ctx.Err() ? ctx.Err() : base::DeadlineExceeded;
  auto fd = platform::DialTCP(ctx, host, port, limit);
  if (!fd) return errors::Errorf("tls probe {}: {}", where, fd.error());
  const int sock = *fd;
  // A handshake blocks on the socket: the context's end shuts it down.
  auto stopWatch = base::AfterDone(ctx, [sock] { ::shutdown(sock, SHUT_RDWR); });
  Error err;
  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = sctx ? SSL_new(sctx) : nullptr;
  if (!ssl) {
    err = errors::Errorf("tls probe {}: cannot make a TLS client", where);
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set_fd(ssl, sock);
    // OpenSSL keeps its errors in a queue for each thread. Without this, the message below could
    // describe a failure left over from earlier work on the thread.
    ERR_clear_error();
    if (SSL_connect(ssl) != 1) {
      char buf[256] = {};
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      // When the context ended, the watcher's shutdown is what broke the handshake, so the
      // context's error is reported as the cause and not the TLS one.
      err = ctx.Err() ? errors::Errorf("tls probe {}: {}", where, ctx.Err())
                      : errors::Errorf("tls probe {}: handshake failed: {}", where, buf[0] ? buf : "connection closed");
    }
  }
  // Closed without a close-notify: the probe sends nothing.
  if (ssl) SSL_free(ssl);
  if (sctx) SSL_CTX_free(sctx);
  // Stopped before the descriptor is closed: a shutdown after that could hit another socket that
  // was given the same number.
  if (stopWatch) (void)stopWatch();
  ::close(sock);
  return err;
}

AutoSelect::AutoSelect(App& app, connection::Core& core, Recovery& recovery)
    : app_(app), core_(core), recovery_(recovery), clock_(app.Clock()) {
  // Off the host network (tests, the test shell) the machine's adapters are none of the App's
  // business: a test gives its own check.
  if (!app.HostNetwork()) return;
  detectOtherVPN_ = [](const base::Context& ctx) {
    auto registry =
        platform::NewFileRegistry(std::filesystem::path(platform::ProgramDataDir()) / "Koravi VPN" / "registry");
    auto ip = platform::NewLinuxIPHelper(registry);
    return detectOtherVPN(ctx, *ip);
  };
}

// An empty function brings back directTLSProbe. probeBatch copies the probe when it starts, so a
// change here reaches the next batch and not one under way.
void AutoSelect::setPreprobe(Preprobe p) {
  std::lock_guard lk(mu_);
  preprobe_ = std::move(p);
}

// An empty detector turns the check off, and otherVPNCheck then reports no conflict.
void AutoSelect::setDetectOtherVPN(OtherVPNDetector d) {
  std::lock_guard lk(mu_);
  detectOtherVPN_ = std::move(d);
}

bool AutoSelect::autoAvailable(const ServerSnapshot* snap) const {
  return connection::autoSelectPlanUsable(app_.AppConfig()->Flags().AutoSelectEnabled, snap);
}

// The autoSelect flag stays true after a run has succeeded, with the phase "idle", so the flag
// alone is not enough: a missing, idle or failed phase counts as not running.
bool AutoSelect::autoSelectRunning() const {
  const base::OrderedJson p = core_.GetConnectProgress();
  const std::string phase = p.value("phase", "");
  return p.value("autoSelect", false) && !phase.empty() && phase != "idle" && phase != "failed";
}

// Sets the phase to "failed" before returning the error. The exit step of runAutoPool keeps a
// failed phase, so the front end still sees it after the run is over.
Error AutoSelect::otherVPNConflict() {
  core_.changeProgress([](ConnectProgress& p) { p = ConnectProgress{.Phase = "failed"}; });
  app_.writeDiagnosticLog("connect blocked: other_vpn_default_route");
  return otherVPNConflictError();
}

Error AutoSelect::otherVPNCheck(const base::Context& ctx) {
  OtherVPNDetector detect;
  {
    // The detector is copied under the lock and called outside it, so a slow check does not hold
    // up the setters.
    std::lock_guard lk(mu_);
    detect = detectOtherVPN_;
  }
  if (detect && detect(ctx)) return otherVPNConflict();
  return {};
}

// Blocks until the backend answers or the limit passes, and drops the outcome. It starts from the
// background context, so the report goes out even when the run it describes was cancelled.
void AutoSelect::autoActivity(const std::string& event, const std::string& trigger, const std::string& result,
                              const std::string& variant) {
  const auto& client = app_.APIClient();
  if (!client) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kAutoActivityLimit, &clock_);
  const std::string body = base::Dump(
      base::OrderedJson{{"event", event}, {"trigger", trigger}, {"result", result}, {"variant", variant}});
  (void)client->Do(ctx, api::ClientActivity(), api::MethodPost, api::RequestValue::Raw(body));
  cancel();
}

// The strings are moved into the task, which can outlive the caller's own. Use this where the
// caller must not wait for the backend.
void AutoSelect::autoActivityAsync(std::string event, std::string trigger, std::string result, std::string variant) {
  core_.control().runControlTask([this, event = std::move(event), trigger = std::move(trigger),
                                  result = std::move(result), variant = std::move(variant)](const base::Context&) {
    autoActivity(event, trigger, result, variant);
  });
}

bool AutoSelect::lockConnectRun(const base::Context& ctx, bool wait) { return core_.lockConnectRun(wait, ctx); }

// A reconnect is tied to the pool of the live connection and is refused when the user has
// disconnected or the connection did not come from automatic selection. Other triggers leave the
// pool empty, which accepts whichever pool the plan names.
AutoSelectOutcome AutoSelect::ConnectAuto(const base::Context& parent, std::string_view trigger) {
  base::Context ctx = parent;
  std::string pool;
  if (trigger == kAutoTriggerReconnect) {
    if (core_.control().userDisconnected()) return {{}, serviceUnavailable("user disconnected")};
    auto live = core_.live().current();
    if (!live || live->AutoPool.empty()) return {{}, serviceUnavailable("automatic reconnect requires original pool")};
    pool = live->AutoPool;
  } else if (trigger == kAutoTriggerList) {
    ctx = api::WithNetworkTrigger(ctx, "user_connect");
  }
  return connectAutoPool(ctx, trigger, pool);
}

// The order matters: a user's connect first ends the ladder and the network pause, then the epoch
// is read, and only then is the lock waited for. beginRun thus gets the epoch from before the wait
// and can compare it with what happened meanwhile.
AutoSelectOutcome AutoSelect::connectAutoPool(const base::Context& ctx, std::string_view trigger,
                                              const std::string& pool) {
  const bool userStarted = trigger != kAutoTriggerReconnect;
  bool superseded = false;
  if (userStarted) {
    superseded = recovery_.ladderFinish(0, "superseded").second;
    // The user's connect ends a network pause, as a server of their own does; a reconnect it
    // cancels gives the run back soon.
    if (core_.network().endPause()) superseded = true;
  }
  const uint64_t epoch = core_.control().currentEpoch();
  // Waits for the lock only when this call has just ended another run, which will soon let go of
  // it. Otherwise a held lock is refused at once as a connection in progress.
  if (!lockConnectRun(ctx, superseded)) return {{}, serviceUnavailable("connection already in progress")};
  OnExit unlock{[this] { core_.connectRunLock().Release(); }};
  auto begun = core_.control().beginRun(ctx, userStarted, epoch);
  if (!begun) return {{}, begun.error()};
  // Declared after the unlock guard, so the run is released before the lock is and the next holder
  // does not find it still open.
  OnExit release{begun->release};
  auto out = runAutoPool(begun->ctx, trigger, pool);
  // A failed reconnect goes back to its caller without starting a ladder here.
  if (out.second && userStarted) ladderAfterAutoFailure(begun->ctx, epoch, out.second);
  return out;
}

// Goes on only when the failure is "probe_failed" and not terminal, the user has not disconnected,
// the epoch is still the one read before the run, and a usable plan exists. The ladder then begins
// at S2 and is handed to S3 at once.
void AutoSelect::ladderAfterAutoFailure(const base::Context& ctx, uint64_t epoch, const Error& err) {
  if (translate(err).Kind != "probe_failed" || ladderTerminal(ctx, err)) return;
  if (core_.control().userDisconnected() || core_.control().currentEpoch() != epoch) return;
  auto snap = app_.Servers().current();
  if (!autoAvailable(snap.get())) return;
  LadderOrigin origin;
  // Taken from the catalogue as it is now, which may be newer than the one the run used.
  // autoAvailable was checked just above, so the plan is there to read.
  origin.AutoPool = snap->response.AutoSelect->Pool;
  const uint64_t id = recovery_.ladderBegin("initial_connect", kLevelS2, origin);
  recovery_.ladderHandoffS3(id, epoch, origin);
}

// Reorders the batch and drops nothing: candidates that passed come first, in the order they
// finished, then the rest in plan order. For A (no probe), B, C, D, where C passes, then B, and D
// fails, the result is C, B, A, D. A failed probe costs a candidate its place, not its attempt.
std::vector<api::AutoSelectCandidate> AutoSelect::probeBatch(const base::Context& ctx,
                                                             const std::vector<api::AutoSelectCandidate>& batch,
                                                             base::Duration timeout) {
  Preprobe probe;
  {
    std::lock_guard lk(mu_);
    probe = preprobe_;
  }
  if (!probe) probe = directTLSProbe;
  auto queue = std::make_shared<CompletionQueue>();
  size_t started = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!batch[i].Probe) continue;
    const std::string host = batch[i].Probe->Host;
    const int port = static_cast<int>(batch[i].Probe->Port);
    // Each task owns the queue with the caller: one that finishes late posts into a queue
    // nobody reads any more.
    const bool began = core_.control().runControlTaskFor(timeout, [queue, probe, host, port, i](const base::Context& c) {
      Error e = probe(c, host, port);
      {
        std::lock_guard lk(queue->mu);
        queue->posted.emplace_back(i, std::move(e));
      }
      queue->arrived.Fire();
    });
    // Only tasks that began are counted; counting one that did not would leave the loop below
    // waiting for a result that is not coming.
    if (began) ++started;
  }
  std::vector<size_t> passed;
  for (size_t got = 0; got < started && !ctx.Err();) {
    // The signal is taken before the queue is emptied. A result posted after the swap then fires
    // this very signal and ends the wait, whereas taking it afterwards could miss that result.
    const base::Signal round = queue->arrived.Current();
    std::deque<std::pair<size_t, Error>> taken;
    {
      std::lock_guard lk(queue->mu);
      taken.swap(queue->posted);
    }
    if (taken.empty()) {
      (void)base::Signal::WaitAny({ctx.Done(), round});
      // Rearmed before the next look at the queue, so a result posted in between is still found by
      // the swap.
      queue->arrived.Rearm();
      continue;
    }
    for (auto& [index, err] : taken) {
      ++got;
      if (!err) passed.push_back(index);
    }
  }
  std::vector<api::AutoSelectCandidate> out;
  std::vector<bool> placed(batch.size(), false);
  for (size_t i : passed) {
    out.push_back(batch[i]);
    placed[i] = true;
  }
  for (size_t i = 0; i < batch.size(); ++i)
    if (!placed[i]) out.push_back(batch[i]);
  return out;
}

// An empty requiredPool accepts any valid pool. The returned result is filled on success only; on
// failure the error tells the reason.
AutoSelectOutcome AutoSelect::runAutoPool(const base::Context& parent, std::string_view rawTrigger,
                                          const std::string& requiredPool) {
  // A service still starting is waited for; one that is not there ends the run before any of
  // it is reported.
  if (Error e = core_.ensureBackgroundService(parent)) return {{}, wrapError(e)};
  base::Context ctx = parent;
  std::shared_ptr<connection::ReportingConnect> reporting;
  // A caller may already have begun a reporting connect on this context. In that case none is
  // begun here, and reporting stays null.
  if (!ctx.Value<connection::ReportingConnectKey>()) ctx = core_.beginReportingConnect(ctx, "auto_select", &reporting);
  auto finish = [&](AutoSelectOutcome out) {
    core_.reportingConnectFailed(ctx, reporting, out.second);
    return out;
  };
  const std::string trigger = normalizedTrigger(rawTrigger);

  if (Error e = app_.APIClient()->CheckNetwork(ctx)) {
    app_.logNetworkFailure(ctx, e);
    return finish({{}, wrapError(e)});
  }
  if (Error e = app_.connectionBlockedByConfig()) return finish({{}, e});
  if (auto s = app_.Session().EnsureSession(ctx); !s) return finish({{}, wrapError(s.error())});
  auto [cache, cacheErr] = app_.Servers().snapshot(ctx, trigger != kAutoTriggerReconnect);
  if (cacheErr || !cache) return finish({{}, wrapError(cacheErr ? cacheErr : errors::New("server list unavailable"))});

  // Without a usable plan, a run free to take any pool falls back to the quick-connect choice. A
  // run bound to a pool fails instead, so a reconnect does not drift to a server of another kind.
  if (!autoAvailable(cache.get())) {
    if (!requiredPool.empty()) return finish({{}, serviceUnavailable("auto selection pool unavailable")});
    const app::QuickConnectResult q =
        app::QuickConnect(cache->response.Servers, cache->access, cache->response.AutoConnect);
    if (q.nodeID.empty()) return finish({{}, serviceUnavailable("auto selection unavailable")});
    return finish(core_.connectNodeCounted(ctx, q.nodeID));
  }

  // Copied, because cache may be replaced during the run. The budget and the time limits stay
  // those of this first plan even when its candidates are fetched again.
  const api::AutoSelectPlan plan = *cache->response.AutoSelect;
  if (!requiredPool.empty() && plan.Pool != requiredPool) {
    return finish({{}, serviceUnavailable("auto selection pool changed")});
  }
  // A probe count of zero has to be refused here: each batch would be empty and the loop below
  // would go round without using up a candidate. A minimum remaining time of zero is allowed.
  if (!validPool(plan.Pool) || plan.TotalBudgetMs <= 0 || plan.PerAttemptTimeoutMs <= 0 ||
      plan.MinRemainingToStartMs < 0 || plan.ParallelProbe.Count <= 0 || plan.ParallelProbe.TimeoutMs <= 0) {
    return finish({{}, NewAppError("validation", "invalid auto selection plan")});
  }
  const std::string pool = plan.Pool;
  // The plan's figures come from the backend: any size reads as a time, never a wrapped one.
  const base::Duration minRemaining = base::MillisDuration(plan.MinRemainingToStartMs);
  const base::Duration perAttempt = base::MillisDuration(plan.PerAttemptTimeoutMs);
  const base::Duration total = base::MillisDuration(plan.TotalBudgetMs);

  auto [budget, cancelBudget] = base::WithTimeout(ctx, total, &clock_);
  const base::Time startedAt = clock_.Now();
  const base::Time deadline = startedAt.Add(total);
  auto timeLeft = [&] { return deadline.Sub(clock_.Now()); };
  auto notice = std::make_shared<SoftNotice>();
  std::unique_ptr<base::Timer> noticeTimer;

  // Every way out of the run: the budget ends, the notice stops, the progress settles and the
  // backend hears the result.
  auto done = [&](AutoSelectOutcome out) -> AutoSelectOutcome {
    // Read before cancelBudget, which cancels the same context; read after it, an ordinary failure
    // would be reported to the backend as cancelled.
    const bool cancelled = errors::Is(budget.Err(), base::Canceled);
    cancelBudget();
    {
      std::lock_guard lk(notice->mu);
      notice->stopped = true;
    }
    if (noticeTimer) (void)noticeTimer->Stop();
    // Incomplete cleanup is left out because a background task still has to settle that progress.
    // A phase already set to "failed" is kept, and anything else goes back to idle.
    if (out.second && !errors::Is(out.second, connection::ErrCleanupIncomplete)) {
      core_.changeProgress([](ConnectProgress& p) {
        if (p.Phase != "failed") p = ConnectProgress{.Phase = "idle"};
      });
    }
    autoActivityAsync("auto_select_connect_result", trigger, !out.second ? "success" : cancelled ? "cancelled" : "failed",
                      pool);
    return finish(std::move(out));
  };
  // Sets idle itself, because done would leave a failed phase standing and a cancelled run should
  // not show as a failure.
  auto cancelledOut = [&]() -> AutoSelectOutcome {
    core_.changeProgress([](ConnectProgress& p) { p = ConnectProgress{.Phase = "idle"}; });
    return done({{}, wrapError(base::Canceled)});
  };

  core_.changeProgress([&](ConnectProgress& p) {
    p = ConnectProgress{.AutoSelect = true,
                        .Pool = pool,
                        .Phase = "configuring",
                        .Switching = trigger == kAutoTriggerReconnect,
                        .StartedAt = base::FormatRFC3339(startedAt.UTC())};
  });
  noticeTimer = clock_.AfterFunc(base::MillisDuration(plan.SoftNoticeMs), [this, notice] {
    std::lock_guard lk(notice->mu);
    if (!notice->stopped) core_.changeProgress([](ConnectProgress& p) { p.SoftNotice = true; });
  });

  if (Error e = core_.ensureTunnelIdleForRun(budget)) return done({{}, e});
  if (Error e = otherVPNCheck(budget)) return done({{}, e});
  // Read once: every candidate's proxy-core document carries the same host facts.
  const connection::SessionFacts facts = connection::prepareConnectionSession(budget, app_);

  std::set<std::string> tried;
  auto& failures = app_.FailureMemory();
  std::vector<api::AutoSelectCandidate> remaining = plan.Candidates;
  bool stopped = false;
  // With a total budget of 30000 ms and a minimum of 5000 ms, an attempt may still start at 25
  // seconds but not later. The same test is repeated before each candidate, since one attempt can
  // use up much of the time.
  while (!stopped && !remaining.empty() && !budget.Err() && timeLeft() >= minRemaining) {
    std::vector<api::AutoSelectCandidate> eligible;
    for (const auto& c : remaining)
      if (!tried.contains(c.NodeID) && !failures.IsRecent(c.NodeID)) eligible.push_back(c);
    if (eligible.empty()) break;
    std::vector<api::AutoSelectCandidate> batch;
    size_t next = 0;
    // Only candidates with a probe count towards the limit. With a count of 2 and the candidates A
    // (no probe), B, C, D, the batch is A, B, C, and D waits for the next round.
    for (int64_t probes = 0; next < eligible.size() && probes < plan.ParallelProbe.Count; ++next) {
      batch.push_back(eligible[next]);
      if (eligible[next].Probe) ++probes;
    }
    // Built from the eligible ones, so candidates skipped as tried or recently failed are gone for
    // the rest of this plan.
    remaining.assign(eligible.begin() + static_cast<std::ptrdiff_t>(next), eligible.end());
    const auto ordered = probeBatch(budget, batch, base::MillisDuration(plan.ParallelProbe.TimeoutMs));

    for (const auto& c : ordered) {
      if (budget.Err() || timeLeft() < minRemaining) {
        stopped = true;
        break;
      }
      // Asked again although the batch was filtered: a plan may list a node twice, and earlier
      // attempts in this batch may have recorded failures.
      if (tried.contains(c.NodeID) || failures.IsRecent(c.NodeID)) continue;
      const api::GroupedServer* server = serverOf(*cache, c.NodeID);
      if (!server) continue;
      const bool freeShared = app::categoryOfDisplay(server->Display) == app::kCategoryFreeShared;
      if (freeShared != (pool == "free_shared")) continue;
      // A refusal ends the whole run and does not move on to the next candidate.
      if (Error e = core_.authorizeNode(*cache, *server)) return done({{}, e});

      // Counted before the attempt, so the current server is included. Candidates skipped above
      // are not counted as tried.
      tried.insert(c.NodeID);
      const int count = static_cast<int>(tried.size());
      core_.changeProgress([&](ConnectProgress& p) {
        p.Phase = "configuring";
        p.NodeID = c.NodeID;
        p.NodeName = c.DisplayName;
        p.Attempt = count;
        p.TriedNodes = count;
      });
      auto [result, err] = core_.connectPrepared(base::WithValue<connection::AutoSelectModeKey>(budget, true), *cache,
                                                 count > 1, perAttempt, *server, facts);
      if (!err) {
        result.TriedNodes = count;
        result.Switched = count > 1;
        // Success on the third server means two switches, hence one less than the count.
        recovery_.keepConnected().recordAutomaticSwitches(count - 1);
        core_.mode().resetManualFailures();
        core_.live().update([&](connection::ActiveConnection& a) {
          // ConnectAuto reads this pool when it reconnects; without it an automatic reconnect
          // would be refused.
          a.AutoPool = pool;
          if (!c.DisplayName.empty()) a.Name = c.DisplayName;
        });
        core_.changeProgress([&](ConnectProgress& p) {
          p = ConnectProgress{.AutoSelect = true, .Pool = pool, .Phase = "idle"};
        });
        return done({result, {}});
      }

      if (errors::Is(err, connection::ErrCleanupIncomplete)) {
        // This phase is also the mark by which the background task below recognises progress it
        // may still change.
        core_.changeProgress([](ConnectProgress& p) { p.Phase = "connecting"; });
        if (!core_.attempts().serviceCleanupSettled(budget, kAutoCleanupWait)) {
          // The wait goes on in the background on a limit of its own; whatever it finds, the
          // run's progress ends "failed" there, so that nothing shows a connect in progress.
          (void)core_.control().runControlTaskFor(kAutoCleanupBackgroundWait, [this, pool](const base::Context& c) {
            (void)core_.attempts().serviceCleanupSettled(c, kAutoCleanupBackgroundWait);
            core_.changeProgress([&](ConnectProgress& p) {
              // Progress that has moved to another phase, or is no longer from automatic
              // selection, is left alone.
              if (!p.AutoSelect || p.Phase != "connecting") return;
              p = ConnectProgress{.AutoSelect = true, .Pool = pool, .Phase = "failed", .TriedNodes = p.TriedNodes};
            });
          });
          return done({{}, err});
        }
        app_.writeSupportLog("connect cleanup settled after budget; trying next candidate");
      }
      // An error that prohibits recovery is let through even after a cancel, so that its own
      // reason is returned and not a plain cancellation.
      if (errors::Is(budget.Err(), base::Canceled) && !connection::prohibitedRecoveryError(err)) return cancelledOut();
      // These causes lie outside the candidate, so the run ends before a failure is recorded
      // against the server.
      if (ctx.Err() || core_.deviceNetworkDown() || isControlPlaneUnreachable(err)) return done({{}, wrapError(err)});
      const AppError a = translate(err);
      if (accountRestriction(a)) return done({{}, wrapError(err)});
      // Running out of time or being cancelled says little about the server, so it is not
      // remembered as failed. Within this run the tried set still keeps it from being attempted
      // again.
      if (!errors::Is(err, base::Canceled) && !errors::Is(err, base::DeadlineExceeded)) failures.Record(c.NodeID);
      if (refreshesPlan(err)) {
        auto [fresh, freshErr] = app_.Servers().snapshot(budget, true);
        if (!freshErr && fresh && autoAvailable(fresh.get()) && fresh->response.AutoSelect->Pool == pool) {
          // The fresh plan's whole list takes the place of what was left. Servers already
          // attempted are filtered out by the tried set at the top of the loop.
          remaining = fresh->response.AutoSelect->Candidates;
          cache = fresh;
          // The batch must be left here: its order comes from the old plan, and server points into
          // the snapshot that cache has just let go of.
          break;
        }
      }
    }
  }

  // Tells a cancel apart from a budget that ran out; the latter goes on to the failed phase below,
  // as does a list with no candidates left.
  if (errors::Is(budget.Err(), base::Canceled)) return cancelledOut();
  const int count = static_cast<int>(tried.size());
  core_.changeProgress([&](ConnectProgress& p) {
    p = ConnectProgress{.AutoSelect = true, .Pool = pool, .Phase = "failed", .TriedNodes = count};
  });
  return done({{}, noCandidateConnected(pool, count)});
}

// The prompt is taken off the progress before the report is sent, so it disappears without waiting
// for the backend. Accepting stores the automatic mode first and does not connect when that fails;
// declining gives an empty result with the error, if any, of declinePrompt.
AutoSelectOutcome AutoSelect::RespondAutoSelectPrompt(const base::Context& ctx, bool accept) {
  core_.changeProgress([](ConnectProgress& p) { p.PromptAutoSelect = false; });
  autoActivity("auto_select_prompt_result", "manual_failures", accept ? "accepted" : "declined",
               core_.mode().autoPromptPool());
  if (accept) {
    if (Error e = core_.SetConnectionMode(ctx, "auto", "")) return {{}, e};
    return ConnectAuto(ctx, kAutoTriggerPrompt);
  }
  return {{}, core_.mode().declinePrompt(clock_.Now())};
}

// Works before the recovery object exists: the seam reads the slot on each call and answers false
// until installAutoSelect has filled it, and again once the object is gone.
void installAutoSelectSeams(AppSeams& seams, const std::shared_ptr<AutoSelectSlot>& slot) {
  seams.autoSelectRunning = [slot] {
    std::shared_ptr<Recovery> r;
    {
      std::lock_guard lk(slot->mu);
      r = slot->recovery.lock();
    }
    return r && r->autoSelect().autoSelectRunning();
  };
}

// The hooks hold the recovery object weakly, so the core does not keep it alive. Once it is gone,
// the check finds no conflict, activity is dropped, and the two connecting hooks return an error.
void installAutoSelect(const std::shared_ptr<Recovery>& r, connection::Core& core, AutoSelectSlot& slot) {
  {
    std::lock_guard lk(slot.mu);
    slot.recovery = r;
  }
  connection::AutoSelectHooks h;
  std::weak_ptr<Recovery> weak = r;
  h.otherVPNCheck = [weak](const base::Context& ctx) -> Error {
    auto self = weak.lock();
    return self ? self->autoSelect().otherVPNCheck(ctx) : Error{};
  };
  // A run that waits in the retry loop between its rounds holds no prompt back: the user has
  // failed twice by then, and accepting supersedes the run.
  h.ladderRunning = [weak] {
    auto self = weak.lock();
    if (!self) return false;
    const RunSnapshot run = self->ladder().snapshot();
    return run.Active && run.Level != kLevelS3;
  };
  h.activity = [weak](std::string event, std::string trigger, std::string result, std::string variant) {
    if (auto self = weak.lock()) {
      self->autoSelect().autoActivityAsync(std::move(event), std::move(trigger), std::move(result), std::move(variant));
    }
  };
  h.connectAuto = [weak](const base::Context& ctx, std::string_view trigger) -> AutoSelectOutcome {
    auto self = weak.lock();
    if (!self) return {{}, errors::New("auto selection is shutting down")};
    return self->autoSelect().ConnectAuto(ctx, trigger);
  };
  h.respondPrompt = [weak](const base::Context& ctx, bool accept) -> AutoSelectOutcome {
    auto self = weak.lock();
    if (!self) return {{}, errors::New("auto selection is shutting down")};
    return self->autoSelect().RespondAutoSelectPrompt(ctx, accept);
  };
  core.setAutoSelectHooks(std::move(h));
}

}  // namespace ormel::desktop::recovery

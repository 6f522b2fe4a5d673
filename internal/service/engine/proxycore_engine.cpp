/*
 * Runs the proxy core inside this process and reports its status, traffic and failures. Start
 * validates the document, opens a log for the attempt, rewrites the config so that probe traffic
 * has its own counters, starts the core and then tests the server's TCP port in the background.
 * Stop takes the instance out under mu_ and closes it outside the lock. UpdateRouting builds a new
 * router beside the running one and commits it only if the session is still the same. mu_ guards
 * the shared state, and updateMu_, taken first, lets one update run at a time.
 */
#include "internal/service/engine/proxycore_engine.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/base/netaddr.h"
#include "internal/config/routing_candidate.h"
#include "internal/geoassets/geoassets.h"
#include "internal/platform/http_client.h"
#include "internal/proxycore/config.h"

namespace ormel::service::engine {

using base::Error;
using base::Result;
using nlohmann::json;
namespace errors = base::errors;

namespace {

// These tags are compared literally with those in the config, so both sides must change together.
constexpr std::string_view kSocksInbound = "local-socks-proxy";
constexpr std::string_view kHTTPInbound = "local-http-proxy";
constexpr std::string_view kProbeInbound = "quality-probe";
constexpr std::string_view kProxyTag = "proxy";

uint64_t nonNegative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// A counter that does not exist reads as 0, so totals can be summed without first checking which
// outbounds the config has.
uint64_t counterValue(proxycore::StatsManager& stats, const std::string& name) {
  auto c = stats.GetCounter(name);
  return c ? nonNegative(c->Value()) : 0;
}

// Wraps the core's "proxy" handler; only Dispatch is its own.
class payloadOutbound final : public proxycore::OutboundHandler {
 public:
  payloadOutbound(std::shared_ptr<proxycore::OutboundHandler> inner, std::shared_ptr<proxycore::Counter> downlink)
      : inner_(std::move(inner)), downlink_(std::move(downlink)) {}
  const std::string& Tag() const override { return inner_->Tag(); }
  Error Start() override { return inner_->Start(); }
  Error Close() override { return inner_->Close(); }
  const proxycore::OutboundConfig* Settings() const override { return inner_->Settings(); }

  // Counts what is written back to clients of the two local inbounds by wrapping the link's writer
  // before the inner handler sees it. Probe traffic and connections to port 53 pass through
  // unwrapped, so they do not enter the payload figure.
  asio::awaitable<void> Dispatch(std::shared_ptr<proxycore::Session> s, proxycore::Link link) override {
    bool local = s->inboundTag == kSocksInbound || s->inboundTag == kHTTPInbound;
    if (local && !s->outbounds.empty() && s->outbounds.back().target.port != 53) {
      // Over a writer the core already counts through, this adds to the payload counter
      // after the core's: two additions per write on these connections, none elsewhere.
      link.writer = std::make_shared<proxycore::SizeCountingWriter>(link.writer, downlink_);
    }
    co_await inner_->Dispatch(std::move(s), std::move(link));
  }

 private:
  std::shared_ptr<proxycore::OutboundHandler> inner_;
  std::shared_ptr<proxycore::Counter> downlink_;
};

// A timeout can show up as an ended deadline or as a transport error of the timeout kind, so both
// are tested.
bool isTimeout(const Error& err) {
  if (errors::Is(err, base::DeadlineExceeded)) return true;
  auto* t = errors::As<platform::TransportError>(err);
  return t && t->Kind() == platform::TransportErrorKind::kTimeout;
}

// The default dial of the preflight. It ignores the network name, since it only does TCP, and on
// success returns a descriptor that the caller must close.
Result<int> plainDial(const base::Context& ctx, const std::string&, const std::string& address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  int port = 0;
  try {
    port = std::stoi(hp->second);
  } catch (const std::exception&) {
    return base::Fail(errors::New(fmt::format("invalid port in {}", address)));
  }
  return platform::DialTCP(ctx, hp->first, port, kOutboundPreflightBudget);
}

}  // namespace

// The routing rules are checked before the core's own loader sees the document, so their error is
// the one reported when both would fail. The loaded config is dropped; this only answers whether
// the document can be used.
Error ValidateProxyCoreConfigJSON(std::string_view document) {
  if (document.empty()) return errors::New("config json is required");
  if (Error e = config::ValidateRoutingCandidate(document, geoassets::DirectoryFromExecutable())) return e;
  auto cfg = proxycore::LoadConfig(document);
  if (!cfg) return cfg.error();
  return {};
}

// Gives the quality probe a copy of the "proxy" outbound under its own tag and points the probe's
// rule at it, so the core counts the two separately. The second value says whether this was done.
// A document that differs from the expected shape in any checked point comes back untouched with
// false, and the core then runs without the split.
std::pair<std::string, bool> isolateProbeStats(const std::string& document) {
  auto unchanged = std::pair<std::string, bool>{document, false};
  json doc = json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return unchanged;
  auto arrayOfObjects = [](const json& v) {
    if (!v.is_array()) return false;
    for (const auto& e : v) {
      if (!e.is_object()) return false;
    }
    return true;
  };
  auto tagIs = [](const json& o, std::string_view tag) {
    auto it = o.find("tag");
    return it != o.end() && it->is_string() && it->get<std::string>() == tag;
  };
  if (!doc.contains("inbounds") || !arrayOfObjects(doc["inbounds"])) return unchanged;
  const json* probe = nullptr;
  for (const auto& in : doc["inbounds"]) {
    if (!tagIs(in, kProbeInbound)) continue;
    // Two inbounds with the probe's tag would make it unclear which one is meant, so the document
    // is left alone.
    if (probe) return unchanged;
    probe = &in;
  }
  if (!probe || probe->value("protocol", json()) != "socks" || probe->value("listen", json()) != "127.0.0.1") {
    return unchanged;
  }
  if (!doc.contains("outbounds") || !arrayOfObjects(doc["outbounds"])) return unchanged;
  json proxy;
  int proxies = 0;
  for (const auto& out : doc["outbounds"]) {
    // The copy's tag is already taken, and adding it again would give two outbounds the same tag.
    if (tagIs(out, kProbeProxyTag)) return unchanged;
    if (tagIs(out, kProxyTag)) {
      ++proxies;
      proxy = out;
    }
  }
  // The copy needs one clear source, so neither zero nor several "proxy" outbounds will do.
  if (proxies != 1) return unchanged;
  json routing = doc.contains("routing") ? doc["routing"] : json::object();
  if (!routing.is_object()) return unchanged;
  json rules = routing.contains("rules") ? routing["rules"] : json::array();
  if (!rules.is_array() || rules.empty()) return unchanged;
  const json& first = rules[0];
  // The first rule must have exactly these four keys and values. One extra condition, such as a
  // domain list, makes the size 5 and the rewrite is skipped.
  if (!first.is_object() || first.size() != 4 || first.value("type", json()) != "field" ||
      first.value("ruleTag", json()) != "ormel-quality-probe" || first.value("outboundTag", json()) != "proxy" ||
      first.value("inboundTag", json()) != json::array({"quality-probe"})) {
    return unchanged;
  }
  // From here on the parsed copy is changed; the returned text comes from it, while the caller's
  // document stays as it was.
  rules[0]["outboundTag"] = kProbeProxyTag;
  routing["rules"] = std::move(rules);
  doc["routing"] = std::move(routing);
  proxy["tag"] = kProbeProxyTag;
  doc["outbounds"].push_back(std::move(proxy));
  try {
    // Strict dumping throws on text that is not valid UTF-8. The unchanged document is then
    // returned instead of one with replaced characters.
    return {doc.dump(-1, ' ', false, json::error_handler_t::strict), true};
  } catch (const json::exception&) {
    return unchanged;
  }
}

// Returns host and port of the first usable vnext entry in any outbound, whatever its tag. Entries
// of the wrong type, without an address or with a port outside 1 to 65535 are skipped and the
// search goes on. The result is empty when nothing fits, and startCore then runs no preflight.
std::string proxyCoreOutboundEndpoint(std::string_view document) {
  json doc = json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto outs = doc.find("outbounds");
  if (outs == doc.end() || !outs->is_array()) return {};
  for (const auto& o : *outs) {
    if (!o.is_object()) continue;
    auto settings = o.find("settings");
    if (settings == o.end() || !settings->is_object()) continue;
    auto vnext = settings->find("vnext");
    if (vnext == settings->end() || !vnext->is_array()) continue;
    for (const auto& v : *vnext) {
      if (!v.is_object()) continue;
      auto addr = v.find("address");
      auto port = v.find("port");
      if (addr == v.end() || !addr->is_string() || addr->get<std::string>().empty()) continue;
      if (port == v.end() || !port->is_number_integer()) continue;
      int64_t p = port->get<int64_t>();
      if (p < 1 || p > 65535) continue;
      return base::JoinHostPort(addr->get<std::string>(), std::to_string(p));
    }
  }
  return {};
}

// True means only that the TCP dial timed out while ctx was still alive. A bad endpoint, a failed
// lookup, a refused connection or a successful one all give false, so the caller can record true
// directly as a timeout.
bool runOutboundPreflight(const base::Context& ctx, const std::string& endpoint, base::Duration budget,
                          const PreflightDial& dial, const platform::HostResolver& resolve, const base::Clock& clock) {
  if (endpoint.empty()) return false;
  auto hp = base::SplitHostPort(endpoint);
  if (!hp) return false;
  base::Time start = clock.Now();
  std::string host = hp->first;
  // A literal address needs no lookup. For a name only the first resolved address is tried.
  if (!base::ParseAddr(host)) {
    auto [rctx, rcancel] = base::WithTimeout(ctx, budget, &clock);
    auto addrs = (resolve ? resolve : platform::SystemResolver())(rctx, host);
    rcancel();
    if (!addrs || addrs->empty()) return false;
    host = addrs->front();
  }
  // Lookup and dial share one budget: of 5 s with 2 s spent on the lookup, the dial gets 3 s. With
  // nothing left there was no dial to time out, hence false.
  base::Duration left = budget - clock.Since(start);
  if (left <= base::Duration::zero()) return false;
  auto [dctx, dcancel] = base::WithTimeout(ctx, left, &clock);
  auto conn = (dial ? dial : PreflightDial(plainDial))(dctx, "tcp", base::JoinHostPort(host, hp->second));
  dcancel();
  if (conn) {
    ::close(*conn);
    return false;
  }
  // When the caller's context has ended, as after Stop, the dial was cut short and says nothing
  // about the server. The dial's own time limit sits on dctx and does not show here.
  if (ctx.Err()) return false;
  return isTimeout(conn.error());
}

std::shared_ptr<proxycore::OutboundHandler> newPayloadOutbound(std::shared_ptr<proxycore::OutboundHandler> inner,
                                                               std::shared_ptr<proxycore::Counter> downlink) {
  return std::make_shared<payloadOutbound>(std::move(inner), std::move(downlink));
}

// Swaps the "proxy" handler for one that wraps it and counts payload. The old handler must be
// removed first because the wrapper answers with the same tag. Without such an outbound the result
// is a null counter and no error.
Result<std::shared_ptr<proxycore::Counter>> installProxyPayloadCounter(const base::Context&, proxycore::Instance& inst) {
  proxycore::OutboundManager& ohm = inst.Outbounds();
  std::shared_ptr<proxycore::OutboundHandler> h = ohm.GetHandler(kProxyTag);
  if (!h) return std::shared_ptr<proxycore::Counter>();
  auto counter = proxycore::NewCounter();
  if (Error e = ohm.RemoveHandler(kProxyTag)) return base::Fail(e);
  // If the wrapper cannot be added, the inner handler is no longer registered either, so it is
  // closed here.
  if (Error e = ohm.AddHandler(newPayloadOutbound(h, counter))) {
    (void)h->Close();
    return base::Fail(e);
  }
  return counter;
}

// The lock is released before Stop, which takes mu_ itself.
EmbeddedProxyCoreEngine::~EmbeddedProxyCoreEngine() {
  bool running;
  {
    std::lock_guard lk(mu_);
    running = instance_ != nullptr;
  }
  if (running) (void)Stop(base::Background(), StopRequest{"engine_closed"});
  {
    std::lock_guard lk(mu_);
    if (preflightCancel_) preflightCancel_();
    preflightCancel_ = nullptr;
  }
  // Preflight tasks use the clock by pointer, so they are closed while the engine is still being
  // torn down.
  tasks_.Close();
}

EmbeddedProxyCoreEngine& EmbeddedProxyCoreEngine::WithDiagnosticPath(std::filesystem::path path) {
  std::lock_guard lk(mu_);
  diagnosticPath_ = std::move(path);
  return *this;
}
// Only the pointer is kept, so the store must outlive the engine and its logs. A log made earlier
// keeps the store it was given.
EmbeddedProxyCoreEngine& EmbeddedProxyCoreEngine::WithDiagnosticStore(logging::DiagnosticStore* store) {
  std::lock_guard lk(mu_);
  diagnosticStore_ = store;
  return *this;
}
EmbeddedProxyCoreEngine& EmbeddedProxyCoreEngine::WithPreflightDial(PreflightDial dial) {
  std::lock_guard lk(mu_);
  preflightDial_ = std::move(dial);
  return *this;
}
EmbeddedProxyCoreEngine& EmbeddedProxyCoreEngine::WithResolver(platform::HostResolver resolve) {
  std::lock_guard lk(mu_);
  resolver_ = std::move(resolve);
  return *this;
}
// Keeps the address of the clock, which must therefore outlive the engine. The setting takes
// effect for logs and preflights created later.
EmbeddedProxyCoreEngine& EmbeddedProxyCoreEngine::WithClock(const base::Clock& clock) {
  std::lock_guard lk(mu_);
  clock_ = &clock;
  return *this;
}
EmbeddedProxyCoreEngine& EmbeddedProxyCoreEngine::WithUpdateHooks(std::function<void()> candidateReady,
                                                                  std::function<Error()> commitHook) {
  std::lock_guard lk(mu_);
  candidateReady_ = std::move(candidateReady);
  commitHook_ = std::move(commitHook);
  return *this;
}

// The caller holds mu_. An empty error changes the status but leaves the earlier text and writes
// no event.
void EmbeddedProxyCoreEngine::markFailedLocked(const Error& err) {
  status_ = kStatusFailed;
  if (!err) return;
  lastError_ = err.Message();
  if (diagnostics_) diagnostics_->record("core_failed");
}

void EmbeddedProxyCoreEngine::markFailed(const Error& err) {
  std::lock_guard lk(mu_);
  markFailedLocked(err);
}

// The caller holds mu_ and stores the result in diagnostics_. Each log gets a signal that fires
// when its own writer and those of all logs before it have ended.
std::shared_ptr<coreLog> EmbeddedProxyCoreEngine::newAttemptLogLocked() {
  // The previous log may still be draining: this one's writer appends only once the writers
  // of every earlier log have ended, so lines keep their order and never interleave.
  std::optional<base::Signal> before = logsEnded_;
  CoreLogWriter file = coreLogFileWriter(diagnosticPath_, diagnosticStore_);
  auto log = newCoreLogWithWriter(
      [before, file](const std::string& line) {
        if (before) before->Wait();
        file(line);
      },
      *clock_);
  // With logs A, B and C, C waits for B's signal, which needs B's writer and A's signal. Even if B
  // ends before A, C's lines stay behind A's.
  base::Signal ended;
  log->writerDone().Subscribe([before, ended] {
    if (!before) {
      ended.Fire();
      return;
    }
    before->Subscribe([ended] { ended.Fire(); });
  });
  logsEnded_ = ended;
  return log;
}

// The caller holds mu_ while resolver_ is read. The resolver is copied into the options, so a
// later WithResolver does not affect a running core.
proxycore::InstanceOptions EmbeddedProxyCoreEngine::instanceOptions() const {
  proxycore::InstanceOptions o;
  if (resolver_) {
    o.resolver = [resolve = resolver_](const std::string& host) -> Result<std::vector<base::Addr>> {
      auto texts = resolve(base::Background(), host);
      if (!texts) return base::Fail(texts.error());
      std::vector<base::Addr> out;
      for (const auto& t : *texts) {
        // Texts that are no IP address are skipped, so the list can be empty although the lookup
        // succeeded.
        if (auto a = base::ParseAddr(t)) out.push_back(*a);
      }
      return out;
    };
  }
  return o;
}

// A missing node id is refused without touching any state. An invalid config is recorded as a
// failure but does not stop a core that is already running. A valid request while a core runs
// answers "connected" and does not apply the new config.
std::pair<engine::Status, Error> EmbeddedProxyCoreEngine::Start(const base::Context& ctx, const StartRequest& req) {
  if (req.NodeID.empty()) return {kStatusDisconnected, errors::New("node id is required")};
  if (Error e = ValidateProxyCoreConfigJSON(req.ConfigJSON)) {
    std::shared_ptr<coreLog> log;
    bool running;
    {
      std::lock_guard lk(mu_);
      running = instance_ != nullptr;
      // A running core keeps reporting into its own attempt's log.
      if (!running || !diagnostics_) diagnostics_ = newAttemptLogLocked();
      log = diagnostics_;
      log->record("config_invalid");
      markFailedLocked(e);
    }
    // A closed log ignores further events, so the log of a core that still runs has to stay open.
    if (!running) log->closeContext(ctx);
    return {kStatusFailed, e};
  }
  std::shared_ptr<coreLog> log;
  {
    std::lock_guard lk(mu_);
    if (instance_) {
      // The core runs: a failed validation in between must not leave it reported as lost.
      status_ = kStatusConnected;
      lastError_.clear();
      return {kStatusConnected, {}};
    }
    diagnostics_ = newAttemptLogLocked();
    log = diagnostics_;
    status_ = kStatusConnecting;
    lastError_.clear();
  }
  std::pair<engine::Status, Error> result;
  // Whatever the core throws becomes a failed status with an error, so no exception leaves Start
  // from here.
  try {
    result = startCore(ctx, req, log);
  } catch (const std::exception& e) {
    Error err = errors::New(fmt::format("proxycore panic: {}", e.what()));
    markFailed(err);
    result = {kStatusFailed, err};
  } catch (...) {
    Error err = errors::New("proxycore panic: unknown fault");
    markFailed(err);
    result = {kStatusFailed, err};
  }
  // A failed attempt has no later Stop to rely on, so its log is closed here. After a success it
  // stays open for the core's messages.
  if (result.second) log->closeContext(ctx);
  return result;
}

// Runs one attempt without holding mu_ during the slow start and publishes the results in one
// locked step. It marks failures itself, while the caller closes the log.
std::pair<engine::Status, Error> EmbeddedProxyCoreEngine::startCore(const base::Context& ctx, const StartRequest& req,
                                                            std::shared_ptr<coreLog> log) {
  if (Error e = ctx.Err()) {
    markFailed(e);
    return {kStatusFailed, e};
  }
  // Registered before the instance is created, so that the core's messages during start already
  // reach this attempt's log.
  proxycore::RegisterConsoleLogHandlerCreator([log]() -> std::shared_ptr<proxycore::LogHandler> { return log; });
  uint64_t attempt = log->beginAttempt();
  log->record("core_start");
  auto [document, isolated] = isolateProbeStats(req.ConfigJSON);
  std::shared_ptr<proxycore::Counter> payload;
  proxycore::InstanceOptions opts;
  {
    std::lock_guard lk(mu_);
    opts = instanceOptions();
  }
  auto started = startSwappableInstance(
      document,
      [&](proxycore::Instance& inst) -> Error {
        auto c = installProxyPayloadCounter(ctx, inst);
        if (!c) return c.error();
        // Stays null when the config has no "proxy" outbound, in which case ProxyDownlink reports
        // nothing.
        payload = *c;
        return {};
      },
      std::move(opts));
  if (!started) {
    markFailed(started.error());
    return {kStatusFailed, started.error()};
  }
  base::Context preflightCtx;
  PreflightDial dial;
  platform::HostResolver resolve;
  const base::Clock* clock;
  {
    std::lock_guard lk(mu_);
    instance_ = std::move(started->instance);
    probeStatsIsolated_ = isolated;
    proxyPayload_ = payload;
    routing_ = routingExecution(req.ConfigJSON);
    swap_ = started->swap;
    // The document is kept as received, not as rewritten, because UpdateRouting compares it with a
    // candidate that has not been rewritten either. The routing summary above uses the same text.
    configJSON_ = req.ConfigJSON;
    status_ = kStatusConnected;
    log->record("core_ready");
    lastError_.clear();
    if (preflightCancel_) preflightCancel_();
    // Based on the background context because the preflight goes on after Start has returned and
    // the caller's context may have ended. Stop cancels it.
    auto [c, cancel] = base::WithCancel(base::Background());
    preflightCtx = c;
    preflightCancel_ = cancel;
    dial = preflightDial_ ? preflightDial_ : PreflightDial(plainDial);
    resolve = resolver_;
    clock = clock_;
  }
  std::string endpoint = proxyCoreOutboundEndpoint(req.ConfigJSON);
  if (!endpoint.empty()) {
    // Everything is captured by value and the engine itself is not, so the task needs no engine
    // lock. Its outcome does not change the status; it only adds an event that CoreFailure may
    // use.
    tasks_.Go([preflightCtx, endpoint, dial, resolve, clock, log, attempt] {
      if (runOutboundPreflight(preflightCtx, endpoint, kOutboundPreflightBudget, dial, resolve, *clock)) {
        log->recordForAttempt(attempt, "preflight_tcp_timeout");
      }
    });
  }
  return {kStatusConnected, {}};
}

// Works without a running core too, and then simply ends as "disconnected". The session's fields
// are cleared together with the instance, so readers find either the whole session or none of it.
std::pair<StopResult, Error> EmbeddedProxyCoreEngine::Stop(const base::Context& ctx, const StopRequest&) {
  std::unique_ptr<proxycore::Instance> inst;
  std::shared_ptr<coreLog> log;
  {
    std::lock_guard lk(mu_);
    inst = std::move(instance_);
    log = diagnostics_;
    probeStatsIsolated_ = false;
    proxyPayload_.reset();
    routing_.reset();
    swap_.reset();
    configJSON_.clear();
    status_ = kStatusDisconnecting;
    // Cancelling first keeps a preflight that is cut short by the stop from being recorded as a
    // timeout.
    if (preflightCancel_) preflightCancel_();
    preflightCancel_ = nullptr;
  }
  StopResult res{kStatusDisconnected, {}};
  Error err;
  Error panic;
  try {
    // Closed outside mu_, so Status can answer "disconnecting" while this takes its time.
    if (inst) err = inst->Close();
    inst.reset();
  } catch (const std::exception& e) {
    panic = errors::New(fmt::format("proxycore close panic: {}", e.what()));
  } catch (...) {
    panic = errors::New("proxycore close panic: unknown fault");
  }
  if (err) {
    markFailed(err);
    res.Status = kStatusFailed;
  } else if (!panic) {
    std::lock_guard lk(mu_);
    status_ = kStatusDisconnected;
    lastError_.clear();
  }
  if (log) {
    // Recorded after the core has closed, so messages it logs while closing come before this
    // event. The log must still be open for it.
    log->record("core_stop");
    log->closeContext(ctx);
  }
  if (panic) {
    markFailed(panic);
    res.Status = kStatusFailed;
    err = panic;
  }
  return {res, err};
}

StatusSnapshot EmbeddedProxyCoreEngine::Status(const base::Context&) {
  std::lock_guard lk(mu_);
  return {status_, lastError_};
}

// All zero without a running core. When the probe has its own outbound, its bytes are added back,
// so 1000 bytes sent through "proxy" and 50 by the probe are reported as 1050, as they would be
// without the split.
TrafficStats EmbeddedProxyCoreEngine::Stats(const base::Context&) {
  std::lock_guard lk(mu_);
  if (!instance_ || !instance_->Stats()) return {};
  proxycore::StatsManager& s = *instance_->Stats();
  TrafficStats t{counterValue(s, proxycore::OutboundCounterName(kProxyTag, true)),
                 counterValue(s, proxycore::OutboundCounterName(kProxyTag, false))};
  if (probeStatsIsolated_) {
    t.BytesSent += counterValue(s, proxycore::OutboundCounterName(kProbeProxyTag, true));
    t.BytesRecv += counterValue(s, proxycore::OutboundCounterName(kProbeProxyTag, false));
  }
  return t;
}

std::string EmbeddedProxyCoreEngine::Version(const base::Context&) { return proxycore::VersionString(); }

// diagnostics_ is kept after Stop, so the failure of the last attempt can still be read. The log
// is asked outside mu_.
std::string EmbeddedProxyCoreEngine::CoreFailure() {
  std::shared_ptr<coreLog> log;
  {
    std::lock_guard lk(mu_);
    log = diagnostics_;
  }
  return log ? log->failure() : std::string();
}

// Reports a value only for a running core with a split probe and an installed counter. A negative
// value gives nullopt here, where Stats would show 0.
std::optional<uint64_t> EmbeddedProxyCoreEngine::ProxyDownlink(const base::Context&) {
  std::lock_guard lk(mu_);
  if (!instance_ || !probeStatsIsolated_ || !proxyPayload_) return std::nullopt;
  int64_t v = proxyPayload_->Value();
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

std::optional<RoutingExecution> EmbeddedProxyCoreEngine::RoutingState(const base::Context&) {
  std::lock_guard lk(mu_);
  if (!instance_) return std::nullopt;
  return routing_;
}

// The slow checks and the build run without mu_, so the engine still answers meanwhile. The
// session may change during that time, hence the second look at commit. Any error returns before
// the stored config and routing summary change.
Error EmbeddedProxyCoreEngine::UpdateRouting(const base::Context& ctx, const std::string& candidate) {
  if (Error e = ctx.Err()) return e;
  std::lock_guard update(updateMu_);
  proxycore::Instance* inst;
  std::shared_ptr<swappableRouter> swap;
  std::string running;
  std::function<void()> ready;
  {
    std::lock_guard lk(mu_);
    inst = instance_.get();
    swap = swap_;
    running = configJSON_;
    ready = candidateReady_;
  }
  if (!inst) return ErrNotConnected;
  if (!swap) return ErrNonDestructiveUpdateUnavailable;
  // Only the routing part may differ. A changed inbound or outbound, for example, cannot be
  // applied by replacing the router.
  if (!sameExceptRouting(running, candidate)) return ErrCandidateScopeMismatch;
  if (Error e = config::ValidateRoutingCandidate(candidate, geoassets::DirectoryFromExecutable())) {
    return wrapCode(ErrCandidateInvalid, e);
  }
  // The candidate gets the same rewrite as the document at start, so that its probe rule can name
  // the probe's own outbound.
  auto settings = candidateRouterConfig(isolateProbeStats(candidate).first);
  if (!settings) return wrapCode(ErrCandidateInvalid, settings.error());
  auto router = swap->build(*settings);
  if (!router) return wrapCode(ErrCandidateInvalid, router.error());
  // Runs with updateMu_ held but not mu_. The hook may therefore stop or restart the engine, but
  // must not start another update.
  if (ready) ready();
  // Stop needs mu_ to take the instance away, so the session cannot change between the check below
  // and the stored results.
  std::lock_guard lk(mu_);
  Error err = swap->commit(std::move(*router), [&]() -> Error {
    if (Error e = ctx.Err()) return e;
    // Catches a stop or restart that happened during the build; the new router belongs to the
    // earlier session.
    if (instance_.get() != inst || swap_ != swap) return ErrStaleSession;
    if (commitHook_) {
      // This hook runs under mu_, so it must not call engine methods that take the lock.
      if (Error e = commitHook_()) return wrapCode(ErrCommitFailed, e);
    }
    return {};
  });
  if (err) return err;
  configJSON_ = candidate;
  routing_ = routingExecution(candidate);
  return {};
}

// The engine keeps ownership, so the pointer is good only until the core is stopped.
proxycore::Instance* EmbeddedProxyCoreEngine::instanceForTest() {
  std::lock_guard lk(mu_);
  return instance_.get();
}

std::shared_ptr<coreLog> EmbeddedProxyCoreEngine::coreLogForTest() {
  std::lock_guard lk(mu_);
  return diagnostics_;
}

}  // namespace ormel::service::engine

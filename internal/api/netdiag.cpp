/*
 * Judges whether the network is to blame for a request that failed or is about to be sent, and
 * keeps the probe results those judgements reuse. CheckNetwork weighs the system's state before
 * sending, and an answering own domain may overrule it. ClassifyFailure returns errors that speak
 * for themselves, repeats the pre-check, then asks the own domains and, when they are silent, the
 * neutral page. The probes leave timestamps in diag_, and their age decides whether a result still
 * counts; ValidateNetworkRecovery reads the same timestamps and InvalidateNetworkProbe wipes them.
 */
#include <utility>

#include "internal/api/client.h"
#include "internal/api/netdiag_state.h"
#include "internal/base/text.h"

namespace ormel::api {

namespace errors = base::errors;
using base::Context;
using base::Error;
using networkstatus::Failure;
using networkstatus::State;

namespace {

struct networkTriggerKey {
  using type = std::string;
};

bool isTimeoutError(const Error& err) { return errors::Is(err, base::DeadlineExceeded) || platform::IsTimeout(err); }

// Only a gateway-like reply without a business answer, or a failure of the transport, says
// anything about the network. A request that could not even be made (a device identifier
// that failed to load, a path refused before sending) is no reason to probe anything.
bool isClassifiableFailure(const Error& err) {
  // A bare 503 may come from a gateway in front of the backend; one with a code such as
  // "maintenance" was answered by the backend itself, so the network works.
  if (const APIError* api = errors::As<APIError>(err)) {
    if (!api->Code.empty() || !api->ErrorText.empty()) return false;
    return api->StatusCode == 502 || api->StatusCode == 503 || api->StatusCode == 504;
  }
  if (!IsNetworkError(err)) return false;
  if (const auto* t = platform::AsTransportError(err)) return t->Kind() != platform::TransportErrorKind::kInvalidRequest;
  return errors::Is(err, base::DeadlineExceeded);
}

}  // namespace

Context WithNetworkTrigger(const Context& ctx, std::string word) {
  return base::WithValue<networkTriggerKey>(ctx, std::move(word));
}

std::string NetworkTrigger(const Context& ctx) { return ctx.Value<networkTriggerKey>().value_or(""); }

std::shared_ptr<NetDiagState> newNetDiagState(const NetDiagOptions& opts, const base::Clock& clock) {
  auto s = std::make_shared<NetDiagState>();
  s->opts = opts;
  if (opts.networkSource) {
    s->source = *opts.networkSource;
  } else {
    s->source = std::make_shared<networkstatus::SystemSource>(platform::SystemNetworkStatusOS(), clock);
  }
  return s;
}

// ---- options

Option WithNetworkStatus(std::shared_ptr<networkstatus::Source> source) {
  // Assigning even a null pointer fills the optional, so newNetDiagState can tell "no source" from
  // "not set" and does not fall back to the system's.
  return [source = std::move(source)](ClientConfig& c) { c.diagnosis.networkSource = source; };
}
Option WithVPNConnected(std::function<bool()> connected) {
  return [connected = std::move(connected)](ClientConfig& c) { c.diagnosis.vpnConnected = connected; };
}
Option WithTunnelTransition(std::function<bool()> transition) {
  return [transition = std::move(transition)](ClientConfig& c) { c.diagnosis.tunnelTransition = transition; };
}
Option WithNetworkEventObserver(NetworkEventObserver observer) {
  return [observer = std::move(observer)](ClientConfig& c) { c.diagnosis.eventObserver = observer; };
}
Option WithNetworkProbeLogger(ProbeLogger logger) {
  return [logger = std::move(logger)](ClientConfig& c) { c.diagnosis.probeLogger = logger; };
}
Option WithNeutralProbeURL(std::string url) {
  return [url = std::move(url)](ClientConfig& c) { c.diagnosis.neutralProbeURL = url; };
}

// ---- small readings

State Client::networkState() const { return diag_->source ? diag_->source->Snapshot() : State{}; }

bool Client::connectedVPN() const { return diag_->opts.vpnConnected && diag_->opts.vpnConnected(); }

bool Client::inTunnelTransition() const { return diag_->opts.tunnelTransition && diag_->opts.tunnelTransition(); }

// A zero time means no sample and is never fresh. The window is open at its end: with 30 s, an age
// of 29 s counts and 30 s does not.
bool Client::fresh(const base::Time& t, base::Duration window) const {
  return !t.IsZero() && clock_->Since(t) < window;
}

bool Client::recentNeutralValidation() const {
  std::lock_guard lock(diag_->probeMu);
  return diag_->neutralOK && fresh(diag_->neutralAt, kNeutralReuse);
}

// The caller holds probeMu; std::mutex is not recursive, so code already under the lock must use
// this and not recentSuccess.
bool Client::recentSuccessLocked() const {
  return fresh(diag_->apiOKAt, kRecentSuccess) || fresh(diag_->neutralOKAt, kRecentSuccess);
}

bool Client::recentSuccess() const {
  std::lock_guard lock(diag_->probeMu);
  return recentSuccessLocked();
}

void Client::recordAPISuccess() {
  std::lock_guard lock(diag_->probeMu);
  diag_->apiOKAt = clock_->Now();
}

NetworkEvidence Client::LastNetworkEvidence() const {
  std::lock_guard lock(diag_->probeMu);
  const NetworkEvidence& e = diag_->evidence;
  if (!e.At.IsZero() && clock_->Since(e.At) <= kRecentSuccess) return e;
  return NetworkEvidence{"skipped", "skipped", base::Time()};
}

void Client::setEvidenceAPI(bool reachable) {
  std::lock_guard lock(diag_->probeMu);
  NetworkEvidence& e = diag_->evidence;
  e.APIProbe = reachable ? "ok" : "failed";
  // A time already there is kept, so the API result does not make an older neutral result look
  // newer; it sets the time only when there is none.
  if (e.At.IsZero()) e.At = clock_->Now();
  if (e.NeutralProbe.empty()) e.NeutralProbe = "skipped";
}

// Call it without probeMu: LastNetworkEvidence takes that lock, and the observer must run outside
// it.
void Client::emitSuppressed(const Context& ctx, const networkstatus::Code& code, std::string_view reason) {
  if (!diag_->opts.eventObserver) return;
  NetworkEvent ev{code, std::string(reason), NetworkTrigger(ctx), LastNetworkEvidence()};
  diag_->opts.eventObserver(ev);
}

Error Client::newFailure(const networkstatus::Code& code, const State& state, Error cause, std::string evidence) {
  auto f = std::make_shared<Failure>();
  f->code = code;
  f->state = state;
  f->entry = ActiveBaseURL();
  f->cause = std::move(cause);
  f->evidence = std::move(evidence);
  return Error(std::shared_ptr<const base::ErrorNode>(std::move(f)));
}

// The verdict is held as const, so the elapsed time goes onto a copy. Only a verdict at the top is
// handled; a suppressed or plain error comes back as it is.
Error Client::withRequestElapsed(Error classified, base::Duration elapsed) {
  const auto* f = dynamic_cast<const Failure*>(classified.Node());
  if (!f) return classified;
  auto copy = std::make_shared<Failure>(*f);
  copy->elapsed = elapsed;
  return Error(std::shared_ptr<const base::ErrorNode>(std::move(copy)));
}

// ---- pre-check

Error Client::CheckNetwork(const Context& ctx) {
  if (Error e = ctx.Err()) return e;
  State state = networkState();
  if (!state.Known) return {};
  networkstatus::Code candidate;
  if (state.Available) {
    if (state.Internet) return {};
    if (inTunnelTransition() || recentNeutralValidation()) return {};
    if (connectedVPN()) {
      emitSuppressed(ctx, networkstatus::CodeNoInternet, kReasonTunnelPresent);
      return {};
    }
    if (recentSuccess()) {
      emitSuppressed(ctx, networkstatus::CodeNoInternet, kReasonRecentAPIOK);
      return {};
    }
    candidate = networkstatus::CodeNoInternet;
  } else {
    candidate = connectedVPN() ? networkstatus::CodeTunnelNoNetwork : networkstatus::CodeNoNetwork;
  }
  // An own domain that answers overrules the system's report. Under a tunnel without network, or
  // while a tunnel is changing, they are not asked and the candidate stands.
  if (candidate != networkstatus::CodeTunnelNoNetwork && !inTunnelTransition() && verifyOwnDomains(ctx)) return {};
  return newFailure(candidate, state, {});
}

// ---- classification

Error Client::ClassifyFailure(const Context& ctx, const Error& err) {
  if (!err) return {};
  if (errors::As<Failure>(err)) return err;
  if (errors::Is(err, ErrNoLocalToken) || errors::Is(err, ErrStaleSession) || errors::Is(err, ErrUnauthorized)) {
    return err;
  }
  const APIError* api = errors::As<APIError>(err);
  if (api && (!api->Code.empty() || !api->ErrorText.empty())) return err;
  if (errors::Is(err, base::Canceled)) return err;

  if (Error t = classifyCertificateTime(err)) return t;

  // CheckNetwork returns the context's own error first, so an ended request would never be judged.
  // Dropping the cancellation but keeping the values leaves the trigger word for the observer.
  const Context values = base::WithoutCancel(ctx);
  if (Error pre = CheckNetwork(values)) {
    if (const auto* f = dynamic_cast<const Failure*>(pre.Node())) {
      auto copy = std::make_shared<Failure>(*f);
      copy->cause = err;
      return Error(std::shared_ptr<const base::ErrorNode>(std::move(copy)));
    }
    return pre;
  }

  if (Error t = classifyClockSkew(ctx, err)) return t;

  const State state = networkState();
  // A request whose own deadline has passed still gets its probes, under a fresh limit.
  Context probeCtx = ctx;
  base::CancelFunc cancel;
  // The limit covers one ping time-out for each base URL plus 5 s. A context that was cancelled
  // before its deadline is not renewed, so its probes still see the cancellation.
  if (auto dl = ctx.Deadline(); dl && !ctx.GetClock().Now().Before(*dl)) {
    base::Duration limit = static_cast<int64_t>(BaseURLs().size()) * kPingTimeout + std::chrono::seconds(5);
    std::tie(probeCtx, cancel) = base::WithTimeout(values, limit, clock_);
  }
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() {
      if (f) f();
    }
  } cancelOnExit{cancel};

  networkstatus::Code code;
  std::string reason;
  const bool vpn = connectedVPN();
  if (platform::IsNetworkUnreachable(err)) {
    code = vpn ? networkstatus::CodeTunnelNoNetwork : networkstatus::CodeNoNetwork;
  } else {
    const bool classifiable = state.Known && isClassifiableFailure(err);
    if (!vpn && !inTunnelTransition() && classifiable) {
      ownProbeOutcome out = probeOwnDomains(probeCtx);
      recordOwnValidation(out.ok);
      setEvidenceAPI(out.ok);
      if (!out.ok) {
        ownDownDecision d = classifyOwnDomainsDown(probeCtx);
        code = std::move(d.code);
        reason = std::move(d.reason);
      }
    } else if (vpn && classifiable) {
      emitSuppressed(ctx, networkstatus::CodeNoInternet, kReasonTunnelPresent);
    }
    // This also runs after a softened own-domain verdict, whose code is empty: a time-out then
    // becomes N4, and below a bare 503 becomes S2, instead of a SuppressedNetworkError.
    if (code.empty() && isTimeoutError(err)) {
      if (vpn) {
        emitSuppressed(ctx, networkstatus::CodeTimeout, kReasonTunnelPresent);
      } else {
        code = networkstatus::CodeTimeout;
      }
    }
    if (code.empty() && api && api->StatusCode >= 500) code = networkstatus::CodeServerError;
  }
  if (!code.empty()) return newFailure(code, state, err);
  if (!reason.empty()) {
    return errors::Make<SuppressedNetworkError>(networkstatus::CodeNoInternet, reason, err);
  }
  return err;
}

// An empty code with a reason tells ClassifyFailure to soften; a code is a firm verdict. The order
// goes from the neutral page or its cached result, through a success within 60 s, to a confirming
// probe that may have to wait.
Client::ownDownDecision Client::classifyOwnDomainsDown(const Context& ctx) {
  if (neutralInternet(ctx)) return {networkstatus::CodeAPIUnreachable, {}};
  if (recentSuccess()) {
    emitSuppressed(ctx, networkstatus::CodeNoInternet, kReasonRecentAPIOK);
    return {{}, std::string(kReasonRecentAPIOK)};
  }
  if (confirmNeutralFailure(ctx)) {
    State s = networkState();
    return {s.Known && !s.Available ? networkstatus::CodeNoNetwork : networkstatus::CodeNoInternet, {}};
  }
  emitSuppressed(ctx, networkstatus::CodeNoInternet, kReasonSingleProbe);
  // A false from confirmNeutralFailure can also mean that the wait was cut short, which proves
  // nothing about the neutral page.
  if (ctx.Err()) return {{}, std::string(kReasonSingleProbe)};
  // The confirming probe reached the neutral page: the internet works, the provider does not.
  return {networkstatus::CodeAPIUnreachable, {}};
}

// ---- the neutral probe

bool Client::neutralInternet(const Context& ctx) {
  // Held through the probe, so callers arriving meanwhile wait and then reuse its result instead
  // of sending their own.
  std::lock_guard lock(diag_->probeMu);
  if (fresh(diag_->neutralAt, kNeutralReuse)) return diag_->neutralOK;
  return probeNeutralLocked(ctx, false);
}

bool Client::probeNeutralLocked(const Context& ctx, bool confirming) {
  auto [pctx, cancel] = base::WithTimeout(ctx, kNeutralProbeTimeout, clock_);
  bool ok = neutralHTTPProbe(pctx);
  // Read before cancel(), which would itself end the context and turn each failure into a
  // "timeout".
  bool ended = static_cast<bool>(pctx.Err());
  cancel();
  NetDiagState& d = *diag_;
  base::Time now = clock_->Now();
  d.neutralOK = ok;
  d.neutralAt = now;
  // A first failure stays unconfirmed; confirmNeutralFailure accepts a fresh failure as final only
  // with this flag.
  d.neutralConfirmed = !ok && confirming;
  if (ok) {
    d.neutralOKAt = now;
    d.evidence.NeutralProbe = "ok";
  } else {
    d.evidence.NeutralProbe = ended ? "timeout" : "failed";
  }
  d.evidence.At = now;
  return ok;
}

bool Client::neutralHTTPProbe(const Context& ctx) {
  // A client of its own over the same transport, so that its limit is the probe's.
  platform::HTTPClientOptions o = httpClient_->Options();
  o.timeout = kNeutralProbeTimeout;
  platform::HTTPClient http(std::move(o));
  platform::HTTPRequest req;
  req.url = diag_->opts.neutralProbeURL;
  req.follow_redirects = false;
  req.max_body = kNeutralMaxBody;
  auto resp = http.Do(ctx, req);
  if (!resp) return false;
  recordServerDate("neutral_probe", resp->headers);
  if (resp->body_error || resp->truncated) return false;
  return resp->status == 200 && resp->body == kNeutralProbeBody;
}

// True means that a confirming probe failed, now or within the last 30 s. After a failure 1 s ago
// it waits 2 s; after one 3 s ago it probes at once. probeMu stays held throughout, so no other
// neutral probe comes between.
bool Client::confirmNeutralFailure(const Context& ctx) {
  std::lock_guard lock(diag_->probeMu);
  NetDiagState& d = *diag_;
  if (fresh(d.neutralAt, kNeutralReuse)) {
    if (d.neutralOK) return false;
    if (d.neutralConfirmed) return true;
  }
  if (!d.neutralAt.IsZero()) {
    base::Duration wait = kConfirmGap - clock_->Since(d.neutralAt);
    if (wait > base::Duration::zero() && clock_->Sleep(ctx, wait)) return false;
  }
  return !probeNeutralLocked(ctx, true);
}

// Clearing the time makes the next neutralInternet probe again once a failure is 5 s old instead
// of 30; a success keeps its full window.
void Client::expireNegativeProbe() {
  std::lock_guard lock(diag_->probeMu);
  NetDiagState& d = *diag_;
  if (!d.neutralAt.IsZero() && !d.neutralOK && clock_->Since(d.neutralAt) >= kNegativeProbeExpiry) {
    d.neutralAt = base::Time();
    d.neutralConfirmed = false;
  }
}

// ---- recovery and resets

bool Client::ValidateNetworkRecovery(const Context& ctx) {
  if (ctx.Err()) return false;
  State s = networkState();
  if (s.Known && !s.Available) {
    if (connectedVPN() || inTunnelTransition()) return false;
    return verifyOwnDomains(ctx);
  }
  if (connectedVPN()) return true;
  if (inTunnelTransition()) return false;
  // Must come before neutralInternet, which would otherwise return the cached failure for up to 30
  // s although the system reports internet again.
  if (s.Known && s.Internet) expireNegativeProbe();
  if (verifyOwnDomains(ctx)) return true;
  return neutralInternet(ctx);
}

// The two locks are taken one after the other and not nested, since ownMu is held alone. A zero
// time makes a cached result stale, so results from before the call no longer count.
void Client::InvalidateNetworkProbe() {
  {
    std::lock_guard lock(diag_->probeMu);
    NetDiagState& d = *diag_;
    d.neutralAt = base::Time();
    d.neutralOK = false;
    d.neutralConfirmed = false;
    d.neutralOKAt = base::Time();
    d.apiOKAt = base::Time();
    d.evidence = NetworkEvidence{};
  }
  std::lock_guard lock(diag_->ownMu);
  diag_->ownAt = base::Time();
}

void Client::NotifyClockChanged() {
  clearClockFailure();
  InvalidateNetworkProbe();
  DropIdleConnections();
}

void Client::DropIdleConnections() {
  if (httpClient_) httpClient_->CloseIdleConnections();
}

}  // namespace ormel::api

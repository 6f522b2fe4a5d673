/*
 * Probes a list of URLs in rounds and decides whether enough of them answered. Run drives the
 * rounds, pauses between them and adds up the tallies; runRound gives every target its own task
 * and waits for them all; probeOne makes one request and turns whatever happens into a
 * TargetResult, so failures travel as text in the result. The tallies live in the Result being
 * built, not in the Prober. The to_json functions write that result out for export.
 */
#include "internal/reachability/prober.h"

#include <algorithm>
#include <set>

#include "internal/base/netaddr.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/platform/http_client.h"

namespace ormel::reachability {

using base::Duration;

namespace detail {

base::Error sleepContext(const base::Clock& clock, const base::Context& ctx, Duration d) {
  return clock.Sleep(ctx, d);
}

int requiredFor(int required, const std::vector<std::string>& targets) {
  if (required <= 0) required = kDefaultRequired;
  // A backend that names a single target must not make every probe fail.
  int distinct = static_cast<int>(std::set<std::string>(targets.begin(), targets.end()).size());
  // With targets a, a, b and the default of 2, the distinct count is 2 and 2 is needed; with a
  // alone, 1. The outer max matters for an empty list: min(2, 0) is 0, which zero successes would
  // meet, so a run without targets would pass.
  return std::max(1, std::min(required, distinct));
}

}  // namespace detail

namespace {

// curl words an expired certificate differently from what the clock hint looks for; the
// typed verification result decides, not curl's text.
std::string probeErrorText(const base::Error& err) {
  const platform::TransportError* t = platform::AsTransportError(err);
  if (t && (t->Certificate() == platform::CertificateProblem::kExpired ||
            t->Certificate() == platform::CertificateProblem::kNotYetValid)) {
    // CertificateTimeFailure finds these failures by searching for kCertificateTimeText, so the
    // constant has to stay in this message word for word.
    return fmt::format("Get {}: tls {} ({})", base::Quote(t->URL()), kCertificateTimeText, t->Detail());
  }
  return err.Message();
}

}  // namespace

int Result::SuccessCount() const { return std::min(DistinctSuccess, 3); }

std::optional<std::string> Result::CertificateTimeFailure() const {
  if (Passed || DistinctSuccess > 0) return std::nullopt;
  for (const auto& round : Rounds) {
    for (const auto& t : round.Results) {
      if (!t.OK && t.Error.find(kCertificateTimeText) != std::string::npos) return t.Error;
    }
  }
  return std::nullopt;
}

Result Prober::Run(const base::Context& ctx) const {
  const base::Clock& clk = clock();
  const base::Time start = clk.Now();
  const int rounds = Rounds > 0 ? Rounds : kDefaultRounds;
  const Duration gap = RoundGap > Duration::zero() ? RoundGap : kDefaultRoundGap;
  const Duration limit = TargetTimeout > Duration::zero() ? TargetTimeout : kDefaultTargetTimeout;
  const int required = detail::requiredFor(Required, Targets);

  Result res;
  std::set<std::string> succeeded;
  for (int round = 1; round <= rounds; ++round) {
    if (round > 1) {
      base::Error paused = Sleep ? Sleep(ctx, gap) : detail::sleepContext(clk, ctx, gap);
      // Rounds that already ran stay in the result, and Passed is still false here.
      if (paused) break;
    }
    res.Rounds.push_back(runRound(ctx, round, limit));
    // This reference points into res.Rounds and holds only until the next push_back, which may
    // move the elements.
    const RoundResult& rr = res.Rounds.back();
    for (const auto& t : rr.Results) {
      // The set is keyed by target text and lives across rounds, so a target that answers in both
      // rounds counts once.
      if (t.OK) succeeded.insert(t.Target);
    }
    res.DistinctSuccess = static_cast<int>(succeeded.size());
    res.MaxRoundSuccess = std::max(res.MaxRoundSuccess, rr.Successes);
    res.SuccessCountLast = rr.Successes;
    // Called before the pass check, so the round that decides the run is reported too.
    if (OnRound) OnRound(rr);
    // The second condition adds up rounds: with 2 needed, a answering only in round 1 and b only
    // in round 2 passes after round 2, though neither round had two successes.
    if (rr.Successes >= required || res.DistinctSuccess >= required) {
      res.Passed = true;
      break;
    }
    // Checked after the pass test, so a round with enough answers still passes when the context
    // ended during it. Otherwise the run stops here without starting another pause.
    if (ctx.Err()) break;
  }
  res.TotalDuration = clk.Now().Sub(start);
  return res;
}

RoundResult Prober::runRound(const base::Context& ctx, int round, Duration limit) const {
  RoundResult rr;
  rr.Round = round;
  // Sized before any task starts: each task writes only its own slot, so no lock is needed,
  // nothing is reallocated and the order of Targets is kept.
  rr.Results.resize(Targets.size());
  {
    base::TaskGroup tasks;
    for (size_t i = 0; i < Targets.size(); ++i) {
      auto task = [this, &ctx, &rr, i, round, limit] { rr.Results[i] = probeOne(ctx, Targets[i], round, limit); };
      // A task the group does not take runs on this thread instead, so its slot is still filled.
      if (!tasks.Go(task)) task();
    }
    // The tasks hold references to rr and ctx, so they must be finished before rr is read or
    // returned.
    tasks.Wait();
  }
  for (const auto& t : rr.Results) rr.Successes += t.OK ? 1 : 0;
  return rr;
}

TargetResult Prober::probeOne(const base::Context& ctx, const std::string& target, int round, Duration limit) const {
  const base::Clock& clk = clock();
  const base::Time start = clk.Now();
  TargetResult r;
  r.Target = target;
  r.Round = round;

  // The limit bounds real network waits, so it is on the real clock whatever the stopwatch is.
  auto [tctx, cancel] = base::WithTimeout(ctx, limit, &base::RealClock());

  // A transport of its own: nothing pooled, nothing shared with other targets or rounds, no
  // proxy from the environment (the tunnel is what is being tested).
  platform::HTTPClientOptions opts;
  opts.timeout = limit;
  opts.ca_pem = CAPEM;
  opts.proxy = [](const std::string&) -> base::Result<std::string> { return std::string(); };
  if (Dial) {
    // The host is passed on as the client gave it, so a Dialer may receive a name and decide
    // itself where it is resolved.
    opts.dial = [dial = Dial](const base::Context& c, const platform::DialTarget& t) -> base::Result<int> {
      return dial(c, "tcp", base::JoinHostPort(t.host, std::to_string(t.port)));
    };
  }
  {
    // The block ends the client's life before the stopwatch is read, so its teardown is part of
    // the duration.
    platform::HTTPClient client(opts);
    platform::HTTPRequest req;
    req.method = "GET";
    req.url = target;
    req.headers.Set("User-Agent", std::string(kProbeUserAgent));
    req.headers.Set("Cache-Control", "no-cache");
    req.follow_redirects = false;  // the redirect itself is the answer
    req.no_replay = true;          // a fresh connection, closed afterwards
    req.max_body = kMaxProbeBody;
    auto resp = client.Do(tctx, req);
    client.CloseIdleConnections();
    if (!resp) {
      r.Error = probeErrorText(resp.error());
    } else {
      r.Status = resp->status;
      // A 503 leaves OK false but has a Status and no Error, so an empty Error does not mean
      // success.
      r.OK = resp->status >= 1 && resp->status <= 499;
    }
  }
  cancel();
  r.Duration = clk.Now().Sub(start);
  return r;
}

void to_json(base::OrderedJson& j, const TargetResult& r) {
  // The keys appear in the order of these calls. A duration of 1500 ms is written as 1500000000.
  j = base::ObjectWriter()
          .Set("target", r.Target)
          .Set("round", r.Round)
          .Set("ok", r.OK)
          .SetOmitEmpty("status", r.Status)
          .Set("duration", static_cast<int64_t>(r.Duration.count()))
          .SetOmitEmpty("error", r.Error)
          .Take();
}

void to_json(base::OrderedJson& j, const RoundResult& r) {
  j = base::ObjectWriter().Set("round", r.Round).Set("successes", r.Successes).Set("results", r.Results).Take();
}

void to_json(base::OrderedJson& j, const Result& r) {
  j = base::ObjectWriter()
          .Set("passed", r.Passed)
          .Set("rounds", r.Rounds)
          .Set("distinctSuccess", r.DistinctSuccess)
          .Set("maxRoundSuccess", r.MaxRoundSuccess)
          .Set("totalDuration", static_cast<int64_t>(r.TotalDuration.count()))
          .Set("successCountLast", r.SuccessCountLast)
          .Take();
}

}  // namespace ormel::reachability

#pragma once
// Whether a tunnel carries traffic: a few rounds of fetching well-known addresses through
// it, every target of a round in parallel, until enough different targets have answered.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/reachability/socks5.h"

namespace ormel::reachability {

inline constexpr base::Duration kDefaultTargetTimeout = std::chrono::seconds(6);
inline constexpr base::Duration kDefaultRoundGap = std::chrono::seconds(4);
inline constexpr int kDefaultRounds = 2;
inline constexpr int kDefaultRequired = 2;
// Body bytes read (and discarded) of an answer.
inline constexpr size_t kMaxProbeBody = 16384;
inline constexpr std::string_view kProbeUserAgent = "Ormel-Windows-Probe/1.0";
// The text in the error of a certificate that is outside its validity window.
inline constexpr std::string_view kCertificateTimeText = "certificate has expired or is not yet valid";

// One target in one round.
struct TargetResult {
  std::string Target;
  int Round = 0;  // from 1
  // Answered with a status from 1 to 499: redirects and client errors count as reachable.
  bool OK = false;
  int Status = 0;  // 0 when no answer arrived
  base::Duration Duration{0};
  std::string Error;  // the failure when there was no answer
};

struct RoundResult {
  int Round = 0;
  int Successes = 0;
  std::vector<TargetResult> Results;  // in the order of the targets
};

struct Result {
  bool Passed = false;
  std::vector<RoundResult> Rounds;  // every round that ran
  int DistinctSuccess = 0;          // different targets that succeeded in any round
  int MaxRoundSuccess = 0;
  base::Duration TotalDuration{0};
  int SuccessCountLast = 0;  // successes of the last round that ran

  // DistinctSuccess, capped at 3.
  int SuccessCount() const;
  // When the run failed with no target answering: the first failure that is about the
  // certificate's validity window (the device clock is probably wrong).
  std::optional<std::string> CertificateTimeFailure() const;
};

using SleepFunc = std::function<base::Error(const base::Context& ctx, base::Duration d)>;

// A plain value; zero or negative fields take the defaults.
struct Prober {
  std::vector<std::string> Targets;
  Dialer Dial;                         // absent: direct connections
  base::Duration TargetTimeout{0};     // one target's whole request and TLS handshake; 6 s
  base::Duration RoundGap{0};          // pause before every round but the first; 4 s
  int Rounds = 0;                      // most rounds; 2
  // Successes needed; 2. Never more than the number of different targets, so a short
  // target list can still pass.
  int Required = 0;
  SleepFunc Sleep;                               // absent: a pause on Clock
  std::function<void(const RoundResult&)> OnRound;  // after each round
  // PEM certificates to trust instead of the system's store; tests only.
  std::string CAPEM;
  // Stopwatch and default pause; the real clock when absent.
  const base::Clock* Clock = nullptr;

  // Never fails: failures are in the result; a run cut short by the context has Passed false.
  Result Run(const base::Context& ctx) const;

 private:
  RoundResult runRound(const base::Context& ctx, int round, base::Duration limit) const;
  TargetResult probeOne(const base::Context& ctx, const std::string& target, int round, base::Duration limit) const;
  const base::Clock& clock() const { return Clock ? *Clock : base::RealClock(); }
};

namespace detail {
// Pauses d on clock, or until the context ends (its error then).
base::Error sleepContext(const base::Clock& clock, const base::Context& ctx, base::Duration d);
// The Required a run uses: the default for zero, never more than the different targets,
// never less than 1.
int requiredFor(int required, const std::vector<std::string>& targets);
}  // namespace detail

// The debug-log export's form: keys in field order, durations as signed nanoseconds.
void to_json(base::OrderedJson& j, const TargetResult& r);
void to_json(base::OrderedJson& j, const RoundResult& r);
void to_json(base::OrderedJson& j, const Result& r);

}  // namespace ormel::reachability

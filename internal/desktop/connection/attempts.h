#pragma once
// The desktop side of a tunnel attempt. The service starts and stops tunnels as attempts with
// identifiers and never pushes anything: a start or stop is sent with a short limit, then the
// status is polled until the attempt reached its outcome, checking that the service still runs
// the attempt this program started, and the service's evidence is copied into the attempt's
// record.
//
// Operations run on the caller's thread; two may overlap (a start and a user's stop): each
// reads the attempt identifier when it needs it, and the identity checks turn a change made by
// the other into an error instead of a wrong result.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/desktop/connection/evidence.h"
#include "internal/desktop/connection/transition.h"
#include "internal/ipc/client.h"

namespace ormel::desktop::connection {

// Recognised by identity: a clean-up of the service did not complete.
extern const base::Error ErrCleanupIncomplete;
extern const base::Error ErrAttemptIdentityChanged;
extern const base::Error ErrStoppedIdentityChanged;

inline constexpr base::Duration kStartCallLimit = std::chrono::seconds(2);
// A start and all its polls: the service gives up a start after 70 s; a service that keeps
// answering "connecting", or stops answering, must not hold the connect run longer.
inline constexpr base::Duration kStartBound = std::chrono::seconds(75);
inline constexpr base::Duration kStatusPollLimit = std::chrono::seconds(4);
inline constexpr base::Duration kPollInterval = std::chrono::milliseconds(250);
inline constexpr base::Duration kStopBound = std::chrono::seconds(9);
inline constexpr base::Duration kStopCallLimit = std::chrono::seconds(4);
inline constexpr int kStopTries = 3;

// Readings of a status.
bool statusEnded(const ipc::StatusResult& s);
bool cleanupFailed(const ipc::StatusResult& s);
bool serviceIdle(const ipc::StatusResult& s);

struct StartOutcome {
  std::string attemptID;
  std::string status;
  base::Error err;
};

struct AttemptHooks {
  // A support-log line while diagnostic logs are on.
  std::function<void(std::string_view)> log{};
  // A status read by a stop that found the attempt ended (the tunnel truth); may be empty.
  std::function<void(const ipc::StatusResult&)> observe{};
  // A start that carried a routing selection reached "connected"; may be empty.
  std::function<void(const base::Context&)> established{};
};

class TunnelAttempts {
 public:
  TunnelAttempts(ipc::Client& ipc, const base::Clock& clock, TunnelTransition& transition, AttemptEvidence& evidence,
                 AttemptHooks hooks)
      : ipc_(ipc), clock_(clock), transition_(transition), evidence_(evidence), hooks_(std::move(hooks)) {}

  void setTunnelAttempt(std::string id, uint64_t index);
  void setTunnelAttemptID(std::string id);
  std::string currentAttemptID() const;

  // Before a new start: no error when the service is idle (settle then sees the status); a
  // running tunnel is stopped with stop (trigger "switching").
  using StopFunc = std::function<base::Error(const base::Context&)>;
  base::Error ensureTunnelIdle(const base::Context& ctx, const StopFunc& stop,
                               const std::function<void(const ipc::StatusResult&)>& settle = {});
  StartOutcome startTunnelAttempt(const base::Context& ctx, uint64_t index, const ipc::StartTunnelParams& p);
  std::pair<ipc::StopTunnelResult, base::Error> stopTunnelAttempt(const base::Context& ctx, const std::string& reason);
  bool serviceCleanupSettled(const base::Context& ctx, base::Duration limit);

  void recordServiceAttempt(uint64_t index, const ipc::StatusResult& s);
  // After a start without an answer: the live attempt the service shows becomes the current
  // one; with timedOut the reads go on for kStartCallLimit. True when one was found.
  bool adoptLateAttempt(const base::Context& ctx, uint64_t index, bool timedOut);

 private:
  StartOutcome pollStart(const base::Context& ctx, uint64_t index, const ipc::StartTunnelParams& p,
                         const std::string& answered);

  ipc::Client& ipc_;
  const base::Clock& clock_;
  TunnelTransition& transition_;
  AttemptEvidence& evidence_;
  const AttemptHooks hooks_;

  mutable std::mutex mu_;  // tunnelAttemptMu
  std::string attemptID_;  // guarded by mu_
  uint64_t evidenceIndex_ = 0;  // guarded by mu_
};

}  // namespace ormel::desktop::connection

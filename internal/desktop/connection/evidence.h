#pragma once
// The in-memory evidence of each connect attempt: what the desktop program sent when and what
// the service answered about it. Kept for the last attempts only, so that a long session of
// reconnects does not grow it without bound.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/ipc/records.h"
#include "internal/reachability/prober.h"

namespace ormel::desktop::connection {

inline constexpr size_t kEvidenceRecords = 50;

struct AttemptRecord {
  uint64_t Index = 0;
  std::string NodeID, Mode, AttemptID;
  base::Time ConfigStartedAt, ConfigCompletedAt, StartSentAt, StartAckAt;
  std::string StartResult;  // "ack", "ipc_timeout" or "ipc_error"
  std::optional<ipc::TunnelAttemptEvidence> ServiceAttempt;
  base::Time R1StartedAt, R1CompletedAt;
  std::optional<bool> ProbeResult;
  std::vector<reachability::RoundResult> ProbeRounds;
  base::Time ConnectSentAt;
  std::string TerminalState, FailureReason, CleanupTrigger;
  base::Time StopSentAt, StopTerminalAt;
};

// A copy of the record for another owner: the service's evidence with its phase durations and
// the probe rounds with their target results are values of the copy's own.
AttemptRecord cloneConnectionAttemptRecord(const AttemptRecord& r);

class AttemptEvidence {
 public:
  // A new record; its index is never reused.
  uint64_t beginConnectionAttempt(std::string nodeID, std::string mode, base::Time configStartedAt);
  // An index that names no record (never made, or pushed out) and an empty change are ignored;
  // the change runs under the list's lock.
  void updateConnectionAttempt(uint64_t index, const std::function<void(AttemptRecord&)>& change);
  std::optional<AttemptRecord> get(uint64_t index) const;
  std::vector<AttemptRecord> records() const;

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 1;                // guarded by mu_
  std::deque<AttemptRecord> list_;   // guarded by mu_; oldest first
};

}  // namespace ormel::desktop::connection

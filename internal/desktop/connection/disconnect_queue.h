#pragma once
// The persistent queue of disconnect reports (pending-disconnects.json): every connection the
// backend recorded is ended there, also when the report cannot be delivered at once. A report
// that fails in a way worth repeating waits in the file, oldest first, and is replayed before
// any new report, until the backend accepts it, refuses it for good or it failed 20 times; at
// most 50 wait.
//
// Locks: replayMu_ before queueMu_, never the other way. replayMu_ is held for a whole replay,
// send or settlement (network waits and back-off included), so that deliveries go one at a time
// and a new report never overtakes a queued one; waiting for it ends with the caller's context.
// queueMu_ is held for one load-change-save of the file only, so an addition never waits for a
// delivery, and a replay re-reads the file for every change and never loses an entry added
// meanwhile.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/records_connection.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace ormel::desktop::connection {

inline constexpr size_t kMaxPendingDisconnects = 50;
inline constexpr int kMaxDisconnectAttempts = 20;
// The queue is at most 50 small records; a larger file is no queue of ours.
inline constexpr int64_t kMaxQueueFileBytes = 1 << 20;
inline constexpr base::Duration kSettleFirstBackoff = std::chrono::milliseconds(500);
inline constexpr base::Duration kSettleMaxBackoff = std::chrono::seconds(10);

struct PendingDisconnect {
  api::DisconnectRequest Request{};
  base::Time CreatedAt{};
  int64_t Attempts = 1;
  std::string LastError{};
};
void to_json(base::OrderedJson& j, const PendingDisconnect& p);
base::Error DecodeJson(const base::Json& v, PendingDisconnect& p, std::string_view path);

// Whether a failed delivery may be tried again: transport failures, 429 and 5xx yes; an
// invalid session and other refusals no.
bool shouldRetryDisconnect(const base::Error& err);

struct DisconnectQueueDeps {
  std::string path{};
  const base::Clock* clock = nullptr;
  std::function<base::Result<api::DisconnectResponse>(const base::Context&, const api::DisconnectRequest&)>
      deliver{};
  // A support-log line while diagnostic logs are on.
  std::function<void(std::string_view)> log{};
  // The device has no network: a settlement gives up at once.
  std::function<bool()> networkDown{};
};

// What a replay or a send gives: the last delivered response (with the newest traffic state
// any delivered response carried) and an error.
struct DeliveryOutcome {
  std::optional<api::DisconnectResponse> response{};
  base::Error err{};
};

class DisconnectQueue {
 public:
  explicit DisconnectQueue(DisconnectQueueDeps deps);

  // The entries in file order; an unreadable file's error.
  base::Result<std::vector<PendingDisconnect>> load() const;
  // Adds the request without sending it; a failure is only logged.
  void enqueue(const api::DisconnectRequest& req);
  // Adds the request with the failure of its first delivery (none: attempts 1, no error).
  base::Error enqueueFailed(const base::Error& cause, const api::DisconnectRequest& req);
  // The entry after a delivery: kept with one more attempt, or removed. True when removed.
  base::Result<bool> update(const std::string& eventID, const base::Error& deliveryErr);
  void remove(const std::string& eventID);

  // Sends the queued reports in order.
  DeliveryOutcome replay(const base::Context& ctx);
  // Replays, then sends the request; a retryable failure queues it.
  DeliveryOutcome reportWithQueue(const base::Context& ctx, const api::DisconnectRequest& req);
  // Sends the request until the backend takes it or refuses it for good, with back-off.
  base::Error settle(const base::Context& ctx, const api::DisconnectRequest& req);

  const std::string& path() const { return deps_.path; }

 private:
  // The replay lock; the context's error when it ended first.
  base::Error lockReplay(const base::Context& ctx);
  void unlockReplay();
  DeliveryOutcome replayLocked(const base::Context& ctx);

  base::Result<std::vector<PendingDisconnect>> loadLocked() const;
  base::Error saveLocked(const std::vector<PendingDisconnect>& list) const;
  void log(std::string_view line) const;

  const DisconnectQueueDeps deps_;

  std::mutex replayMu_;  // guards replayHeld_; disconnectReplayMu is replayHeld_
  std::condition_variable replayCv_;
  bool replayHeld_ = false;

  mutable std::mutex queueMu_;  // disconnectQueueMu: every load-change-save of the file
};

}  // namespace ormel::desktop::connection

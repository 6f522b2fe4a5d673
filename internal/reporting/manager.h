#pragma once
// The analytics manager: the desktop program's one owner of usage-analytics state. It holds the
// install identity, the user's two reporting choices and whether the user must be asked first,
// the backend's reporting policy as last applied, two daily counters and the queue of events
// waiting for delivery, all in reporting.json (compact JSON, replaced atomically on every
// change). It decides whether usage analytics and crash reporting are on and tells its
// listeners whenever that decision or its context may have changed; every 10 s its flush loop
// delivers the queue to the analytics relay in batches.
//
// Every operation is safe from any thread. The option functions (BaseURL, APIIndex,
// ConnectionState) and the listeners are always called without the manager's lock, so they
// may call back into it; a caller must not hold a lock those functions take while it calls
// CurrentState, SubscribeState or an operation that notifies. Track never writes: it marks
// the file due and a writer task of the manager replaces it outside the lock, one write for
// every change made meanwhile, so neither Track nor CurrentState waits for the disk; the other
// changes write under the lock, as their callers need the write's outcome. The relay's POST
// never runs under the lock either, so Track never waits for the network.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/platform/http_client.h"
#include "internal/platform/region.h"
#include "internal/reporting/events.h"
#include "internal/reporting/record.h"

namespace ormel::reporting {

// "reporting directory required"
extern const base::Error ErrDirectoryRequired;
// "invalid reporting identifiers": the file's identifiers are not two different UUIDs.
extern const base::Error ErrInvalidIdentifiers;
// "reporting closed"
extern const base::Error ErrClosed;
// "analytics retry backoff": the relay asked for a pause, or the last delivery failed.
extern const base::Error ErrRetryBackoff;
// "analytics rate limited": the relay answered 429.
extern const base::Error ErrRateLimited;
// "analytics batch too large"
extern const base::Error ErrBatchTooLarge;
// "invalid analytics API URL" and "analytics API requires HTTPS"
extern const base::Error ErrInvalidAPIURL;
extern const base::Error ErrRequiresHTTPS;

// Given to New and never changed afterwards.
struct Options {
  std::string Directory;  // folder of reporting.json; required
  std::string Version;    // sent as "app_ver"
  std::string Build;      // sent as "build"
  std::string Channel;    // build channel: decides the environment word
  std::function<std::string()> BaseURL;          // backend base URL in use; may be absent
  std::function<int()> APIIndex;                 // its position in the client's list; may be absent
  std::function<std::string()> ConnectionState;  // "connected", "connecting" or "disconnected"
  // Model of the manager's own client: its settings (trust, proxy, dialler, time limit) are
  // copied. Absent: the system's trust with a 15 s limit.
  std::shared_ptr<const platform::HTTPClient> HTTPClient;
  // Two-letter region for the consent rule when the file is created; empty asks the system.
  std::string Region;
  // The region lookup when Region is empty; absent: the system's (platform::SystemRegionSource).
  std::shared_ptr<const platform::RegionSource> Regions;
  // Time of events, days, backoffs and the flush loop's ticks; absent: the real clock. It
  // must outlive the manager.
  const base::Clock* Clock = nullptr;
  // The sampling draw's random bytes; absent: base::RandomBytes.
  RandomSource Random;
  // Period of the flush loop; 0: 10 s. Tests that drive Flush themselves on a fake clock set
  // it beyond the time they cover.
  base::Duration FlushPeriod{0};
  // Gets one line for a failed write of the folder's files that no caller is told of (never
  // their content); for reporting.json only the first of a run of failures. Called without
  // the manager's lock, by the crash reporter also under its own: it must not call back into
  // either. May be absent.
  std::function<void(std::string_view line)> Log;
};

// The snapshot CurrentState returns and listeners receive.
struct State {
  bool AnalyticsEnabled = false;
  bool CrashEnabled = false;
  double ErrorSampleRate = 0;
  int64_t ConsentVersion = 0;
  std::string Version;
  std::string Build;
  std::string Channel;      // always "direct": the distribution channel
  std::string Environment;  // "production", "test" or "dev"
  std::string BaseURL;
  std::string ConnectionState;
  std::string SentryInstallID;
  int APIIndex = 0;
};

using StateListener = std::function<void(const State&)>;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Opens or creates reporting.json in opts.Directory (made 0700 with its parents) and starts
  // the flush loop. Fails with ErrDirectoryRequired, the folder's or the file's error, a
  // decoding error, ErrInvalidIdentifiers (the file is left untouched) or the write error.
  static base::Result<std::shared_ptr<Manager>> New(Options opts);
  // Stops the flush loop without a last delivery (Close delivers).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  struct Preferences Preferences() const;
  std::string InstallID() const;
  // The user allows usage analytics and no consent is pending; the policy is not consulted.
  bool UserConsent() const;
  std::string SentryInstallID() const;
  std::string ReportingDirectory() const;
  // The manager's own client (the crash relay's transport is built on it).
  std::shared_ptr<const platform::HTTPClient> HTTPClient() const;
  // The clock of the options (the crash reporter times its relay's retries on it).
  const base::Clock& Clock() const { return *clock_; }
  // Hands a line to the options' Log; an empty line or an absent Log does nothing.
  void Log(std::string_view line) const;
  struct State CurrentState() const;
  // Registers a listener and calls it once at once on the caller's thread. The result removes
  // it; calling that again does nothing.
  std::function<void()> SubscribeState(StateListener listener);

  // Applies the backend's reporting policy: rates outside 0..1 are dropped, a bad error rate
  // becomes 0.25, an empty Member keeps the held one.
  void ApplyConfig(struct Config cfg);
  // ErrClosed after Close; a write failure puts preferences, queue and backoff back.
  base::Error SetPreferences(bool usage_analytics, bool crash_reports);
  base::Error AcknowledgeConsent();
  // Forgets the account's identity in the policy and in the queued events; no listener is told.
  void ClearIdentity();
  // "free", "vip" or "trial"; any other word clears the membership. No listener is told.
  void UpdateMembership(std::string_view member);
  // Tracks "app_open" with {"cold": cold}.
  void Open(bool cold);
  // A last delivery of at most 2 s (a delivery in flight is cancelled first, its events stay
  // queued), then switches the manager off for good and ends the flush loop. A second call
  // returns at once.
  void Close();

  // Records an analytics event of the table; never fails, never waits for the network. The
  // caller's map is only read.
  void Track(std::string_view event, const base::Json& properties);
  // Sends the queue in batches of at most 100 until it is empty, a rule stops it or an error
  // occurs. Success when usage analytics is off or nothing is queued; ErrRetryBackoff while a
  // backoff runs; ErrRateLimited, "analytics HTTP <status>", ErrBatchTooLarge, the endpoint's
  // error, a transport error or a write error otherwise. One delivery runs at a time: a call
  // waits for the one running, at most until ctx ends.
  base::Error Flush(const base::Context& ctx);
  // Waits until every change Track made so far is on disk (or its write failed).
  void WaitWritten();

 private:
  explicit Manager(Options opts);

  // A mutex whose acquisition ends with a context.
  class FlushLock {
   public:
    base::Error Lock(const base::Context& ctx);
    void Unlock();

   private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
  };

  void run();
  base::Error persistLocked();
  // The line to log, outside the lock, for the outcome of a write of reporting.json: the
  // first failure after a success (or the start) only, so that a full disk under a stream of
  // events leaves one line.
  std::string writeFailureLineLocked(const base::Error& e);
  // Track's write: the writer task replaces the file soon, outside the lock.
  void requestWriteLocked();
  void writeLoop();
  base::Error savePreferencesLocked(bool usage, bool crash, int64_t consent_version, bool needs_consent);
  void notify();
  bool enabledLocked() const;
  bool crashEnabledLocked() const;
  bool shouldClearQueueLocked() const;
  // Declares the delivery in flight stale and cancels it.
  void cancelDeliveryLocked();
  // False when the event itself was the one dropped at the cap: nothing but the sequence changed.
  bool enqueueLocked(std::string_view event, base::Json props);
  std::string file() const;

  mutable std::mutex mu_;
  FlushLock flushMu_;
  const Options opts_;
  const base::Clock* clock_;
  std::shared_ptr<platform::HTTPClient> client_;
  persisted disk_;
  bool closed_ = false;
  base::Time retryAfter_;
  base::CancelFunc activeCancel_;
  base::Context stopCtx_;
  base::CancelFunc stop_;
  std::map<uint64_t, StateListener> listeners_;
  uint64_t listenerID_ = 0;
  uint64_t generation_ = 0;
  // The writer task's state, all guarded by mu_: a write is due, one runs, the task is to end
  // (after the write due), and the stamps that keep an older snapshot from landing over a
  // newer write made under the lock meanwhile.
  std::condition_variable writeCv_;
  bool writeDue_ = false;
  bool writeNow_ = false;  // WaitWritten cuts the gap between writes short
  bool writing_ = false;
  bool writerStop_ = false;
  base::CancelFunc gapCancel_;  // ends the writer's gap between two writes
  uint64_t writeStamp_ = 0;
  uint64_t lockedWriteStamp_ = 0;
  bool writeFailing_ = false;
  base::TaskGroup tasks_;
};

// The relay address on the base URL's host: HTTPS, or plain HTTP to a loopback host only.
base::Result<std::string> analyticsEndpoint(std::string_view base_url);
// What both relays accept of a base URL: "<scheme>://<host>" of an HTTPS URL, or of a plain
// HTTP one to a loopback host. Otherwise ErrInvalidAPIURL (no host, user information, another
// scheme) or ErrRequiresHTTPS.
base::Result<std::string> relayOrigin(std::string_view base_url);
// When the next delivery may start after an answer 429 with this "Retry-After" value: a whole
// number of seconds or an HTTP date, at most a day ahead; 60 s for anything else.
base::Time parseRetryAfter(std::string_view value, base::Time now);

// The relay's public ingestion key, a build setting.
std::string_view analyticsKey();

}  // namespace ormel::reporting

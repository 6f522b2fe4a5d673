#pragma once
// The crash reporter: sends the desktop program's crash events to the crash relay while the
// analytics manager's state says crash reports are on. Four kinds of trouble reach it: an
// unhandled exception of the main flow (UIRecover, from the entry's catch-all), a fatal
// crash of an earlier run found in its crash output at the next start (replayed), an
// abnormal end of the tunnel service (ConsumeServiceExit) and a non-fatal error of six fixed
// categories (CaptureNonFatal). Every event passes one filter (beforeSend) that drops,
// samples, limits by fingerprint, strips, redacts and re-tags it before it leaves.
//
// Files in the manager's folder: crash-limits.json (today's fingerprint budget), ui-crashes
// (this run's crash record and metadata.json, and the records of crashed runs whose replay
// the relay has neither confirmed nor refused: no answer, 429 or 5xx), ui-exit-claims and
// service-exit-claims.
//
// Lock order: the reporter's lock before the manager's. The reporter's lock is never held
// while the client processes an event, nor while a transport is closed (its sending thread
// takes the lock to record a delivery).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/reporting/crash_client.h"
#include "internal/reporting/events.h"
#include "internal/reporting/manager.h"
#include "internal/servicecrash/crash_run.h"

namespace ormel::reporting {

// One remembered backend request.
struct recentRequest {
  std::string RID;
  std::string Route;
  int64_t Status = 0;
  std::string T;  // UTC, RFC 3339 with up to nine fractional digits

  friend bool operator==(const recentRequest&, const recentRequest&) = default;
};

// crash-limits.json: the fingerprint budget of one day (UTC+8).
struct crashLimits {
  std::string Day;
  int64_t Count = 0;
  std::map<std::string, bool> Fingerprints;
};

// metadata.json in ui-crashes.
struct uiRuntimeMetadata {
  std::string Release;
  std::string Dist;
  std::string Environment;
  std::vector<recentRequest> Recent;
};

// The six categories a non-fatal event may carry.
bool nonFatalCategory(std::string_view category);

struct CrashReporterOptions {
  // The sampling draw; absent: base::RandomBytes.
  RandomSource Random;
  // Names the raw places of a crashed run's record; absent: servicecrash::NameFrames.
  std::function<std::string(std::string_view record)> NameFrames = nullptr;
};

class CrashReporter : public std::enable_shared_from_this<CrashReporter> {
 public:
  // With a manager: reads crash-limits.json and follows the manager's state (which it is
  // told at once). Without one it never builds a client.
  static std::shared_ptr<CrashReporter> New(std::shared_ptr<Manager> manager, CrashReporterOptions opts = {});
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // Called from the entry's catch-all: does nothing unless an exception is being handled;
  // otherwise reports it as a fatal event, and when the relay confirmed it within 2 s ends
  // this run's crash record cleanly; then rethrows the exception. Unconfirmed, the record
  // stays open, the rethrown exception's fatal output lands in it and the next start replays it.
  void UIRecover();
  // False for a missing error or a category outside the six; otherwise whether the event
  // was handed to the transport.
  bool CaptureNonFatal(std::string_view category, const base::Error& err);
  // Remembers a backend request whose id is a UUID and whose route is a plain path; the
  // newest five are kept (and written into this run's metadata.json).
  void ObserveRequest(std::string_view request_id, std::string_view route, int status, base::Time at);
  std::string LastRequestID() const;
  // Waits until the transport's queue is sent or the limit passes; true when emptied, and at
  // once when no transport exists.
  bool Flush(base::Duration limit);
  // Stops following the manager, ends this run's crash record cleanly and every request in
  // flight. Does not flush.
  void Close();
  // Reports every dead run of the tunnel service in folder not reported before: an analytics
  // event "tunnel_abnormal_exit" and a crash event with the crash output's tail. The
  // consume operation's error after the runs found before it are reported.
  base::Error ConsumeServiceExit(const std::string& folder);

  // The steps below are the reporter's own; tests reach them.
  std::optional<crashevent::Event> beforeSend(crashevent::Event e, const crashevent::Hint& hint);
  bool capture(crashevent::Event e);
  bool allowFingerprint(const std::string& fingerprint);
  void recordDelivery(const crashevent::HTTPRequest& req);
  bool didDeliver(const std::string& event_id) const;
  // An envelope the relay will never take (crashRoundTripper::Refused): a replay waiting
  // for it is not kept for another start.
  void recordRefusal(const crashevent::HTTPRequest& req);
  bool didRefuse(const std::string& event_id) const;
  bool hasClient() const;
  std::string uiRuntimeDirectory() const;

 private:
  CrashReporter(std::shared_ptr<Manager> manager, CrashReporterOptions opts);

  // A crashed run whose replay waits for the relay's confirmation.
  struct pendingReplay {
    servicecrash::Exit exit;
    std::string event_id;
  };

  // A crashed run to replay, and the release it names.
  struct uiReplay {
    servicecrash::Exit exit;
    uiRuntimeMetadata release;
    bool raw = false;  // an earlier start died naming its places: they go unnamed
  };

  void applyState();
  std::optional<std::string> captureID(crashevent::Event e);
  // Begins this run's record; the crashed runs it finds are left to the caller to name and send.
  std::vector<uiReplay> startUIRuntimeLocked(const State& st);
  // keep_pending: crashed runs not yet confirmed stay for the next start (a clean exit, a
  // delivered UIRecover); otherwise (crash reports off) every record goes.
  void stopUIRuntimeLocked(bool keep_pending);
  void persistUIRecentLocked();
  void forgetReplayLocked(const servicecrash::Exit& exit);
  // The replay waiting for this event, if any, is done with: delivered or refused.
  void settleReplayLocked(const std::string& event_id);
  bool settledLocked(const std::string& event_id) const;
  std::string limitsFile() const;
  // Detaches the client and its transport; the caller closes the transport without the lock.
  std::shared_ptr<crashevent::Transport> dropClientLocked();

  const std::shared_ptr<Manager> manager_;
  const CrashReporterOptions opts_;
  std::function<void()> unsubscribe_;

  mutable std::mutex mu_;
  std::shared_ptr<crashevent::Client> client_;
  std::shared_ptr<crashevent::Transport> transport_;
  base::CancelFunc cancel_;
  bool closed_ = false;
  std::vector<recentRequest> recent_;
  crashLimits limits_;
  std::optional<servicecrash::Run> uiRun_;
  std::vector<std::string> delivered_;
  // Events the relay refused for good, the newest 30.
  std::vector<std::string> refused_;
  uiRuntimeMetadata uiMetadata_;
  // metadata.json is written for every observed request: only the first of a run of failed
  // writes is logged.
  bool metadataFailing_ = false;
  std::vector<pendingReplay> pending_;
  // Markers this process replayed, so a second start of the record (crash reports off and
  // on again beside another live run) does not send them twice.
  std::set<std::string> replayed_;
};

// The filter's free steps.
void scrubStack(crashevent::Stacktrace& st);
std::string scrubCrashText(std::string_view text);
void scrubCrashValue(base::Json& v);
bool crashSample(double rate, const RandomSource& random);
std::string crashFingerprint(const crashevent::Event& e);
std::string redactCrashTail(std::string_view payload);
// The calendar day (YYYY-MM-DD) of t in UTC+8, the fingerprint budget's day.
std::string crashLimitDay(base::Time t);
// The fatal event of a crash output's tail: level "fatal", one exception "runtime_panic"
// with the headline and the first thread block's frames (innermost last), and the raw tail
// as "app_tail.log".
crashevent::Event runtimeFatalEvent(std::string_view tail);

}  // namespace ormel::reporting

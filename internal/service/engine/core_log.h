#pragma once
// The proxy-core log: the core's console messages and the engine's own milestones become a
// short record of classified events. Each class is counted, and a line is written only when
// its count reaches a power of two, so a flood of equal messages costs a handful of lines.
// Lines go to koravi-proxycore.log in the logs folder beside the service and, as "tunnel"
// events, to the service's diagnostics log. The counts of the current start attempt give the
// failure class that the engine reports.
//
// Callers never wait for the file or the diagnostics store: a line goes onto a queue of 128
// that one writer task drains, or it is dropped and counted. Nothing here reports an error.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/logging/diagnostic_store.h"
#include "internal/proxycore/log.h"

namespace ormel::service::engine {

inline constexpr std::string_view kCoreLogFileName = "koravi-proxycore.log";
// The file starts again with the new text when it would grow past this.
inline constexpr int64_t kCoreLogMaxBytes = 65'536;
inline constexpr size_t kCoreLogQueueSize = 128;
// How long closeContext waits for the writer to drain the queue.
inline constexpr base::Duration kCoreLogDrainWait = std::chrono::milliseconds(100);

// Takes one formatted line ("<time> event=<class> count=<n>\n"); called only by the
// writer task.
using CoreLogWriter = std::function<void(const std::string& line)>;

// The class of a core message text: lower-cased and searched for the known fragments in
// order; empty when none matches.
std::string coreLogClass(std::string_view text);

// Adds text to the file at path, creating its folder when missing; the file is emptied first
// when its size plus the text would pass kCoreLogMaxBytes. Failures are ignored.
void appendCoreLog(const std::filesystem::path& path, std::string_view text);

class coreLog final : public proxycore::LogHandler {
 public:
  coreLog(CoreLogWriter writer, const base::Clock& clock);
  // Closes the log and waits for the writer task, however long it takes.
  ~coreLog() override;
  coreLog(const coreLog&) = delete;
  coreLog& operator=(const coreLog&) = delete;

  // Classifies a message of the core and records its class; cheap and thread-safe.
  void Handle(const proxycore::LogMessage& msg) override;
  // Counts the class and queues a line when its life-long count is a power of two. Nothing
  // after close.
  void record(std::string_view cls);
  // Starts a new attempt (its counts start empty) and returns its number, from 1.
  uint64_t beginAttempt();
  // Records the class only while attempt n is the current one.
  void recordForAttempt(uint64_t n, std::string_view cls);
  // "reality_handshake_failed", "tcp_timeout" or empty, from the current attempt's counts.
  std::string failure() const;
  // Closes the log (no more events) and waits for the writer at most kCoreLogDrainWait and
  // not beyond ctx's end; true when the writer has finished. Otherwise the writer finishes
  // later and ends with a "queue_drain_deferred" line. Calling it again only waits again.
  bool closeContext(const base::Context& ctx);

  // The counts over the log's life (for tests and status).
  uint64_t count(std::string_view cls) const;
  // Fires when the writer task has ended.
  const base::Signal& writerDone() const { return done_; }

 private:
  void writerLoop();
  std::string line(std::string_view cls, uint64_t n) const;

  const CoreLogWriter writer_;
  const base::Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable queued_;
  std::map<std::string, uint64_t, std::less<>> counts_;
  std::map<std::string, uint64_t, std::less<>> attempt_;
  uint64_t seq_ = 0;
  std::deque<std::string> queue_;
  bool closed_ = false;
  uint64_t dropped_ = 0;
  bool deferred_ = false;
  bool finishing_ = false;  // the writer has taken its last look at deferred_
  base::Signal done_;
  std::thread thread_;
};

// A core log whose lines go through writer; clock times the lines and the drain wait.
std::shared_ptr<coreLog> newCoreLogWithWriter(CoreLogWriter writer, const base::Clock& clock = base::RealClock());

// The writer of newCoreLog.
CoreLogWriter coreLogFileWriter(const std::filesystem::path& path, logging::DiagnosticStore* store);

// A core log writing each line to path (when not empty, through appendCoreLog) and, when a
// store is given, as an "info" "tunnel" record of the line's event with the field "count".
// The store must outlive the log.
std::shared_ptr<coreLog> newCoreLog(const std::filesystem::path& path, logging::DiagnosticStore* store = nullptr,
                                    const base::Clock& clock = base::RealClock());

}  // namespace ormel::service::engine

/*
 * Turns the core's messages and the engine's milestones into counted event classes and writes a
 * thinned-out record of them from one background thread. Messages are classified on the caller's
 * thread and counted under the lock, and a line is queued when the life-long count is a power of
 * two. The writer thread takes lines off the queue and calls the writer without holding the lock.
 * A second set of counts, emptied at each attempt, is what the failure cause is read from. Closing
 * stops new events, but lines already queued are still written before the done signal fires.
 */
#include "internal/service/engine/core_log.h"

#include <array>
#include <bit>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"

namespace ormel::service::engine {

namespace {

// Fragments must be in lower case, since they are searched for in lowered text. Both members are
// views, so they need text that lives on, such as literals.
struct classRow {
  std::vector<std::string_view> fragments;
  std::string_view cls;
};

// Searched in this order; the first row with a fragment anywhere in the text wins.
const std::array<classRow, 10>& classRows() {
  // Row order decides when a text fits several: "handshake failed: i/o timeout" is
  // "transport_timeout", because that row stands before the handshake one. A new row goes where
  // its priority belongs.
  static const std::array<classRow, 10> rows = {{
      {{"dialing tcp to "}, "tcp_dial_start"},
      {{"tunneling request to "}, "proxy_tunnel_ready"},
      {{"i/o timeout", "connection timed out", "context deadline exceeded",
        "did not properly respond after a period of time"},
       "transport_timeout"},
      {{"connection refused", "actively refused"}, "connection_refused"},
      {{"network is unreachable", "no route to host", "network was unreachable", "unreachable network"},
       "network_unreachable"},
      {{"permission denied", "access is denied", "access permissions"}, "permission_denied"},
      {{"handshake failed", "handshake failure", "reality: processed invalid connection",
        "reality handshake cannot establish", "tls: failed to verify certificate"},
       "handshake_failed"},
      {{"failed to decode response header"}, "proxy_response_failed"},
      {{"failed to encode request header", "failed to transfer request payload"}, "proxy_request_failed"},
      {{"failed to find an available destination"}, "transport_failed"},
  }};
  return rows;
}

// True for 1, 2, 4, 8 and so on, false for 0.
bool isPowerOfTwo(uint64_t n) { return std::has_single_bit(n); }

// "<time> event=<class> count=<n>" split into the event and the count; false for any
// other shape.
bool parseLine(const std::string& line, std::string& event, uint64_t& count) {
  std::vector<std::string> f = base::Fields(line);
  if (f.size() != 3 || !f[1].starts_with("event=") || !f[2].starts_with("count=")) return false;
  // Six is the length of "event=" and also of "count=" below.
  event = f[1].substr(6);
  std::string_view num = std::string_view(f[2]).substr(6);
  count = 0;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // The whole rest must be digits that fit in 64 bits; otherwise the count stays 0 and the line is
  // still accepted. "count=8" gives 8, "count=8x" gives 0.
  if (ec == std::errc() && p == num.data() + num.size()) count = v;
  return true;
}

}  // namespace

std::string coreLogClass(std::string_view text) {
  std::string lower = base::ToLowerASCII(text);
  for (const classRow& row : classRows()) {
    for (std::string_view frag : row.fragments) {
      if (lower.find(frag) != std::string::npos) return std::string(row.cls);
    }
  }
  return {};
}

void appendCoreLog(const std::filesystem::path& path, std::string_view text) {
  // Empty for a bare file name, in which case there is no folder to make.
  std::filesystem::path dir = path.parent_path();
  // The desktop program reads this log for its debug exports, so it stays readable.
  if (!dir.empty() && base::MkdirAll(dir, 0755)) return;
  (void)base::AppendLogFile(path, text, kCoreLogMaxBytes, 0644);
}

coreLog::coreLog(CoreLogWriter writer, const base::Clock& clock) : writer_(std::move(writer)), clock_(clock) {
  // Started in the body, when all members that the loop uses have been built.
  thread_ = std::thread([this] { writerLoop(); });
}

coreLog::~coreLog() {
  {
    // Set under the lock, so the writer cannot check the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  queued_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Reads only the clock and its arguments, so it can be called with mu_ held, as record does, or
// without it, as the writer thread does.
std::string coreLog::line(std::string_view cls, uint64_t n) const {
  return fmt::format("{} event={} count={}\n", base::FormatRFC3339Nano(clock_.Now().UTC()), cls, n);
}

void coreLog::Handle(const proxycore::LogMessage& msg) {
  std::string cls;
  if (const auto* g = std::get_if<proxycore::GeneralMessage>(&msg)) {
    cls = coreLogClass(g->String());
    // A known fragment outranks the severity; only unclassified text falls back to it. An
    // unclassified message below warning level is not recorded.
    if (cls.empty()) {
      switch (g->severity) {
        case proxycore::Severity::kError:
        case proxycore::Severity::kUnknown: cls = "core_error"; break;
        case proxycore::Severity::kWarning: cls = "core_warning"; break;
        default: break;
      }
    }
  } else if (const auto* a = std::get_if<proxycore::AccessMessage>(&msg)) {
    if (a->status == "accepted") {
      cls = "inbound_accepted";
    } else if (a->status == "rejected") {
      cls = "inbound_rejected";
    }
  }
  if (!cls.empty()) record(cls);
}

// Counts every event that arrives before the close, whether or not it gets a line. A class seen
// 100 times makes lines at 1, 2, 4, 8, 16, 32 and 64, so seven in all.
void coreLog::record(std::string_view cls) {
  bool queued = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    auto it = counts_.find(cls);
    if (it == counts_.end()) it = counts_.emplace(std::string(cls), 0).first;
    uint64_t n = ++it->second;
    auto at = attempt_.find(cls);
    if (at == attempt_.end()) at = attempt_.emplace(std::string(cls), 0).first;
    // Raised before the returns below, so that failure() also sees events that get no line.
    ++at->second;
    if (!isPowerOfTwo(n)) return;
    // A full queue costs the line but not the counts. The number of lost lines is written once,
    // when the writer finishes.
    if (queue_.size() >= kCoreLogQueueSize) {
      ++dropped_;
      return;
    }
    queue_.push_back(line(cls, n));
    queued = true;
  }
  // Sent after the lock is released, so the woken writer does not run straight into it.
  if (queued) queued_.notify_one();
}

uint64_t coreLog::beginAttempt() {
  std::lock_guard lk(mu_);
  // Only the per-attempt counts are emptied; the life-long ones go on and keep deciding when a
  // line is due.
  attempt_.clear();
  return ++seq_;
}

void coreLog::recordForAttempt(uint64_t n, std::string_view cls) {
  {
    std::lock_guard lk(mu_);
    // A late milestone of an older attempt is ignored: once beginAttempt has returned 2, a call
    // with 1 records nothing. The lock ends with this block because record takes the same mutex,
    // which is not recursive.
    if (seq_ != n) return;
  }
  record(cls);
}

std::string coreLog::failure() const {
  std::lock_guard lk(mu_);
  auto counted = [&](std::string_view c) {
    auto it = attempt_.find(c);
    return it != attempt_.end() && it->second > 0;
  };
  // Checked first, so a handshake failure wins over timeouts in the same attempt.
  if (counted("handshake_failed")) return "reality_handshake_failed";
  // A timeout is blamed only if no tunnel request got through in this attempt; one
  // "proxy_tunnel_ready" rules it out.
  if ((counted("transport_timeout") || counted("preflight_tcp_timeout")) && !counted("proxy_tunnel_ready")) {
    return "tcp_timeout";
  }
  return {};
}

uint64_t coreLog::count(std::string_view cls) const {
  std::lock_guard lk(mu_);
  auto it = counts_.find(cls);
  return it == counts_.end() ? 0 : it->second;
}

bool coreLog::closeContext(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  queued_.notify_all();
  if (done_.Fired()) return true;
  auto timer = clock_.NewTimer(kCoreLogDrainWait);
  base::Signal::WaitAny({done_, timer->C(), ctx.Done()});
  timer->Stop();
  // Asked again, because the writer may have finished just as the timer or the context ended the
  // wait.
  if (done_.Fired()) return true;
  {
    // Pairs with the writer's last locked block. Either deferred_ is set before that block reads
    // it, and the extra line is written, or finishing_ is seen here and the wait below is for a
    // writer at its end.
    std::lock_guard lk(mu_);
    // The writer has already looked for the deferral and only fires done now.
    if (!finishing_) {
      deferred_ = true;
      return false;
    }
  }
  done_.Wait();
  return true;
}

void coreLog::writerLoop() {
  for (;;) {
    std::string next;
    {
      std::unique_lock lk(mu_);
      queued_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      // Past the wait, an empty queue means the log is closed. While lines remain the loop goes
      // on, so a close loses none of them.
      if (queue_.empty()) break;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so a slow disk does not hold up callers of record.
    writer_(next);
  }
  uint64_t dropped;
  {
    std::lock_guard lk(mu_);
    // Final by now: the log is closed, and record returns before it could raise the number.
    dropped = dropped_;
  }
  if (dropped != 0) writer_(line("queue_dropped", dropped));
  bool deferred;
  {
    std::lock_guard lk(mu_);
    // Reading one flag and setting the other under a single lock leaves no gap in which
    // closeContext could ask for a deferral line that nobody writes.
    deferred = deferred_;
    finishing_ = true;
  }
  if (deferred) writer_(line("queue_drain_deferred", 1));
  done_.Fire();
}

std::shared_ptr<coreLog> newCoreLogWithWriter(CoreLogWriter writer, const base::Clock& clock) {
  return std::make_shared<coreLog>(std::move(writer), clock);
}

CoreLogWriter coreLogFileWriter(const std::filesystem::path& path, logging::DiagnosticStore* store) {
  // File and store are independent: either may be absent, and a line that does not parse goes to
  // the file only. "<time> event=core_error count=4" becomes a record with the event "core_error"
  // and the field count 4.
  return [path, store](const std::string& l) {
    if (!path.empty()) appendCoreLog(path, l);
    if (!store) return;
    std::string event;
    uint64_t count = 0;
    if (!parseLine(l, event, count)) return;
    logging::Record rec;
    rec.Level = "info";
    rec.Cat = "tunnel";
    rec.Event = std::move(event);
    rec.Fields["count"] = count;
    (void)store->Record(rec);
  };
}

std::shared_ptr<coreLog> newCoreLog(const std::filesystem::path& path, logging::DiagnosticStore* store,
                                    const base::Clock& clock) {
  return newCoreLogWithWriter(coreLogFileWriter(path, store), clock);
}

}  // namespace ormel::service::engine

/*
 * Checks how the core log turns event counts into lines, maps message texts to classes, derives a
 * failure class for an attempt, and behaves when it is closed, overloaded or writing to disk. A
 * fake clock fixes the timestamps. The earlier tests collect lines in memory, while the later ones
 * use a real temporary folder. Lines are written on the log's own task, so a test closes the log,
 * or waits until the writer has entered, before it relies on what was written; counts are read
 * from the log directly.
 */
#include "internal/service/engine/core_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace ormel::service::engine {
namespace {

namespace fs = std::filesystem;
using proxycore::AccessMessage;
using proxycore::GeneralMessage;
using proxycore::Severity;
using namespace std::chrono_literals;

// Collects the lines the writer task is given; can hold the writer at a gate.
class Lines {
 public:
  // The returned function keeps a pointer to this object, so the object must outlive the log's
  // writer. It signals entry before it waits at the gate and locks only after the gate, so a test
  // can tell that a line was taken and Get does not block while the writer is held.
  CoreLogWriter Writer() {
    return [this](const std::string& l) {
      entered_.Fire();
      if (gate_) gate_->Wait();
      std::lock_guard lk(mu_);
      lines_.push_back(l);
    };
  }
  // Call this before the log gets its first line, because the writer looks at gate_ without taking
  // the mutex.
  void Hold() { gate_ = base::Signal(); }
  // Valid only after Hold, which creates the gate. The held line and those queued behind it then
  // pass.
  void Release() { gate_->Fire(); }
  // Fired once the writer has taken its first line.
  base::Signal Entered() const { return entered_; }
  std::vector<std::string> Get() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  // Guards lines_ alone, which the writer task appends to while the test thread may be reading.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::optional<base::Signal> gate_;
  base::Signal entered_;
};

class CoreLogTest : public ::testing::Test {
 protected:
  base::FakeClock clock_;
  Lines lines_;
};

// Calls 1 and 2 of core_start give lines and call 3 gives none. Call 4 comes after the clock has
// moved, so its line carries .123. Seven calls to record thus end in six lines.
TEST_F(CoreLogTest, WritesALineAtEachPowerOfTwo) {
  auto log = newCoreLogWithWriter(lines_.Writer(), clock_);
  for (int i = 0; i < 3; ++i) log->record("core_start");
  clock_.Advance(123ms);
  log->record("core_start");
  for (int i = 0; i < 4; ++i) log->record("core_ready");  // 1, 2, 4 again, on its own count
  // A true result means the writer has finished, which is what makes the exact comparison below
  // valid.
  ASSERT_TRUE(log->closeContext(base::Background()));
  EXPECT_EQ(lines_.Get(), (std::vector<std::string>{
                              "2026-01-01T00:00:00Z event=core_start count=1\n",
                              "2026-01-01T00:00:00Z event=core_start count=2\n",
                              "2026-01-01T00:00:00.123Z event=core_start count=4\n",
                              "2026-01-01T00:00:00.123Z event=core_ready count=1\n",
                              "2026-01-01T00:00:00.123Z event=core_ready count=2\n",
                              "2026-01-01T00:00:00.123Z event=core_ready count=4\n",
                          }));
  EXPECT_EQ(log->count("core_start"), 4u);
}

// Each row gives a raw text and the class expected from the fragments in it. An empty class means
// that no fragment matched, which also holds for an empty text.
TEST(CoreLogClassTest, FragmentsInOrder) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"[Info] proxy/freedom: Dialing TCP to tcp:1.2.3.4:443", "tcp_dial_start"},
      {"[Info] proxy/http: tunneling request to tcp:example.com:443", "proxy_tunnel_ready"},
      {"dial tcp 1.2.3.4:443: i/o timeout", "transport_timeout"},
      {"read: Connection timed out", "transport_timeout"},
      {"context deadline exceeded", "transport_timeout"},
      {"the peer did not properly respond after a period of time", "transport_timeout"},
      {"connect: connection refused", "connection_refused"},
      {"the target machine actively refused it", "connection_refused"},
      {"connect: network is unreachable", "network_unreachable"},
      {"no route to host", "network_unreachable"},
      {"the network was unreachable", "network_unreachable"},
      {"an unreachable network", "network_unreachable"},
      {"open: permission denied", "permission_denied"},
      {"Access is denied.", "permission_denied"},
      {"forbidden by its access permissions", "permission_denied"},
      {"tls: handshake failed", "handshake_failed"},
      {"remote error: handshake failure", "handshake_failed"},
      {"REALITY: processed invalid connection", "handshake_failed"},
      {"reality handshake cannot establish", "handshake_failed"},
      {"tls: failed to verify certificate: x509", "handshake_failed"},
      {"failed to decode response header", "proxy_response_failed"},
      {"failed to encode request header", "proxy_request_failed"},
      {"failed to transfer request payload", "proxy_request_failed"},
      {"failed to find an available destination", "transport_failed"},
      // The earlier row wins when a text holds fragments of two.
      {"handshake failed: i/o timeout", "transport_timeout"},
      {"dialing tcp to x: connection refused", "tcp_dial_start"},
      {"something else entirely", ""},
      {"", ""},
  };
  // The text is printed on failure because the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(coreLogClass(c.text), c.want) << c.text;
}

// A known fragment decides the class at whatever severity, so an info message about dialing still
// counts. Without one the severity decides: warning gives core_warning, error and unknown give
// core_error, info and debug count nothing. Access messages go by their exact status word, so
// "Accepted" with a capital is not counted.
TEST_F(CoreLogTest, HandleClassifiesGeneralAndAccessMessages) {
  struct Case {
    proxycore::LogMessage msg;
    std::string cls;  // empty: nothing counted
  } cases[] = {
      {GeneralMessage{Severity::kWarning, "dial: i/o timeout"}, "transport_timeout"},
      {GeneralMessage{Severity::kWarning, "something odd"}, "core_warning"},
      {GeneralMessage{Severity::kError, "something broke"}, "core_error"},
      {GeneralMessage{Severity::kUnknown, "no severity"}, "core_error"},
      {GeneralMessage{Severity::kInfo, "started"}, ""},
      {GeneralMessage{Severity::kDebug, "details"}, ""},
      {GeneralMessage{Severity::kInfo, "Dialing TCP to tcp:1.1.1.1:443"}, "tcp_dial_start"},
      {AccessMessage{"tcp:127.0.0.1:5000", "tcp:a.example:443", "accepted", "", ""}, "inbound_accepted"},
      {AccessMessage{"tcp:127.0.0.1:5000", "tcp:a.example:443", "rejected", "no", ""}, "inbound_rejected"},
      {AccessMessage{"tcp:127.0.0.1:5000", "tcp:a.example:443", "Accepted", "", ""}, ""},
  };
  for (const auto& c : cases) {
    // A new log for each row starts all counts at zero, so the expected values are exactly 1 or 0.
    auto log = newCoreLogWithWriter(lines_.Writer(), clock_);
    log->Handle(c.msg);
    const std::vector<std::string> classes = {"transport_timeout", "core_warning", "core_error", "tcp_dial_start",
                                              "inbound_accepted", "inbound_rejected"};
    // All six classes are checked, not just the expected one, so a message counted under a second
    // class fails too.
    for (const auto& k : classes) {
      EXPECT_EQ(log->count(k), k == c.cls ? 1u : 0u)
          << std::visit([](const auto& m) { return m.String(); }, c.msg) << " / " << k;
    }
  }
}

// A failed handshake outranks a timeout. Either kind of timeout gives tcp_timeout unless the
// tunnel became ready in the same attempt, and a refused connection has no failure class here.
TEST_F(CoreLogTest, FailureClassOfTheCurrentAttempt) {
  struct Case {
    std::vector<std::string> classes;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"handshake_failed"}, "reality_handshake_failed"},
      {{"handshake_failed", "transport_timeout"}, "reality_handshake_failed"},
      {{"transport_timeout"}, "tcp_timeout"},
      {{"preflight_tcp_timeout"}, "tcp_timeout"},
      {{"transport_timeout", "proxy_tunnel_ready"}, ""},
      {{"preflight_tcp_timeout", "proxy_tunnel_ready"}, ""},
      {{"connection_refused", "core_error"}, ""},
  };
  for (const auto& c : cases) {
    auto log = newCoreLogWithWriter(lines_.Writer(), clock_);
    uint64_t n = log->beginAttempt();
    for (const auto& k : c.classes) log->recordForAttempt(n, k);
    EXPECT_EQ(log->failure(), c.want) << base::Join(c.classes, ",");
  }
}

// The failure class looks only at the current attempt, while count covers the life of the log.
// Starting attempt 2 therefore clears the failure but leaves handshake_failed at 1.
TEST_F(CoreLogTest, AttemptsCountApart) {
  auto log = newCoreLogWithWriter(lines_.Writer(), clock_);
  EXPECT_EQ(log->beginAttempt(), 1u);
  // A plain record goes to the current attempt as well as to the life-long count.
  log->record("handshake_failed");
  EXPECT_EQ(log->failure(), "reality_handshake_failed");
  uint64_t second = log->beginAttempt();
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(log->failure(), "");
  EXPECT_EQ(log->count("handshake_failed"), 1u);  // the life-long count stays
  log->recordForAttempt(1, "transport_timeout");  // an earlier attempt records nothing
  EXPECT_EQ(log->count("transport_timeout"), 0u);
  EXPECT_EQ(log->failure(), "");
  log->recordForAttempt(second, "transport_timeout");
  EXPECT_EQ(log->failure(), "tcp_timeout");
  // A line's count is the life-long one.
  log->record("handshake_failed");
  ASSERT_TRUE(log->closeContext(base::Background()));
  // The second handshake_failed brings the life-long count to 2, a power of two, so a line is due.
  // Counting by attempt would have shown count=1.
  EXPECT_EQ(lines_.Get().back(), "2026-01-01T00:00:00Z event=handshake_failed count=2\n");
}

// The writer holds c0 while c1 to c199 arrive, 199 lines in all. The queue keeps the first 128 of
// them, c1 to c128, and the other 71 are dropped. The result is c0, 128 queued lines and one
// closing line with the number dropped, 130 in total.
TEST_F(CoreLogTest, SlowWriterDropsPastTheQueueAndSaysHowMany) {
  lines_.Hold();
  auto log = newCoreLogWithWriter(lines_.Writer(), clock_);
  log->record("c0");
  // Without this wait c0 might still sit in the queue and take up a place, which would shift the
  // numbers below by one.
  lines_.Entered().Wait();  // the writer holds c0; the queue is empty again
  // Every name is new, so each call is a first occurrence and asks for a line of its own.
  for (int i = 1; i < 200; ++i) log->record(fmt::format("c{}", i));
  lines_.Release();
  ASSERT_TRUE(log->closeContext(base::Background()));
  auto got = lines_.Get();
  ASSERT_EQ(got.size(), 1u + kCoreLogQueueSize + 1u);
  EXPECT_EQ(got[0], "2026-01-01T00:00:00Z event=c0 count=1\n");
  EXPECT_EQ(got[kCoreLogQueueSize], "2026-01-01T00:00:00Z event=c128 count=1\n");
  EXPECT_EQ(got.back(), "2026-01-01T00:00:00Z event=queue_dropped count=71\n");
  EXPECT_EQ(log->count("queue_dropped"), 0u);  // written, never counted
}

// The writer is held throughout both failed closes, so neither can see the queue drained. One
// deferral line is expected although two closes gave up, and its time is that of the clock after
// the 100 ms.
TEST_F(CoreLogTest, CloseWaitsAtMostItsLimitThenTheWriterSaysItWasDeferred) {
  lines_.Hold();
  auto log = newCoreLogWithWriter(lines_.Writer(), clock_);
  log->record("core_start");
  log->record("core_stop");
  lines_.Entered().Wait();

  // A context that has ended stops the wait at once, whatever the clock does.
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(log->closeContext(ended));

  // Otherwise the wait ends after 100 ms on the log's clock.
  bool result = true;
  std::thread closer([&] { result = log->closeContext(base::Background()); });
  // Waits until the closer has its timer on the fake clock. Advancing earlier would move the time
  // before the wait began, and the 100 ms would then count from a later start.
  clock_.BlockUntil(1);
  clock_.Advance(99ms);
  EXPECT_EQ(clock_.Waiters(), 1u);  // still waiting
  clock_.Advance(1ms);
  // The join also orders the closer's write to result before the read below.
  closer.join();
  EXPECT_FALSE(result);

  log->record("core_failed");  // closed: ignored
  lines_.Release();
  EXPECT_TRUE(log->closeContext(base::Background()));  // the writer now drains and ends
  EXPECT_EQ(lines_.Get(), (std::vector<std::string>{
                              "2026-01-01T00:00:00Z event=core_start count=1\n",
                              "2026-01-01T00:00:00Z event=core_stop count=1\n",
                              "2026-01-01T00:00:00.1Z event=queue_drain_deferred count=1\n",
                          }));
}

// Closing freezes the counts but keeps them readable. A new attempt can still be asked for and its
// number used, yet recording under it leaves the failure class empty.
TEST_F(CoreLogTest, NothingIsCountedOrWrittenAfterClose) {
  auto log = newCoreLogWithWriter(lines_.Writer(), clock_);
  log->record("core_start");
  ASSERT_TRUE(log->closeContext(base::Background()));
  log->record("core_start");
  log->Handle(GeneralMessage{Severity::kError, "late"});
  uint64_t n = log->beginAttempt();
  log->recordForAttempt(n, "handshake_failed");
  EXPECT_TRUE(log->closeContext(base::Background()));  // twice is harmless
  EXPECT_EQ(log->count("core_start"), 1u);
  EXPECT_EQ(log->count("core_error"), 0u);
  EXPECT_EQ(log->failure(), "");
  EXPECT_EQ(lines_.Get().size(), 1u);
}

// Eight threads with 1000 messages each must add up to exactly 8000, so no increment may be lost.
// Lines fall at 1 up to 4096, which is 2 to the power 12, giving 13; the next would need 8192.
// That is far below the queue size, so none is dropped.
TEST_F(CoreLogTest, StormFromManyThreadsCountsEveryMessage) {
  auto log = newCoreLogWithWriter(lines_.Writer(), clock_);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) log->Handle(GeneralMessage{Severity::kWarning, "read: i/o timeout"});
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(log->closeContext(base::Background()));
  EXPECT_EQ(log->count("transport_timeout"), 8000u);
  EXPECT_EQ(lines_.Get().size(), 13u);  // 1, 2, 4, ..., 4096
}

// Gives each test its own temporary folder, which is removed afterwards with errors ignored.
class AppendCoreLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp(fs::temp_directory_path(), "corelog-");
    ASSERT_TRUE(d);
    dir_ = *d;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  fs::path dir_;
};

// The file may be filled exactly: 65,500 + 36 = 65,536 bytes are kept. With 40 more the sum is
// 65,540, so the old content is discarded and only the new text remains.
TEST_F(AppendCoreLogTest, RestartsTheFileWhenItWouldPassItsLimit) {
  fs::path p = dir_ / "logs" / "nested" / std::string(kCoreLogFileName);
  appendCoreLog(p, "first\n");  // folders made on the way
  ASSERT_EQ(*base::ReadFile(p), "first\n");

  const std::string base(65'500, 'x');
  struct Case {
    size_t add;
    bool emptied;
  } cases[] = {{40, true}, {36, false}};
  for (const auto& c : cases) {
    // The write returns an error value, so false means success. The file is reset for each row
    // because the row before changed it.
    ASSERT_FALSE(base::WriteFileInPlace(p, base, 0644));
    // One byte is left for the newline, so the text is exactly add bytes long.
    std::string text(c.add - 1, 'y');
    text.push_back('\n');
    appendCoreLog(p, text);
    auto got = base::ReadFile(p);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.emptied ? text : base + text) << c.add;
  }
}

// appendCoreLog reports nothing, so the test can only show that it returns and that the file in
// the way keeps its content.
TEST_F(AppendCoreLogTest, FailuresAreIgnored) {
  ASSERT_FALSE(base::WriteFileInPlace(dir_ / "file", "x"));
  appendCoreLog(dir_ / "file" / "koravi-proxycore.log", "line\n");  // its folder is a file
  appendCoreLog(dir_, "line\n");                                     // the path is a folder
  EXPECT_EQ(*base::ReadFile(dir_ / "file"), "x");
}

// The third call brings the count to 3, which is no power of two, so both the file and the store
// end with two entries.
TEST_F(AppendCoreLogTest, LinesReachTheFileAndTheDiagnosticsStore) {
  base::FakeClock clock;
  fs::path logPath = dir_ / "logs" / std::string(kCoreLogFileName);
  fs::path diagPath = dir_ / "diag" / "diagnostics.jsonl";
  logging::DiagnosticStore store(diagPath.string(), clock);
  auto log = newCoreLog(logPath, &store, clock);
  log->record("core_start");
  log->record("core_start");
  log->record("core_start");
  ASSERT_TRUE(log->closeContext(base::Background()));

  EXPECT_EQ(*base::ReadFile(logPath),
            "2026-01-01T00:00:00Z event=core_start count=1\n2026-01-01T00:00:00Z event=core_start count=2\n");
  auto diag = base::ReadFile(diagPath);
  ASSERT_TRUE(diag) << diag.error().Message();
  std::vector<std::string> rows;
  for (auto& l : base::Split(*diag, "\n")) {
    if (!l.empty()) rows.push_back(l);
  }
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto j = nlohmann::json::parse(rows[i]);
    EXPECT_EQ(j["level"], "info");
    EXPECT_EQ(j["cat"], "tunnel");
    EXPECT_EQ(j["event"], "core_start");
    // Index plus one works only because the first two written counts are 1 and 2; a third row
    // would hold 4.
    EXPECT_EQ(j["fields"]["count"], i + 1);
  }
}

TEST_F(AppendCoreLogTest, WithoutAPathOnlyTheStoreIsWritten) {
  base::FakeClock clock;
  fs::path diagPath = dir_ / "diagnostics.jsonl";
  logging::DiagnosticStore store(diagPath.string(), clock);
  auto log = newCoreLog("", &store, clock);
  log->record("inbound_accepted");
  ASSERT_TRUE(log->closeContext(base::Background()));
  auto diag = base::ReadFile(diagPath);
  ASSERT_TRUE(diag);
  EXPECT_NE(diag->find(R"("event":"inbound_accepted")"), std::string::npos);
  // The store's own file is the sole entry, so an empty log path created nothing in the folder.
  EXPECT_EQ(base::ListDir(dir_)->size(), 1u);
}

}  // namespace
}  // namespace ormel::service::engine

#include "internal/ipc/named_pipe_server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/testing/values.h"
#include "internal/ipc/client.h"
#include "internal/ipc/line_server.h"
#include "internal/ipc/pipe_serving.h"
#include "internal/ipc/testing/line_handler.h"
#include "internal/ipc/testing/pipe_load.h"

namespace ormel::ipc {
namespace {

using base::Background;

size_t threadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

// Waits, in short steps, until cond holds; false after a few seconds.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    (void)base::RealClock().Sleep(Background(), base::milliseconds(1));
  }
  return cond();
}

class NamedPipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MkdirTemp(std::filesystem::temp_directory_path(), "pipe-server-");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
    server_.PipeName = dir_ + "/pipe.sock";
    server_.Handler = handler_;
    server_.Stats = stats_;
    server_.OnListening = [this](const std::string&) { listening_.Fire(); };
    std::tie(ctx_, cancel_) = base::WithCancel(Background());
  }
  void TearDown() override {
    stop();
    (void)base::RemoveAll(dir_);
  }

  void start() {
    thread_ = std::thread([this] {
      served_ = server_.Serve(ctx_);
      ended_.Fire();
    });
    ASSERT_EQ(base::Signal::WaitAny({listening_, ended_}), 0u) << served_;
  }
  void stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  std::shared_ptr<platform::PipeConn> dial() {
    auto [ctx, cancel] = base::WithTimeout(Background(), base::seconds(5));
    auto c = platform::DialPipe(ctx, server_.PipeName);
    cancel();
    EXPECT_TRUE(c.has_value()) << c.error();
    return c ? *c : nullptr;
  }
  // Reads until the end of the stream (or 5 s).
  static std::string readAll(const std::shared_ptr<platform::PipeConn>& c) {
    auto [ctx, cancel] = base::WithTimeout(Background(), base::seconds(5));
    auto stop = base::AfterDone(ctx, [c] { c->Interrupt(); });
    std::string got;
    std::array<char, 4096> buf;
    while (true) {
      auto n = c->Read(buf);
      if (!n || *n == 0) break;
      got.append(buf.data(), *n);
    }
    stop();
    cancel();
    return got;
  }

  std::string dir_;
  std::shared_ptr<testing::LineHandler> handler_ = std::make_shared<testing::LineHandler>();
  std::shared_ptr<PipeServerStats> stats_ = std::make_shared<PipeServerStats>();
  NamedPipeServer server_;
  base::Signal listening_;
  base::Signal ended_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Error served_;
};

TEST_F(NamedPipeServerTest, WithoutAHandlerNothingListens) {
  server_.Handler = nullptr;
  EXPECT_EQ(server_.Serve(ctx_), ErrMissingHandler);
  EXPECT_FALSE(std::filesystem::exists(server_.PipeName));
  EXPECT_EQ(NamedPipeServer{}.pipeName(), kDefaultPipeName);
}

TEST_F(NamedPipeServerTest, ListenerFailureIsReturned) {
  ASSERT_FALSE(base::WriteFileAtomic(server_.PipeName, "not a socket", 0600));
  base::Error e = server_.Serve(ctx_);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("is not a socket"), std::string::npos) << e;
}

// The handler's context ends when its client closes the connection, while other connections
// are served meanwhile.
TEST_F(NamedPipeServerTest, ClientLeavingMidHandleEndsItsContext) {
  start();
  auto blocked = dial();
  ASSERT_FALSE(blocked->Write(R"({"id":"b","method":"Block"})" "\n"));
  ASSERT_TRUE(handler_->entered.WaitFor(std::chrono::seconds(5)));

  Client c(std::make_shared<NamedPipeTransport>(server_.PipeName));
  auto [ctx, cancel] = base::WithTimeout(Background(), base::seconds(5));
  auto r = c.GetStatus(ctx);
  cancel();
  EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(handler_->ended.Fired());

  blocked->Close();
  EXPECT_TRUE(handler_->ended.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(eventually([&] { return stats_->open.load() == 0; }));
}

// Cancelling closes the listener and every connection (idle, mid-line and mid-Handle), and
// Serve returns the cancellation.
TEST_F(NamedPipeServerTest, CancelClosesListenerAndConnections) {
  start();
  auto idle = dial();
  auto partial = dial();
  ASSERT_FALSE(partial->Write(R"({"id":"p","meth)"));
  auto blocked = dial();
  ASSERT_FALSE(blocked->Write(R"({"id":"b","method":"Block"})" "\n"));
  ASSERT_TRUE(handler_->entered.WaitFor(std::chrono::seconds(5)));
  ASSERT_TRUE(eventually([&] { return stats_->open.load() == 3; }));

  stop();
  EXPECT_EQ(served_, base::Canceled);
  EXPECT_TRUE(handler_->ended.Fired());
  EXPECT_FALSE(std::filesystem::exists(server_.PipeName));
  EXPECT_FALSE(platform::DialPipe(Background(), server_.PipeName).has_value());
  for (const auto& c : {idle, partial, blocked}) EXPECT_EQ(readAll(c), "");
  EXPECT_EQ(stats_->open.load(), 0u);
}

// Idle clients hold no thread each: with 1,000 of them connected a new request is answered
// at once.
TEST_F(NamedPipeServerTest, ThousandIdleConnectionsCostNoThreads) {
  constexpr size_t kIdle = 1000;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Both ends live in this process.
  if (lim.rlim_cur < 2 * kIdle + 100) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4 * kIdle);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  ASSERT_GE(lim.rlim_cur, 2 * kIdle + 100) << "open-file limit too low";
  start();
  // A first request starts the handler threads that stay.
  Client c(std::make_shared<NamedPipeTransport>(server_.PipeName));
  ASSERT_TRUE(c.GetStatus(Background()).has_value());
  ASSERT_TRUE(eventually([&] { return stats_->open.load() == 0; }));
  size_t before = threadCount();

  std::vector<std::shared_ptr<platform::PipeConn>> idle;
  for (size_t i = 0; i < kIdle; ++i) idle.push_back(dial());
  ASSERT_TRUE(eventually([&] { return stats_->open.load() == kIdle; }));
  EXPECT_LE(threadCount(), before + 2);

  auto t0 = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(Background(), base::seconds(5));
  auto r = c.GetStatus(ctx);
  cancel();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, "disconnected");
  EXPECT_LT(took, std::chrono::milliseconds(500));

  stop();
  EXPECT_EQ(served_, base::Canceled);
  EXPECT_EQ(stats_->open.load(), 0u);
  EXPECT_EQ(readAll(idle.front()), "");
}

// Clients that connect together queue up behind one wake-up of the listener; each is
// accepted and answered, none waits for a later client to wake the listener again.
TEST_F(NamedPipeServerTest, ClientsConnectingTogetherAreAllAnswered) {
  start();
  constexpr int kCallers = 8;
  constexpr int kEach = 40;
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        Client c(std::make_shared<NamedPipeTransport>(server_.PipeName));
        for (int k = 0; k < kEach; ++k) {
          auto [ctx, cancel] = base::WithTimeout(Background(), base::seconds(10));
          auto r = c.GetStatus(ctx);
          cancel();
          EXPECT_TRUE(r.has_value()) << r.error();
          if (r) answered.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(answered.load(), kCallers * kEach);
  EXPECT_EQ(stats_->accepted.load(), size_t(kCallers * kEach));
  EXPECT_TRUE(eventually([&] { return stats_->open.load() == 0; }));
}

// Requests on different connections run at once: a handler that waits holds no other back,
// and handler threads are reused rather than started per request.
TEST_F(NamedPipeServerTest, BlockedHandlerHoldsNoOtherConnectionBack) {
  start();
  auto blocked = dial();
  ASSERT_FALSE(blocked->Write(R"({"id":"b","method":"Block"})" "\n"));
  ASSERT_TRUE(handler_->entered.WaitFor(std::chrono::seconds(5)));
  size_t before = threadCount();
  Client c(std::make_shared<NamedPipeTransport>(server_.PipeName));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(c.GetStatus(Background()).has_value()) << i;
  // One more loop thread, kept for the next calls; a call the machine stalls for a tick may
  // look blocked and add one more.
  EXPECT_LE(threadCount(), before + 2);
  blocked->Close();
}

// Quick calls one after another are all served by the loop thread itself; only calls that
// stay blocked get the loop more threads, one for each, so a third client is still answered.
TEST_F(NamedPipeServerTest, OnlyBlockedCallsGiveTheLoopThreads) {
  start();
  Client c(std::make_shared<NamedPipeTransport>(server_.PipeName));
  ASSERT_TRUE(c.GetStatus(Background()).has_value());
  size_t before = threadCount();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(c.GetStatus(Background()).has_value()) << i;
  // A loaded machine can stall a quick call for a whole tick and so start a thread; of those, at
  // most the four idle ones the server keeps stay.
  EXPECT_LE(threadCount(), before + 4);

  std::vector<std::shared_ptr<platform::PipeConn>> blocked;
  for (std::string id : {"b0", "b1"}) {
    blocked.push_back(dial());
    ASSERT_FALSE(blocked.back()->Write(R"({"id":")" + id + R"(","method":"Block"})" "\n"));
    ASSERT_TRUE(eventually([&] { return std::ranges::count(handler_->Ids(), id) == 1; })) << id;
  }
  auto [ctx, cancel] = base::WithTimeout(Background(), base::seconds(5));
  auto r = c.GetStatus(ctx);
  cancel();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_LE(threadCount(), before + 6);  // the two held calls beside the idle ones
  for (auto& b : blocked) b->Close();
}

// Each loop thread serves the connections given to it. With a call blocked on every one of
// them, the connections already open there, and one that comes after, are still answered
// within a second: the watchdog gets each blocked loop a thread of its own.
TEST_F(NamedPipeServerTest, ACallBlockedOnEveryLoopHoldsNoConnectionBack) {
  start();
  const size_t loops = PipeServing::defaultThreads();
  // Made while no call runs, these go to the loops in turn: one on each.
  std::vector<std::shared_ptr<platform::PipeConn>> open;
  for (size_t i = 0; i < loops; ++i) {
    open.push_back(dial());
    auto r = testing::AskKeepingOpen(open.back(), "first" + std::to_string(i));
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // A new connection goes to a loop with no call running, so these block one loop each. The
  // accepting loop may answer a connection's first request itself, so the block is the second.
  std::vector<std::shared_ptr<platform::PipeConn>> blocked;
  for (size_t i = 0; i < loops; ++i) {
    const std::string id = "b" + std::to_string(i);
    blocked.push_back(dial());
    auto warm = testing::AskKeepingOpen(blocked.back(), "warm" + std::to_string(i));
    ASSERT_TRUE(warm.has_value()) << i << ": " << warm.error();
    ASSERT_FALSE(blocked.back()->Write(R"({"id":")" + id + R"(","method":"Block"})" "\n"));
    ASSERT_TRUE(eventually([&] { return std::ranges::count(handler_->Ids(), id) == 1; })) << id;
  }
  for (size_t i = 0; i < loops; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = testing::AskKeepingOpen(open[i], "again" + std::to_string(i), base::seconds(5));
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error();
    EXPECT_TRUE(r->ok) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << i;
  }
  Client c(std::make_shared<NamedPipeTransport>(server_.PipeName));
  auto [ctx, cancel] = base::WithTimeout(Background(), base::seconds(5));
  EXPECT_TRUE(c.GetStatus(ctx).has_value());
  cancel();
  for (auto& b : blocked) b->Close();
  EXPECT_TRUE(eventually([&] { return stats_->open.load() == open.size(); }));
}

// Every third call blocks for 100 ms while 32 clients ask at once: more calls block at a time
// than the server keeps idle threads, so threads come and go all the while. No work the loop
// queued is stranded by a thread that leaves: every quick call is answered within a second
// throughout, and once the load ends the threads beyond the idle ones have left.
TEST_F(NamedPipeServerTest, CallsThatBlockPastTheIdleThreadLimitStrandNothing) {
  auto holding = std::make_shared<testing::HoldingHandler>(base::milliseconds(100));
  server_.Handler = holding;
  start();
  ASSERT_TRUE(Client(std::make_shared<NamedPipeTransport>(server_.PipeName)).GetStatus(Background()));
  const size_t before = threadCount();
  auto r = testing::RunPipeLoad(server_.PipeName, 32, base::seconds(4));
  EXPECT_EQ(r.failed, 0u) << r.firstError;
  EXPECT_GT(r.held, 32u);
  EXPECT_GT(r.quick, 2 * r.held - 64);
  EXPECT_LT(r.slowestQuick, base::seconds(1));
  // A quiet server keeps only its idle threads.
  EXPECT_TRUE(eventually([&] { return threadCount() <= before + 4; })) << threadCount() << " vs " << before;
  Client c(std::make_shared<NamedPipeTransport>(server_.PipeName));
  auto [ctx, cancel] = base::WithTimeout(Background(), base::seconds(5));
  EXPECT_TRUE(c.GetStatus(ctx).has_value());
  cancel();
}

// What one user may hold is bounded: connections beyond the bound and bytes of unfinished
// lines beyond the budget are refused with "busy" on the connection that asked, and the
// user's other connections are answered all the same.
TEST_F(NamedPipeServerTest, OneUsersConnectionsAndBufferedBytesAreBounded) {
  server_.MaxConnectionsPerUser = 8;
  server_.MaxBufferedBytesPerUser = 100000;
  start();
  std::vector<std::shared_ptr<platform::PipeConn>> held;
  for (int i = 0; i < 8; ++i) held.push_back(dial());
  auto ask = [](const std::shared_ptr<platform::PipeConn>& c, const std::string& id) {
    return !c->Write(R"({"id":")" + id + R"(","method":"GetStatus"})" "\n");
  };
  auto answer = [](const std::shared_ptr<platform::PipeConn>& c) {
    std::string got;
    std::array<char, 4096> buf;
    while (got.find('\n') == std::string::npos) {
      auto n = c->Read(buf);
      if (!n || *n == 0) break;
      got.append(buf.data(), *n);
    }
    return got;
  };
  // A connection counts against the bound once the loop admits it, which can come after a
  // later connection's accept: each one answers first, so all eight are admitted.
  for (size_t i = 0; i < held.size(); ++i) {
    ASSERT_TRUE(ask(held[i], std::to_string(i)));
    EXPECT_NE(answer(held[i]).find(R"("ok":true)"), std::string::npos) << i;
  }
  auto excess = dial();
  const std::string refusal = readAll(excess);
  EXPECT_NE(refusal.find(R"("code":"busy")"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("too many connections from this user"), std::string::npos) << refusal;
  for (size_t i = 0; i < held.size(); ++i) {
    ASSERT_TRUE(ask(held[i], "again" + std::to_string(i)));
    EXPECT_NE(answer(held[i]).find(R"("ok":true)"), std::string::npos) << i;
  }

  // Two half lines of 60,000 bytes: the second goes past the user's budget.
  const std::string half = R"({"id":"h","method":"GetStatus","params":{"pad":")" + std::string(60000, 'x');
  // All of the first is held before the second comes, so the second is the one past the budget.
  const size_t received = stats_->bytes_received.load();
  ASSERT_FALSE(held[0]->Write(half));
  ASSERT_TRUE(eventually([&] { return stats_->bytes_received.load() >= received + half.size(); }));
  ASSERT_FALSE(held[1]->Write(half));
  const std::string over = readAll(held[1]);
  EXPECT_NE(over.find("too many unanswered bytes from this user"), std::string::npos) << over;
  // The first half line, finished, is answered; the refused connection's bytes are freed.
  ASSERT_FALSE(held[0]->Write(R"("}})" "\n"));
  EXPECT_NE(answer(held[0]).find(R"("id":"h")"), std::string::npos);
  ASSERT_TRUE(ask(held[2], "after"));
  EXPECT_NE(answer(held[2]).find(R"("ok":true)"), std::string::npos);
  // A place freed by a connection that left is taken by the next one.
  const size_t open = stats_->open.load();
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return stats_->open.load() == open - 1; }));
  Client c(std::make_shared<NamedPipeTransport>(server_.PipeName));
  EXPECT_TRUE(c.GetStatus(Background()).has_value());
}

// With every descriptor of the process in use the server cannot accept: the connections it
// serves keep their answers, and once descriptors are free again the waiting client is
// accepted and answered (no rebuild of the listener needed).
TEST_F(NamedPipeServerTest, RunningOutOfDescriptorsKeepsTheConnectionsServed) {
  start();
  auto a = dial();
  auto b = dial();
  ASSERT_TRUE(eventually([&] { return stats_->open.load() == 2; }));
  // One answered call each, and one long enough for the watchdog to look at it, before the
  // descriptors run out: the sanitizers check a type the first time it is used, and that check
  // needs descriptors of its own.
  for (auto& [c, id] : {std::pair{a, "a0"}, std::pair{b, "b0"}}) {
    ASSERT_FALSE(c->Write(std::string(R"({"id":")") + id + R"(","method":"GetStatus"})" "\n"));
    std::array<char, 4096> buf;
    auto n = c->Read(buf);
    ASSERT_TRUE(n && *n > 0) << id;
  }
  {
    auto held = dial();
    ASSERT_FALSE(held->Write(R"({"id":"h","method":"Block"})" "\n"));
    ASSERT_TRUE(handler_->entered.WaitFor(base::testing::kLong));
    (void)base::RealClock().Sleep(Background(), base::milliseconds(100));
    held->Close();
    // The watchdog's watch ends the call; on a starved machine its ticks come late.
    ASSERT_TRUE(handler_->ended.WaitFor(base::testing::kLong));
  }
  ASSERT_TRUE(eventually([&] { return stats_->open.load() == 2; }));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A limit just above what is open now, then every descriptor taken but one, for the client.
  std::vector<int> fill;
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  while (true) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fill.push_back(fd);
  }
  ASSERT_GT(fill.size(), 2u);
  ::close(fill.back());
  fill.pop_back();
  auto waiting = dial();
  ASSERT_TRUE(waiting);
  ASSERT_FALSE(waiting->Write(R"({"id":"w","method":"GetStatus"})" "\n"));
  ASSERT_TRUE(eventually([&] { return stats_->accept_pauses.load() > 0; }));
  for (auto& [c, id] : {std::pair{a, "a"}, std::pair{b, "b"}}) {
    ASSERT_FALSE(c->Write(std::string(R"({"id":")") + id + R"(","method":"GetStatus"})" "\n"));
    std::array<char, 4096> buf;
    auto n = c->Read(buf);
    ASSERT_TRUE(n && *n > 0) << id;
    EXPECT_NE(std::string(buf.data(), *n).find(R"("ok":true)"), std::string::npos) << id;
  }
  EXPECT_EQ(stats_->open.load(), 2u);
  for (int fd : fill) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  std::array<char, 4096> buf;
  auto n = waiting->Read(buf);
  ASSERT_TRUE(n && *n > 0);
  EXPECT_NE(std::string(buf.data(), *n).find(R"("id":"w")"), std::string::npos);
  stop();
  EXPECT_EQ(served_, base::Canceled);
}

}  // namespace
}  // namespace ormel::ipc

// The service's pipe as the service serves it (ServicePipeServer): under load from many
// clients with calls that block, up to one user's connection bound, and for users it must
// refuse.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/ipc/client.h"
#include "internal/ipc/testing/pipe_load.h"
#include "internal/platform/host.h"
#include "internal/service/service_host.h"

namespace ormel::service {
namespace {

using base::Background;

class ServicePipe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MkdirTemp(std::filesystem::temp_directory_path(), "service-pipe-");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
    // Other users reach the socket through its folder.
    ASSERT_FALSE(base::Chmod(dir_, 0755));
    path_ = dir_ + "/ormel-service.sock";
    std::tie(ctx_, cancel_) = base::WithCancel(Background());
  }
  void TearDown() override {
    cancel_();
    if (thread_.joinable()) thread_.join();
    (void)base::RemoveAll(dir_);
  }

  void serve(std::shared_ptr<ipc::Handler> handler, size_t max_connections = ipc::kMaxConnectionsPerUser) {
    server_ = ServicePipeServer(path_, std::move(handler));
    server_.MaxConnectionsPerUser = max_connections;
    server_.Stats = stats_;
    server_.OnListening = [this](const std::string&) { listening_.Fire(); };
    thread_ = std::thread([this] { served_ = server_.Serve(ctx_); });
    ASSERT_TRUE(listening_.WaitFor(std::chrono::seconds(10)));
  }

  std::string dir_;
  std::string path_;
  ipc::NamedPipeServer server_;
  std::shared_ptr<ipc::PipeServerStats> stats_ = std::make_shared<ipc::PipeServerStats>();
  base::Signal listening_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Error served_;
};

// How long the load runs: ORMEL_PIPE_LOAD_SECONDS, else long enough for threads to come and
// go many times over on two loaded cores.
base::Duration loadTime() {
  const char* s = std::getenv("ORMEL_PIPE_LOAD_SECONDS");
  const int n = s && *s ? std::atoi(s) : 0;
  return std::chrono::seconds(n > 0 ? n : 12);
}

// 64 clients, a third of whose calls the handler holds for 100 ms: every quick call is
// answered within a second all the while. Then one user fills its connection bound: the
// connection past it is refused, and those before it are still answered.
TEST_F(ServicePipe, SixtyFourClientsWithBlockingCallsThenTheConnectionBound) {
  (void)platform::RaiseOpenFileLimit();
  constexpr size_t kBound = 200;
  auto handler = std::make_shared<ipc::testing::HoldingHandler>(base::milliseconds(100));
  serve(handler, kBound);

  auto r = ipc::testing::RunPipeLoad(path_, 64, loadTime());
  EXPECT_EQ(r.failed, 0u) << r.firstError;
  EXPECT_GT(r.held, 64u);
  EXPECT_LT(r.slowestQuick, std::chrono::seconds(1));
  RecordProperty("quick_calls", std::to_string(r.quick));
  RecordProperty("slowest_quick_ms", std::to_string(base::DurationMillis(r.slowestQuick)));

  // The load's last connections are closed first, so the bound is this test's alone.
  for (int i = 0; i < 1000 && stats_->open.load() > 0; ++i) {
    (void)base::RealClock().Sleep(Background(), base::milliseconds(10));
  }
  ASSERT_EQ(stats_->open.load(), 0u);
  std::vector<std::shared_ptr<platform::PipeConn>> held;
  for (size_t i = 0; i < kBound; ++i) {
    auto c = platform::DialPipe(Background(), path_);
    ASSERT_TRUE(c.has_value()) << i << ": " << c.error();
    held.push_back(*c);
  }
  for (int i = 0; i < 500 && stats_->open.load() < kBound; ++i) {
    (void)base::RealClock().Sleep(Background(), base::milliseconds(10));
  }
  ASSERT_EQ(stats_->open.load(), kBound);
  // A connection counts against the bound once the loop admits it, which can come after a later
  // connection's accept: each answers once first (and stays open), so all of them are admitted.
  for (size_t i = 0; i < held.size(); ++i) {
    auto got = ipc::testing::AskKeepingOpen(held[i], "a");
    ASSERT_TRUE(got.has_value()) << i << ": " << got.error();
    ASSERT_TRUE(got->ok) << i << ": " << ipc::ResponseError(*got).Message();
  }
  ipc::NamedPipeTransport t(path_);
  auto excess = t.RoundTrip(Background(), ipc::NewRequest("x", ipc::method::GetStatus));
  ASSERT_TRUE(excess.has_value()) << excess.error();
  EXPECT_FALSE(excess->ok);
  EXPECT_EQ(ipc::ResponseError(*excess).Message(), "busy: too many connections from this user");
  for (size_t i = 0; i < held.size(); ++i) {
    auto got = ipc::testing::AskKeepingOpen(held[i], "h");
    ASSERT_TRUE(got.has_value()) << i << ": " << got.error();
    EXPECT_TRUE(got->ok) << i;
  }
}

// One request from a child process running as uid: 0 when answered, 1 when the connection was
// refused (closed or reset without an answer), 2 when it could not even connect.
int askAs(uid_t uid, const std::string& path) {
  const std::string line = *ipc::EncodeRequestLine(ipc::NewRequest("u", ipc::method::GetStatus));
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here: the parent has other threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n > 0 && std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Root and login accounts are served; a system account (nobody, 65534; a daemon, 1) is
// refused, as are uids past the login range.
TEST_F(ServicePipe, OnlyRootAndLoginAccountsAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  serve(std::make_shared<ipc::testing::HoldingHandler>(base::milliseconds(0)));
  const platform::LoginUsers users = platform::ReadLoginUsers();
  EXPECT_EQ(askAs(0, path_), 0);
  EXPECT_EQ(askAs(users.min, path_), 0);
  EXPECT_EQ(askAs(users.max, path_), 0);
  EXPECT_EQ(askAs(65534, path_), 1);
  EXPECT_EQ(askAs(1, path_), 1);
  EXPECT_EQ(askAs(users.min - 1, path_), 1);
  EXPECT_EQ(askAs(users.max + 1, path_), 1);
}

TEST(LoginUsers, TheRangeOfLoginDefsOrItsDefaults) {
  auto dir = base::MkdirTemp(std::filesystem::temp_directory_path(), "login-defs-");
  ASSERT_TRUE(dir.has_value());
  struct Case {
    const char* text;
    uid_t min, max;
  } cases[] = {
      {"# comment\nUID_MIN\t\t\t 500\nUID_MAX 2000\nSYS_UID_MIN 100\n", 500, 2000},
      {"UID_MAX 5000\n", 1000, 5000},
      {"", 1000, 60000},
      {"UID_MIN 0\nUID_MAX 10\n", 1000, 60000},     // would admit system accounts
      {"UID_MIN 3000\nUID_MAX 2000\n", 1000, 60000},  // empty range
      {"UID_MIN -5\nUID_MAX 12x\n", 1000, 60000},
      {"#UID_MIN 1\n", 1000, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string f = *dir + "/login.defs";
    ASSERT_FALSE(base::WriteFileAtomic(f, c.text, 0644));
    const auto u = platform::ReadLoginUsers(f);
    EXPECT_EQ(u.min, c.min);
    EXPECT_EQ(u.max, c.max);
  }
  const auto missing = platform::ReadLoginUsers(*dir + "/none");
  EXPECT_EQ(missing.min, 1000u);
  EXPECT_TRUE(missing(platform::PeerCred{0, 0, 0}));
  EXPECT_FALSE(missing(platform::PeerCred{0, 65534, 65534}));
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace ormel::service

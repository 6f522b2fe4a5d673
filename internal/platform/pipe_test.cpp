/*
 * Exercises the Unix-socket form of the service pipe end to end: names become socket paths,
 * PipeListener binds them, DialPipe connects, and the two PipeConn ends exchange bytes. Server and
 * client run in one process, so both ends have the same user, and the refusal cases work by
 * choosing which user is accepted. The fixture points ORMEL_RUNTIME_DIR at a fresh folder, a
 * process-wide setting that PipeRuntimeDir reads. Blocking calls are paired with a second thread
 * that connects, closes or interrupts, and most results shared between threads are read after a
 * join.
 */
#include "internal/platform/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/base/files.h"

namespace ormel::platform {
namespace {

namespace errors = base::errors;
using base::Background;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MkdirTemp(std::filesystem::temp_directory_path(), "pipe-test-");
    ASSERT_TRUE(dir.has_value());
    root_ = *dir;
    // Only the path is chosen here; the folder does not exist until Listen or the case itself
    // makes it.
    runtime_ = root_ + "/run";
    setenv("ORMEL_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORMEL_RUNTIME_DIR");
    (void)base::RemoveAll(root_);
  }
  std::string root_;
  std::string runtime_;
};

TEST_F(PipeTest, NamesMapIntoTheRuntimeFolder) {
  EXPECT_EQ(*PipeSocketPath(""), runtime_ + "/ormel-service.sock");
  EXPECT_EQ(*PipeSocketPath(R"(\\.\pipe\ormel-service)"), runtime_ + "/ormel-service.sock");
  EXPECT_EQ(*PipeSocketPath(R"(\\.\pipe\ormel-test)"), runtime_ + "/ormel-test.sock");
  EXPECT_EQ(*PipeSocketPath("/tmp/x.sock"), "/tmp/x.sock");
  // In order: an empty base, a parent step, a slash and a backslash inside the base, a name that
  // is neither a pipe name nor an absolute path, and a base too long for sun_path.
  for (std::string_view bad : {R"(\\.\pipe\)", R"(\\.\pipe\..)", R"(\\.\pipe\a/b)", R"(\\.\pipe\a\b)", "relative",
                               R"(\\.\pipe\)" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_FALSE(PipeSocketPath(bad).has_value()) << bad;
  }
  unsetenv("ORMEL_RUNTIME_DIR");
  EXPECT_EQ(PipeRuntimeDir(), "/run/ormel");
}

TEST_F(PipeTest, ListenerSetsModesForItsAudience) {
  {
    auto l = PipeListener::Listen("");
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    EXPECT_EQ(modeOf(runtime_), 0700u);
    EXPECT_EQ(modeOf((*l)->Path()), 0600u);
    (*l)->Close();
    EXPECT_FALSE(base::Exists((*l)->Path()));  // the socket file goes with the listener
  }
  // With the folder gone, the second Listen creates it anew, so 0755 shows the mode chosen for a
  // shared pipe.
  ASSERT_FALSE(base::RemoveAll(runtime_));
  ListenOptions shared;
  shared.allow_other_users = true;
  auto l = PipeListener::Listen("", shared);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_EQ(modeOf(runtime_), 0755u);
  EXPECT_EQ(modeOf((*l)->Path()), 0666u);
}

TEST_F(PipeTest, ListenerRefusesUnsafeFoldersAndLivePipes) {
  ASSERT_FALSE(base::MkdirAll(runtime_, 0700));
  ASSERT_FALSE(base::Chmod(runtime_, 0777));
  EXPECT_FALSE(PipeListener::Listen("").has_value());  // others could swap the socket
  ASSERT_FALSE(base::Chmod(runtime_, 0700));

  std::string path = runtime_ + "/ormel-service.sock";
  ASSERT_FALSE(base::WriteFileAtomic(path, "keep me"));
  EXPECT_FALSE(PipeListener::Listen("").has_value());  // not a socket: left alone
  EXPECT_EQ(*base::ReadFile(path), "keep me");
  ASSERT_FALSE(base::Remove(path));

  auto live = PipeListener::Listen("");
  ASSERT_TRUE(live.has_value());
  EXPECT_FALSE(PipeListener::Listen("").has_value());  // somebody serves it
  EXPECT_TRUE(base::Exists(path));
}

TEST_F(PipeTest, StaleSocketFileIsReplaced) {
  ASSERT_FALSE(base::MkdirAll(runtime_, 0700));
  std::string path = runtime_ + "/ormel-service.sock";
  // bind creates the socket file and close does not remove it, so the path stays behind with
  // nobody listening. That is what separates a stale socket from a live one.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);  // bound, never listened, now gone: a leftover of a crashed run

  auto l = PipeListener::Listen("");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  // No Accept is needed: a stream connect succeeds as soon as the connection is queued in the
  // listener's backlog.
  auto c = DialPipe(Background(), "");
  EXPECT_TRUE(c.has_value());
}

TEST_F(PipeTest, BothEndsLearnTheOtherAndExchangeBytes) {
  auto l = PipeListener::Listen("");
  ASSERT_TRUE(l.has_value());
  std::shared_ptr<PipeConn> server;
  std::jthread acceptor([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c.has_value());
    server = *c;
  });
  auto client = DialPipe(Background(), "");
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  // The acceptor thread assigns server, so it must be joined before server is used here.
  acceptor.join();
  EXPECT_EQ((*client)->Peer().uid, geteuid());
  EXPECT_EQ(server->Peer().uid, geteuid());
  EXPECT_EQ(server->Peer().pid, getpid());

  ASSERT_FALSE((*client)->Write("ping\n"));
  std::array<char, 16> buf;
  auto n = server->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string_view(buf.data(), *n), "ping\n");
  server->Close();
  EXPECT_EQ(*(*client)->Read(buf), 0u);  // end of stream
}

TEST_F(PipeTest, UntrustedServerIsRefused) {
  auto l = PipeListener::Listen("");
  ASSERT_TRUE(l.has_value());
  // A list that is not empty replaces the defaults, so the caller's own user is no longer trusted.
  // For example, under uid 1000 only a server of uid 1001 would pass.
  auto c = DialPipe(Background(), "", DialOptions{{geteuid() + 1}});
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(errors::Is(c.error(), ErrUntrustedPipeServer));
  EXPECT_TRUE(DialPipe(Background(), "", DialOptions{{geteuid()}}).has_value());
}

TEST_F(PipeTest, MissingPipeFailsAtOnce) {
  // Nothing listens and the runtime folder is missing too, so the dial reports a file that does
  // not exist and does not retry.
  auto c = DialPipe(Background(), "");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::IsNotExist(c.error())) << c.error().Message();
}

TEST_F(PipeTest, AdmitRefusesClients) {
  ListenOptions opts;
  // The client has the same user as the server, so this predicate turns away the connection made
  // below.
  opts.admit = [](const PeerCred& p) { return p.uid != geteuid(); };
  auto l = PipeListener::Listen("", opts);
  ASSERT_TRUE(l.has_value());
  // A refused client does not end Accept; it goes on waiting and returns only when Close is
  // called, with ErrListenerClosed.
  std::jthread acceptor([&] { EXPECT_EQ((*l)->Accept().error(), ErrListenerClosed); });
  auto c = DialPipe(Background(), "");
  // The dial still succeeds, because the kernel connects the client before the server looks at its
  // credentials. The refusal shows only as end of stream on the read, which happens before the
  // listener is closed.
  ASSERT_TRUE(c.has_value());
  std::array<char, 8> buf;
  EXPECT_EQ(*(*c)->Read(buf), 0u);  // closed by the server unread
  (*l)->Close();
}

TEST_F(PipeTest, CloseWakesABlockedAccept) {
  auto l = PipeListener::Listen("");
  ASSERT_TRUE(l.has_value());
  std::jthread closer([&] {
    // yield is only a hint to the scheduler. Close may come before or during Accept, and both
    // orders must give ErrListenerClosed.
    std::this_thread::yield();
    (*l)->Close();
  });
  auto c = (*l)->Accept();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), ErrListenerClosed);
}

// True once the thread tid of this process sleeps in the kernel (a blocked read).
bool sleeping(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The stat line reads like "123 (name) S 1", and the name may itself hold spaces or brackets.
  // The search therefore starts from the last bracket, and the state letter stands two places
  // after it.
  auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// A close from another thread ends a read that waits, and the peer sees the end of the
// stream.
TEST_F(PipeTest, CloseWakesABlockedRead) {
  auto l = PipeListener::Listen("");
  ASSERT_TRUE(l.has_value());
  auto c = DialPipe(Background(), "");
  ASSERT_TRUE(c.has_value());
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.has_value());
  // Stays 0 until the thread publishes its kernel thread id, so the loop below does not look up a
  // thread that has not started.
  std::atomic<pid_t> reader{0};
  std::jthread blocked([&] {
    reader = gettid();
    std::array<char, 8> buf;
    auto n = (*c)->Read(buf);
    // Either an error or 0 bytes is accepted, since what matters is that the read returns.
    EXPECT_TRUE(!n || *n == 0);
  });
  // Waits until the reader sleeps, so that Close meets a read already in progress. It gives up
  // after 5000 rounds of 1 ms, about five seconds, and closes anyway.
  for (int i = 0; i < 5000 && (reader == 0 || !sleeping(reader)); ++i) {
    (void)base::RealClock().Sleep(Background(), base::milliseconds(1));
  }
  (*c)->Close();
  blocked.join();
  std::array<char, 8> buf;
  EXPECT_EQ(*(*s)->Read(buf), 0u);
}

TEST_F(PipeTest, InterruptWakesABlockedRead) {
  auto l = PipeListener::Listen("");
  ASSERT_TRUE(l.has_value());
  auto c = DialPipe(Background(), "");
  ASSERT_TRUE(c.has_value());
  auto s = (*l)->Accept();  // keeps the server end open and silent
  ASSERT_TRUE(s.has_value());
  // Interrupt may run before the read starts or while it blocks; it shuts the stream down for
  // later reads as well, so both orders end it.
  std::jthread interrupter([&] {
    std::this_thread::yield();
    (*c)->Interrupt();
  });
  std::array<char, 8> buf;
  auto n = (*c)->Read(buf);
  EXPECT_TRUE(!n || *n == 0);
}

// While the backlog is full the client keeps trying until its context ends, and gets in once
// the server accepts.
TEST_F(PipeTest, BusyPipeIsRetriedUntilTheContextEnds) {
  // A bare socket plays the server here, because the case needs a tiny backlog and control over
  // when a connection is accepted. It belongs to this user, so DialPipe's check of the server
  // passes.
  ASSERT_FALSE(base::MkdirAll(runtime_, 0700));
  std::string path = runtime_ + "/ormel-service.sock";
  int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // On Linux a backlog of 0 still leaves room for one waiting connection, so the first dial gets
  // in and the next finds the queue full.
  ASSERT_EQ(listen(lfd, 0), 0);
  std::vector<std::shared_ptr<PipeConn>> held;
  // Fill the backlog.
  while (true) {
    // Each attempt has 30 ms, enough for a few retries 10 ms apart. Once the queue is full the
    // dial must end with the context's own error, which is the sign to leave the loop.
    auto [ctx, cancel] = base::WithTimeout(Background(), base::milliseconds(30));
    auto c = DialPipe(ctx, "");
    cancel();
    if (!c) {
      EXPECT_TRUE(errors::Is(c.error(), base::DeadlineExceeded)) << c.error().Message();
      break;
    }
    held.push_back(*c);
    // Bounds the loop: should dials keep succeeding, the case stops at ten connections instead of
    // running on.
    ASSERT_LT(held.size(), 10u);
  }
  std::jthread acceptor([&] {
    // Let the next dial find the backlog full at least once.
    (void)base::RealClock().Sleep(Background(), base::milliseconds(50));
    // This accepts and drops a connection queued earlier, not the one being dialled. Taking it off
    // the queue frees the place that the retrying dial then gets.
    close(accept(lfd, nullptr, nullptr));
  });
  // Five seconds is far longer than the 50 ms before the accept, so the dial has time to retry and
  // get in.
  auto [ctx, cancel] = base::WithTimeout(Background(), base::seconds(5));
  auto c = DialPipe(ctx, "");
  cancel();
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  acceptor.join();
  close(lfd);
}

}  // namespace
}  // namespace ormel::platform

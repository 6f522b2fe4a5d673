// The service pipe's round trips, one connection per request as the clients make them:
// against `ormeld --pipe` (a child process, as the desktop program reaches the service),
// against the pipe server in this process answering a connected tunnel's full status, and,
// in the same run, a bare Unix-socket loop (connect, write a line, read a line, close) as
// the floor, served by a thread of this process and, like `ormeld`, by a process of its own.
// Each with 1 and 8 callers. Then persistent connections, each caller asking line after line
// on one connection of its own, with 1 and 16 callers: against `ormeld --pipe` and against a
// bare loop in a process of its own (a thread per connection reading lines and writing one
// fixed answer per line), each with the server's CPU time per round trip. Then what 1,000 idle
// connections cost `ormeld`.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/ipc/client.h"
#include "internal/ipc/testing/pipe_test_server.h"
#include "internal/platform/host.h"

namespace {

using namespace ormel;

// A status as the service reports a connected tunnel.
ipc::StatusResult connectedStatus() {
  ipc::StatusResult s;
  s.status = "connected";
  s.attemptId = "1767225600000000001";
  s.attempt = ipc::TunnelAttemptEvidence{"connected", base::Time::FromUnix(1767225600), base::Time::FromUnix(1767225670),
                                         {}, "", "", {{"core", 120}, {"adapter", 2400}, {"policy", 80}}};
  s.lastPayloadAt = base::Time::FromUnix(1767225700, 250000000);
  s.lastProbeOkAt = base::Time::FromUnix(1767225690);
  ipc::RoutingSnapshot r;
  r.mode = "rules";
  r.templateId = "bypass-cn";
  r.version = 3;
  r.requestId = "routing-3";
  r.sessionId = s.attemptId;
  r.configDigest = "3f1c9a";
  r.ruleCount = 14;
  r.defaultOutbound = "proxy";
  r.sniffing = true;
  r.geoReady = true;
  s.routing = r;
  return s;
}

const std::string& benchDir() {
  static const std::string dir = [] {
    auto d = base::MkdirTemp(std::filesystem::temp_directory_path(), "ipc-bench-");
    if (!d) std::abort();
    std::atexit([] { (void)base::RemoveAll(benchDir()); });
    return *d;
  }();
  return dir;
}

sockaddr_un addrOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// ---- the floor: a bare accept loop answering one fixed line per connection

// Until the listener is shut down.
void serveBare(int listener, const std::string& answer) {
  char buf[4096];
  while (true) {
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    while (true) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0 || std::memchr(buf, '\n', size_t(n)) != nullptr) break;
    }
    (void)!write(c, answer.data(), answer.size());
    close(c);
  }
}

int listenBare(std::string& path) {
  static int next = 0;
  path = benchDir() + "/bare" + std::to_string(++next) + ".sock";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = addrOf(path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) std::abort();
  return fd;
}

// On a thread of this process.
class BareServer {
 public:
  explicit BareServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = listenBare(path_);
    thread_ = std::thread([this] { serveBare(fd_, answer_); });
  }
  ~BareServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string answer_;
  std::string path_;
  int fd_;
  std::thread thread_;
};

// The same loop in a process of its own, as ormeld is: each round trip then crosses between
// two processes, which costs more than between two threads of one (on this kind of virtual
// machine, about half again as much).
class BareServerProcess {
 public:
  // serve runs in the child on the listener until the listener fails.
  explicit BareServerProcess(const std::function<void(int listener)>& serve) {
    int fd = listenBare(path_);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      // Never outlives the benchmark, which forks it from its main thread before any other.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      serve(fd);
      _exit(0);
    }
    close(fd);
  }
  ~BareServerProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& path() const { return path_; }
  pid_t pid() const { return pid_; }

 private:
  std::string path_;
  pid_t pid_;
};

void bareRoundTrip(const std::string& path, const std::string& line) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = addrOf(path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  (void)!write(fd, line.data(), line.size());
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0 || std::memchr(buf, '\n', size_t(n)) != nullptr) break;
  }
  close(fd);
}

const std::string& statusRequestLine() {
  static const std::string line = *ipc::EncodeRequestLine(ipc::NewRequest("req-1", ipc::method::GetStatus));
  return line;
}

void BM_BareSocketLoop(benchmark::State& state) {
  static BareServer server(ipc::EncodeResponseLine(*ipc::Success("req-1", connectedStatus())));
  for (auto _ : state) bareRoundTrip(server.path(), statusRequestLine());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSocketLoop)->Threads(1)->Threads(8)->UseRealTime();

BareServerProcess& bareChild() {
  static BareServerProcess server(
      [answer = ipc::EncodeResponseLine(*ipc::Success("req-1", connectedStatus()))](int fd) { serveBare(fd, answer); });
  return server;
}
// Forked while this is the only thread.
[[maybe_unused]] const bool kBareChildStarted = (bareChild(), true);

void BM_BareSocketLoopChildProcess(benchmark::State& state) {
  for (auto _ : state) bareRoundTrip(bareChild().path(), statusRequestLine());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSocketLoopChildProcess)->Threads(1)->Threads(8)->UseRealTime();

// ---- ormeld --pipe as a child process

struct OrmeldChild {
  std::string sock = benchDir() + "/ormeld.sock";
  std::unique_ptr<base::Process> proc;
  std::thread waiter;

  OrmeldChild() {
    base::Signal listening;
    base::ProcessOptions o;
    o.std_err = base::Output::Lines([listening](std::string_view l) {
      if (l.starts_with("ormeld listening on ")) listening.Fire();
    });
    setenv("ORMEL_PROGRAMDATA_DIR", benchDir().c_str(), 1);
    // ORMEL_BENCH_ORMELD runs another build's ormeld against the same client and floor, for a
    // before-and-after pair.
    const char* other = std::getenv("ORMEL_BENCH_ORMELD");
    const std::string bin = other != nullptr && *other != '\0' ? other : ORMELD_BIN;
    auto p = base::Process::Start(base::Background(), {bin, "--pipe", "--pipe-name", sock}, std::move(o));
    if (!p) std::abort();
    proc = std::move(*p);
    waiter = std::thread([this] { (void)proc->Wait(); });
    if (!listening.WaitFor(std::chrono::seconds(20))) std::abort();
  }
  ~OrmeldChild() {
    (void)proc->SignalGroup(SIGINT);
    waiter.join();
  }
};

OrmeldChild& ormeld() {
  static OrmeldChild child;
  return child;
}

void BM_OrmeldPipe(benchmark::State& state) {
  ipc::NamedPipeTransport t(ormeld().sock);
  const ipc::Request req = ipc::NewRequest("req-1", ipc::method::GetStatus);
  for (auto _ : state) {
    auto r = t.RoundTrip(base::Background(), req);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OrmeldPipe)->Threads(1)->Threads(8)->UseRealTime();

// ---- persistent connections: each caller keeps one connection and asks on it again and again

// Answers every line on c until the client leaves.
void serveBareLines(int c, const std::string& answer) {
  char buf[4096];
  while (true) {
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') (void)!write(c, answer.data(), answer.size());
    }
  }
  close(c);
}

// A thread per connection, in a process of its own.
BareServerProcess& barePersistent() {
  static BareServerProcess server([answer = ipc::EncodeResponseLine(*ipc::Success("req-1", connectedStatus()))](int fd) {
    while (true) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::thread([c, answer] { serveBareLines(c, answer); }).detach();
    }
  });
  return server;
}
// Forked while this is the only thread.
[[maybe_unused]] const bool kBarePersistentStarted = (barePersistent(), true);

int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = addrOf(path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

// One line out, one line back, on a connection that stays.
bool lineRoundTrip(int fd, const std::string& line) {
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    if (buf[n - 1] == '\n') return true;
  }
}

// The CPU time a process has used, all its threads together, in microseconds.
double cpuMicros(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces, begin with the state (field 3);
  // user and system time are fields 14 and 15.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks * 1e6 / double(sysconf(_SC_CLK_TCK));
}

// server_us: the server's CPU time per round trip, all callers together.
void persistentLoop(benchmark::State& state, const std::string& path, pid_t server) {
  int fd = connectTo(path);
  const double cpu0 = state.thread_index() == 0 ? cpuMicros(server) : 0;
  for (auto _ : state) {
    if (!lineRoundTrip(fd, statusRequestLine())) {
      state.SkipWithError("connection lost");
      break;
    }
  }
  // Every caller makes as many round trips as the first.
  if (state.thread_index() == 0) {
    state.counters["server_us"] = (cpuMicros(server) - cpu0) / double(state.iterations() * state.threads());
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}

void BM_BarePersistent(benchmark::State& state) {
  persistentLoop(state, barePersistent().path(), barePersistent().pid());
}
BENCHMARK(BM_BarePersistent)->Threads(1)->Threads(16)->UseRealTime();

void BM_OrmeldPipePersistent(benchmark::State& state) { persistentLoop(state, ormeld().sock, ormeld().proc->Pid()); }
BENCHMARK(BM_OrmeldPipePersistent)->Threads(1)->Threads(16)->UseRealTime();

// ---- the pipe server in this process, with the client decoding a connected status

std::unique_ptr<ipc::testing::PipeTestServer>& inProcess() {
  static std::unique_ptr<ipc::testing::PipeTestServer> s = [] {
    ipc::StatusResult status = connectedStatus();
    auto r = ipc::testing::PipeTestServer::Start(
        benchDir() + "/inproc.sock",
        [status](const base::Context&, const ipc::Request& req) { return ipc::Success(req.id, status); });
    if (!r) std::abort();
    return std::move(*r);
  }();
  return s;
}

void BM_InProcessGetStatus(benchmark::State& state, bool with_timeout) {
  ipc::Client client(std::make_shared<ipc::NamedPipeTransport>(inProcess()->Name()));
  for (auto _ : state) {
    base::Result<ipc::StatusResult> r;
    if (with_timeout) {
      // As the desktop polls: every call under its own limit.
      auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(5));
      r = client.GetStatus(ctx);
      cancel();
    } else {
      r = client.GetStatus(base::Background());
    }
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_InProcessGetStatus, background, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_InProcessGetStatus, with_timeout, true)->Threads(1)->Threads(8)->UseRealTime();

// ---- what 1,000 idle connections cost ormeld

std::pair<double, double> rssKiBAndThreads(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  double rss = 0, threads = 0;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) rss = std::stod(line.substr(6));
    if (line.starts_with("Threads:")) threads = std::stod(line.substr(8));
  }
  return {rss, threads};
}

void BM_OrmeldIdleConnections(benchmark::State& state) {
  constexpr int kIdle = 1000;
  (void)platform::RaiseOpenFileLimit();
  ipc::NamedPipeTransport t(ormeld().sock);
  const ipc::Request req = ipc::NewRequest("req-1", ipc::method::GetStatus);
  for (auto _ : state) {
    auto [rss0, threads0] = rssKiBAndThreads(ormeld().proc->Pid());
    std::vector<std::shared_ptr<platform::PipeConn>> idle;
    for (int i = 0; i < kIdle; ++i) {
      auto c = platform::DialPipe(base::Background(), ormeld().sock);
      if (!c) {
        state.SkipWithError(c.error().Message().c_str());
        return;
      }
      idle.push_back(*c);
    }
    // Answered once every idle connection before it was accepted.
    auto start = std::chrono::steady_clock::now();
    if (!t.RoundTrip(base::Background(), req)) state.SkipWithError("no answer beside the idle connections");
    double answerUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    auto [rss1, threads1] = rssKiBAndThreads(ormeld().proc->Pid());
    state.counters["rss_idle_KiB"] = rss0;
    state.counters["rss_1000_KiB"] = rss1;
    state.counters["bytes_per_conn"] = (rss1 - rss0) * 1024 / kIdle;
    state.counters["threads_idle"] = threads0;
    state.counters["threads_1000"] = threads1;
    state.counters["answer_us"] = answerUs;
  }
}
BENCHMARK(BM_OrmeldIdleConnections)->Iterations(1)->UseRealTime();

}  // namespace

namespace {

// Where the time goes, each end apart: the pipe client against the bare server, and the bare
// client against ormeld.
void BM_ClientToBareServer(benchmark::State& state) {
  static BareServer* server = new BareServer(ipc::EncodeResponseLine(*ipc::Success("req-1", connectedStatus())));
  ipc::NamedPipeTransport t(server->path());
  const ipc::Request req = ipc::NewRequest("req-1", ipc::method::GetStatus);
  for (auto _ : state) {
    auto r = t.RoundTrip(base::Background(), req);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientToBareServer)->Threads(1)->UseRealTime();

void BM_BareClientToOrmeld(benchmark::State& state) {
  for (auto _ : state) bareRoundTrip(ormeld().sock, statusRequestLine());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareClientToOrmeld)->Threads(1)->UseRealTime();

}  // namespace

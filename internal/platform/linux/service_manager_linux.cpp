/*
 * Keeps services as JSON records in a folder, one per service, and runs them as detached
 * processes. The managing side creates, changes, starts and stops them; the service side claims
 * its record with a one-time token, turns signals into change requests and writes its status back.
 * The two sides share only the record, a lock file, the environment and signals. Changes to a
 * record are made under its file lock, and a stored status counts only while the process it names
 * is still alive.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/platform/linux/daemon_linux.h"
#include "internal/platform/service_manager.h"
#include "internal/platform/winerror.h"

extern char** environ;

namespace ormel::platform {

namespace errors = base::errors;
namespace fs = std::filesystem;

void ChangeQueue::Push(ChangeRequest r) {
  std::lock_guard l(mu_);
  q_.push_back(std::move(r));
  // Fired under the lock, so that the signal and the content of the queue cannot disagree.
  ready_.Fire();
}

std::optional<ChangeRequest> ChangeQueue::TryPop() {
  std::lock_guard l(mu_);
  if (q_.empty()) return std::nullopt;
  ChangeRequest r = std::move(q_.front());
  q_.pop_front();
  // Re-armed only by the pop that empties the queue: after two pushes the first pop leaves the
  // signal fired and the second re-arms it.
  if (q_.empty()) ready_.Rearm();
  return r;
}

base::Signal ChangeQueue::Pending() const {
  std::lock_guard l(mu_);
  return ready_.Current();
}

std::string ServiceManagerDir() {
  const char* v = std::getenv("ORMEL_SERVICE_MANAGER_DIR");
  if (v && *v) return v;
  return "/var/lib/ormel-services";
}

namespace {

// A valid name becomes part of a file name in the manager's folder, so '/' and a leading dot are
// refused: "my.svc-1" passes, "a/b" and ".x" do not.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > 256 || name.front() == '.') return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

// A service record as stored.
struct record {
  ServiceConfig config;
  FailureActions failure;
  bool non_crash = false;
  ServiceStatus status;
  uint64_t pid_start = 0;
  std::string token;
  bool delete_pending = false;
};

// The member names and units must stay in step with fromJson. duration_cast drops what is below a
// millisecond or a second.
base::Json toJson(const record& r) {
  base::Json actions = base::Json::array();
  for (const auto& a : r.failure.actions) {
    actions.push_back({{"kind", a.kind}, {"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(a.delay).count()}});
  }
  return base::Json{
      {"display_name", r.config.display_name},
      {"description", r.config.description},
      {"own_process", r.config.own_process},
      {"start_type", static_cast<uint32_t>(r.config.start_type)},
      {"error_control", static_cast<uint32_t>(r.config.error_control)},
      {"account", r.config.account},
      {"command_line", r.config.command_line},
      {"dependencies", r.config.dependencies},
      {"failure_actions",
       {{"reset_period_s", std::chrono::duration_cast<std::chrono::seconds>(r.failure.reset_period).count()},
        {"actions", actions},
        {"non_crash_failures", r.non_crash}}},
      {"state", static_cast<uint32_t>(r.status.state)},
      {"accepts", r.status.accepts},
      {"exit_code", r.status.exit_code},
      {"service_exit_code", r.status.service_exit_code},
      {"checkpoint", r.status.checkpoint},
      {"wait_hint_ms", r.status.wait_hint_ms},
      {"pid", r.status.pid},
      {"pid_start", r.pid_start},
      {"start_token", r.token},
      {"delete_pending", r.delete_pending},
  };
}

// A missing member takes its default, so a partial record still loads. A member of the wrong type,
// or a document that is not an object, makes the JSON library throw, and the catch turns that into
// an error.
base::Result<record> fromJson(const base::Json& j) {
  record r;
  try {
    r.config.display_name = j.value("display_name", "");
    r.config.description = j.value("description", "");
    r.config.own_process = j.value("own_process", true);
    r.config.start_type = static_cast<StartType>(j.value("start_type", 3u));
    r.config.error_control = static_cast<ErrorControl>(j.value("error_control", 1u));
    r.config.account = j.value("account", "LocalSystem");
    r.config.command_line = j.value("command_line", "");
    r.config.dependencies = j.value("dependencies", std::vector<std::string>{});
    if (auto f = j.find("failure_actions"); f != j.end() && f->is_object()) {
      r.failure.reset_period = std::chrono::seconds(f->value("reset_period_s", int64_t{0}));
      for (const auto& a : f->value("actions", base::Json::array())) {
        r.failure.actions.push_back({a.value("kind", "none"), std::chrono::milliseconds(a.value("delay_ms", int64_t{0}))});
      }
      r.non_crash = f->value("non_crash_failures", false);
    }
    r.status.state = static_cast<ServiceState>(j.value("state", 1u));
    r.status.accepts = j.value("accepts", 0u);
    r.status.exit_code = j.value("exit_code", 0u);
    r.status.service_exit_code = j.value("service_exit_code", 0u);
    r.status.checkpoint = j.value("checkpoint", 0u);
    r.status.wait_hint_ms = j.value("wait_hint_ms", 0u);
    r.status.pid = j.value("pid", 0);
    r.pid_start = j.value("pid_start", uint64_t{0});
    r.token = j.value("start_token", "");
    r.delete_pending = j.value("delete_pending", false);
  } catch (const std::exception& e) {
    return base::Fail(errors::Errorf("service record: {}", e.what()));
  }
  return r;
}

// The start time of the process in clock ticks since boot (field 22 of its stat), or 0 when
// it is gone or a zombie.
uint64_t processStart(int pid) {
  if (pid <= 0) return 0;
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return 0;
  // The program name stands in parentheses and may itself hold blanks and ')', so the last ')' is
  // the one that ends it.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string cur;
  // Skips the ')' and the blank after it: in "7 (my app) S 1 7" the first field read is "S".
  for (size_t i = close + 2; i < stat->size(); ++i) {
    char c = (*stat)[i];
    if (c == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  fields.push_back(cur);
  // fields[0] is field 3 (the state), so field 22 is fields[19].
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return 0;
  return std::strtoull(fields[19].c_str(), nullptr, 10);
}

// The status as it stands: a process that is gone leaves the service stopped.
ServiceStatus effective(const record& r) {
  ServiceStatus s = r.status;
  if (s.state == ServiceState::kStopped) return s;
  // A pid of 500 stored with start time 9000 no longer counts when process 500 now started at
  // 12000. The test for 0 is needed because processStart gives 0 for a process that is gone, which
  // would equal a stored 0.
  if (s.pid > 0 && processStart(s.pid) == r.pid_start && r.pid_start != 0) return s;
  s = {};
  s.state = ServiceState::kStopped;
  // The process went without recording a stop, so there is no exit code of its own to show.
  s.exit_code = kErrorProcessAborted;
  return s;
}

// Splits a command line: blanks and tabs separate, double quotes group, no other escape.
std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  // have marks that an argument has begun even if it is still empty, so that a "" on the line
  // yields an empty argument and a run of blanks yields none.
  bool quoted = false, have = false;
  for (char c : line) {
    if (c == '"') {
      // Quotes may open inside a word: --x="a b" becomes the single argument --x=a b. A quote left
      // open groups up to the end of the line.
      quoted = !quoted;
      have = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

// Reads and writes the files of one service. The lock is a file of its own, because the record can
// be removed while the lock is held; remove leaves the lock file in place.
class recordStore {
 public:
  recordStore(fs::path root, std::string name) : root_(std::move(root)), name_(std::move(name)) {}

  fs::path path() const { return root_ / (name_ + ".json"); }
  fs::path logPath() const { return root_ / (name_ + ".log"); }

  bool exists() const {
    struct stat st{};
    return ::lstat(path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  // Takes no lock itself: a caller that means to write back what it read must do both inside one
  // locked call.
  base::Result<record> read() const {
    auto text = base::ReadStateFile(path());
    if (!text) {
      if (base::IsNotExist(text.error())) return base::Fail(WinErrorOf(kErrorServiceDoesNotExist));
      return base::Fail(text.error());
    }
    auto j = base::Parse(*text);
    if (!j) return base::Fail(j.error());
    return fromJson(*j);
  }
  // Readable by other users, because Query and Config also work on handles opened without full
  // access.
  base::Error write(const record& r) const { return base::WriteStateFile(path(), base::Dump(toJson(r)), 0644); }
  base::Error remove() const { return base::Remove(path()); }

  // Runs fn with the record's lock held.
  base::Error locked(const std::function<base::Error()>& fn) const {
    const fs::path lock = root_ / (name_ + ".lock");
    // A flock belongs to the open file, which a forked child shares. O_CLOEXEC lets go of it at
    // exec; without it a service started under the lock would hold it for as long as it runs.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EACCES || errno == EPERM) return WinErrorOf(kErrorAccessDenied);
      return base::MakeOSError("open", lock.string(), errno);
    }
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // fn must not call locked for the same service again: each call opens the file anew, and flock
    // makes the second open wait for the first, even in one thread.
    base::Error e = fn();
    ::close(fd);
    return e;
  }

 private:
  fs::path root_;
  std::string name_;
};

}  // namespace

// Starts argv as a grandchild in a new session and returns its pid once exec has succeeded. One
// pipe brings back the pid, the other the errno of a failed exec. execve does not search PATH, so
// argv[0] must be a path, and env is the whole environment of the new program. With an empty log
// the output goes to /dev/null.
base::Result<int> spawnDaemon(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const fs::path& log) {
  if (argv.empty()) return base::Fail(WinErrorOf(kErrorFileNotFound));
  // Built before the fork, since a child forked from a program with several threads must not
  // allocate memory. The pointers refer to the strings in argv and env, which outlive their use.
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  int out = -1;
  if (log.empty()) {
    out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0) return base::Fail(base::MakeOSError("open", "/dev/null", errno));
  } else {
    // The cap holds at a start only: a service that runs on writes on, its output its own.
    auto opened = base::OpenAppendFile(log, {.max_bytes = kDaemonLogMaxBytes});
    if (!opened) return base::Fail(opened.error());
    out = *opened;
  }
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Close-on-exec is part of the protocol for errPipe: a successful exec closes its write end, and
  // the parent reads end of file.
  int pidPipe[2], errPipe[2];
  if (in < 0 || ::pipe2(pidPipe, O_CLOEXEC) != 0) {
    ::close(out);
    if (in >= 0) ::close(in);
    return base::Fail(base::MakeOSError("pipe", "", errno));
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    for (int fd : {out, in, pidPipe[0], pidPipe[1]}) ::close(fd);
    return base::Fail(base::MakeOSError("pipe", "", errno));
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    // The second fork leaves a process that does not lead its session and so cannot gain a
    // controlling terminal. When the middle child exits, the service gets a new parent, so the
    // caller need not reap it.
    pid_t g = ::fork();
    if (g == 0) {
      // Blocked and ignored signals survive exec. RunServiceDispatcher blocks the very signals
      // that control a service, so a service started from such a process would otherwise inherit
      // that mask.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
      // A failure is tolerated. After a success, relative paths in the command line are resolved
      // from "/".
      if (::chdir("/") != 0) {
      }
      ::execve(av[0], av.data(), ev.data());
      // Saved at once, before another call can change errno.
      int err = errno;
      (void)!::write(errPipe[1], &err, sizeof err);
      ::_exit(127);
    }
    (void)!::write(pidPipe[1], &g, sizeof g);
    ::_exit(g > 0 ? 0 : 1);
  }
  // The parent must drop its own write ends before it reads; with errPipe[1] still open here, the
  // read after a successful exec would never end.
  for (int fd : {out, in, pidPipe[1], errPipe[1]}) ::close(fd);
  if (child < 0) {
    ::close(pidPipe[0]);
    ::close(errPipe[0]);
    return base::Fail(base::MakeOSError("fork", "", errno));
  }
  pid_t g = -1;
  ssize_t n;
  while ((n = ::read(pidPipe[0], &g, sizeof g)) < 0 && errno == EINTR) {
  }
  ::close(pidPipe[0]);
  int status = 0;
  // Reaps the middle child, which exits right after passing on the pid. Its status is not needed,
  // as the pid itself tells whether the second fork worked.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A failed second fork sends -1, and a middle child that died early sends nothing; both end
  // here.
  if (n != sizeof g || g <= 0) {
    ::close(errPipe[0]);
    return base::Fail(errors::New("service process could not be started"));
  }
  int execErr = 0;
  // Blocks until the grandchild has either replaced itself or failed to: n is 0 after a successful
  // exec and the size of an int after a failed one.
  while ((n = ::read(errPipe[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  ::close(errPipe[0]);
  if (n == sizeof execErr) {
    if (execErr == ENOENT) return base::Fail(WinErrorOf(kErrorFileNotFound));
    if (execErr == EACCES) return base::Fail(WinErrorOf(kErrorAccessDenied));
    return base::Fail(base::MakeOSError("exec", argv[0], execErr));
  }
  return static_cast<int>(g);
}

namespace {

// A handle on one service that caches nothing: each call reads the record afresh, so changes by
// other processes show up. Changes to settings, Start and Stop go through modify; Delete takes the
// lock itself because it may remove the record instead of writing it.
class fileService final : public Service {
 public:
  fileService(fs::path root, std::string name, ServiceAccess access)
      : store_(std::move(root), std::move(name)), access_(access) {}

  // Corrects the status only in the answer; the stored record is left as it is until the next
  // change.
  base::Result<ServiceStatus> Query() override {
    auto r = store_.read();
    if (!r) return base::Fail(r.error());
    return effective(*r);
  }
  base::Result<ServiceConfig> Config() override {
    auto r = store_.read();
    if (!r) return base::Fail(r.error());
    return r->config;
  }
  base::Error SetConfig(const ServiceConfig& config) override {
    return modify([&](record& r) {
      r.config = config;
      return base::Error{};
    });
  }
  base::Error SetFailureActions(const FailureActions& actions) override {
    return modify([&](record& r) {
      r.failure = actions;
      return base::Error{};
    });
  }
  base::Error SetFailureActionsOnNonCrash(bool on) override {
    return modify([&](record& r) {
      r.non_crash = on;
      return base::Error{};
    });
  }
  base::Result<FailureActions> QueryFailureActions() override {
    auto r = store_.read();
    if (!r) return base::Fail(r.error());
    return r->failure;
  }
  base::Result<bool> QueryFailureActionsOnNonCrash() override {
    auto r = store_.read();
    if (!r) return base::Fail(r.error());
    return r->non_crash;
  }
  base::Error Start() override {
    return modify([&](record& r) -> base::Error {
      if (r.delete_pending) return WinErrorOf(kErrorServiceMarkedForDelete);
      if (effective(r).state != ServiceState::kStopped) return WinErrorOf(kErrorServiceAlreadyRunning);
      unsigned char raw[16];
      if (!base::RandomBytes(raw, sizeof raw)) return errors::New("no random source for the start token");
      // 16 random bytes become 32 hex digits. The service must present this token to claim the
      // record, which ties the record to this one start.
      const std::string token = base::HexEncode(raw, sizeof raw);
      std::vector<std::string> env;
      for (char** e = environ; e && *e; ++e) {
        // Leaves out a token that this process itself carries, so that the new one is the only
        // entry of that name. The '=' keeps variables whose names merely begin the same way.
        if (!std::string_view(*e).starts_with(std::string(kServiceStartTokenEnv) + "=")) env.emplace_back(*e);
      }
      env.push_back(fmt::format("{}={}", kServiceStartTokenEnv, token));
      // Runs with the record's lock held. The new service takes the same lock before it reads its
      // record, so it waits there until the pid and token below have been written.
      auto pid = spawnDaemon(splitCommandLine(r.config.command_line), env, store_.logPath());
      if (!pid) return pid.error();
      r.status = {};
      r.status.state = ServiceState::kStartPending;
      r.status.pid = *pid;
      // Read now, so that a later process with the same pid can be told apart. If the process is
      // already gone this is 0, and effective reports the service as stopped.
      r.pid_start = processStart(*pid);
      r.token = token;
      return {};
    });
  }
  // Only sends SIGTERM, which the service's dispatcher turns into a stop request. It returns
  // before the service has stopped, so a caller that needs the end must watch Query.
  base::Error Stop() override {
    return modify([&](record& r) -> base::Error {
      const ServiceStatus s = effective(r);
      if (s.state == ServiceState::kStopped) return WinErrorOf(kErrorServiceNotActive);
      // A service that is still starting, or that has not reported that it accepts a stop, is not
      // signalled.
      if (s.state != ServiceState::kRunning || (s.accepts & kAcceptStop) == 0) {
        return WinErrorOf(kErrorServiceCannotAcceptCtrl);
      }
      if (::kill(s.pid, SIGTERM) != 0) return base::MakeOSError("kill", std::to_string(s.pid), errno);
      return {};
    });
  }
  base::Error Delete() override {
    if (access_ != ServiceAccess::kFull) return WinErrorOf(kErrorAccessDenied);
    return store_.locked([&]() -> base::Error {
      auto r = store_.read();
      if (!r) return r.error();
      if (r->delete_pending) return WinErrorOf(kErrorServiceMarkedForDelete);
      // A stopped service is removed at once. A running one is only marked, and its dispatcher
      // removes the record on reporting the stop; until then Start refuses it.
      if (effective(*r).state == ServiceState::kStopped) return store_.remove();
      r->delete_pending = true;
      return store_.write(*r);
    });
  }

 private:
  // The common path of a change: check access, lock, read, correct the status, run fn, write. fn
  // works on the copy in memory and must not lock the store itself.
  base::Error modify(const std::function<base::Error(record&)>& fn) {
    if (access_ != ServiceAccess::kFull) return WinErrorOf(kErrorAccessDenied);
    return store_.locked([&]() -> base::Error {
      auto r = store_.read();
      if (!r) return r.error();
      // A process that is gone is written down as stopped before anything else.
      r->status = effective(*r);
      // The corrected status is stored even when fn refuses. fn's error is the one returned,
      // whatever becomes of that write.
      if (base::Error e = fn(*r)) {
        (void)store_.write(*r);
        return e;
      }
      return store_.write(*r);
    });
  }

  recordStore store_;
  ServiceAccess access_;
};

// Hands out handles on the services below root_, and gives none more access than the manager
// itself was connected with.
class fileManager final : public ServiceManager {
 public:
  fileManager(fs::path root, ServiceAccess access) : root_(std::move(root)), access_(access) {}

  base::Result<std::unique_ptr<Service>> Open(std::string_view name, ServiceAccess access) override {
    if (!validName(name)) return base::Fail(WinErrorOf(kErrorServiceDoesNotExist));
    if (access == ServiceAccess::kFull && access_ != ServiceAccess::kFull) return base::Fail(WinErrorOf(kErrorAccessDenied));
    recordStore store(root_, std::string(name));
    // Only an early answer: the record may go after this, and the handle's own calls then report
    // that the service does not exist.
    if (!store.exists()) return base::Fail(WinErrorOf(kErrorServiceDoesNotExist));
    return std::unique_ptr<Service>(std::make_unique<fileService>(root_, std::string(name), access));
  }

  base::Result<std::unique_ptr<Service>> Create(std::string_view name, const ServiceConfig& config) override {
    if (access_ != ServiceAccess::kFull) return base::Fail(WinErrorOf(kErrorAccessDenied));
    if (!validName(name)) return base::Fail(WinErrorOf(kErrorInvalidParameter));
    recordStore store(root_, std::string(name));
    base::Error e = store.locked([&]() -> base::Error {
      // Tested under the lock, so of two processes creating the same name only one succeeds.
      if (store.exists()) return WinErrorOf(kErrorServiceExists);
      record r;
      r.config = config;
      return store.write(r);
    });
    if (e) return base::Fail(e);
    return std::unique_ptr<Service>(std::make_unique<fileService>(root_, std::string(name), ServiceAccess::kFull));
  }

 private:
  fs::path root_;
  ServiceAccess access_;
};

}  // namespace

base::Result<std::shared_ptr<ServiceManager>> ConnectServiceManager(ServiceAccess access, std::string root) {
  if (root.empty()) root = ServiceManagerDir();
  // Only full access needs root and creates the folder. Otherwise nothing is created, and with a
  // missing folder Open reports that the service does not exist.
  if (access == ServiceAccess::kFull) {
    if (::geteuid() != 0) return base::Fail(WinErrorOf(kErrorAccessDenied));
    if (base::Error e = base::MkdirAll(root, 0755)) return base::Fail(e);
  }
  return std::shared_ptr<ServiceManager>(std::make_shared<fileManager>(root, access));
}

namespace {

// Must list the signals that requestOf knows: one missing here is not blocked and never reaches
// the watcher. SIGRTMIN is not a compile-time constant in glibc, hence a function here and an if
// chain there.
std::vector<int> serviceSignals() { return {SIGTERM, SIGPWR, SIGUSR1, SIGHUP, SIGRTMIN, SIGRTMIN + 1}; }

std::optional<ChangeRequest> requestOf(int sig) {
  ChangeRequest r;
  if (sig == SIGTERM) {
    r.kind = ChangeKind::kStop;
  } else if (sig == SIGPWR) {
    r.kind = ChangeKind::kShutdown;
  } else if (sig == SIGUSR1) {
    r.kind = ChangeKind::kInterrogate;
  } else if (sig == SIGHUP) {
    r.kind = ChangeKind::kParamChange;
  } else if (sig == SIGRTMIN) {
    r.kind = ChangeKind::kPowerEvent;
    r.event_type = kPowerSuspend;
  } else if (sig == SIGRTMIN + 1) {
    r.kind = ChangeKind::kPowerEvent;
    r.event_type = kPowerResumeAutomatic;
  } else {
    return std::nullopt;
  }
  return r;
}

}  // namespace

// Runs a service from start to end on the calling thread: claims the record, starts a watcher that
// feeds signals into the queue, calls the handler, and reports the service as stopped when the
// handler returns. It fails with a connect error if the process was not launched through Start.
base::Error RunServiceDispatcher(std::string_view name, ServiceHandler& handler, std::string root) {
  if (root.empty()) root = ServiceManagerDir();
  // Blocked before any thread of the service exists, so that only the watcher below takes them.
  sigset_t set;
  sigemptyset(&set);
  for (int s : serviceSignals()) sigaddset(&set, s);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const char* tokenEnv = std::getenv(std::string(kServiceStartTokenEnv).c_str());
  // Copied before the variable is unset, which ends the use of getenv's pointer. Unsetting it
  // keeps the token from programs the service starts.
  const std::string token = tokenEnv ? tokenEnv : "";
  ::unsetenv(std::string(kServiceStartTokenEnv).c_str());
  if (!validName(name) || token.empty()) return WinErrorOf(kErrorFailedServiceControllerConnect);
  recordStore store(root, std::string(name));
  base::Error connect = store.locked([&]() -> base::Error {
    auto r = store.read();
    // Token, state and pid must all match: a process that merely inherited the token has another
    // pid, and a record already claimed has none.
    if (!r || r->token != token || r->status.state != ServiceState::kStartPending || r->status.pid != ::getpid()) {
      return WinErrorOf(kErrorFailedServiceControllerConnect);
    }
    // Makes the token good for one claim only.
    r->token.clear();
    return store.write(*r);
  });
  if (connect) return connect;

  // Guards current, which the handler's reports write and the watcher reads.
  std::mutex mu;
  ServiceStatus current;
  current.state = ServiceState::kStartPending;
  current.pid = ::getpid();
  auto write = [&](const ServiceStatus& s) {
    (void)store.locked([&]() -> base::Error {
      auto r = store.read();
      if (!r) return r.error();
      r->status = s;
      // The handler need not fill in the pid. Stored as 0, it would make effective take the
      // running service for stopped.
      r->status.pid = ::getpid();
      // Completes a Delete that came while the service was running.
      if (s.state == ServiceState::kStopped && r->delete_pending) return store.remove();
      return store.write(*r);
    });
  };
  StatusReporter report = [&](const ServiceStatus& s) {
    // Held across the write, so that the record and current receive reports in the same order. The
    // file lock is always taken after mu, never before it.
    std::lock_guard l(mu);
    current = s;
    write(s);
    // The manager's journal of the service: its output goes to <root>/<name>.log.
    std::fprintf(stderr, "service status: state=%u checkpoint=%u exit_code=%u\n", static_cast<unsigned>(s.state),
                 s.checkpoint, s.exit_code);
    std::fflush(stderr);
  };

  ChangeQueue queue;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    // 100 ms, the longest a wait for a signal lasts before the watcher looks at done again.
    const timespec tick{0, 100'000'000};
    while (!done.load()) {
      siginfo_t info{};
      int sig = ::sigtimedwait(&set, &info, &tick);
      if (sig <= 0) continue;
      auto req = requestOf(sig);
      if (!req) continue;
      {
        std::lock_guard l(mu);
        // Gives the handler the status last reported at the moment the signal was taken.
        req->current = current;
      }
      queue.Push(std::move(*req));
    }
  });
  auto [ownCode, code] = handler.Execute({std::string(name)}, queue, report);
  done.store(true);
  // The watcher uses the queue, the mutex and the status on this stack, so it must end before they
  // do.
  watcher.join();
  ServiceStatus stopped;
  stopped.state = ServiceState::kStopped;
  stopped.exit_code = code;
  if (ownCode) stopped.service_exit_code = code;
  // The last report, after which a record marked for deletion is gone.
  report(stopped);
  return {};
}

}  // namespace ormel::platform

/*
 * Starts a child process in its own process group, feeds its input, collects its output and reaps
 * it, ending it early when a context is done. Start opens the descriptors and launches through
 * posix_spawn, or through fork when the child must be held or must die with its parent. Wait then
 * runs one poll loop over the pipes, the exit and the context's wake-up. The context callback and
 * the Process share a State, whose mutex keeps signals from being sent after the pid has been
 * reaped. A held child runs its program only after Release.
 */
#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "internal/base/files.h"

extern char **environ;

namespace ormel::base {

namespace {

using steady = std::chrono::steady_clock;

// Storing -1 makes a second call harmless, which ~State and the error paths rely on, and it is
// also how Wait sees that a stream is finished.
void closeFd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps our own descriptors off 0..2, so that the child's dup2 onto its
// standard streams never overwrites a source that is still to be copied (a
// parent started without them).
int aboveStdio(int fd) {
  // With standard input closed in the parent, a new pipe can come back as descriptor 0; it is then
  // duplicated to 3 or above and the low one closed. errno is kept across the close so that the
  // caller reports the failure of fcntl.
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One captured output stream on the parent's side.
struct Stream {
  int fd = -1;
  const Output *how = nullptr;
  std::string *kept = nullptr;
  std::string line;

  // Carries an unfinished line over to the next read: "ab\ncd" followed by "e\n" calls on_line
  // with "ab" and then "cde". The view passed points into the buffer and is good only during the
  // call.
  void Take(const char *data, size_t n) {
    if (how->keep) kept->append(data, n);
    if (!how->on_line) return;
    line.append(data, n);
    size_t start = 0;
    for (;;) {
      size_t nl = line.find('\n', start);
      if (nl == std::string::npos) break;
      how->on_line(std::string_view(line).substr(start, nl - start));
      start = nl + 1;
    }
    // Only the tail after the last newline is cut into pieces. What stays buffered is therefore
    // shorter than kMaxLine, however long the child writes without a newline.
    while (line.size() - start >= Output::kMaxLine) {
      how->on_line(std::string_view(line).substr(start, Output::kMaxLine));
      start += Output::kMaxLine;
    }
    line.erase(0, start);
  }
  // A last line without a newline is still delivered. Closing sets fd to -1, which takes the
  // stream out of Wait's loop.
  void End() {
    if (how->on_line && !line.empty()) how->on_line(line);
    line.clear();
    closeFd(fd);
  }
};

}  // namespace

// Held by shared_ptr, with the context callback keeping only a weak one. The streams point at the
// output targets and result strings in this same object, so it must stay where it was allocated.
struct Process::State {
  std::string program;
  pid_t pid = -1;
  int pidfd = -1;  // -1 when the kernel offers none: Wait then polls the exit.
  int wakefd = -1;
  int in_fd = -1;
  std::string input;
  size_t input_off = 0;
  // Owned here because the streams keep pointers to them, and Wait uses those after Start has
  // returned.
  Output out_target, err_target;
  Stream out, err;
  // Time between SIGTERM and SIGKILL once the context ends; zero means SIGKILL at once.
  Duration grace{0};
  Context ctx;
  std::function<bool()> stop_after_done;
  ProcessResult result;
  // Wait's answer, kept so that later calls return the same one without polling again.
  std::optional<Result<ProcessResult>> done;
  // A held child: the gate it waits on, the pipe that tells its exec failure.
  bool held = false;
  int gate_fd = -1;
  int exec_fd = -1;
  // The outcome of the first Release, returned again by later calls.
  std::optional<Error> released;

  std::mutex mu;  // guards the fields below
  bool reaped = false;
  bool ctx_ended = false;
  bool killed_by_ctx = false;  // the context ended while the process still ran
  steady::time_point term_sent{};

  ~State() {
    closeFd(gate_fd);
    closeFd(exec_fd);
    closeFd(pidfd);
    closeFd(wakefd);
    closeFd(in_fd);
    closeFd(out.fd);
    closeFd(err.fd);
  }

  // Only while the leader is unreaped: until then its pid, and so the group id,
  // cannot be taken by another process.
  Error signalLocked(int sig) {
    // Signalling a process that is already reaped counts as success and sends nothing.
    if (reaped) return {};
    if (::kill(-pid, sig) == 0) return {};
    // A child that has not made its group yet (or left it) is still ours.
    if (errno == ESRCH && ::kill(pid, sig) == 0) return {};
    if (errno != ESRCH) return MakeOSError("kill", program, errno);
    return {};
  }

  // Sends the first signal and wakes Wait through the eventfd. The SIGKILL that follows a grace
  // period is sent by Wait's loop, which counts it from term_sent.
  void onContextDone() {
    std::lock_guard<std::mutex> l(mu);
    if (reaped || ctx_ended) return;
    ctx_ended = true;
    // With WNOHANG, waitid also returns 0 when nothing has exited, and si_pid then stays at the
    // zero set here. That is why the pid is compared as well.
    siginfo_t si{};
    // A leader that already exited by itself keeps its own exit status.
    killed_by_ctx = !(::waitid(P_PID, id_t(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid);
    term_sent = steady::now();
    (void)signalLocked(grace > Duration::zero() ? SIGTERM : SIGKILL);
    eventfd_write(wakefd, 1);
  }

  bool exitedYet() {
    siginfo_t si{};
    // WNOWAIT leaves the child as a zombie, so its pid stays reserved and its status can still be
    // collected by reap.
    return ::waitid(P_PID, id_t(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
  }

  // Blocks until the leader exits while holding mu, so call it only when the child has exited or
  // is about to. A second call does nothing.
  void reap() {
    std::lock_guard<std::mutex> l(mu);
    if (reaped) return;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // Set even if waitpid failed, so that no later signal goes to a pid that may no longer be
    // ours.
    reaped = true;
    if (r == pid) {
      if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        // Death by a signal has no exit code: after SIGKILL the result is exit_code -1, signaled
        // true and signal 9.
        result.exit_code = -1;
        result.signaled = true;
        result.signal = WTERMSIG(status);
      }
    }
  }
};

namespace {

// The program as exec needs it: a name without "/" is searched in this
// program's PATH, before the fork, since the child may only make
// async-signal-safe calls.
std::string resolveProgram(const std::string &program) {
  if (program.find('/') != std::string::npos) return program;
  const char *path = std::getenv("PATH");
  // Used only when PATH is unset.
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty PATH element means the current directory: "/bin::/opt" tries /bin, then ".", then
    // /opt.
    std::string cand = std::string(dir.empty() ? "." : dir) + "/" + program;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  // Without a match the bare name goes on to execve, and an exec failure comes back through the
  // report pipe.
  return program;
}

// Filled in before the fork so that the child has nothing to allocate. The pointers lead into
// Start's locals, which the child has in its own copy of the memory.
struct forkPlan {
  const char *path;
  char *const *argv;
  char *const *envp;
  const char *dir;  // nullptr: stay
  // Sources for descriptors 0 to 2; -1 leaves the parent's stream in place.
  int fds[3];
  int gate;  // -1: not held
  int report;
  pid_t parent;
  bool die_with_parent;
};

// The child's side: only async-signal-safe calls from here to exec.
[[noreturn]] void forkedChild(const forkPlan &p) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across exec, so each is set back to its default. The call fails
  // for SIGKILL and SIGSTOP, which cannot be changed, and the result is dropped.
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  (void)::setpgid(0, 0);
  if (p.die_with_parent) {
    // A parent that died before prctl took effect would never trigger the signal. The child has
    // been given another parent by then, so comparing getppid with the pid taken before the fork
    // catches that case.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != p.parent) ::_exit(127);
  }
  // dup2 clears close-on-exec on the copy, so 0 to 2 survive the exec while the sources above them
  // do not.
  for (int i = 0; i < 3; ++i) {
    if (p.fds[i] >= 0 && ::dup2(p.fds[i], i) < 0) {
      int e = errno;
      (void)!::write(p.report, &e, sizeof e);
      ::_exit(127);
    }
  }
  if (p.gate >= 0) {
    char c = 0;
    ssize_t r;
    do {
      r = ::read(p.gate, &c, 1);
    } while (r < 0 && errno == EINTR);
    if (r != 1) ::_exit(127);  // abandoned before release
  }
  // Nothing of ours leaks into the program; the report pipe closes with the
  // exec.
  (void)::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  int e = 0;
  if (p.dir && ::chdir(p.dir) != 0) {
    e = errno;
  } else {
    ::execve(p.path, p.argv, p.envp);
    e = errno;
  }
  (void)!::write(p.report, &e, sizeof e);
  ::_exit(127);
}

// The exec failure the report pipe carries, 0 when the exec went through (end
// of file).
int readExecReport(int fd) {
  // Blocks until the child either writes its errno or closes the pipe by a successful exec.
  int e = 0;
  ssize_t r;
  do {
    r = ::read(fd, &e, sizeof e);
  } while (r < 0 && errno == EINTR);
  return r == ssize_t(sizeof e) ? e : 0;
}

}  // namespace

Process::Process(std::shared_ptr<State> s) : s_(std::move(s)) {}

// Opens the gate and waits for the exec to succeed or fail, so success here means more than that
// the byte was sent. For a child that was not held it returns at once.
Error Process::Release() {
  State &s = *s_;
  if (!s.held) return {};
  if (s.released) return *s.released;
  char c = 1;
  ssize_t w;
  do {
    // If the child has been killed meanwhile, MSG_NOSIGNAL turns the SIGPIPE into an EPIPE error.
    // The flag needs a socket, so the gate is a socketpair and not a pipe.
    w = ::send(s.gate_fd, &c, 1, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  // Saved before the closes and the read below can overwrite errno.
  int send_err = errno;
  closeFd(s.gate_fd);
  int e = readExecReport(s.exec_fd);
  closeFd(s.exec_fd);
  if (w != 1) {
    s.released = errors::Errorf("start {}: {}", s.program, MakeOSError("release", s.program, send_err));
  } else if (e != 0) {
    // The child leaves with 127 after reporting, so this wait is short.
    s.reap();
    s.released = errors::Errorf("start {}: {}", s.program, MakeOSError("exec", s.program, e));
  } else {
    s.released = Error{};
  }
  return *s.released;
}

// Dropping a Process that was not waited for kills its whole group and reaps the leader. After
// Wait the kill and the reap both find it reaped and do nothing.
Process::~Process() {
  if (!s_) return;
  if (s_->stop_after_done) s_->stop_after_done();
  {
    std::lock_guard<std::mutex> l(s_->mu);
    (void)s_->signalLocked(SIGKILL);
  }
  s_->reap();
}

pid_t Process::Pid() const { return s_->pid; }

Error Process::SignalGroup(int sig) {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->signalLocked(sig);
}

Error Process::Kill() { return SignalGroup(SIGKILL); }

// Whatever fails before the launch returns an error with no child left behind. The parent's
// descriptors opened so far are closed by ~State, the child's by closeChild.
Result<std::unique_ptr<Process>> Process::Start(const Context &ctx, std::vector<std::string> argv,
                                                ProcessOptions opts) {
  if (argv.empty() || argv[0].empty()) return Fail(errors::New("start: empty program name"));
  const std::string &program = argv[0];
  if (Error e = ctx.Err()) return Fail(errors::Errorf("start {}: {}", program, e));
  // Checked up front so that a bad directory is reported under its own path and not as a failure
  // to run the program.
  if (!opts.dir.empty()) {
    struct stat st {};
    if (::stat(opts.dir.c_str(), &st) != 0)
      return Fail(errors::Errorf("start {}: {}", program, MakeOSError("chdir", opts.dir, errno)));
    if (!S_ISDIR(st.st_mode))
      return Fail(errors::Errorf("start {}: {}", program, MakeOSError("chdir", opts.dir, ENOTDIR)));
  }

  auto s = std::make_shared<State>();
  s->program = program;
  s->grace = opts.kill_grace;
  s->ctx = ctx;
  s->out_target = std::move(opts.std_out);
  s->err_target = std::move(opts.std_err);

  // The child's ends, closed in the parent once the child has them.
  int child_fd[3] = {-1, -1, -1};
  auto closeChild = [&] {
    for (int &fd : child_fd) closeFd(fd);
  };
  // errno is passed in as an argument, so it is read before closeChild can change it.
  auto fail = [&](std::string op, std::string path, int err) {
    closeChild();
    return Fail(errors::Errorf("start {}: {}", program, MakeOSError(std::move(op), std::move(path), err)));
  };

  s->wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wakefd < 0) return fail("eventfd", program, errno);

  if (opts.input) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail("pipe", "stdin", errno);
    child_fd[0] = aboveStdio(p[0]);
    s->in_fd = aboveStdio(p[1]);
    if (child_fd[0] < 0 || s->in_fd < 0) return fail("pipe", "stdin", errno);
    // Only the parent's end becomes non-blocking. The two ends of a pipe have separate status
    // flags, so the child still gets ordinary blocking reads.
    setNonBlocking(s->in_fd);
    s->input = std::move(*opts.input);
  } else {
    // A child without input reads end of file at once and does not share the parent's standard
    // input.
    child_fd[0] = aboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (child_fd[0] < 0) return fail("open", "/dev/null", errno);
  }

  const Output *targets[2] = {&s->out_target, &s->err_target};
  Stream *streams[2] = {&s->out, &s->err};
  std::string *kept[2] = {&s->result.std_out, &s->result.std_err};
  for (int i = 0; i < 2; ++i) {
    const Output &o = *targets[i];
    const char *which = i == 0 ? "stdout" : "stderr";
    switch (o.kind) {
      case Output::Kind::kCapture: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return fail("pipe", which, errno);
        streams[i]->fd = aboveStdio(p[0]);
        child_fd[i + 1] = aboveStdio(p[1]);
        if (streams[i]->fd < 0 || child_fd[i + 1] < 0) return fail("pipe", which, errno);
        setNonBlocking(streams[i]->fd);
        streams[i]->how = &o;
        streams[i]->kept = kept[i];
        break;
      }
      // child_fd stays -1, so no dup2 is done and the child keeps the parent's stream.
      case Output::Kind::kInherit:
        break;
      case Output::Kind::kDiscard:
        child_fd[i + 1] = aboveStdio(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (child_fd[i + 1] < 0) return fail("open", "/dev/null", errno);
        break;
      case Output::Kind::kFd: {
        // A duplicate is taken so that closeChild closes our copy and leaves the caller's
        // descriptor open.
        child_fd[i + 1] = o.fd < 0 ? -1 : ::fcntl(o.fd, F_DUPFD_CLOEXEC, 3);
        if (child_fd[i + 1] < 0) return fail("dup", which, o.fd < 0 ? EBADF : errno);
        break;
      }
      case Output::Kind::kFile: {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (o.append ? O_APPEND : O_TRUNC);
        int fd = ::open(o.path.c_str(), flags, 0600);
        if (fd < 0) return fail("open", o.path, errno);
        child_fd[i + 1] = aboveStdio(fd);
        if (child_fd[i + 1] < 0) return fail("open", o.path, errno);
        break;
      }
    }
  }

  // The pointers lead into argv's own strings, so argv must not change until the child has been
  // started.
  std::vector<char *> cargv;
  for (auto &a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char *> cenv;
  // An env that is present but empty gives the child an empty environment; only an absent one
  // passes on ours.
  if (opts.env) {
    for (auto &e : *opts.env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
  }
  char **envp = opts.env ? cenv.data() : environ;

  // posix_spawn has no step for waiting on a gate or setting a parent-death signal, so these two
  // options take the fork path.
  if (opts.held || opts.die_with_parent) {
    const std::string path = resolveProgram(program);
    int gate[2] = {-1, -1}, report[2] = {-1, -1};
    if (opts.held) {
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) return fail("socketpair", program, errno);
      gate[0] = aboveStdio(gate[0]);
      gate[1] = aboveStdio(gate[1]);
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
      int e = errno;
      closeFd(gate[0]);
      closeFd(gate[1]);
      return fail("pipe", program, e);
    }
    report[0] = aboveStdio(report[0]);
    report[1] = aboveStdio(report[1]);
    forkPlan plan{path.c_str(),
                  cargv.data(),
                  envp,
                  opts.dir.empty() ? nullptr : opts.dir.c_str(),
                  {child_fd[0], child_fd[1], child_fd[2]},
                  gate[0],
                  report[1],
                  ::getpid(),
                  opts.die_with_parent};
    pid_t pid = ::fork();
    if (pid == 0) forkedChild(plan);
    int fork_err = errno;
    closeChild();
    closeFd(gate[0]);
    // Our copy of the write end has to go before the report is read, or the read would never see
    // end of file after a successful exec.
    closeFd(report[1]);
    if (pid < 0) {
      closeFd(gate[1]);
      closeFd(report[0]);
      return Fail(MakeOSError("start", program, fork_err));
    }
    // Also from this side, so that the group exists once Start returns,
    // whichever runs first.
    (void)::setpgid(pid, pid);
    s->pid = pid;
    s->held = opts.held;
    if (opts.held) {
      s->gate_fd = gate[1];
      s->exec_fd = report[0];
    } else {
      // Without a gate the child execs straight away, so its failure can be returned from Start
      // itself. A held child reports through Release.
      int e = readExecReport(report[0]);
      closeFd(report[0]);
      if (e != 0) {
        s->reap();
        return Fail(MakeOSError("start", program, e));
      }
    }
  } else {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // File actions run in the order they are added: the copies onto 0 to 2 must come before the
    // close of everything from 3 up, which includes their sources.
    for (int i = 0; i < 3; ++i) {
      if (child_fd[i] >= 0) posix_spawn_file_actions_adddup2(&fa, child_fd[i], i);
    }
    // Nothing of ours leaks into the child, even a descriptor another thread
    // just opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Ignored signals (SIGPIPE in a network program) would stay ignored across
    // exec.
    posix_spawnattr_setsigdefault(&attr, &all);
    // Zero makes the child leader of a new group whose id is its own pid, which is what kill(-pid)
    // in signalLocked relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = program.find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, program.c_str(), &fa, &attr, cargv.data(), envp)
                 : ::posix_spawn(&pid, program.c_str(), &fa, &attr, cargv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    closeChild();
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) return Fail(MakeOSError("start", program, rc));
    s->pid = pid;
  }

  // Through syscall: this C library's pidfd header lacks C linkage for C++.
  s->pidfd = int(::syscall(SYS_pidfd_open, s->pid, 0));
  // Weak, so that a context outliving the Process does not keep State and its descriptors alive.
  std::weak_ptr<State> weak = s;
  s->stop_after_done = AfterDone(ctx, [weak] {
    if (auto st = weak.lock()) st->onContextDone();
  });
  return std::unique_ptr<Process>(new Process(std::move(s)));
}

// Feeding input and draining output in one loop avoids a deadlock in which the child blocks on a
// full output pipe while we block writing its input. The loop's fields and done are used without
// mu, so only one thread may be in here at a time.
Result<ProcessResult> Process::Wait() {
  State &s = *s_;
  if (s.done) return *s.done;

  // A write to a pipe whose reader has gone raises SIGPIPE; keep it off this
  // thread and take the pending one back afterwards, whatever the program's own
  // setting is.
  struct PipeSignalGuard {
    sigset_t set, old;
    bool got_epipe = false;
    PipeSignalGuard() {
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~PipeSignalGuard() {
      timespec zero{0, 0};
      if (got_epipe) {
        while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
        }
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
  };
  std::optional<PipeSignalGuard> pipe_guard;
  pipe_guard.emplace();

  bool exited = false;
  bool ctx_seen = false;
  bool escalate = false;
  steady::time_point kill_at{};

  for (;;) {
    // The exit alone does not end the loop: a descendant that still holds an output pipe open
    // keeps it going until end of file.
    if (exited && s.in_fd < 0 && s.out.fd < 0 && s.err.fd < 0) break;
    pollfd fds[5];
    int n = 0;
    int i_in = -1, i_out = -1, i_err = -1, i_wake = -1, i_pid = -1;
    if (s.in_fd >= 0) fds[i_in = n++] = {s.in_fd, POLLOUT, 0};
    if (s.out.fd >= 0) fds[i_out = n++] = {s.out.fd, POLLIN, 0};
    if (s.err.fd >= 0) fds[i_err = n++] = {s.err.fd, POLLIN, 0};
    if (!ctx_seen) fds[i_wake = n++] = {s.wakefd, POLLIN, 0};
    if (!exited && s.pidfd >= 0) fds[i_pid = n++] = {s.pidfd, POLLIN, 0};

    int timeout = -1;
    // Without a pidfd nothing wakes poll on exit, so the child is checked every 10 ms.
    if (!exited && s.pidfd < 0) timeout = 10;
    if (escalate) {
      // Rounded up, since 0.3 ms cut to 0 would make poll return at once and spin until the
      // deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(kill_at - steady::now()).count();
      left = std::max<decltype(left)>(left, 0);
      timeout = timeout < 0 ? int(left) : std::min(timeout, int(left));
    }
    int pr = ::poll(fds, nfds_t(n), timeout);
    if (pr < 0 && errno != EINTR) {
      // Not expected with valid descriptors; never leave the child to block the
      // reap.
      std::lock_guard<std::mutex> l(s.mu);
      (void)s.signalLocked(SIGKILL);
      break;
    }
    // After EINTR the revents are not to be relied on, so the set is built afresh.
    if (pr < 0) continue;

    if (i_in >= 0 && fds[i_in].revents) {
      std::string_view rest = std::string_view(s.input).substr(s.input_off);
      // Empty input closes the pipe on the first turn, giving the child end of file. POLLERR here
      // means the reading end is gone.
      if (rest.empty() || (fds[i_in].revents & (POLLERR | POLLHUP))) {
        closeFd(s.in_fd);
      } else {
        ssize_t w = ::write(s.in_fd, rest.data(), std::min<size_t>(rest.size(), 64 * 1024));
        if (w > 0) {
          s.input_off += size_t(w);
          if (s.input_off == s.input.size()) closeFd(s.in_fd);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          // EPIPE: the child stopped reading; what it did not take is its
          // business.
          pipe_guard->got_epipe = pipe_guard->got_epipe || errno == EPIPE;
          closeFd(s.in_fd);
        }
      }
    }
    for (auto [idx, st] : {std::pair{i_out, &s.out}, std::pair{i_err, &s.err}}) {
      if (idx < 0 || !fds[idx].revents) continue;
      char buf[64 * 1024];
      ssize_t r = ::read(st->fd, buf, sizeof buf);
      if (r > 0) {
        st->Take(buf, size_t(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        st->End();
      }
    }
    if (i_wake >= 0 && fds[i_wake].revents) {
      eventfd_t v;
      eventfd_read(s.wakefd, &v);
      // The wake-up is needed once; from here on the eventfd is left out of the poll set.
      ctx_seen = true;
      std::lock_guard<std::mutex> l(s.mu);
      if (s.grace > Duration::zero()) {
        escalate = true;
        // Counted from when SIGTERM was sent, not from when this loop noticed: with a 5 s grace
        // noticed 2 s late, SIGKILL follows 3 s from now.
        kill_at = s.term_sent + std::chrono::duration_cast<steady::duration>(s.grace);
      }
    }
    if (i_pid >= 0 && fds[i_pid].revents) exited = true;
    if (!exited && s.pidfd < 0) exited = s.exitedYet();
    // Also runs after the leader has exited but before it is reaped, so group members that ignored
    // SIGTERM and hold the pipes are killed too.
    if (escalate && steady::now() >= kill_at) {
      escalate = false;
      std::lock_guard<std::mutex> l(s.mu);
      (void)s.signalLocked(SIGKILL);
    }
  }

  pipe_guard.reset();

  // Left until after the loop because the unreaped leader keeps the group id valid for the signals
  // above.
  s.reap();
  if (s.stop_after_done) {
    s.stop_after_done();
    s.stop_after_done = nullptr;
  }
  bool by_ctx;
  {
    std::lock_guard<std::mutex> l(s.mu);
    by_ctx = s.killed_by_ctx;
  }
  // A program that catches SIGTERM and exits with 0 still ends up here, with its result inside the
  // error. Without the context, a non-zero exit code or a death by signal is a plain result, not
  // an error.
  if (by_ctx) {
    s.done = Fail(errors::Make<ProcessError>(s.program, s.result, s.ctx.Err()));
  } else {
    s.done = s.result;
  }
  return *s.done;
}

// The result is copied out before the Process is destroyed, and its destructor then finds the
// child already reaped.
Result<ProcessResult> Run(const Context &ctx, std::vector<std::string> argv, ProcessOptions opts) {
  auto p = Process::Start(ctx, std::move(argv), std::move(opts));
  if (!p) return Fail(p.error());
  return (*p)->Wait();
}

}  // namespace ormel::base

/*
 * Runs one child process per job, using a shared launcher thread, a held start and a process group
 * check. StartInJob drives the sequence: create the job, configure it, start the child held, check
 * its group, then release it; a failing step undoes the earlier ones. Jobs guard their own state
 * with their own mutex, while the launcher thread is common to them all and lives until static
 * destruction.
 */
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/platform/job.h"

namespace ormel::platform {

namespace {

// The one thread every job child is forked from: it lives as long as the program, so the
// children's parent-death signal fires only when the program ends.
class Launcher {
 public:
  Launcher() : thread_([this] { loop(); }) {}
  // The flag is set under the mutex so the loop cannot miss it between testing its condition and
  // going to sleep. Work already queued still runs, because the loop returns only once the queue
  // is empty.
  ~Launcher() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Blocks until the launcher thread has run the start, so the caller gets the result as from a
  // direct call. The task refers to argv and opts in this frame, which is why the wait in get()
  // cannot be dropped.
  base::Result<std::unique_ptr<base::Process>> Start(std::vector<std::string> argv, base::ProcessOptions opts) {
    std::packaged_task<base::Result<std::unique_ptr<base::Process>>()> task(
        [&] { return base::Process::Start(base::Background(), std::move(argv), std::move(opts)); });
    auto result = task.get_future();
    {
      std::lock_guard<std::mutex> l(mu_);
      // std::function needs a copyable callable and a packaged_task can only be moved, so the
      // queue holds a small lambda that points at the task.
      queue_.push_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // Runs the work unlocked, so other callers can queue theirs while a child is being started.
      l.unlock();
      fn();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  // Must stay the last member: the thread starts in the constructor and uses the mutex, condition,
  // queue and flag at once, so they have to be initialised before it.
  std::thread thread_;
};

Launcher& launcher() {
  static Launcher l;
  return l;
}

class LinuxJob final : public Job {
 public:
  ~LinuxJob() override { Close(); }

  base::Error Configure() override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::errors::New("job is closed");
    // Close acts on this flag. Without it, Close marks the job closed and leaves the process
    // running.
    kill_on_close_ = true;
    return {};
  }

  base::Result<std::shared_ptr<base::Process>> StartSuspended(std::vector<std::string> argv,
                                                              base::ProcessOptions opts) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Fail(base::errors::New("job is closed"));
    // proc_ is never reset, so a job takes one process in its life, even after that process has
    // exited.
    if (proc_) return base::Fail(base::errors::New("job already holds a process"));
    opts.held = true;
    opts.die_with_parent = true;
    auto p = launcher().Start(std::move(argv), std::move(opts));
    if (!p) return base::Fail(p.error());
    proc_ = std::shared_ptr<base::Process>(std::move(*p));
    return proc_;
  }

  base::Error Assign() override {
    std::lock_guard<std::mutex> l(mu_);
    if (!proc_) return base::errors::New("no process to assign");
    const pid_t pid = proc_->Pid();
    // The child has to lead its own process group: pid 4210 must report group 4210. If it reports
    // 4000, Assign fails, assigned_ stays false and Resume refuses as well.
    const pid_t group = ::getpgid(pid);
    if (group < 0) return base::MakeOSError("getpgid", std::to_string(pid), errno);
    if (group != pid) return base::errors::Errorf("process {} is in group {}, not its own", pid, group);
    assigned_ = true;
    return {};
  }

  base::Error Resume() override {
    std::shared_ptr<base::Process> p;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!proc_ || !assigned_) return base::errors::New("process is not in the job");
      // The copied pointer lets Release run without the mutex, so Terminate or Close on another
      // thread need not wait for it.
      p = proc_;
    }
    return p->Release();
  }

  base::Error Terminate() override {
    std::lock_guard<std::mutex> l(mu_);
    if (!proc_) return {};
    return proc_->Kill();
  }

  // Later calls return at once, so the destructor may follow an explicit Close. proc_ is kept, so
  // Process() still answers afterwards.
  void Close() override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    if (proc_ && kill_on_close_) (void)proc_->Kill();
  }

  bool Closed() const override {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

  std::shared_ptr<base::Process> Process() const override {
    std::lock_guard<std::mutex> l(mu_);
    return proc_;
  }

 private:
  mutable std::mutex mu_;
  bool kill_on_close_ = false;
  bool assigned_ = false;
  bool closed_ = false;
  std::shared_ptr<base::Process> proc_;
};

class LinuxJobObjects final : public JobObjects {
 public:
  base::Result<std::unique_ptr<Job>> Create() override {
    (void)launcher();
    return std::unique_ptr<Job>(std::make_unique<LinuxJob>());
  }
};

// Builds the prefix of an error: "create", "helper" and "job" give "create helper job", and an
// empty subject gives "create job" without a double space.
std::string stepText(std::string_view verb, std::string_view subject, std::string_view noun) {
  std::string out(verb);
  out += ' ';
  if (!subject.empty()) {
    out += subject;
    out += ' ';
  }
  out += noun;
  return out;
}

}  // namespace

std::shared_ptr<JobObjects> NewLinuxJobObjects() { return std::make_shared<LinuxJobObjects>(); }

base::Result<JobProcess> StartInJob(JobObjects& jobs, std::vector<std::string> argv, base::ProcessOptions opts,
                                    std::string_view subject) {
  auto created = jobs.Create();
  if (!created) return base::Fail(base::errors::Errorf("{}: {}", stepText("create", subject, "job"), created.error()));
  JobProcess jp{std::move(*created), nullptr};
  // Waits after the kill so the child is reaped before the job closes. Before jp.process is set
  // there is no child to end, and this only closes the job.
  auto undo = [&] {
    if (jp.process) {
      (void)jp.process->Kill();
      (void)jp.process->Wait();
    }
    jp.job->Close();
  };
  if (base::Error e = jp.job->Configure()) {
    undo();
    return base::Fail(base::errors::Errorf("{}: {}", stepText("configure", subject, "job"), e));
  }
  auto p = jp.job->StartSuspended(std::move(argv), std::move(opts));
  if (!p) {
    undo();
    return base::Fail(p.error());
  }
  jp.process = *p;
  if (base::Error e = jp.job->Assign()) {
    undo();
    return base::Fail(base::errors::Errorf("{}: {}", stepText("assign", subject, "job"), e));
  }
  if (base::Error e = jp.job->Resume()) {
    undo();
    return base::Fail(base::errors::Errorf("{}: {}", stepText("resume", subject, "thread"), e));
  }
  return jp;
}

}  // namespace ormel::platform

/*
 * Wraps the Linux job objects so that each step is logged, can be made to fail, and otherwise runs
 * for real. Create makes a real job and hands out a FakeJob around it; the steps of that job first
 * pass through State::step and reach the real job only if no error is set for them. The factory
 * and its jobs share one State, so counters, the step log and failures cover all jobs together,
 * and a job may outlive the factory.
 */
#include <map>
#include <mutex>

#include "internal/platform/job.h"

namespace ormel::platform {

// The mutex guards the failure table, the flag, the counters and the log; calls into the real jobs
// are made without holding it.
struct FakeJobObjects::State {
  std::shared_ptr<JobObjects> real = NewLinuxJobObjects();
  mutable std::mutex mu;
  std::map<JobStep, base::Error> fail;
  bool ignore_kill = false;
  int created = 0;
  int closed = 0;
  std::vector<std::string> steps;

  // Logs the step before looking for a failure, so a step that was made to fail still shows up in
  // Steps().
  base::Error step(JobStep s, const char* name) {
    std::lock_guard<std::mutex> l(mu);
    steps.emplace_back(name);
    auto it = fail.find(s);
    return it == fail.end() ? base::Error{} : it->second;
  }
};

namespace {

class FakeJob final : public Job {
 public:
  FakeJob(std::shared_ptr<FakeJobObjects::State> st, std::unique_ptr<Job> real)
      : st_(std::move(st)), real_(std::move(real)) {}
  // Dropping a job without an explicit Close still closes the real one and is counted.
  ~FakeJob() override { Close(); }

  base::Error Configure() override {
    if (base::Error e = st_->step(JobStep::kConfigure, "configure")) return e;
    return real_->Configure();
  }
  base::Result<std::shared_ptr<base::Process>> StartSuspended(std::vector<std::string> argv,
                                                              base::ProcessOptions opts) override {
    if (base::Error e = st_->step(JobStep::kStart, "start")) return base::Fail(e);
    return real_->StartSuspended(std::move(argv), std::move(opts));
  }
  base::Error Assign() override {
    if (base::Error e = st_->step(JobStep::kAssign, "assign")) return e;
    return real_->Assign();
  }
  base::Error Resume() override {
    if (base::Error e = st_->step(JobStep::kResume, "resume")) return e;
    return real_->Resume();
  }
  base::Error Terminate() override {
    if (base::Error e = st_->step(JobStep::kKill, "kill")) return e;
    {
      std::lock_guard<std::mutex> l(st_->mu);
      if (st_->ignore_kill) return {};
    }
    return real_->Terminate();
  }
  // Cannot be made to fail. The check on the real job makes a repeated call, such as the one from
  // the destructor, a no-op, so "close" is not logged twice by successive calls.
  void Close() override {
    if (real_->Closed()) return;
    real_->Close();
    std::lock_guard<std::mutex> l(st_->mu);
    st_->steps.emplace_back("close");
    st_->closed++;
  }
  bool Closed() const override { return real_->Closed(); }
  std::shared_ptr<base::Process> Process() const override { return real_->Process(); }

 private:
  std::shared_ptr<FakeJobObjects::State> st_;
  std::unique_ptr<Job> real_;
};

}  // namespace

FakeJobObjects::FakeJobObjects() : st_(std::make_shared<State>()) {}

// An empty error removes the failure for that step; a set one applies to every job until then.
void FakeJobObjects::FailAt(JobStep step, base::Error err) {
  std::lock_guard<std::mutex> l(st_->mu);
  if (err) {
    st_->fail[step] = std::move(err);
  } else {
    st_->fail.erase(step);
  }
}

void FakeJobObjects::IgnoreKill(bool ignore) {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->ignore_kill = ignore;
}

int FakeJobObjects::Created() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->created;
}

int FakeJobObjects::ClosedJobs() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->closed;
}

std::vector<std::string> FakeJobObjects::Steps() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->steps;
}

// A forced failure is logged as "create" but makes no job. The created counter moves only once the
// real job exists, so Created() counts successes, not attempts.
base::Result<std::unique_ptr<Job>> FakeJobObjects::Create() {
  if (base::Error e = st_->step(JobStep::kCreate, "create")) return base::Fail(e);
  auto real = st_->real->Create();
  if (!real) return base::Fail(real.error());
  {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->created++;
  }
  return std::unique_ptr<Job>(std::make_unique<FakeJob>(st_, std::move(*real)));
}

}  // namespace ormel::platform

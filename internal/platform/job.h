#pragma once
// Job objects: a child process that can never outlive the program that started it, nor run
// before it is inside its job.
//
// Windows meaning: CreateJobObject, SetInformationJobObject with the kill-on-job-close limit,
// CreateProcess with CREATE_SUSPENDED, OpenProcess + AssignProcessToJobObject, ResumeThread of
// its first thread, TerminateJobObject, and CloseHandle of the job (which ends every process
// in it, also when the program itself ends).
//
// Linux form (linux/job_linux.cpp): the job is the child's own process group. The child is
// forked from one long-lived launcher thread (the parent-death signal follows the forking
// thread, so a child started from a short-lived thread would die with it), gets SIGKILL as
// its parent-death signal, and waits before exec until the job has seen it in its group.
// Closing the job kills the group. Fake form (FakeJobObjects): the same real children, with a
// failure switch per step and a kill that can be made to do nothing.

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/process.h"

namespace ormel::platform {

// The steps of a start in a job, in order; kKill is Terminate.
enum class JobStep { kCreate, kConfigure, kStart, kAssign, kResume, kKill };

// One job holding at most one started process (and whatever that one starts).
class Job {
 public:
  // Closes the job.
  virtual ~Job() = default;
  // Sets the kill-on-close limit.
  virtual base::Error Configure() = 0;
  // Starts argv held before exec (opts.held and opts.die_with_parent are set here), bound to
  // no context: the process lives until it ends, is killed or the job closes. A start error
  // comes back unchanged.
  virtual base::Result<std::shared_ptr<base::Process>> StartSuspended(std::vector<std::string> argv,
                                                                      base::ProcessOptions opts) = 0;
  // Puts the started process into the job; an error when it is not in its own group.
  virtual base::Error Assign() = 0;
  // Lets the assigned process run (its exec failure comes back here).
  virtual base::Error Resume() = 0;
  // SIGKILL to every process of the job.
  virtual base::Error Terminate() = 0;
  // Kills what is left in the job; later calls do nothing.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  // The started process; null before StartSuspended.
  virtual std::shared_ptr<base::Process> Process() const = 0;
};

class JobObjects {
 public:
  virtual ~JobObjects() = default;
  virtual base::Result<std::unique_ptr<Job>> Create() = 0;
};

// The machine's form; one launcher thread for the whole program, made at first use.
std::shared_ptr<JobObjects> NewLinuxJobObjects();

// A running process inside its job. Dropping it closes the job, which kills the process.
struct JobProcess {
  std::unique_ptr<Job> job;
  std::shared_ptr<base::Process> process;
};

// All steps in order: create, configure, start held, assign, resume. Errors of the job steps
// read "create <subject> job: %w", "configure <subject> job: %w", "assign <subject> job: %w"
// and "resume <subject> thread: %w" ("create job: %w" ... with an empty subject); a start
// failure is returned unchanged. On any failure the
// process, when started, is killed and reaped and the job closed: nothing stays behind.
base::Result<JobProcess> StartInJob(JobObjects& jobs, std::vector<std::string> argv, base::ProcessOptions opts,
                                    std::string_view subject = "");

// Real children through the machine's form, with a failure switch per step.
class FakeJobObjects final : public JobObjects {
 public:
  FakeJobObjects();
  // The step fails with err from now on (none: it works again).
  void FailAt(JobStep step, base::Error err);
  // Terminate answers success and kills nothing; Close still kills.
  void IgnoreKill(bool ignore);
  // Jobs made so far, and how many of them are closed.
  int Created() const;
  int ClosedJobs() const;
  // The steps that ran, in order, over all jobs ("create", "configure", "start", "assign",
  // "resume", "kill", "close").
  std::vector<std::string> Steps() const;

  base::Result<std::unique_ptr<Job>> Create() override;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace ormel::platform

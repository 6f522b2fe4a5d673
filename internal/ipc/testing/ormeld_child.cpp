/*
 * Starts a program in pipe mode and hands it back only once its standard error has shown the
 * listening line for the requested socket. A waiter thread collects the exit result and then fires
 * a signal, so startup can wait for whichever comes first, listening or exit. Wait and the
 * destructor join that thread before the result is read or the object goes away.
 */
#include "internal/ipc/testing/ormeld_child.h"

#include <string_view>
#include <vector>

#include "internal/base/context.h"

extern char** environ;

namespace ormel::ipc::testing {

base::Result<std::unique_ptr<OrmeldPipeChild>> OrmeldPipeChild::Start(const std::string& program,
                                                                       const std::string& sock,
                                                                       const std::string& program_data,
                                                                       const std::vector<std::string>& extra_args,
                                                                       const std::string& program_dir) {
  base::ProcessOptions o;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v = *e;
    // Inherited values are left out so the ones appended below stand alone; with an empty
    // program_dir, an inherited ORMEL_PROGRAM_DIR passes through unchanged.
    if (v.starts_with("ORMEL_PROGRAMDATA_DIR=") || (!program_dir.empty() && v.starts_with("ORMEL_PROGRAM_DIR="))) continue;
    env.emplace_back(v);
  }
  env.push_back("ORMEL_PROGRAMDATA_DIR=" + program_data);
  if (!program_dir.empty()) env.push_back("ORMEL_PROGRAM_DIR=" + program_dir);
  o.env = std::move(env);
  base::Signal listening;
  o.std_err = base::Output::Lines(
      [listening, want = "ormeld listening on " + sock](std::string_view line) {
        // The whole line must match, socket name included, so other output does not count as
        // readiness.
        if (line == want) listening.Fire();
      },
      true);
  std::vector<std::string> argv = {program, "--pipe", "--pipe-name", sock};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  auto p = base::Process::Start(base::Background(), argv, std::move(o));
  if (!p) return base::Fail(p.error());
  std::unique_ptr<OrmeldPipeChild> child(new OrmeldPipeChild());
  child->proc_ = std::move(*p);
  OrmeldPipeChild* c = child.get();
  // The thread keeps a raw pointer, which stays valid when the unique_ptr is returned because the
  // object itself does not move. The result is stored before the signal fires.
  child->waiter_ = std::thread([c] {
    c->result_ = c->proc_->Wait();
    c->ended_.Fire();
  });
  if (base::Signal::WaitAny({listening, child->ended_}) != 0) {
    child->waiter_.join();
    std::string why = child->result_ ? child->result_->std_err : child->result_.error().Message();
    return base::Fail(base::errors::New("ormeld --pipe ended before listening: " + why));
  }
  return child;
}

const base::Result<base::ProcessResult>& OrmeldPipeChild::Wait() {
  // The joinable check lets later calls, and the destructor, skip a thread already joined.
  if (waiter_.joinable()) waiter_.join();
  return result_;
}

OrmeldPipeChild::~OrmeldPipeChild() {
  if (!ended_.Fired()) (void)proc_->Kill();
  if (waiter_.joinable()) waiter_.join();
}

}  // namespace ormel::ipc::testing

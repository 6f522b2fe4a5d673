#pragma once
// `ormeld --pipe` started as a child on a private socket, for tests of the service's clients:
// the real service program's pipe test mode instead of an in-process stand-in.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/process.h"
#include "internal/base/sync.h"

namespace ormel::ipc::testing {

class OrmeldPipeChild {
 public:
  // Starts program (the ormeld binary) with --pipe --pipe-name sock and extra_args, its crash
  // records under program_data (ORMEL_PROGRAMDATA_DIR) and, when program_dir is not empty, its
  // program folder there (ORMEL_PROGRAM_DIR); returns once it listens on sock.
  static base::Result<std::unique_ptr<OrmeldPipeChild>> Start(const std::string& program, const std::string& sock,
                                                              const std::string& program_data,
                                                              const std::vector<std::string>& extra_args = {},
                                                              const std::string& program_dir = {});
  // Kills the child if it still runs and waits for it.
  ~OrmeldPipeChild();
  OrmeldPipeChild(const OrmeldPipeChild&) = delete;
  OrmeldPipeChild& operator=(const OrmeldPipeChild&) = delete;

  base::Process& process() { return *proc_; }
  // Waits for the child's end (after a signal sent through process()).
  const base::Result<base::ProcessResult>& Wait();

 private:
  OrmeldPipeChild() = default;

  std::unique_ptr<base::Process> proc_;
  std::thread waiter_;
  base::Signal ended_;
  base::Result<base::ProcessResult> result_ = base::ProcessResult{};
};

}  // namespace ormel::ipc::testing

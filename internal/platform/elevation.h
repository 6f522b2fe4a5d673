#pragma once
// Starting a program with administrator rights after the system's elevation prompt.
//
// Windows meaning: ShellExecuteEx with the verb "runas", a hidden window and no working
// folder. A start that is not waited for returns once the shell has accepted it; a waited one
// is the hidden PowerShell of ElevatedWaitScript (Start-Process -Verb RunAs -Wait), whose
// failure text carries the exit code. A declined prompt fails the start (1223).
//
// Linux form (linux/elevation_linux.cpp): the argument vector itself when this process runs as
// root, else through "/usr/bin/pkexec"; never through a shell. A waited start gives the exit
// code (pkexec's 126 and 127 are a declined or failed authorisation); one that is not waited
// for runs as a daemon in a session of its own, its output discarded.
//
// Fake form (FakeElevation): records each argument vector and answers a set exit code, or
// refuses.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace ormel::platform {

struct ElevatedStart {
  // An absolute path.
  std::string program{};
  std::vector<std::string> args{};
  // Waits for the program to end.
  bool wait = false;
};

class Elevation {
 public:
  virtual ~Elevation() = default;
  // Waited: the program's exit code; otherwise 0 once it has started. An error when it could
  // not be started or the prompt was declined.
  virtual base::Result<int> Start(const base::Context& ctx, const ElevatedStart& s) = 0;
};

// The machine's.
std::shared_ptr<Elevation> SystemElevation();

// The Linux form's argument vector.
std::vector<std::string> ElevatedArgv(const ElevatedStart& s, bool root);

// A PowerShell single-quoted literal: single quotes doubled, nothing else expanded.
std::string PowerShellLiteral(std::string_view text);

// The Windows form of a waited start: starts the program with the arguments through RunAs,
// waits for it, and throws failurePrefix followed by the exit code when that is not 0.
std::string ElevatedWaitScript(const ElevatedStart& s, std::string_view failurePrefix);

class FakeElevation final : public Elevation {
 public:
  base::Result<int> Start(const base::Context& ctx, const ElevatedStart& s) override;

  // Later starts answer the code (0 at first).
  void SetExitCode(int code);
  // Later starts fail with err (none: they start again).
  void Refuse(base::Error err);
  // Each start's argument vector: the program, then its arguments; refused ones too.
  std::vector<std::vector<std::string>> Starts() const;

 private:
  mutable std::mutex mu_;
  int code_ = 0;
  base::Error refuse_;
  std::vector<std::vector<std::string>> starts_;
};

}  // namespace ormel::platform

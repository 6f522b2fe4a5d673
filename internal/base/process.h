#pragma once
// Child processes started from an argument vector (never through a shell), each in a
// process group of its own that is killed as a whole when its context ends.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"

namespace ormel::base {

// Where one of the child's output streams goes.
struct Output {
  enum class Kind { kCapture, kInherit, kDiscard, kFile, kFd };
  Kind kind = Kind::kCapture;
  // kCapture: keep the bytes for the result.
  bool keep = true;
  // kCapture: called on the waiting thread with each line as it arrives (without its
  // "\n"; a last line without one at the end). Lines longer than kMaxLine come in pieces.
  std::function<void(std::string_view)> on_line;
  // kFile: the file (created 0600 when missing), appended to or truncated.
  std::string path;
  bool append = true;
  // kFd: a descriptor of the caller's, copied into the child (the caller keeps it open).
  int fd = -1;

  static constexpr size_t kMaxLine = 1 << 20;

  static Output Capture() { return {}; }
  // Lines as they come; the bytes are kept for the result only when keep is set.
  static Output Lines(std::function<void(std::string_view)> fn, bool keep = false) {
    Output o;
    o.on_line = std::move(fn);
    o.keep = keep;
    return o;
  }
  static Output Inherit() { return OfKind(Kind::kInherit); }
  static Output Discard() { return OfKind(Kind::kDiscard); }
  static Output File(std::string path, bool append = true) {
    Output o = OfKind(Kind::kFile);
    o.path = std::move(path);
    o.append = append;
    return o;
  }
  static Output Fd(int fd) {
    Output o = OfKind(Kind::kFd);
    o.fd = fd;
    return o;
  }

 private:
  static Output OfKind(Kind k) {
    Output o;
    o.kind = k;
    return o;
  }
};

struct ProcessOptions {
  // The whole environment as "NAME=value" entries; the parent's when absent.
  std::optional<std::vector<std::string>> env;
  // Working folder; the parent's when empty.
  std::string dir;
  // Bytes for standard input, which is then closed; /dev/null when absent.
  std::optional<std::string> input;
  Output std_out = Output::Capture();
  Output std_err = Output::Capture();
  // When the context ends the group gets SIGTERM and, this long after, SIGKILL;
  // zero means SIGKILL at once.
  Duration kill_grace{0};
  // The child is held before exec, already in its own process group, until Release: the
  // caller can put it wherever it belongs before it runs any of its own code. A held child
  // that is never released is killed with its Process.
  bool held = false;
  // The child gets SIGKILL when the thread that started it ends (the kernel ties the signal
  // to the forking thread, not the process), so start it from a thread that lives as long as
  // the program; a parent that is already gone when the child asks makes it end at once.
  bool die_with_parent = false;
};

struct ProcessResult {
  // The exit code, or -1 when a signal ended the process.
  int exit_code = -1;
  bool signaled = false;
  int signal = 0;
  std::string std_out;
  std::string std_err;
};

// A failed run: "<program>: <cause>". Carries what the child wrote before the end, and
// its exit status when it was reaped.
class ProcessError : public ErrorNode {
 public:
  ProcessError(std::string program, ProcessResult partial, Error cause)
      : program_(std::move(program)), partial_(std::move(partial)), cause_(std::move(cause)) {}
  std::string Message() const override { return program_ + ": " + cause_.Message(); }
  std::vector<Error> Unwrap() const override { return {cause_}; }

  const std::string& Program() const { return program_; }
  const ProcessResult& Partial() const { return partial_; }

 private:
  std::string program_;
  ProcessResult partial_;
  Error cause_;
};

class Process {
 public:
  // Starts argv[0] (searched in this program's PATH when it has no "/") with argv. The context binds the
  // process's life: when it ends, the process group is killed. A context that has already
  // ended starts nothing. Failure: "start <program>: <cause>".
  static Result<std::unique_ptr<Process>> Start(const Context& ctx, std::vector<std::string> argv,
                                                ProcessOptions opts = {});

  // A process that was neither waited for nor reaped is killed (its whole group) and reaped.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const;
  // Lets a held child run: answers when it has exec'd, with the exec failure when it could
  // not ("start <program>: <cause>"; the child is reaped then). Nothing for a child not held;
  // later calls repeat the answer.
  Error Release();

  // Feeds the input, pumps the captured streams (line callbacks run here) and reaps the
  // process once it has exited and its streams have closed. When the context ends first
  // the group is killed and the result is a ProcessError around the context's error.
  // A non-zero exit is not an error. The captured streams are read to their end, so a
  // grandchild that keeps one open holds Wait until it exits or the context ends.
  // One caller at a time; later calls repeat the answer.
  Result<ProcessResult> Wait();

  // Sends sig to the whole process group while the process has not been reaped.
  Error SignalGroup(int sig);
  // SIGKILL to the whole process group.
  Error Kill();

  struct State;

 private:
  explicit Process(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// Start and Wait in one.
Result<ProcessResult> Run(const Context& ctx, std::vector<std::string> argv, ProcessOptions opts = {});

}  // namespace ormel::base

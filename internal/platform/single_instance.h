#pragma once
// One running instance of the desktop program per build channel and user, and the hand-over of
// a later start's arguments to it.
//
// Windows: the web-view shell's single-instance lock (a named mutex and a message to the first
// instance's window).
//
// Linux stand-in: in a runtime folder of the user's own (0700, owned by the user; refused
// otherwise), `<id>.lock` held with flock for the life of the instance and the Unix socket
// `<id>.sock` on which the instance listens. A later start that cannot take the lock connects,
// sends one JSON line {"args": [...], "cwd": "..."} and waits for the instance's "ok", all of it
// within a time limit. The instance answers only peers of its own user (SO_PEERCRED) and reads
// at most 64 KiB per start; a longer start is refused before it is sent.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/errors.h"

namespace ormel::platform {

struct SecondStart {
  std::vector<std::string> args;  // after the program path
  std::string workingDir;
};

// The runtime folder: $XDG_RUNTIME_DIR/koravi-vpn when that is set and absolute, else
// /tmp/koravi-vpn-<uid>.
std::string SingleInstanceRuntimeDir();

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Stops listening and releases the lock. Idempotent; the destructor does it too.
  virtual void Release() = 0;
};

struct SingleInstanceResult {
  // Set for the first instance: it holds the lock and calls onSecondStart (on a thread of its
  // own) for every later start.
  std::unique_ptr<SingleInstance> instance;
  // Set when another instance runs and took the arguments.
  bool handedOver = false;
};

inline constexpr base::Duration kSecondStartLimit = std::chrono::seconds(10);

// Takes the lock of id in dir, or hands args and the working folder to the instance that holds
// it within limit. Fails when the folder is unsafe, the start is too long to hand over, or the
// instance did not take it in time (it may be stopping, or hung).
base::Result<SingleInstanceResult> AcquireSingleInstance(const std::string& dir, const std::string& id,
                                                         const SecondStart& self,
                                                         std::function<void(SecondStart)> onSecondStart,
                                                         base::Duration limit = kSecondStartLimit);

}  // namespace ormel::platform

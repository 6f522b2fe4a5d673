#pragma once
// Machine-wide named mutexes: one lock shared by every process of the machine that names it.
//
// Windows meaning: CreateMutexEx with a security descriptor from its text form (or the
// existing mutex opened, "already exists" being no error), WaitForSingleObject with a
// timeout answering WAIT_OBJECT_0, WAIT_ABANDONED (the last owner ended without releasing),
// WAIT_TIMEOUT or WAIT_FAILED, ReleaseMutex (ERROR_NOT_OWNER unless the calling thread owns
// it) and CloseHandle (which releases nothing; an owner that closes abandons the mutex). A
// mutex is owned by the thread that took it; the owner taking it again only counts up.
//
// Linux form (linux/named_mutex_linux.cpp): flock on one lock file per name in a folder only
// the service's user may touch (made 0700; a folder of another owner or open to others is
// refused). The owner writes its process id into the file and empties it on release, so a
// file that still names someone when the lock is taken was abandoned. Only a protected access
// list ("D:P...") is accepted as the descriptor; the folder and the 0600 file are its form.
// Fake form (FakeNamedMutexes): in memory, with a failure switch per operation, a count of
// waits and a holder outside any thread, standing in for another process.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/errors.h"
#include "internal/base/clock.h"
#include "internal/base/time.h"

namespace ormel::platform {

enum class WaitResult : uint32_t {
  kSignaled = 0x0,
  kAbandoned = 0x80,
  kTimeout = 0x102,
  kFailed = 0xFFFFFFFF,
};

inline constexpr uint32_t kErrorNotOwner = 288;

class NamedMutex {
 public:
  virtual ~NamedMutex() = default;
  // kSignaled or kAbandoned: the calling thread owns the mutex; kTimeout: it did not become
  // free within timeout. A failed wait is an error.
  virtual base::Result<WaitResult> Wait(base::Duration timeout) = 0;
  // WinError 288 when the calling thread does not own it.
  virtual base::Error Release() = 0;
  // Gives up the handle; a mutex still owned is abandoned.
  virtual base::Error Close() = 0;
};

class NamedMutexes {
 public:
  virtual ~NamedMutexes() = default;
  // Creates the mutex or opens the existing one. name is a Windows mutex name
  // ("Global\KoraviVPN.NetworkCleanup"); sddl the security descriptor in text form.
  virtual base::Result<std::unique_ptr<NamedMutex>> Create(std::string_view name, std::string_view sddl) = 0;
};

// The lock files' folder: $ORMEL_RUNTIME_DIR/locks, else "/run/ormel/locks".
std::string NamedMutexDir();
// Lock files under dir (made on first use).
std::shared_ptr<NamedMutexes> NewLockFileMutexes(std::filesystem::path dir);

// In memory. Safe for concurrent use.
class FakeNamedMutexes final : public NamedMutexes {
 public:
  // A wait on a mutex owned by someone else sleeps its timeout on clock. Handles must not
  // outlive this object.
  explicit FakeNamedMutexes(const base::Clock* clock = &base::RealClock()) : clock_(clock) {}
  // A non-nil error makes "Create", "Wait" or "Release" fail with it until cleared.
  void Fail(const std::string& op, base::Error err);
  // How often the operation ran.
  size_t Calls(const std::string& op) const;
  // Takes or frees the mutex as an owner outside this process (false: it is already owned).
  bool Hold(const std::string& name);
  void Free(const std::string& name);
  // Frees it as an owner that ended without releasing: the next wait answers kAbandoned.
  void Abandon(const std::string& name);
  // Whether anyone owns it.
  bool Owned(const std::string& name) const;

  base::Result<std::unique_ptr<NamedMutex>> Create(std::string_view name, std::string_view sddl) override;

 private:
  friend class fakeNamedMutex;
  struct Slot {
    const void* owner = nullptr;  // the handle that owns it, or this object for the outside holder
    std::thread::id thread;
    size_t depth = 0;
    bool abandoned = false;
  };
  base::Error enter(const std::string& op);
  const base::Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, Slot> slots_;
  std::map<std::string, base::Error> fail_;
  std::map<std::string, size_t> calls_;
};

}  // namespace ormel::platform

// Named mutexes as flock on lock files (see named_mutex.h).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/platform/named_mutex.h"
#include "internal/platform/winerror.h"

namespace ormel::platform {

namespace errors = base::errors;

namespace {

// How often a wait retries the non-blocking lock.
constexpr base::Duration kPollStep = std::chrono::milliseconds(5);

base::Error sysError(std::string_view what, int err) {
  return errors::Errorf("{}: {}", what, std::error_code(err, std::generic_category()).message());
}

// A mutex name as a file name: letters, digits, '.', '-' and '_' as they are, every other
// byte as "%XX", so "Global\A" and "Global/A" never meet.
std::string fileName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: isalnum is undefined for negative values, and the shift below needs
  // 0 to 255. A backslash, 0x5C, gives 5 and 12, so "%5C"; a percent sign is itself encoded as
  // "%25".
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + ".lock";
}

base::Error checkFolder(const std::filesystem::path& dir) {
  if (auto e = base::MkdirAll(dir, 0700)) return e;
  struct stat st {};
  // lstat looks at the entry itself, so a link to a private folder is refused as well.
  if (::lstat(dir.c_str(), &st) != 0) return sysError("stat " + dir.string(), errno);
  // A mode of 0700 passes; 0750 & 077 leaves 050 and fails. An existing folder is not repaired.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return errors::Errorf("lock folder {} is not private to this user", dir.string());
  }
  return {};
}

// A recursive mutex on one open lock file. flock belongs to the open file description, so two
// objects created for the same name exclude each other even within one process. The file's content
// tells the next owner how the last one ended: empty after a Release, a process id otherwise.
class lockFileMutex final : public NamedMutex {
 public:
  explicit lockFileMutex(int fd) : fd_(fd) {}
  ~lockFileMutex() override { (void)Close(); }

  base::Result<WaitResult> Wait(base::Duration timeout) override {
    if (fd_ < 0) return base::Fail(WinErrorOf(6));  // ERROR_INVALID_HANDLE
    // The owning thread only adds a level, without touching the file, and owes one Release for
    // each successful Wait.
    if (depth_ > 0 && owner_ == std::this_thread::get_id()) {
      depth_++;
      return WaitResult::kSignaled;
    }
    const base::Clock& clock = base::RealClock();
    // The lock is tried before the deadline is looked at, so a zero timeout still makes one
    // attempt. With 12 ms the tries come at about 0, 5, 10 and 12 ms.
    const base::Time deadline = clock.Now().Add(timeout);
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) break;
      if (errno != EWOULDBLOCK && errno != EINTR) return base::Fail(sysError("flock", errno));
      const base::Duration left = deadline.Sub(clock.Now());
      if (left <= base::Duration::zero()) return WaitResult::kTimeout;
      (void)clock.Sleep(base::Background(), std::min(left, kPollStep));
    }
    // A holder that died while it owned the lock left its process id behind.
    struct stat st {};
    const bool abandoned = ::fstat(fd_, &st) == 0 && st.st_size > 0;
    const std::string pid = std::to_string(::getpid());
    // Replaces the old owner's id with this one while the lock is held. If that fails the lock is
    // given back, so an error means the caller does not own the mutex.
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      base::Error e = sysError("record lock owner", errno);
      (void)::flock(fd_, LOCK_UN);
      return base::Fail(e);
    }
    owner_ = std::this_thread::get_id();
    depth_ = 1;
    // An abandoned result still grants ownership, and the caller must release it as usual.
    return abandoned ? WaitResult::kAbandoned : WaitResult::kSignaled;
  }

  base::Error Release() override {
    if (fd_ < 0 || depth_ == 0 || owner_ != std::this_thread::get_id()) return WinErrorOf(kErrorNotOwner);
    if (--depth_ > 0) return {};
    base::Error e;
    // The id is cleared before the unlock. The other way round, the next owner could already have
    // written its own id, and this would wipe it. The unlock is tried even if clearing fails.
    if (::ftruncate(fd_, 0) != 0) e = sysError("clear lock owner", errno);
    if (::flock(fd_, LOCK_UN) != 0) e = errors::Join(e, sysError("unlock", errno));
    return e;
  }

  base::Error Close() override {
    if (fd_ < 0) return {};
    // Closing drops the flock; the owner's id stays in the file, marking the abandonment.
    const int fd = fd_;
    // Reset first, so the destructor or a second Close finds nothing to close.
    fd_ = -1;
    depth_ = 0;
    return ::close(fd) == 0 ? base::Error() : sysError("close lock file", errno);
  }

 private:
  int fd_;
  std::thread::id owner_;
  size_t depth_ = 0;
};

class lockFileMutexes final : public NamedMutexes {
 public:
  explicit lockFileMutexes(std::filesystem::path dir) : dir_(std::move(dir)) {}

  base::Result<std::unique_ptr<NamedMutex>> Create(std::string_view name, std::string_view sddl) override {
    if (name.empty()) return base::Fail(WinErrorOf(kErrorInvalidParameter));
    // In a security descriptor string "D:P" opens an access list that inherits nothing. The
    // entries after it are not read here; access is set by the folder check and the 0600 mode of
    // the file.
    if (!sddl.starts_with("D:P")) {
      return base::Fail(errors::Errorf("security descriptor {}: only a protected access list is supported",
                                       base::Quote(sddl)));
    }
    if (auto e = checkFolder(dir_)) return base::Fail(e);
    const std::filesystem::path path = dir_ / fileName(name);
    // An existing file is opened as it is, which is how two processes meet on one lock. O_CLOEXEC
    // keeps a program started later from inheriting the descriptor and holding the lock on.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::Fail(sysError("open " + path.string(), errno));
    return std::unique_ptr<NamedMutex>(std::make_unique<lockFileMutex>(fd));
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace

std::string NamedMutexDir() {
  const char* v = std::getenv("ORMEL_RUNTIME_DIR");
  // An empty variable counts as unset and gives /run/ormel/locks.
  return std::string(v && *v ? v : "/run/ormel") + "/locks";
}

std::shared_ptr<NamedMutexes> NewLockFileMutexes(std::filesystem::path dir) {
  return std::make_shared<lockFileMutexes>(std::move(dir));
}

}  // namespace ormel::platform

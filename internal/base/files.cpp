/*
 * Wraps POSIX calls on files and folders so that a failure comes back as an Error naming the
 * operation, the path and the system's reason. A failed call becomes an OSError through
 * MakeOSError, and its Is ties the errno to the sentinels that IsNotExist, IsExist and
 * IsPermission look for. File descriptors sit in an Fd, which closes them on early returns, while
 * the writers finish with Fd::Close to catch late errors. WriteStateFile and AppendLogFile build
 * on WriteFileAtomic and OpenAppendFile. Exact modes need a chmod after creation, because open and
 * mkdir apply the umask.
 */
#include "internal/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace ormel::base {

// Matched by identity, not text. OSError::Is claims these first three from an errno; the two below
// are never claimed there and reach callers as causes wrapped by Errorf.
const Error ErrNotExist = errors::New("file does not exist");
const Error ErrExist = errors::New("file already exists");
const Error ErrPermission = errors::New("permission denied");
const Error ErrNotRegularFile = errors::New("not a regular file");
const Error ErrFileTooLarge = errors::New("file too large");

namespace fs = std::filesystem;

std::string ErrnoText(int err) {
  // strerrordesc_np is the English text whatever the locale; strerror would follow it.
  const char* d = strerrordesc_np(err);
  // An errno the C library does not know has no description, so its number is printed instead.
  std::string s = d ? d : fmt::format("errno {}", err);
  // Lowers the first letter so the text reads well after a colon: "No such file" becomes "no such
  // file". Two capitals in a row are taken for an acronym and stay.
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

std::string OSError::Message() const { return fmt::format("{} {}: {}", op_, path_, ErrnoText(errno_)); }

// Called by errors::Is for each OSError it meets, which is how a kind survives wrapping. ENOTEMPTY
// counts as "exists" so that removing a full folder answers to IsExist; any target other than
// these three gets no.
bool OSError::Is(const Error& target) const {
  if (target == ErrNotExist) return errno_ == ENOENT;
  if (target == ErrExist) return errno_ == EEXIST || errno_ == ENOTEMPTY;
  if (target == ErrPermission) return errno_ == EACCES || errno_ == EPERM;
  return false;
}

Error MakeOSError(std::string op, std::string path, int err) {
  return errors::Make<OSError>(std::move(op), std::move(path), err);
}

bool IsNotExist(const Error& err) { return errors::Is(err, ErrNotExist); }
bool IsExist(const Error& err) { return errors::Is(err, ErrExist); }
bool IsPermission(const Error& err) { return errors::Is(err, ErrPermission); }

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Sole owner of a descriptor; -1 means none. Copying is off because two owners would close the
// same number twice, and by the second close it could belong to another file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the close's own failure (a deferred write error shows up here).
  int Close() {
    // The member is cleared before the call, so the destructor does not close the number again
    // even when close reports an error. errno is returned by value, before later calls can change
    // it.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// A write may take only part of the data, so the view shrinks by n until nothing is left; an
// interrupted write is repeated from the same place. Empty data makes no system call and succeeds.
Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeOSError("write", path, errno);
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

// Strips trailing separators so that parent_path walks folders, not the empty name.
fs::path trimTrailingSlashes(const fs::path& p) {
  // The parent_path of "/a/b/" is "/a/b", the same folder again; trimmed to "/a/b" it gives "/a".
  // The size check keeps the single slash of the root.
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

}  // namespace

Result<std::string> ReadFile(const fs::path& path, ReadOptions opts) {
  const std::string name = path.string();
  Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return Fail(MakeOSError("open", name, errno));
  std::string out;
  struct stat st {};
  // The size is only a hint to save reallocations. Reading still runs until end of file, so a file
  // that grows, or one that reports size 0, is read whole.
  if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(size_t(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(MakeOSError("read", name, errno));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  // Checked on the whole content, after the loop, so a mark split between two short reads is still
  // found. One mark at most is dropped.
  if (opts.skip_bom && out.starts_with(kBOM)) out.erase(0, kBOM.size());
  return out;
}

Error WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  const std::string name = path.string();
  fs::path dir = path.parent_path();
  // A bare file name has an empty parent, and the folder must have a name to be opened and synced
  // below.
  if (dir.empty()) dir = ".";
  // The temporary file goes into the target's own folder because rename cannot cross file systems.
  // mkostemp fills in the six X characters, so the real name is known only after it returns.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.Get() < 0) return MakeOSError("create temporary file for", name, errno);
  const std::string tmp = tmpl;
  // Callers build the Error, and with it read errno, before this body runs; the close and unlink
  // here can no longer change the reported reason.
  auto fail = [&](Error e) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd.Get(), mode) != 0) return fail(MakeOSError("chmod", tmp, errno));
  if (Error e = writeAll(fd.Get(), data, tmp)) return fail(e);
  // Synced before the rename: otherwise a crash could leave the new name pointing at content that
  // never reached the disk.
  if (::fsync(fd.Get()) != 0) return fail(MakeOSError("sync", tmp, errno));
  // Closed explicitly so that a late write error still stops the rename and the old file stays.
  if (int err = fd.Close()) return fail(MakeOSError("close", tmp, err));
  if (::rename(tmp.c_str(), name.c_str()) != 0) return fail(MakeOSError("rename", name, errno));
  // The rename is only durable once the folder is; file systems that cannot sync a
  // folder (EINVAL) give no stronger promise to wait for.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // From here the temporary name is gone and the new content is in place, so errors return
  // directly instead of through fail.
  if (dfd.Get() < 0) return MakeOSError("open", dir.string(), errno);
  if (::fsync(dfd.Get()) != 0 && errno != EINVAL) return MakeOSError("sync", dir.string(), errno);
  return {};
}

Error WriteFileInPlace(const fs::path& path, std::string_view data, mode_t mode) {
  const std::string name = path.string();
  // Opened without O_TRUNC, since truncation has to wait until the mode is settled.
  Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
  if (fd.Get() < 0) return MakeOSError("open", name, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return MakeOSError("stat", name, errno);
  // fchmod needs ownership, so it is skipped when the mode already fits; a file that is merely
  // writable can then still be rewritten. For a new file it restores bits the umask took away.
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.Get(), mode) != 0) return MakeOSError("chmod", name, errno);
  if (::ftruncate(fd.Get(), 0) != 0) return MakeOSError("truncate", name, errno);
  if (Error e = writeAll(fd.Get(), data, name)) return e;
  if (int err = fd.Close()) return MakeOSError("close", name, err);
  return {};
}

Result<std::string> ReadStateFile(const fs::path& path, StateFileOptions opts) {
  const std::string name = path.string();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for good.
  // O_NOFOLLOW: a link in the file's place is refused (ELOOP), not read through.
  Fd fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.Get() < 0) {
    int err = errno;
    if (err == ELOOP) return Fail(errors::Errorf("read {}: {}: a symbolic link", name, ErrNotRegularFile));
    return Fail(MakeOSError("open", name, err));
  }
  struct stat st {};
  // Type and size are taken from the open descriptor, not the path, so a file swapped in after the
  // open cannot pass the checks in place of the one being read.
  if (::fstat(fd.Get(), &st) != 0) return Fail(MakeOSError("stat", name, errno));
  if (!S_ISREG(st.st_mode)) return Fail(errors::Errorf("read {}: {}", name, ErrNotRegularFile));
  const int64_t cap = opts.max_bytes;
  auto tooLarge = [&] { return Fail(errors::Errorf("read {}: {}: over the limit of {} bytes", name, ErrFileTooLarge, cap)); };
  if (st.st_size > cap) return tooLarge();
  std::string out;
  out.reserve(size_t(st.st_size));
  char buf[64 * 1024];
  // With a cap of 4096 the first read asks for 4097 bytes. A full file returns 4096, the next read
  // asks for 1 and gets 0, the end. The size never passes the cap here, so the request is at least
  // 1 and a result of 0 always means end of file.
  for (;;) {
    // One byte past the cap tells a file that grew while it was read.
    size_t want = std::min<size_t>(sizeof buf, size_t(cap) + 1 - out.size());
    ssize_t n = ::read(fd.Get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(MakeOSError("read", name, errno));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
    if (int64_t(out.size()) > cap) return tooLarge();
  }
  if (opts.skip_bom && out.starts_with(kBOM)) out.erase(0, kBOM.size());
  return out;
}

Error WriteStateFile(const fs::path& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, data, mode);
}

Result<int> OpenAppendFile(const fs::path& path, AppendOptions opts) {
  const std::string name = path.string();
  // O_NONBLOCK: opening a FIFO would otherwise wait for a reader for good.
  int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (opts.create) flags |= O_CREAT;
  Fd fd(::open(name.c_str(), flags, opts.mode));
  if (fd.Get() < 0) {
    int err = errno;
    if (err == ELOOP) return Fail(errors::Errorf("open {}: {}: a symbolic link", name, ErrNotRegularFile));
    // A non-blocking open for writing fails with ENXIO when a FIFO has no reader. With a reader
    // the open succeeds, and the S_ISREG check below refuses it.
    if (err == ENXIO) return Fail(errors::Errorf("open {}: {}: a FIFO or socket", name, ErrNotRegularFile));
    return Fail(MakeOSError("open", name, err));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(MakeOSError("stat", name, errno));
  if (!S_ISREG(st.st_mode)) return Fail(errors::Errorf("open {}: {}", name, ErrNotRegularFile));
  // Only once it is known to be a regular file: a truncate of anything else is no truncate.
  const bool overCap = opts.max_bytes >= 0 && st.st_size > opts.max_bytes;
  if ((opts.truncate || overCap) && ::ftruncate(fd.Get(), 0) != 0) return Fail(MakeOSError("truncate", name, errno));
  // O_NONBLOCK served only the open; it is cleared so the caller gets an ordinary appending
  // descriptor.
  if (::fcntl(fd.Get(), F_SETFL, O_WRONLY | O_APPEND) != 0) return Fail(MakeOSError("fcntl", name, errno));
  // Ownership passes to the caller; without Release the destructor would close the descriptor
  // being returned.
  return fd.Release();
}

Error AppendLogFile(const fs::path& path, std::string_view data, int64_t max_bytes, mode_t mode) {
  // Room for data, or none: a file that would pass the cap with it starts anew.
  const int64_t room = std::max<int64_t>(0, max_bytes - static_cast<int64_t>(data.size()));
  // With a cap of 24 and 11 bytes of data the room is 13: a log of 11 bytes is kept, one of 22 is
  // emptied. The clamp at 0 matters, because OpenAppendFile reads a negative max_bytes as no cap.
  auto opened = OpenAppendFile(path, {.mode = mode, .max_bytes = room});
  if (!opened) return opened.error();
  Fd fd(*opened);
  const std::string name = path.string();
  if (Error e = writeAll(fd.Get(), data, name)) return e;
  if (int err = fd.Close()) return MakeOSError("close", name, err);
  return {};
}

Error MkdirAll(const fs::path& path, mode_t mode, MkdirOptions opts) {
  const fs::path target = trimTrailingSlashes(path);
  // Walk up to the first folder that exists, then create downwards.
  std::vector<fs::path> missing;
  fs::path cur = target;
  for (;;) {
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return MakeOSError("mkdir", cur.string(), ENOTDIR);
      break;
    }
    // ENOTDIR: something above is not a folder; walking on names it.
    if (errno != ENOENT && errno != ENOTDIR) return MakeOSError("mkdir", cur.string(), errno);
    // For "/a/b/c" where only "/a" exists this collects "/a/b/c", then "/a/b", deepest first.
    missing.push_back(cur);
    fs::path parent = trimTrailingSlashes(cur.parent_path());
    // Ends the walk for relative paths, whose last parent is empty, and at the root, which is its
    // own parent.
    if (parent.empty() || parent == cur) break;
    cur = parent;
  }
  if (missing.empty()) {
    if (opts.chmod_existing) return Chmod(target, mode);
    return {};
  }
  // Reversed, so parents come first. The chmod belongs inside the loop: under a umask such as 0777
  // a new folder could not be entered to create the next one until its mode is set.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      int err = errno;
      struct stat st {};
      // Someone else made it meanwhile: theirs, so its mode stays.
      if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (opts.chmod_existing && *it == target) return Chmod(target, mode);
        continue;
      }
      return MakeOSError("mkdir", it->string(), err);
    }
    // mkdir's mode passes through the umask; the folder must have exactly mode.
    if (::chmod(it->c_str(), mode) != 0) return MakeOSError("chmod", it->string(), errno);
  }
  return {};
}

Result<std::string> MkdirTemp(const fs::path& parent, std::string_view prefix) {
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(MakeOSError("mkdirtemp", tmpl, errno));
  // The umask can take bits from mkdtemp's 0700 as well. If the chmod fails, the new empty folder
  // is removed, with errno saved first because rmdir may change it.
  if (::chmod(tmpl.c_str(), 0700) != 0) {
    int err = errno;
    ::rmdir(tmpl.c_str());
    return Fail(MakeOSError("chmod", tmpl, err));
  }
  return tmpl;
}

Error Chmod(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return MakeOSError("chmod", path.string(), errno);
  return {};
}

Result<std::vector<DirEntry>> ListDir(const fs::path& path) {
  const std::string name = path.string();
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(name.c_str()), ::closedir);
  if (!d) return Fail(MakeOSError("open", name, errno));
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return Fail(MakeOSError("readdir", name, errno));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    unsigned char t = e->d_type;
    // Some file systems do not fill in d_type, so the entry is examined itself, without following
    // a link. If that fails too, the entry is still listed, as kOther.
    if (t == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
    }
    DirEntry de;
    de.name = std::string(n);
    de.type = t == DT_DIR   ? DirEntry::Type::kDir
              : t == DT_REG ? DirEntry::Type::kFile
              : t == DT_LNK ? DirEntry::Type::kSymlink
                            : DirEntry::Type::kOther;
    out.push_back(std::move(de));
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool Exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Error Remove(const fs::path& path) {
  const std::string name = path.string();
  if (::unlink(name.c_str()) == 0) return {};
  int uerr = errno;
  if (uerr == ENOENT) return {};
  // unlink refuses a folder with EISDIR on Linux and EPERM under POSIX, so only these two lead on
  // to rmdir.
  if (uerr != EISDIR && uerr != EPERM) return MakeOSError("remove", name, uerr);
  if (::rmdir(name.c_str()) == 0) return {};
  int derr = errno;
  if (derr == ENOENT) return {};
  // Not a folder after all: the unlink's reason is the one that explains it.
  return MakeOSError("remove", name, derr == ENOTDIR ? uerr : derr);
}

Error RemoveAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  // An entry vanishing during the walk is no failure, as the goal is its absence.
  if (ec && ec != std::errc::no_such_file_or_directory) return MakeOSError("remove", path.string(), ec.value());
  return {};
}

Result<int64_t> FileSize(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(MakeOSError("stat", path.string(), errno));
  return int64_t(st.st_size);
}

}  // namespace ormel::base

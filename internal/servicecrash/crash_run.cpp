/*
 * Records each process run as a marker and a crash file in a shared folder, and turns the records
 * of dead processes into reported exits. Begin prunes old runs, creates both files and redirects
 * fatal output; Stop undoes this. Consume skips live runs and claims each dead one by exclusively
 * creating a file named after the marker's hash; the caller can then undo the claim with
 * ReleaseClaim or delete the files with RemoveRun. All state shared between processes is on disk,
 * so the file suffixes and the order of creations, renames and deletions matter.
 */
#include "internal/servicecrash/crash_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <sstream>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/platform/folders.h"
#include "internal/servicecrash/fatal_output.h"
#include "internal/servicecrash/liveness.h"

namespace ormel::servicecrash {

const base::Error ErrNoCrashDirectory = base::errors::New("service crash directory unavailable");
const base::Error ErrNoClaimDirectory = base::errors::New("service exit claim directory unavailable");

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkerSuffix = ".run.json";
constexpr std::string_view kCrashSuffix = ".crash.log";
// Appended to the whole marker name: "17-42.run.json.pruning" no longer ends in ".run.json", which
// is the test the folder scans use to find markers.
constexpr std::string_view kPruningSuffix = ".pruning";
constexpr std::string_view kClaimSuffix = ".claim";
// A marker whose JSON value does not end within this many bytes fails to parse, and its run then
// counts as live.
constexpr size_t kMarkerReadLimit = 1024;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string join(const std::string& dir, std::string_view name) { return (fs::path(dir) / name).string(); }

// The path must end in kMarkerSuffix, which callers check first; a shorter one would make the
// unsigned subtraction wrap. "/d/17-42.run.json" gives "/d/17-42.crash.log".
std::string crashPathOf(const std::string& markerPath) {
  return markerPath.substr(0, markerPath.size() - kMarkerSuffix.size()) + std::string(kCrashSuffix);
}

// lstat looks at the entry itself, so a symbolic link is not regular even when its target is. out
// is filled before the type is tested, so it is set for other file types too.
bool isRegular(const std::string& path, struct stat* out = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (out) *out = st;
  return S_ISREG(st.st_mode);
}

// A regular file opened for reading, never through a link; -1 for anything else. Opening
// does not wait: a FIFO put in place of a record would otherwise hold its reader (and the
// lock the reader holds) until a writer comes.
int openRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  // The check is made on the open descriptor, so it holds for the very file that will be read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A marker that cannot be opened or decoded says nothing; callers treat it as live.
std::optional<detail::ProcessIdentity> readMarker(const std::string& path) {
  int fd = openRegular(path);
  if (fd < 0) return std::nullopt;
  std::string buf(kMarkerReadLimit, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(got);

  // One JSON value from the start; whatever follows it is not looked at.
  base::Json doc;
  try {
    std::istringstream in(buf);
    in >> doc;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  detail::ProcessIdentity id;
  uint64_t ticks = 0;
  base::ObjectReader r(doc);
  r.Get("pid", id.pid).Get("started", id.started).Get("boot_id", id.bootID).Get("start_ticks", ticks);
  if (r.Err()) return std::nullopt;
  // Has keeps an absent start_ticks apart from a recorded 0: without the member the optional stays
  // empty.
  if (r.Has("start_ticks")) id.startTicks = ticks;
  return id;
}

// Live: the marker's process runs, or the marker cannot be read or names no process.
bool markerLive(const std::string& path) {
  auto id = readMarker(path);
  if (!id || id->pid <= 0) return true;
  return detail::processAlive(*id);
}

// The last kTailBytes of a regular file (links not followed), invalid UTF-8 dropped; ""
// on any failure.
std::string readTail(const std::string& path) {
  int fd = openRegular(path);
  if (fd < 0) return {};
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0) {
    // A file of 40000 bytes is read from offset 40000 - 32768 = 7232; one of 32768 bytes or less
    // is read from 0. The start may fall inside a multi-byte character, whose remaining bytes the
    // UTF-8 conversion at the end drops.
    off_t from = st.st_size > static_cast<off_t>(kTailBytes) ? st.st_size - static_cast<off_t>(kTailBytes) : 0;
    out.resize(kTailBytes);
    size_t got = 0;
    bool ok = true;
    while (got < out.size()) {
      ssize_t n = ::pread(fd, out.data() + got, out.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A read error discards even the bytes already read, while an early end of file keeps them.
    out.resize(ok ? got : 0);
  }
  ::close(fd);
  return base::ToValidUTF8(out, "");
}

base::Result<std::vector<base::DirEntry>> listDir(const std::string& dir) { return base::ListDir(dir); }

// Dead runs, newest first: the 30 newest stay (their crash files cut to the tail), older
// ones are deleted. Renaming a marker to ".pruning" first takes its run out of every other
// process's sight; the rename also decides which of two pruners handles it.
void prunePending(const std::string& dir) {
  auto entries = listDir(dir);
  if (!entries) return;
  size_t dead = 0;
  // Going backwards gives newest first only if the listing is sorted by name, since names begin
  // with the start time in nanoseconds.
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    if (!endsWith(it->name, kMarkerSuffix)) continue;
    const std::string marker = join(dir, it->name);
    if (!isRegular(marker) || markerLive(marker)) continue;
    const std::string pruning = marker + std::string(kPruningSuffix);
    if (::rename(marker.c_str(), pruning.c_str()) != 0) continue;
    const std::string crash = crashPathOf(marker);
    // Only runs this process managed to rename are counted, so the 31st of them is the first to be
    // deleted.
    if (++dead > kKeepDeadRuns) {
      base::Remove(crash);
      base::Remove(pruning);
      continue;
    }
    // A kept run gets its marker name back after the cut, which makes it visible to Consume again.
    struct stat st {};
    if (isRegular(crash, &st) && st.st_size > static_cast<off_t>(kTailBytes)) {
      base::WriteFileAtomic(crash, readTail(crash), 0600);
    }
    ::rename(pruning.c_str(), marker.c_str());
  }
}

// Losing a claim makes its run collectable again while the run's files exist; the 240 claims kept
// outnumber the 30 dead runs that prunePending leaves. The first test counts every entry in the
// folder, the later one only regular claim files.
void pruneClaims(const std::string& claimDir) {
  auto entries = listDir(claimDir);
  if (!entries || entries->size() <= kClaimsHigh) return;
  struct claim {
    std::string path;
    struct timespec mtime;
  };
  std::vector<claim> claims;
  for (const auto& e : *entries) {
    if (!endsWith(e.name, kClaimSuffix)) continue;
    std::string path = join(claimDir, e.name);
    struct stat st {};
    if (!isRegular(path, &st)) continue;
    claims.push_back({std::move(path), st.st_mtim});
  }
  if (claims.size() <= kClaimsKeep) return;
  // Claim names are hashes and tell nothing about age, so the modification time orders them,
  // oldest first.
  std::stable_sort(claims.begin(), claims.end(), [](const claim& a, const claim& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    return a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  // With 257 claims, i runs from 0 to 16 and the 17 oldest are removed. Adding on the left avoids
  // an unsigned subtraction.
  for (size_t i = 0; i + kClaimsKeep < claims.size(); ++i) base::Remove(claims[i].path);
}

// Creates path exclusively, owner-only whatever the umask; the open descriptor or an error.
base::Result<int> createExclusive(const std::string& path, int extraFlags) {
  // O_EXCL lets exactly one of several processes create the path; the others get an "exists"
  // error, which Consume relies on.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | extraFlags, 0600);
  if (fd < 0) return base::Fail(base::MakeOSError("create", path, errno));
  if (::fchmod(fd, 0600) != 0) {
    // Saved at once because close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::Fail(base::MakeOSError("chmod", path, err));
  }
  return fd;
}

std::string claimPath(const std::string& claimDir, std::string_view marker) {
  // The same marker name always gives the same claim file, which is what makes exclusive creation
  // a once-only test. The hash also keeps the name at a fixed length and free of slashes.
  return join(claimDir, base::Sha256Hex(marker) + std::string(kClaimSuffix));
}

}  // namespace

std::string Directory(std::string_view channel) { return Directory(platform::ProgramDataDir(), channel); }

std::string Directory(std::string_view programData, std::string_view channel) {
  if (programData.empty()) return {};
  return (fs::path(programData) / "Koravi VPN" / channel / "crashes").string();
}

base::Result<Run> Begin(const std::string& dir, const base::Clock& clock) {
  if (dir.empty()) return base::Fail(ErrNoCrashDirectory);
  if (auto err = base::MkdirAll(dir, 0700)) return base::Fail(err);
  prunePending(dir);

  // One reading of the clock serves both the file names and the marker's "started" value, so the
  // two agree.
  const base::Time started = clock.Now().UTC().StripMonotonic();
  detail::ProcessIdentity self = detail::selfIdentity();
  const std::string stem = fmt::format("{}-{}", started.UnixNanos(), self.pid);

  Run run;
  run.markerPath_ = join(dir, stem + std::string(kMarkerSuffix));
  run.crashPath_ = join(dir, stem + std::string(kCrashSuffix));

  // The crash file comes before the marker, so a process that finds the marker does not meet a run
  // whose crash file is still to be made.
  auto crash = createExclusive(run.crashPath_, O_APPEND);
  if (!crash) return base::Fail(crash.error());

  // The boot and the start ticks tell a later process with the same identifier apart.
  base::ObjectWriter marker;
  marker.Set("pid", self.pid).Set("started", base::FormatRFC3339Nano(started));
  marker.SetOmitEmpty("boot_id", self.bootID);
  if (self.startTicks) marker.Set("start_ticks", *self.startTicks);
  if (auto err = base::WriteFileAtomic(run.markerPath_, marker.Dump(), 0600)) {
    ::close(*crash);
    base::Remove(run.crashPath_);
    return base::Fail(err);
  }

  // The descriptor is closed right after this call on success too, so the redirection must not
  // depend on it staying open.
  auto redirect = detail::redirectFatalOutput(*crash);
  ::close(*crash);
  if (!redirect) {
    base::Remove(run.markerPath_);
    base::Remove(run.crashPath_);
    return base::Fail(redirect.error());
  }
  run.redirect_ = *redirect;
  return run;
}

base::Error Run::Stop() {
  if (markerPath_.empty()) return {};
  if (auto err = detail::endFatalOutput(redirect_)) return err;
  redirect_ = 0;
  // The marker goes first: if the crash file went first and this deletion then failed, the
  // leftover marker would later be collected as an "unknown" exit. A Stop repeated after a failure
  // here passes 0 to endFatalOutput.
  if (auto err = base::Remove(markerPath_)) return err;
  if (auto err = base::Remove(crashPath_)) return err;
  return {};
}

ConsumeResult Consume(const std::string& dir, const std::string& claimDir) {
  ConsumeResult res;
  if (dir.empty()) return res;
  auto entries = listDir(dir);
  if (!entries) {
    // A missing record folder means that nothing has run yet, so the result is empty and without
    // an error, even when claimDir is empty.
    if (!base::IsNotExist(entries.error())) res.err = entries.error();
    return res;
  }
  if (claimDir.empty()) {
    res.err = ErrNoClaimDirectory;
    return res;
  }
  if (auto err = base::MkdirAll(claimDir, 0700)) {
    res.err = err;
    return res;
  }
  pruneClaims(claimDir);

  for (const auto& e : *entries) {
    if (e.type != base::DirEntry::Type::kFile || !endsWith(e.name, kMarkerSuffix)) continue;
    const std::string marker = join(dir, e.name);
    if (!isRegular(marker) || markerLive(marker)) continue;
    std::string tail = readTail(crashPathOf(marker));
    const std::string claim = claimPath(claimDir, e.name);
    // The claim decides which consumer reports the run when several share the claim folder.
    auto fd = createExclusive(claim, 0);
    if (!fd) {
      if (base::IsExist(fd.error())) continue;  // collected before by this consumer
      res.err = fd.error();
      return res;
    }
    ::close(*fd);
    Exit exit;
    exit.Marker = e.name;
    // readTail gives "" for a missing or unreadable crash file as well, so "unknown" covers those
    // cases too.
    exit.Reason = tail.empty() ? "unknown" : "crash";
    exit.Tail = std::move(tail);
    res.exits.push_back(std::move(exit));
  }
  return res;
}

base::Error ReleaseClaim(const std::string& claimDir, const Exit& exit) {
  if (claimDir.empty() || exit.Marker.empty()) return {};
  return base::Remove(claimPath(claimDir, exit.Marker));
}

base::Error RemoveRun(const std::string& dir, const Exit& exit) {
  // The marker name is joined to dir and deleted, so it must be a plain file name with the marker
  // suffix, which crashPathOf also needs. Anything else is ignored and reported as success.
  if (dir.empty() || !endsWith(exit.Marker, kMarkerSuffix) || exit.Marker.find('/') != std::string::npos) return {};
  const std::string marker = join(dir, exit.Marker);
  if (auto err = base::Remove(marker)) return err;
  return base::Remove(crashPathOf(marker));
}

bool HasLiveRun(const std::string& dir) {
  auto entries = listDir(dir);
  // A folder that exists but cannot be listed counts as holding a live run, the same cautious
  // answer as for an unreadable marker; a missing folder holds none.
  if (!entries) return !base::IsNotExist(entries.error());
  for (const auto& e : *entries) {
    if (!endsWith(e.name, kMarkerSuffix)) continue;
    const std::string marker = join(dir, e.name);
    if (isRegular(marker) && markerLive(marker)) return true;
  }
  return false;
}

}  // namespace ormel::servicecrash

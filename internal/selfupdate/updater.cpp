#include "internal/selfupdate/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <deque>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/timefmt.h"

namespace ormel::selfupdate {

namespace fs = std::filesystem;

namespace {

constexpr base::Duration kCancelWait = std::chrono::seconds(5);
// Requests in one redirect chain, the first included.
constexpr int kMaxRequests = 5;
constexpr size_t kReadChunk = 256 * 1024;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

base::Error osFail(std::string_view code, std::string op, const std::string& path, int err) {
  return fail(code, base::MakeOSError(std::move(op), path, err));
}

// Ends the body of a reply the download does not read (a redirect, another status).
const base::Error errBodyNotWanted = base::errors::New("reply body not wanted");

// The task's own partial file: a unique name beside the final one, removed unless renamed.
// track is told of the name before the file exists and after it is gone or renamed.
class PartialFile {
 public:
  using Track = std::function<void(const std::string& path, bool writing)>;
  PartialFile(std::string final_path, Track track) : final_(std::move(final_path)), track_(std::move(track)) {}
  ~PartialFile() { discard(); }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  base::Error open() {
    uint8_t r[8];
    if (!base::RandomBytes(r, sizeof r)) return fail(kCodeStorage, "no random source for the partial file name");
    path_ = final_ + "." + base::HexEncode(r, sizeof r) + ".part";
    track_(path_, true);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      int err = errno;
      track_(path_, false);
      path_.clear();
      return osFail(kCodeStorage, "open", final_ + ".part", err);
    }
    if (::fchmod(fd_, 0600) != 0) return osFail(kCodeStorage, "chmod", path_, errno);
    return {};
  }
  bool opened() const { return !path_.empty(); }

  base::Error write(std::string_view piece) {
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return osFail(kCodeStorage, "write", path_, n < 0 ? errno : EIO);
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  base::Error close() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return osFail(kCodeStorage, "close", path_, errno);
    return {};
  }

  const std::string& path() const { return path_; }

  // Renames the file into place; it is no longer this object's. The caller, who holds the
  // lock that track takes, drops the name from what it tracks itself.
  base::Error commitUntracked() {
    if (::rename(path_.c_str(), final_.c_str()) != 0) return osFail(kCodeStorage, "rename", path_, errno);
    path_.clear();
    return {};
  }

  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) {
      ::unlink(path_.c_str());
      track_(path_, false);
    }
    path_.clear();
  }

 private:
  std::string final_;
  Track track_;
  std::string path_;
  int fd_ = -1;
};

// Ends a transfer that moves too little: every period it samples the bytes received, and when
// those of the last `limit` are fewer than the floor, it marks the transfer stalled and
// cancels it. Shared with the clock's callbacks, which may run after the download ended.
class StallWatch : public std::enable_shared_from_this<StallWatch> {
 public:
  StallWatch(const base::Clock& clock, base::Duration limit, int64_t bytesPerSecond, base::CancelFunc cancel)
      : clock_(clock),
        limit_(limit),
        floor_(static_cast<int64_t>(static_cast<double>(bytesPerSecond) *
                                    std::chrono::duration<double>(limit).count())),
        period_(std::max<base::Duration>(limit / 60, std::chrono::milliseconds(10))),
        cancel_(std::move(cancel)) {}

  void start() {
    std::lock_guard lock(mu_);
    samples_.push_back({clock_.Now(), 0});
    std::weak_ptr<StallWatch> self = weak_from_this();
    timer_ = clock_.AfterFunc(period_, [self] {
      if (auto w = self.lock()) w->tick();
    });
  }
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (timer_) timer_->Stop();
  }
  void add(int64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  bool stalled() const { return stalled_.load(); }
  std::string describe() const {
    return fmt::format("download stalled: fewer than {} bytes in {}", floor_, base::FormatDuration(limit_));
  }

 private:
  void tick() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    const base::Time now = clock_.Now();
    const int64_t bytes = bytes_.load(std::memory_order_relaxed);
    samples_.push_back({now, bytes});
    // The newest sample at least `limit` old is the window's start.
    while (samples_.size() >= 2 && now.Sub(samples_[1].first) >= limit_) samples_.pop_front();
    if (now.Sub(samples_.front().first) >= limit_ && bytes - samples_.front().second < std::max<int64_t>(floor_, 1)) {
      stalled_ = true;
      stopped_ = true;
      cancel_();
      return;
    }
    timer_->Reset(period_);
  }

  const base::Clock& clock_;
  const base::Duration limit_;
  const int64_t floor_;
  const base::Duration period_;
  const base::CancelFunc cancel_;
  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> stalled_{false};
  std::mutex mu_;
  bool stopped_ = false;                               // guarded by mu_
  std::unique_ptr<base::Timer> timer_;                 // guarded by mu_
  std::deque<std::pair<base::Time, int64_t>> samples_;  // guarded by mu_
};

constexpr std::string_view kPartialPrefix = "KoraviVPN-Setup-";
constexpr std::string_view kPartialSuffix = ".part";

// The announced length; -1 when the reply names none or an unreadable one.
int64_t contentLength(const platform::HTTPResponse& r) {
  std::string v = r.headers.Get("Content-Length");
  int64_t n = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return -1;
  return n;
}

}  // namespace

void to_json(base::OrderedJson& j, const Status& s) {
  j = base::ObjectWriter()
          .Set("state", s.State)
          .SetOmitEmpty("version", s.Version)
          .Set("receivedBytes", s.ReceivedBytes)
          .Set("totalBytes", s.TotalBytes)
          .SetOmitEmpty("errorCode", s.ErrorCode)
          .Take();
}

std::string InstallerFileName(std::string_view version) {
  std::string v(version);
  for (char& c : v) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
                c == '-';
    if (!keep) c = '_';
  }
  return "KoraviVPN-Setup-" + v + ".exe";
}

struct Updater::Task {
  base::Context ctx;
  base::CancelFunc cancel;
  base::Signal done;
  std::string path;  // the final installer
};

Updater::Updater(std::string dir, UpdaterOptions opts)
    : dir_(std::move(dir)),
      client_(std::move(opts.http)),
      launch_(opts.launch ? std::move(opts.launch) : LaunchFunc(LaunchInstaller)),
      clock_(opts.clock ? opts.clock : &base::RealClock()),
      stallLimit_(opts.stallLimit),
      stallBytesPerSecond_(opts.stallBytesPerSecond) {}

Updater::~Updater() {
  {
    std::lock_guard lock(mu_);
    if (current_) current_->cancel();
  }
  tasks_.Close();
}

std::unique_ptr<Updater> New(std::string dir, UpdaterOptions opts) {
  return std::make_unique<Updater>(std::move(dir), std::move(opts));
}

Status Updater::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

bool Updater::currentLocked(const Task& task) const { return current_.get() == &task; }

std::pair<Status, base::Error> Updater::Start(const DirectDownload& dd, std::string_view latest) {
  if (base::Error e = Validate(dd, latest)) {
    std::lock_guard lock(mu_);
    status_ = selfupdate::Status{std::string(kStateFailed), dd.Version, 0, 0, CodeOf(e)};
    return {status_, e};
  }
  std::lock_guard lock(mu_);
  const std::string& st = status_.State;
  if (current_ && download_ == dd &&
      (st == kStateDownloading || st == kStateVerifying || st == kStateReady || st == kStateInstalling)) {
    return {status_, {}};
  }
  // The old task is not waited for: it notices its cancellation and, being replaced, touches
  // nothing of the new one.
  if (current_) current_->cancel();
  auto task = std::make_shared<Task>();
  std::tie(task->ctx, task->cancel) = base::WithCancel(base::Background());
  task->path = (fs::path(dir_) / InstallerFileName(dd.Version)).string();
  download_ = dd;
  current_ = task;
  status_ = selfupdate::Status{std::string(kStateDownloading), dd.Version, 0, dd.SizeBytes, ""};
  if (!tasks_.Go([this, task, dd] { run(task, dd); })) {
    // Only while the updater is going away.
    task->done.Fire();
    status_.State = kStateCancelled;
    status_.ErrorCode = kCodeCancelled;
  }
  return {status_, {}};
}

void Updater::run(std::shared_ptr<Task> task, DirectDownload dd) {
  base::Error err = fetch(task, dd);
  {
    std::lock_guard lock(mu_);
    if (currentLocked(*task)) {
      if (err) {
        ::unlink(task->path.c_str());
        bool cancelled = static_cast<bool>(task->ctx.Err());
        status_.State = cancelled ? kStateCancelled : kStateFailed;
        status_.ErrorCode = cancelled ? std::string(kCodeCancelled) : CodeOf(err);
      } else {
        status_.State = kStateReady;
        status_.ErrorCode.clear();
      }
    }
  }
  task->done.Fire();
}

void Updater::removeStalePartials() {
  auto entries = base::ListDir(dir_);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.type == base::DirEntry::Type::kDir || !e.name.starts_with(kPartialPrefix) || !e.name.ends_with(kPartialSuffix)) {
      continue;
    }
    const std::string path = (fs::path(dir_) / e.name).string();
    // A running task registers its name before it creates the file, so it is never taken here.
    std::lock_guard lock(mu_);
    if (!partials_.count(path)) ::unlink(path.c_str());
  }
}

base::Error Updater::fetch(const std::shared_ptr<Task>& task, const DirectDownload& dd) {
  if (base::Error e = base::MkdirAll(dir_, 0700)) return fail(kCodeStorage, e);
  removeStalePartials();

  // The transfer's own context: the stall watch ends it without cancelling the task.
  auto [ctx, cancelTransfer] = base::WithCancel(task->ctx);
  auto watch = std::make_shared<StallWatch>(*clock_, stallLimit_, stallBytesPerSecond_, cancelTransfer);
  watch->start();
  struct StopOnExit {
    std::shared_ptr<StallWatch> w;
    base::CancelFunc cancel;
    ~StopOnExit() {
      w->stop();
      cancel();
    }
  } stopWatch{watch, cancelTransfer};
  // A failed exchange: a cancellation of the task, a stall, or the network's.
  auto transferFailed = [&](const base::Error& cause) {
    if (task->ctx.Err()) return fail(kCodeCancelled, cause);
    if (watch->stalled()) return fail(kCodeNetwork, base::errors::Errorf("{}: {}", watch->describe(), cause));
    return fail(kCodeNetwork, cause);
  };

  PartialFile part(task->path, [this](const std::string& path, bool writing) {
    std::lock_guard lock(mu_);
    if (writing) {
      partials_.insert(path);
    } else {
      partials_.erase(path);
    }
  });
  base::Sha256Hasher hasher;
  int64_t copied = 0;
  const auto want = static_cast<uint64_t>(dd.SizeBytes);

  platform::HTTPRequest req;
  req.url = dd.URL;
  req.follow_redirects = false;  // each hop is checked here
  req.no_overall_limit = true;
  req.max_body = static_cast<size_t>(std::min<uint64_t>(want + 1, SIZE_MAX));
  // The announced length is then the length of the bytes checked.
  req.headers.Set("Accept-Encoding", "identity");
  req.sink.begin = [&](const platform::HTTPResponse& head) -> base::Error {
    if (head.status != 200) return errBodyNotWanted;
    if (base::Error e = CheckURL(head.url)) return e;
    int64_t announced = contentLength(head);
    if (announced > 0 && announced != dd.SizeBytes) {
      return fail(kCodeSizeMismatch, fmt::format("content-length {}, want {}", announced, dd.SizeBytes));
    }
    return part.open();
  };
  req.sink.write = [&](std::string_view piece) -> base::Error {
    if (base::Error e = part.write(piece)) return e;
    hasher.Write(piece);
    copied += static_cast<int64_t>(piece.size());
    watch->add(static_cast<int64_t>(piece.size()));
    std::lock_guard lock(mu_);
    if (currentLocked(*task)) status_.ReceivedBytes += static_cast<int64_t>(piece.size());
    return {};
  };

  for (int requests = 1;; ++requests) {
    auto r = client_.Do(ctx, req);
    if (!r) return transferFailed(r.error());
    if (isRedirect(r->status) && !r->headers.Get("Location").empty()) {
      if (requests >= kMaxRequests) return fail(kCodeHostNotAllowed, "too many redirects");
      auto next = platform::ResolveRedirect(req.url, r->headers.Get("Location"));
      if (!next) return fail(kCodeHostNotAllowed, next.error());
      if (base::Error e = CheckURL(*next)) return e;
      req.url = *next;
      continue;
    }
    if (base::Error e = CheckURL(r->url)) return e;
    if (r->status != 200) return fail(kCodeHTTPStatus, fmt::format("status {}", r->status));
    if (r->body_error) {
      if (base::errors::As<selfupdate::Error>(r->body_error)) return r->body_error;
      return transferFailed(r->body_error);
    }
    break;
  }
  if (!part.opened()) return fail(kCodeStorage, "no partial file");  // a 200 always opens it
  if (base::Error e = part.close()) return e;

  {
    std::lock_guard lock(mu_);
    if (currentLocked(*task)) status_.State = kStateVerifying;
  }
  if (copied != dd.SizeBytes) {
    return fail(kCodeSizeMismatch, fmt::format("got {} bytes, want {}", copied, dd.SizeBytes));
  }
  if (hasher.SumHex() != dd.SHA256) return fail(kCodeHashMismatch, "sha256 mismatch");

  // Only the current task may put its file in place: a replaced one of the same version must
  // not overwrite the installer its successor checked.
  std::lock_guard lock(mu_);
  if (!currentLocked(*task)) return fail(kCodeCancelled, base::Canceled);
  const std::string partial = part.path();
  if (base::Error e = part.commitUntracked()) return e;
  partials_.erase(partial);
  return {};
}

namespace {

// The installer's bytes, hashed through the descriptor that is then started.
base::Error verifyFile(int fd, const std::string& path, const DirectDownload& dd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return osFail(kCodeStorage, "stat", path, errno);
  if (!S_ISREG(st.st_mode)) return fail(kCodeStorage, path + " is not a regular file");
  base::Sha256Hasher hasher;
  std::string buf(kReadChunk, '\0');
  const uint64_t limit = static_cast<uint64_t>(dd.SizeBytes) + 1;
  uint64_t total = 0;
  while (total < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - total));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osFail(kCodeStorage, "read", path, errno);
    if (n == 0) break;
    hasher.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
  }
  if (total != static_cast<uint64_t>(dd.SizeBytes)) {
    return fail(kCodeSizeMismatch, fmt::format("file has {} bytes, want {}", total, dd.SizeBytes));
  }
  if (hasher.SumHex() != dd.SHA256) return fail(kCodeHashMismatch, "sha256 mismatch");
  return {};
}

}  // namespace

base::Error Updater::Install() {
  DirectDownload dd;
  std::string path;
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mu_);
    if (status_.State != kStateReady) return fail(kCodeNotReady, fmt::format("state {}", status_.State));
    // Out of "ready" before the check: a second call now finds "not_ready", never a second start.
    status_.State = kStateInstalling;
    dd = download_;
    task = current_;
    path = task->path;
  }
  // One descriptor, opened without following a link, is both checked and started: a file
  // swapped in under the path after the check is never the one that runs.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    base::Error e = osFail(kCodeStorage, "open", path, errno);
    ::unlink(path.c_str());  // a link put in its place goes too
    setFailed(*task, e);
    return e;
  }
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() { ::close(fd); }
  } closer{fd};
  base::Error e = verifyFile(fd, path, dd);
  // Executable only once its bytes are known to be the announced ones.
  if (!e && ::fchmod(fd, 0700) != 0) e = osFail(kCodeStorage, "chmod", path, errno);
  if (e) {
    ::unlink(path.c_str());
    setFailed(*task, e);
    return e;
  }
  if (base::Error le = launch_(InstallerFile{path, fd})) {
    base::Error wrapped = fail(kCodeLaunchFailed, le);
    setFailed(*task, wrapped);
    return wrapped;
  }
  std::lock_guard lock(mu_);
  if (currentLocked(*task)) {
    status_.State = kStateInstalling;
    status_.ErrorCode.clear();
  }
  return {};
}

// A download started while the installer was being checked owns the status by then.
void Updater::setFailed(const Task& task, const base::Error& err) {
  std::lock_guard lock(mu_);
  if (!currentLocked(task)) return;
  status_.State = kStateFailed;
  status_.ErrorCode = CodeOf(err);
}

Status Updater::Cancel() {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mu_);
    task = current_;
  }
  if (task) {
    task->cancel();
    auto [wait, stop] = base::WithTimeout(base::Background(), kCancelWait, clock_);
    base::Signal::WaitAny({task->done, wait.Done()});
    stop();
  }
  std::lock_guard lock(mu_);
  if (status_.State == kStateDownloading || status_.State == kStateVerifying) {
    status_.State = kStateCancelled;
    status_.ErrorCode = kCodeCancelled;
  }
  return status_;
}

Status Updater::Wait() {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mu_);
    task = current_;
  }
  if (task) task->done.Wait();
  return Status();
}

}  // namespace ormel::selfupdate

#pragma once
// The direct self-update: downloads the installer a version policy names into the updates
// folder, accepts it only with the announced size and SHA-256 digest (counted while the body
// streams, never held whole), checks it again from disk and starts it.
//
// One current download task at a time. A Start with another record replaces the task: the old
// one is cancelled, writes into a partial file of its own and changes neither the status, nor
// the final installer, nor another task's file from then on. The lock guards the status, the
// current task and the names of the partial files tasks write; no disk or network work runs
// under it but a rename or an unlink, so a status poll never waits for a download.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/platform/http_client.h"
#include "internal/selfupdate/direct_download.h"

namespace ormel::selfupdate {

inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateDownloading = "downloading";
inline constexpr std::string_view kStateVerifying = "verifying";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateInstalling = "installing";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateCancelled = "cancelled";

// What the front end sees: keys state, version (omitted when empty), receivedBytes,
// totalBytes, errorCode (omitted when empty).
struct Status {
  std::string State{kStateIdle};
  std::string Version;
  int64_t ReceivedBytes = 0;
  int64_t TotalBytes = 0;
  std::string ErrorCode;

  friend bool operator==(const Status&, const Status&) = default;
};
void to_json(base::OrderedJson& j, const Status& s);

// "KoraviVPN-Setup-<version>.exe", every character of the version outside A-Z, a-z, 0-9, ".",
// "_" and "-" replaced by "_".
std::string InstallerFileName(std::string_view version);

// The checked installer as the launcher gets it: its path, and a read-only descriptor, opened
// without following a link, on the very file whose bytes were checked.
struct InstallerFile {
  std::string path;
  int fd = -1;
};
using LaunchFunc = std::function<base::Error(const InstallerFile&)>;

// Starts the installer as the shell's "open" would: that file itself (not what its path names
// by then), its folder as working folder, no arguments. The error of a start that failed.
base::Error LaunchInstaller(const InstallerFile& installer);

// A download has no overall limit, but one that moves fewer than kStallBytesPerSecond on
// average over any kStallLimit (no byte at all included) fails as a network error, which a
// new start retries.
inline constexpr base::Duration kStallLimit = std::chrono::seconds(60);
inline constexpr int64_t kStallBytesPerSecond = 1024;

struct UpdaterOptions {
  // The download client's transport: a dial hook and trusted certificates (tests); the
  // client's overall limit never applies to a download.
  platform::HTTPClientOptions http;
  LaunchFunc launch;                   // LaunchInstaller when empty
  const base::Clock* clock = nullptr;  // times Cancel's wait and the stall limit; the real clock when null
  base::Duration stallLimit = kStallLimit;
  int64_t stallBytesPerSecond = kStallBytesPerSecond;
};

class Updater {
 public:
  explicit Updater(std::string dir, UpdaterOptions opts = {});
  // Cancels the current download and waits for every task.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  const std::string& Dir() const { return dir_; }

  selfupdate::Status Status() const;
  // Validates the record against latest and starts its download, unless the same record is
  // already downloading, checked, ready or installing (then the status as it is). A rejected
  // record: state "failed" with its code, the error returned, a running download untouched.
  std::pair<selfupdate::Status, base::Error> Start(const DirectDownload& dd, std::string_view latest);
  // Cancels the download and waits for its task at most 5 s; a download still running then
  // reads "cancelled". Any other state stays.
  selfupdate::Status Cancel();
  // Waits until the current download task has ended (at once when none was started).
  selfupdate::Status Wait();
  // Checks the ready installer from disk again and starts it: state "installing", taken as
  // the call leaves "ready", so that of two calls at once only one starts it. Errors:
  // "not_ready" (the state stays), "storage", "size_mismatch" or "hash_mismatch" (the file is
  // removed), "launch_failed" (the file stays); each but the first leaves "failed".
  base::Error Install();

 private:
  struct Task;
  // State "failed" with the error's code, while task is still the current one; the version
  // and byte counts stay.
  void setFailed(const Task& task, const base::Error& err);
  void run(std::shared_ptr<Task> task, DirectDownload dd);
  base::Error fetch(const std::shared_ptr<Task>& task, const DirectDownload& dd);
  bool currentLocked(const Task& task) const;
  // Removes the partial files that no running task writes: those of a download killed
  // mid-body, which nothing else would ever remove.
  void removeStalePartials();

  const std::string dir_;
  platform::HTTPClient client_;
  LaunchFunc launch_;
  const base::Clock* clock_;
  const base::Duration stallLimit_;
  const int64_t stallBytesPerSecond_;

  mutable std::mutex mu_;
  selfupdate::Status status_;     // guarded by mu_
  DirectDownload download_;       // guarded by mu_; the record of the current or last download
  std::shared_ptr<Task> current_;  // guarded by mu_; null before the first start
  std::set<std::string> partials_;  // guarded by mu_; the partial files tasks write now
  base::TaskGroup tasks_;
};

std::unique_ptr<Updater> New(std::string dir, UpdaterOptions opts = {});

}  // namespace ormel::selfupdate

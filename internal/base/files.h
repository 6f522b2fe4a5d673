#pragma once
// Files and folders: atomic and in-place writes with exact modes whatever the umask,
// readers that skip a byte-order mark only when asked, listings sorted by name, and the one
// reader and writer of the small state files of the data folders.
// Failures are OSError nodes (operation, path, errno), tested with IsNotExist and friends.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace ormel::base {

// "file does not exist", "file already exists", "permission denied": an OSError is
// each of these when its errno says so, so errors::Is sees through any wrapping.
extern const Error ErrNotExist;
extern const Error ErrExist;
extern const Error ErrPermission;

// A failed system call on a path. Text: "<op> <path>: <os error text>".
class OSError : public ErrorNode {
 public:
  OSError(std::string op, std::string path, int err) : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Message() const override;
  bool Is(const Error& target) const override;

  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Errno() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

// An OSError for errno err.
Error MakeOSError(std::string op, std::string path, int err);
// The system's text for errno err, in lower case ("no such file or directory").
std::string ErrnoText(int err);

bool IsNotExist(const Error& err);
bool IsExist(const Error& err);
bool IsPermission(const Error& err);

struct ReadOptions {
  // Drop a leading UTF-8 byte-order mark (EF BB BF). Only for formats whose readers do.
  bool skip_bom = false;
};

Result<std::string> ReadFile(const std::filesystem::path& path, ReadOptions opts = {});

// Replaces path with data so that a reader sees the old or the new content, never a mix:
// a temporary file beside it is written, synced and renamed over path, then the folder is
// synced. The file gets exactly mode. On failure the temporary file is removed and path
// is left as it was.
Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// Truncates and writes path in place (created when missing). The file gets exactly mode;
// the mode is set before the old content is dropped, so a refused change loses nothing.
Error WriteFileInPlace(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// ---- small state files (session.json, app-config.json, token.bin, ...)
//
// Every store of the data folders reads and writes through these two, so that a hostile or
// careless neighbour cannot make a store write outside its folder, hang, fill the memory or
// see half a file:
//   - WriteStateFile replaces the file atomically (WriteFileAtomic): a temporary file in the
//     same folder, synced and renamed over the old one. A symbolic link in the file's place
//     is replaced, never followed; a full disk leaves the old content as it was; a reader in
//     another process sees the old or the new file, never a mix. (The Parts say "in place";
//     the content, format and indentation are the same, only the way it lands differs.)
//   - ReadStateFile opens without following a link and without blocking, refuses anything
//     that is not a regular file (a FIFO, a device, a folder, a link) and a file larger than
//     the cap, each with an error that names the path; a missing file is IsNotExist.

// The cap of a small state file: a few MiB (the largest, the app configuration's cache, is
// built from a reply of at most 4 MiB).
inline constexpr int64_t kMaxStateFileBytes = 8 << 20;

struct StateFileOptions {
  // Drop a leading UTF-8 byte-order mark, for the files whose format allows one.
  bool skip_bom = false;
  int64_t max_bytes = kMaxStateFileBytes;
};

// "<path> is not a regular file" and "<path> is larger than <n> bytes" are these, wrapped.
extern const Error ErrNotRegularFile;
extern const Error ErrFileTooLarge;

Result<std::string> ReadStateFile(const std::filesystem::path& path, StateFileOptions opts = {});
Error WriteStateFile(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// ---- logs appended to in the data folders
struct AppendOptions {
  mode_t mode = 0600;   // of a file it creates
  bool create = true;   // create the file when missing
  bool truncate = false;  // drop the old content (a log over its cap starts anew)
  // A file holding more than this many bytes is started anew; negative: no cap.
  int64_t max_bytes = -1;
};

// Opens path for appending: never through a symbolic link in its place and never waiting on a
// FIFO; anything but a regular file is refused (ErrNotRegularFile, wrapped). The descriptor
// is the caller's to close.
Result<int> OpenAppendFile(const std::filesystem::path& path, AppendOptions opts = {});

// Appends data to the log at path, opened as OpenAppendFile opens it (created with mode). When
// the log and data together would pass max_bytes the old content is dropped first: the log
// starts anew, so it never holds more than max_bytes (or the one write that alone passes it).
Error AppendLogFile(const std::filesystem::path& path, std::string_view data, int64_t max_bytes, mode_t mode = 0600);

struct MkdirOptions {
  // Also set mode on the last folder when it already exists. Off: existing folders keep
  // their modes.
  bool chmod_existing = false;
};

// Creates path and missing parents, each created folder with exactly mode. An existing
// folder is success; an existing non-folder is an error.
Error MkdirAll(const std::filesystem::path& path, mode_t mode = 0700, MkdirOptions opts = {});

// Creates a new folder with a unique name "<prefix><random>" inside parent, mode 0700.
Result<std::string> MkdirTemp(const std::filesystem::path& parent, std::string_view prefix);

Error Chmod(const std::filesystem::path& path, mode_t mode);

struct DirEntry {
  enum class Type { kFile, kDir, kSymlink, kOther };
  std::string name;
  Type type = Type::kOther;
  bool IsDir() const { return type == Type::kDir; }
};

// The entries of a folder (without "." and ".."), sorted by name in byte order.
Result<std::vector<DirEntry>> ListDir(const std::filesystem::path& path);

// True when path names something (symbolic links followed).
bool Exists(const std::filesystem::path& path);

// Removes a file or an empty folder. A missing path is success.
Error Remove(const std::filesystem::path& path);
// Removes path and everything below it; symbolic links are removed, never followed.
// A missing path is success.
Error RemoveAll(const std::filesystem::path& path);

// The size in bytes of the file at path (symbolic links followed).
Result<int64_t> FileSize(const std::filesystem::path& path);

}  // namespace ormel::base

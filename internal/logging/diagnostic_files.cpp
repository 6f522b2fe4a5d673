/*
 * Carries out the diagnostics log's file operations with POSIX calls. Reading goes through
 * OpenRead, then Read until it returns 0. A rewrite goes through CreateTemp, Write, Close and
 * Replace in that order, because Close syncs the contents before the rename puts them under the
 * log's name. The reader and the temporary file each own their descriptor and close it on
 * destruction if it is still open.
 */
#include "internal/logging/diagnostic_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/files.h"

namespace ormel::logging {
namespace {

using base::MakeOSError;

class fdReader final : public DiagnosticReader {
 public:
  fdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~fdReader() override { ::close(fd_); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Fail(MakeOSError("read", path_, errno));
    }
  }

 private:
  int fd_;
  std::string path_;
};

class fdTempFile final : public DiagnosticTempFile {
 public:
  fdTempFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~fdTempFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& Name() const override { return name_; }

  base::Error Write(std::string_view data) override {
    // The kernel may take fewer bytes than asked: if 4 of 10 are written, the view moves on by 4
    // and the next pass sends the other 6.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return MakeOSError("write", name_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  base::Error Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before the calls that can fail, so neither the destructor nor a second Close touches
    // a descriptor number that may by then belong to another file.
    fd_ = -1;
    // Synced before it replaces the log, so a power cut leaves the old or the new file.
    if (::fsync(fd) != 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return MakeOSError("sync", name_, err);
    }
    if (::close(fd) != 0) return MakeOSError("close", name_, errno);
    return {};
  }

 private:
  int fd_;
  std::string name_;
};

class realFiles final : public DiagnosticFiles {
 public:
  base::Result<int64_t> Size(const std::string& path) override { return base::FileSize(path); }

  base::Error Append(const std::string& path, std::string_view data) override {
    auto opened = base::OpenAppendFile(path, {.create = false});
    if (!opened) return opened.error();
    const int fd = *opened;
    ssize_t n;
    do {
      n = ::write(fd, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    // Both results are taken before any return, so the descriptor is closed on each path and the
    // write error is reported first.
    int writeErr = n < 0 ? errno : 0;
    int closeErr = ::close(fd) == 0 ? 0 : errno;
    if (writeErr) return MakeOSError("write", path, writeErr);
    // A partial record is not completed here; the error tells the caller that the file may now end
    // in part of a line.
    if (static_cast<size_t>(n) != data.size()) return MakeOSError("write", path, EIO);
    if (closeErr) return MakeOSError("close", path, closeErr);
    return {};
  }

  base::Result<std::unique_ptr<DiagnosticReader>> OpenRead(const std::string& path) override {
    if (path.empty()) return base::Fail(MakeOSError("open", path, ENOENT));
    // Never through a link in its place, never waiting on a FIFO for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return base::Fail(MakeOSError("open", path, errno));
    struct stat st {};
    // Checked on the open descriptor, not the path, so the answer concerns the file that will be
    // read; a FIFO that the non-blocking open let through ends here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return base::Fail(base::errors::Errorf("read {}: {}", path, base::ErrNotRegularFile));
    }
    return std::unique_ptr<DiagnosticReader>(std::make_unique<fdReader>(fd, path));
  }

  base::Error MkdirAll(const std::string& dir) override { return base::MkdirAll(dir, 0700); }

  base::Result<std::unique_ptr<DiagnosticTempFile>> CreateTemp(const std::string& dir) override {
    // An empty dir becomes ".", since the pattern would otherwise start at the root directory.
    std::string pattern = (dir.empty() ? std::string(".") : dir) + "/.diagnostic-XXXXXX.jsonl";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // The 6 is the length of ".jsonl", which tells the call where the X's end; it writes the
    // chosen name back into buf, hence the mutable copy.
    int fd = ::mkostemps(buf.data(), 6, O_CLOEXEC);  // 0600, whatever the umask
    if (fd < 0) return base::Fail(MakeOSError("create temporary file in", dir, errno));
    return std::unique_ptr<DiagnosticTempFile>(std::make_unique<fdTempFile>(fd, std::string(buf.data())));
  }

  base::Error Remove(const std::string& path) override { return base::Remove(path); }

  base::Error Replace(const std::string& temp, const std::string& target) override {
    if (::rename(temp.c_str(), target.c_str()) != 0) return MakeOSError("rename", temp + " " + target, errno);
    return {};
  }
};

}  // namespace

std::shared_ptr<DiagnosticFiles> RealDiagnosticFiles() {
  static const std::shared_ptr<DiagnosticFiles> files = std::make_shared<realFiles>();
  return files;
}

}  // namespace ormel::logging

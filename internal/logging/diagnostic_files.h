#pragma once
// The file operations of the diagnostics log, behind a small interface so that a test can
// watch which of them a record costs (an append, or a full read and rewrite).
//
// Windows meaning: the log is opened for reading with read, write and delete sharing, so a
// reader never blocks the writer; paths of 248 bytes or more go through their "\\?\" (or
// "\\?\UNC\") long form; the rewrite replaces the log by handle with the extended rename
// (replace-existing plus POSIX semantics), falling back to an ordinary replacing rename on
// file systems that refuse it (errors 87, 50, 120, 1). On Linux rename(2) already replaces
// atomically while readers keep the file they opened, and paths have no short limit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace ormel::logging {

class DiagnosticReader {
 public:
  virtual ~DiagnosticReader() = default;
  // Up to n bytes into buf; 0 at the end of the file.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

class DiagnosticTempFile {
 public:
  virtual ~DiagnosticTempFile() = default;
  virtual const std::string& Name() const = 0;
  virtual base::Error Write(std::string_view data) = 0;
  virtual base::Error Close() = 0;
};

class DiagnosticFiles {
 public:
  virtual ~DiagnosticFiles() = default;
  // The size on disk (symbolic links followed).
  virtual base::Result<int64_t> Size(const std::string& path) = 0;
  // Opens an existing file for appending, writes data in one write and closes it; a short
  // write is an error.
  virtual base::Error Append(const std::string& path, std::string_view data) = 0;
  // Opens an existing file for reading; an empty path fails as a missing file. Failures
  // carry the operation "open" and the path.
  virtual base::Result<std::unique_ptr<DiagnosticReader>> OpenRead(const std::string& path) = 0;
  // Creates dir and its parents, owner-only.
  virtual base::Error MkdirAll(const std::string& dir) = 0;
  // A new owner-only file ".diagnostic-*.jsonl" in dir.
  virtual base::Result<std::unique_ptr<DiagnosticTempFile>> CreateTemp(const std::string& dir) = 0;
  // Removes a file; a missing one is success.
  virtual base::Error Remove(const std::string& path) = 0;
  // Replaces target by temp; failures carry the operation "rename" and both paths.
  virtual base::Error Replace(const std::string& temp, const std::string& target) = 0;
};

// The real file system.
std::shared_ptr<DiagnosticFiles> RealDiagnosticFiles();

}  // namespace ormel::logging

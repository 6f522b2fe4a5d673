#pragma once
// The structured diagnostics log: one JSON object per line in diagnostics.jsonl, each line
// redacted before it is written. Records are appended while that is safe; otherwise the
// file is rewritten in time order, keeping seven days and at most max_bytes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/logging/diagnostic_files.h"

namespace ormel::logging {

// The byte cap both programs give their log, line feeds included.
inline constexpr int64_t kDiagnosticMaxBytes = 2'500'000;

// "invalid diagnostic level, category or event"
extern const base::Error ErrInvalidDiagnosticRecord;
// A single line that could never fit under the store's cap.
extern const base::Error ErrDiagnosticLineTooLarge;

// One diagnostic line as the caller gives it.
struct Record {
  // When it happened; zero means now.
  base::Time Ts;
  // "debug", "info", "warn" or "error".
  std::string Level;
  // "ui", "api", "app", "probe", "tunnel", "update", "billing", "connect", "recovery" or "policy"
  // (the desktop program's stops for an account policy).
  std::string Cat;
  // One or more of 0-9, a-z and "_".
  std::string Event;
  std::string ConnID;
  std::string NodeID;
  std::string ReqID;
  nlohmann::json::object_t Fields;
};

class DiagnosticStore {
 public:
  struct Options {
    std::string path;
    const base::Clock* clock = nullptr;  // the real clock when null
    int64_t max_bytes = kDiagnosticMaxBytes;
    std::shared_ptr<DiagnosticFiles> files;  // the real file system when null
  };

  explicit DiagnosticStore(Options opts);
  DiagnosticStore(std::string path, const base::Clock& clock, int64_t maxBytes = kDiagnosticMaxBytes);

  DiagnosticStore(const DiagnosticStore&) = delete;
  DiagnosticStore& operator=(const DiagnosticStore&) = delete;

  // Validates, redacts and writes one record. A dropped record (closed store, debug outside
  // the verbose window) is no error.
  base::Error Record(const logging::Record& rec);
  // Debug records are kept while the clock is before t.
  void SetVerboseUntil(base::Time t);
  // Later records are dropped silently. The file is never held open, so nothing else ends.
  void Close();
  const std::string& Path() const { return path_; }

 private:
  // What the store knows of the file since its last rewrite; size 0 means unknown.
  struct writeState {
    int64_t size = 0;
    base::Time last;
    base::Time trimmedAt;
  };

  bool appendRecord(base::Time recTime, const std::string& line, base::Time now);
  base::Error rewrite(base::Time recTime, std::string line, base::Time now);

  std::mutex mu_;
  const std::string path_;
  const base::Clock& clock_;
  const int64_t maxBytes_;
  const std::shared_ptr<DiagnosticFiles> files_;
  base::Time verboseUntil_;
  writeState written_;
  bool closed_ = false;
};

namespace detail {
// The line of a record before redaction: compact JSON, keys in byte order, `ts` in UTC with
// exactly three fraction digits. Exposed for the benchmark's unredacted baseline.
base::Result<std::string> encodeDiagnosticRecord(const Record& rec, base::Time ts);
bool validDiagnosticRecord(const Record& rec);
}  // namespace detail

}  // namespace ormel::logging

#pragma once
// Reading a diagnostics file back: every line redacted again, dated by its `ts`, and kept
// only inside the retention window. Shared by the store's rewrite and the archive.

#include <cstddef>
#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/logging/diagnostic_files.h"

namespace ormel::logging::detail {

// Lines are kept seven days, and up to a minute ahead of the clock.
inline constexpr base::Duration kRetention = base::hours(24 * 7);
inline constexpr base::Duration kFutureSlack = base::seconds(60);
// A longer line (its line feed included) is skipped whole when read.
inline constexpr size_t kMaxReadLine = 5'000'000;
inline constexpr size_t kReadBuffer = 65'536;

struct DiagnosticLine {
  base::Time ts;
  // The redacted line without its line feed.
  std::string line;
};

// The dated, redacted lines of path within [now - 7 days, now + 60 s]. A missing file or an
// empty path has no lines; any other open or read failure is returned (and no lines).
base::Result<std::vector<DiagnosticLine>> readDiagnosticLines(DiagnosticFiles& files, const std::string& path,
                                                              base::Time now);

// Stable by time: lines of equal time keep their order.
void sortDiagnosticLines(std::vector<DiagnosticLine>& lines);

}  // namespace ormel::logging::detail

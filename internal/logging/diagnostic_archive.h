#pragma once
// The diagnostics archive for an upload: the redacted lines of some diagnostics files in
// time order ("logs.jsonl") and a filtered metadata object ("meta.json"), zipped in memory
// and kept under 5,000,000 bytes by leaving out the oldest lines.

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/errors.h"
#include "internal/logging/diagnostic_lines.h"

namespace ormel::logging {

inline constexpr size_t kDiagnosticArchiveMaxBytes = 5'000'000;

// "diagnostic metadata exceeds archive limit"
extern const base::Error ErrDiagnosticMetadataTooLarge;

// The zip bytes. Lines come from each path in turn (read as the store reads them, relative
// to the clock's now); metadata keeps only its known keys and is redacted.
base::Result<std::string> BuildDiagnosticArchive(const std::vector<std::string>& paths,
                                                 const nlohmann::json& metadata,
                                                 const base::Clock& clock = base::RealClock());

namespace detail {
// Only the known switch names with boolean values; anything but an object gives {}.
nlohmann::json diagnosticSwitches(const nlohmann::json& value);
// The redacted metadata line.
base::Result<std::string> diagnosticMetadataLine(const nlohmann::json& metadata);
// One zip of lines[skip..] and the metadata line.
base::Result<std::string> buildDiagnosticZip(const std::vector<DiagnosticLine>& lines, size_t skip,
                                             const std::string& meta);
// The archive of the sorted lines within limit, dropping as few of the oldest as needed.
base::Result<std::string> fitDiagnosticArchive(const std::vector<DiagnosticLine>& lines, const std::string& meta,
                                               size_t limit);
}  // namespace detail

}  // namespace ormel::logging

#pragma once
// Where the service's diagnostics log lives and its one store in the service process. The
// desktop program links this too, to find the file for a diagnostics upload.

#include <string>
#include <string_view>

#include "internal/logging/diagnostic_store.h"

namespace ormel::service::diaglog {

// The service's diagnostics log keeps at most this many bytes.
inline constexpr int64_t kServiceDiagnosticMaxBytes = 2'500'000;

// "<program-data folder>/Koravi VPN/<build channel>/logs/diagnostics.jsonl".
std::string DiagnosticLogPath();
// The same under the given program-data folder and channel; empty for an empty folder.
std::string DiagnosticLogPathIn(std::string_view program_data, std::string_view channel);

// The process-wide store over DiagnosticLogPath on the real clock, made on the first call
// (once, also when several tasks call at once); null when the path is empty.
logging::DiagnosticStore* diagnosticStore();

}  // namespace ormel::service::diaglog

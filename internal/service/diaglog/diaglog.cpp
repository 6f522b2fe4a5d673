/*
 * Builds the path of the service's diagnostics log and hands out one lazily made store over it.
 * The function with explicit arguments does the joining; the other path function feeds it the
 * machine's folder and the build's channel.
 */
#include "internal/service/diaglog/diaglog.h"

#include <filesystem>
#include <memory>
#include <mutex>

#include "internal/platform/folders.h"
#include "internal/version/version.h"

namespace ormel::service::diaglog {

std::string DiagnosticLogPathIn(std::string_view program_data, std::string_view channel) {
  // Joining onto an empty folder would give a relative path, and the log would land under the
  // current directory.
  if (program_data.empty()) return {};
  return (std::filesystem::path(program_data) / "Koravi VPN" / channel / "logs" / "diagnostics.jsonl").string();
}

std::string DiagnosticLogPath() { return DiagnosticLogPathIn(platform::ProgramDataDir(), version::AppChannel()); }

logging::DiagnosticStore* diagnosticStore() {
  static std::once_flag once;
  static std::unique_ptr<logging::DiagnosticStore> store;
  std::call_once(once, [] {
    const std::string path = DiagnosticLogPath();
    if (!path.empty()) {
      store = std::make_unique<logging::DiagnosticStore>(path, base::RealClock(), kServiceDiagnosticMaxBytes);
    }
  });
  return store.get();
}

}  // namespace ormel::service::diaglog

/*
 * Checks the path of the diagnostics log, both from given arguments and from the machine's own
 * folder.
 */
#include "internal/service/diaglog/diaglog.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/version/version.h"

namespace ormel::service::diaglog {
namespace {

TEST(DiagnosticLogPath, SitsUnderTheProgramDataFolderAndTheChannel) {
  EXPECT_EQ(DiagnosticLogPathIn("/srv/pd", "test"), "/srv/pd/Koravi VPN/test/logs/diagnostics.jsonl");
  EXPECT_EQ(DiagnosticLogPathIn("", "release"), "");

  // Without an override the machine's program-data folder is used.
  const char* old = std::getenv("ORMEL_PROGRAMDATA_DIR");
  // Copied, because the pointer from getenv may not stay valid once the environment changes.
  const std::string saved = old ? old : "";
  ::unsetenv("ORMEL_PROGRAMDATA_DIR");
  EXPECT_EQ(DiagnosticLogPath(), "/var/lib/Koravi VPN/" + version::AppChannel() + "/logs/diagnostics.jsonl");
  // Put back for whatever runs later in this process.
  if (old) ::setenv("ORMEL_PROGRAMDATA_DIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace ormel::service::diaglog

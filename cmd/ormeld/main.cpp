// ormeld: entry of the program.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/ormeld/handler_factory.h"
#include "cmd/ormeld/interrupt.h"
#include "cmd/ormeld/modes.h"
#include "cmd/ormeld/switches.h"
#include "internal/platform/machine_folder.h"
#include "internal/service/engine/swappable_router.h"
#include "internal/version/version.h"

namespace {

using namespace ormel;

// Turns the parsed switches into one role and returns its error, which main prints and maps to
// exit code 1. Only the two test modes get an interrupt watcher, and only they and the service
// role run inside a crash record.
base::Error run(const ormeld::Switches& sw) {
  // The asset host's override is a test's: the service role and the other switches never take it.
  const ormeld::AssetHostOverride assets{*sw.assetDial, *sw.assetCA};
  // Either switch alone is enough for the refusal, and it comes before anything is started, so
  // even --version together with --asset-dial fails instead of printing.
  if ((!assets.dial.empty() || !assets.caFile.empty()) && sw.Choose() != ormeld::Action::kPipe) {
    return base::errors::New("--asset-dial and --asset-ca are switches of --pipe only");
  }
  switch (sw.Choose()) {
    case ormeld::Action::kVersion:
      fmt::print("{}\n", ormeld::VersionLine());
      return {};
    case ormeld::Action::kStdio:
    case ormeld::Action::kPipe: {
      // Built before the crash record and the server, so that threads they start inherit the
      // blocked signals. It outlives the action, which holds a reference to its context.
      ormeld::InterruptContext interrupt;
      // Not fatal: the mode still serves, but its context then never ends by a signal.
      if (interrupt.Err()) fmt::print(stderr, "ormeld: interrupts not watched: {}\n", interrupt.Err().Message());
      if (sw.Choose() == ormeld::Action::kStdio) {
        return ormeld::runWithCrashRecord([&] { return ormeld::RunStdio(interrupt.Get()); }, stderr);
      }
      return ormeld::runWithCrashRecord([&] { return ormeld::RunPipe(interrupt.Get(), *sw.pipeName, assets, stderr); },
                                        stderr);
    }
    case ormeld::Action::kEnableKillSwitch:
    case ormeld::Action::kDisableKillSwitch:
      return ormeld::RunKillSwitch(sw.Choose() == ormeld::Action::kEnableKillSwitch, *sw.killSwitchMode);
    case ormeld::Action::kService:
      // Before the crash record lands there: a folder another user could write into is refused.
      if (base::Error e = platform::SecureServiceMachineFolders(version::AppChannel())) return e;
      return ormeld::runWithCrashRecord([&] { return ormeld::RunService(*sw.pipeName); }, stderr);
    case ormeld::Action::kInstallService:
    case ormeld::Action::kUninstallService:
    case ormeld::Action::kRepairService:
    case ormeld::Action::kStartService:
    case ormeld::Action::kStopService:
    case ormeld::Action::kServiceStatus:
      return ormeld::RunServiceControl(sw.Choose(), stdout);
    case ormeld::Action::kRecoverNetworkAccess:
      return ormeld::RunRecoverNetworkAccess();
    // No action chosen: the placeholder is a normal answer with exit code 0.
    default:
      fmt::print("{}\n", ormeld::PlaceholderLine());
      return {};
  }
}

}  // namespace

int main(int argc, char** argv) {
  ormeld::Switches sw;
  // The range skips the program name; with argc 0 both ends are argv and the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A code comes back when parsing already settles the run, as 0 for -h or 2 for an unknown flag,
  // and nothing below is then started.
  if (auto code = cli::ParseOrExit(sw.flags, args, stdout, stderr)) return *code;
  // The proxy core cannot start without the swappable router's message type and creator.
  if (base::Error e = service::engine::RegisterSwappableRouter()) {
    fmt::print(stderr, "{}\n", e.Message());
    return 1;
  }
  if (base::Error e = run(sw)) {
    fmt::print(stderr, "{}\n", e.Message());
    return 1;
  }
  return 0;
}

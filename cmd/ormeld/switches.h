#pragma once
// ormeld's switches and the one action they choose.

#include <string>
#include <string_view>

#include "internal/cli/flags.h"

namespace ormel::ormeld {

enum class Action {
  kVersion,
  kService,
  kInstallService,
  kUninstallService,
  kRepairService,
  kStartService,
  kStopService,
  kServiceStatus,
  kEnableKillSwitch,
  kDisableKillSwitch,
  kRecoverNetworkAccess,
  kStdio,
  kPipe,
  kPlaceholder,  // no action switch given
};

struct Switches {
  Switches();

  cli::FlagSet flags{"ormeld"};
  bool* stdio;
  bool* pipe;
  std::string* pipeName;
  bool* service;
  bool* installService;
  bool* uninstallService;
  bool* startService;
  bool* repairService;
  bool* stopService;
  bool* serviceStatus;
  bool* enableKillSwitch;
  bool* disableKillSwitch;
  bool* recoverNetworkAccess;
  std::string* killSwitchMode;
  // The pipe test mode's geo-file asset host (tests): HOST:PORT every download dials, and the
  // certificate authority it is checked against.
  std::string* assetDial;
  std::string* assetCA;
  bool* version;

  // The first action switch set, in the order they are honoured.
  Action Choose() const;
};

// "ormeld <version> (<os>/<arch>)"
std::string VersionLine();
// The line printed when no action is asked for.
std::string PlaceholderLine();

}  // namespace ormel::ormeld

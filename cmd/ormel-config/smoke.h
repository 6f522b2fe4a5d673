#pragma once
// The scripted connect test (ormel-config -smoke): the desktop program's App in this process,
// on the desktop program's data folder and the service's pipe, walked through what a user
// does: service reachable, app configuration, session, server list, a connect to the
// quick-connect server (or the one named) as the user's own, a hold, traffic counters, a disconnect. One compact
// JSON line per finished step; the first failing step ends the test with its error.
//
// The routing choice it changes for the run (the host control-plane rule and the mode
// "global") is put back as it was when the test ends, whether it passed or not.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/desktop/app.h"

namespace ormel::configtool {

struct SmokeEnv {
  std::FILE* out = stdout;
  // The server to connect (its node id, as a user picks one from the list); the list's
  // quick-connect server when empty.
  std::string node{};
  // Builds the App; the desktop program's (desktopApp) when empty.
  std::function<std::shared_ptr<desktop::App>()> newApp{};
};

// The App as the desktop program builds it over the pipe: the connection core, recovery and
// the account services, no analytics and no crash reporting.
std::shared_ptr<desktop::App> desktopApp();

base::Error runSmoke(int holdSeconds, const SmokeEnv& env = {});

// The hold: below 1 s means 3 s, above 30 s means 30 s.
base::Duration smokeHold(int seconds);

// The name of the first server with the id and a name in the grouped list, trimmed and with
// each inner run of white space made one "_"; "unknown" when there is none.
std::string smokeNodeName(std::string_view nodeID, const base::OrderedJson& grouped);

}  // namespace ormel::configtool

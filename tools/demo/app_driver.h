#pragma once
// The demo's App driver (ormel-demo app) and the fake backend's script it connects with
// (ormel-demo backend-script).

#include <string>
#include <vector>

namespace ormel::demo {

// Prints the fake-backend program's script: a guest registration, a list of one server (the
// VLESS server at --server for --user) with its connection settings, and the connect and
// disconnect reports.
int BackendScript(const std::vector<std::string>& args);

// Signs in as a guest at --backend, loads the list and connects to its first server through
// the service's pipe (the tunnel probe fetching --probe through the proxy core), then, after a
// line on standard input (or its end), disconnects and checks that nothing is left.
int DriveApp(const std::vector<std::string>& args);

}  // namespace ormel::demo

// The demo's App driver: the desktop program's App with its connection core, on a fake backend
// at a loopback address and the service's own pipe, called as the window calls it.

#include "tools/demo/app_driver.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/desktop/testing/tunnel_probe.h"

namespace ormel::demo {
namespace {

// Returns the argument after the first match of name. The bound i + 1 < args.size() keeps a name
// in last place from reading past the end, so it counts as absent. An absent flag and an empty
// value look the same to the callers, which reject both.
std::string flag(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return {};
}

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// Builds one entry of the script. Callers give the path without its prefix: "client/config"
// becomes "/api/v1/client/config".
base::Json reply(std::string method, std::string path, base::Json body) {
  return {{"method", std::move(method)}, {"path", "/api/v1/" + std::move(path)}, {"status", 200}, {"body", std::move(body)}};
}

using Clock = std::chrono::steady_clock;
// The steady clock keeps a change of the system time out of the result. Part milliseconds are cut
// off: 1.9 ms gives 1.
int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

int BackendScript(const std::vector<std::string>& args) {
  const std::string server = flag(args, "--server"), user = flag(args, "--user");
  auto colon = server.rfind(':');
  if (colon == std::string::npos || user.empty()) return fail("backend-script: --server ADDR:PORT and --user UUID are required");
  const std::string host = server.substr(0, colon);
  const int port = std::atoi(server.c_str() + colon + 1);
  // The list entry's id and node_id and the path of the settings reply all use this value, so they
  // must stay equal for a listed server to lead to its settings.
  const std::string id = "demo-1";
  base::Json script = base::Json::array();
  script.push_back(reply("GET", "ping", base::Json::object()));
  script.push_back(reply("POST", "client/register",
                         {{"token", "guest-demo"}, {"user", {{"id", "g-demo"}, {"is_guest", true}}}, {"device", {{"id", "dev-demo"}}}}));
  script.push_back(reply("GET", "client/config", {{"feature_flags", base::Json::object()}}));
  script.push_back(reply(
      "GET", "client/servers",
      {{"servers",
        {{{"id", id},
          {"name", "Demo far side"},
          {"country_code", "DE"},
          {"protocols", {{{"protocol", "vless"}, {"node_id", id}, {"port", port}, {"status", "online"}}}},
          {"display", {{"schema_version", 1}, {"category", "independent_free"}, {"section_key", "independent_nodes"}}}}}}}));
  script.push_back(reply("GET", "client/routing-templates", {{"templates", base::Json::array()}}));
  // The tools' VLESS server over REALITY with the test key pair.
  script.push_back(reply("GET", "client/config/" + id,
                         {{"id", id},
                          {"name", "Demo far side"},
                          {"country_code", "DE"},
                          {"host", host},
                          {"port", port},
                          {"protocol", "vless"},
                          {"status", "online"},
                          {"config",
                           {{"uuid", user},
                            {"security", "reality"},
                            {"sni", "www.cdn-front.example"},
                            {"public_key", "SlVga3aBjJeirbjDztnk7_oFEBsmMTxHUl1oc36JlJ8"},
                            {"short_id", "a1b2c3d4"},
                            {"fingerprint", "chrome"}}}}));
  script.push_back(reply("POST", "client/connect", {{"connection_id", "demo-connection"}, {"status", "connected"}}));
  script.push_back(reply("POST", "client/disconnect", {{"message", "ok"}}));
  std::printf("%s\n", script.dump().c_str());
  return 0;
}

// Runs the App through one whole connection, each step using what the one before it left. The
// first step that fails names itself on standard error and ends the run with 1, so no later step
// runs after a failure.
int DriveApp(const std::vector<std::string>& args) {
  const std::string backend = flag(args, "--backend"), dataDir = flag(args, "--data-dir"), probe = flag(args, "--probe");
  if (backend.empty() || dataDir.empty() || probe.empty()) {
    return fail("app: --backend URL, --data-dir DIR and --probe URL are required");
  }
  desktop::testing::TestAppOptions o;
  o.dataDir = dataDir;
  o.baseURLs = {backend};
  o.transport = std::make_shared<ipc::NamedPipeTransport>();
  // The built-in probe targets are outside the namespaces: the tunnel is probed with the page
  // server.
  o.probeRunner = desktop::testing::ProbeThroughLocalProxy({probe});
  o.install = [](desktop::AppDeps& d) { desktop::connection::Install(d); };
  // o is moved from here, so every option has to be set above.
  auto app = desktop::testing::NewAppForTests(std::move(o));
  // Arguments travel as a JSON array in parameter order, so a call without any passes an empty
  // array. The lambda holds app by reference and must not be used after app.reset().
  auto call = [&](std::string_view op, const base::Json& a) { return desktop::testing::CallBound(*app, op, a); };
  // Only for a result already found to hold an error, since it reads r.error().
  auto failed = [&](std::string_view op, const base::Result<base::OrderedJson>& r) {
    return fail(fmt::format("{}: {}", op, r.error().Message()));
  };

  auto config = call("GetAppConfig", base::Json::array());
  if (!config) return failed("GetAppConfig", config);
  auto session = call("EnsureSession", base::Json::array());
  if (!session) return failed("EnsureSession", session);
  auto state = call("GetSessionState", base::Json::array());
  if (!state) return failed("GetSessionState", state);
  std::printf("signed in: guest %s\n", (*state)["session"].value("isGuest", false) ? "yes" : "no");
  auto list = call("LoadServersFrom", {true, false, "demo"});
  if (!list) return failed("LoadServersFrom", list);
  std::string nodeID;
  size_t servers = 0;
  for (const auto& s : (*list)["sections"]) {
    for (const auto& row : s["servers"]) {
      // The first row with a non-empty id is chosen across all sections, while the count takes in
      // every row. Ids "", "a" and "b" give nodeID "a" and servers 3.
      if (nodeID.empty()) nodeID = row.value("id", "");
      ++servers;
    }
  }
  if (nodeID.empty()) return fail("LoadServersFrom: no server");
  std::printf("server list: %zu server(s), connecting to %s\n", servers, nodeID.c_str());
  // Shows progress before a call that may take a while; standard output is buffered when it is a
  // pipe or a file.
  std::fflush(stdout);

  auto t0 = Clock::now();
  auto connected = call("ConnectNode", {nodeID});
  if (!connected) return failed("ConnectNode", connected);
  // Taken before the live record is read, so the printed time covers the call alone.
  const auto connectMs = msSince(t0);
  // The record is read only to print its connection id. If it can't be read or parsed, the line
  // says so and the run goes on.
  auto live = base::ReadFile(app->ActiveConnectionPath());
  // Both branches must have the same type, so a read error is wrapped as a failed Json result.
  auto liveJson = live ? base::Parse(*live) : base::Result<base::Json>(base::Fail(live.error()));
  std::printf("ConnectNode: %s to %s in %lld ms (probe passed: %s), connection %s\n",
              (*connected).value("status", "").c_str(), (*connected).value("nodeId", "").c_str(),
              static_cast<long long>(connectMs), (*connected).value("probePassed", false) ? "yes" : "no",
              liveJson ? liveJson->value("connectionId", "").c_str() : "(no live record)");
  // Must come before the wait below: a script that reads this line before it answers would
  // otherwise wait for the driver while the driver waits for it.
  std::fflush(stdout);

  // Held connected until the demo says so (a line, or the end of standard input).
  std::string line;
  std::getline(std::cin, line);

  t0 = Clock::now();
  auto stopped = call("StopTunnel", {"user"});
  if (!stopped) return failed("StopTunnel", stopped);
  const auto stopMs = msSince(t0);
  // The counters are printed as JSON text, so numbers and strings alike come out without a
  // conversion.
  std::printf("StopTunnel: %s in %lld ms, sent=%s received=%s\n", (*stopped).value("status", "").c_str(),
              static_cast<long long>(stopMs), (*stopped)["stats"]["bytesSent"].dump().c_str(),
              (*stopped)["stats"]["bytesRecv"].dump().c_str());
  if (base::Exists(app->ActiveConnectionPath())) return fail("StopTunnel: the live record is still there");
  // Asks the service directly, because the App's own reply and the removed record don't prove that
  // the service has stopped the tunnel.
  auto status = app->IPC().GetStatus(base::Background());
  if (!status) return fail("GetStatus: " + status.error().Message());
  if (status->status != "disconnected") return fail("after StopTunnel the service is " + std::string(status->status));
  app.reset();
  return 0;
}

}  // namespace ormel::demo

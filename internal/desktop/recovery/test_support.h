#pragma once
// What the recovery tests share: the run of a namespace test's child and the far side's page it
// downloads through the tunnel, and what the switch and keep-connected tests read back from the
// App and the fake backend.

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/testing/environment.h"
#include "internal/base/text.h"
#include "internal/desktop/app.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/recovery/counting_handler.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/desktop/settings.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/platform/netstatus.h"
#include "internal/service/stop_reasons.h"
#include "internal/service/testing/monitor.h"
#include "internal/service/testing/netns.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::desktop::recovery::testing {

// A namespace test: this program runs again in the client namespace, beside the far side's
// VLESS servers, where the child test of the filter does the work.
struct NetnsChildRun {
  std::string tag{};                    // of the namespaces' names
  std::string filter{};                 // the child's --gtest_filter
  std::string childFlag{};              // NAME=1, without which the child test refuses to run
  std::vector<std::string> programs{};  // what the child needs beside ip
  std::vector<int> morePorts{};         // the far side's VLESS servers beside the first one
  bool refuseFirst = false;             // the first server refuses from the start
  std::vector<std::string> echoed{};    // the child's lines ending so (its figures) are printed here
};

// The child's environment names the first server's control FIFO in ORMEL_VLESS_CONTROL and the
// others' in ORMEL_VLESS_CONTROL_2, _3 and on. The child must pass its one test.
inline void RunNetnsChild(const NetnsChildRun& run) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  for (const auto& program : run.programs) {
    ORMEL_REQUIRE(base::testing::MissingProgram(program));
  }
  service::testing::TunnelNamespaces net(run.tag);
  ASSERT_FALSE(net.Make(ORMEL_VLESSSERVER_BIN)) << "set-up";
  std::vector<std::string> env = {run.childFlag, "ORMEL_VLESS_CONTROL=" + net.control_path};
  for (size_t i = 0; i < run.morePorts.size(); ++i) {
    auto more = net.AddVlessServer(ORMEL_VLESSSERVER_BIN, run.morePorts[i]);
    ASSERT_TRUE(more) << more.error();
    env.push_back(fmt::format("ORMEL_VLESS_CONTROL_{}={}", i + 2, *more));
  }
  if (run.refuseFirst) {
    ASSERT_FALSE(service::testing::tellVlessServer(net.control_path, "refuse"));
  }
  auto child = net.RunOnClientSide({"--gtest_filter=" + run.filter, "--gtest_also_run_disabled_tests"}, env);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0) << child->std_out << child->std_err;
  EXPECT_NE(child->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << child->std_out;
  for (const auto& line : base::Split(child->std_out, "\n")) {
    for (const auto& end : run.echoed) {
      if (line.ends_with(end)) {
        std::cout << line << "\n";
        break;
      }
    }
  }
}

// The App's options over the installed service's own pipe and the backend at url, on a device
// whose network is up: a failed probe is the server's, not the network's.
inline desktop::testing::TestAppOptions InstalledServiceAppOptions(const std::string& dataDir, const std::string& url) {
  desktop::testing::TestAppOptions o;
  o.dataDir = dataDir;
  o.baseURLs = {url};
  o.transport = std::make_shared<ipc::NamedPipeTransport>();
  auto os = std::make_shared<platform::FakeNetworkStatusOS>();
  os->SetConnectivity({.connected = true, .internet = true});
  o.networkSource = std::make_shared<networkstatus::SystemSource>(os, base::RealClock());
  return o;
}

// The App's install of the connection core and of its recovery, which it keeps in recovery.
inline std::function<void(AppDeps&)> InstallRecovery(Recovery*& recovery) {
  return [&recovery](AppDeps& d) {
    connection::Install(d);
    Install(d, [&recovery](Recovery& r) { recovery = &r; });
  };
}

// Saves the App's settings without LAN access, so that the far page's private address goes
// through the tunnel, as the probe must.
inline base::Result<DesktopSettingsOutput> SaveWithoutLANAccess(App& app) {
  auto settings = app.loadDesktopSettings();
  if (!settings) return settings;
  settings->AllowLANEnabled = false;
  settings->AllowLANExplicit = true;
  return app.SaveDesktopSettings(base::Background(), *settings);
}

// Fetches the far side's page of 64 KiB with curl into path, through whatever route the
// namespace has: whether it came whole, or curl's failure.
inline base::Result<bool> FetchFarPage(const std::string& path) {
  constexpr size_t kBody = 64 << 10;
  (void)base::RemoveAll(path);
  auto curl = service::testing::runChecked(
      {"curl", "-sS", "--retry", "20", "--retry-connrefused", "--retry-delay", "0", "--max-time", "10", "-o", path,
       fmt::format("http://{}:{}/{}", service::testing::kWebAddr, service::testing::kWebPort, kBody)});
  if (!curl) return base::Fail(curl.error());
  return base::ReadFile(path).value_or("") == proxycore::testing::Pattern(kBody);
}

// The same as a check's text: empty when the page came whole.
inline std::string DownloadFarPage(const std::string& path) {
  auto whole = FetchFarPage(path);
  if (!whole) return whole.error().Message();
  return *whole ? std::string() : "the page differs";
}

// What the front end's poll of the recovery shows; an empty object (and a failure) when the
// call fails.
inline base::OrderedJson RecoveryStatus(App& app) {
  auto s = desktop::testing::CallBound(app, "GetRecoveryStatus", base::Json::array());
  EXPECT_TRUE(s) << s.error();
  return s ? *s : base::OrderedJson::object();
}

// The diagnostics records of the recovery of the event (of every event when it is empty), in
// order.
inline std::vector<base::Json> RecoveryRecords(const App& app, std::string_view event = "") {
  std::vector<base::Json> out;
  for (const auto& line : base::Split(base::ReadFile(app.Diagnostics().Path()).value_or(""), "\n")) {
    auto j = base::Parse(line);
    if (!j || j->value("cat", "") != "recovery") continue;
    if (event.empty() || j->value("event", "") == event) out.push_back(*j);
  }
  return out;
}

// A record as one line: its event, then those of the fields it has.
inline std::string RecordLine(const base::Json& record, std::initializer_list<const char*> fields) {
  const base::Json has = record.value("fields", base::Json::object());
  std::string line = record["event"].get<std::string>();
  for (const char* k : fields) {
    if (has.contains(k)) line += " " + has[k].get<std::string>();
  }
  return line;
}

// The node of the live connection; empty without one.
inline std::string LiveNode(connection::Core& core) {
  auto c = core.live().current();
  return c ? c->NodeID : std::string();
}

// The backend's disconnect reports, "connection:reason" each.
inline std::vector<std::string> DisconnectReasons(const tools::FakeBackend& fb) {
  std::vector<std::string> out;
  for (const auto& r : fb.RequestsFor("POST", std::string(desktop::testing::kDisconnectPath))) {
    auto j = base::Parse(r.body);
    if (j) out.push_back(j->value("connection_id", "") + ":" + j->value("disconnect_reason", ""));
  }
  return out;
}

// The App's diagnostics and support log, for a failure's message.
inline std::string AppLog(const App& app) {
  return base::ReadFile(app.Diagnostics().Path()).value_or("") + "\n" + base::ReadFile(app.SupportLogPath()).value_or("");
}

// Polls on the real clock until done or the limit has passed: whether done.
inline bool WaitOnRealClock(const std::function<bool()>& done, base::Duration limit,
                            base::Duration poll = std::chrono::milliseconds(10)) {
  const base::Time until = base::RealClock().Now().Add(limit);
  while (!done()) {
    if (base::RealClock().Now().After(until)) return false;
    (void)base::RealClock().Sleep(base::Background(), poll);
  }
  return true;
}

// One tick of the hand-driven monitor, d later on its clock: whether it was handled within tries
// waits of the counter, given up early once ended says the monitor will handle no more.
inline bool TickMonitor(base::FakeClock& clock, service::testing::ManualTicker& ticks,
                        service::testing::TickCounter& handled, base::Duration d, int tries = 1,
                        const std::function<bool()>& ended = {}) {
  clock.Advance(d);
  const uint64_t want = handled.Count() + 1;
  ticks.Tick();
  for (int i = 0; i < tries; ++i) {
    if (handled.WaitFor(want)) return true;
    if (ended && ended()) return false;
  }
  return false;
}

// The user's tap on the blocked-line prompt: its answer, or its error.
inline std::pair<base::OrderedJson, AppError> TapBlockedLine(App& app) {
  auto r = desktop::testing::CallBound(app, "SwitchBlockedLine", base::Json::array());
  if (r) return {*r, AppError{}};
  auto e = ParseAppError(r.error().Message());
  EXPECT_TRUE(e) << r.error();
  return {base::OrderedJson::object(), e ? *e : AppError{}};
}

// The desktop asked the service through its pipe neither to release the block nor to stop for a
// reason of the user's, for which the service lifts the block itself.
inline void ExpectNoBlockReleaseAsked(CountingHandler& counting) {
  for (const auto& p : counting.params("StopTunnel")) {
    EXPECT_FALSE(service::isUserStopReason(p.value("reason", ""))) << p;
  }
  for (const auto& p : counting.params("ApplyKillSwitch")) {
    EXPECT_NE(p.value("enabled", true), false) << p;
    EXPECT_NE(p.value("userRelease", false), true) << p;
  }
}

// Independent servers of one section in Germany, with an auto-select plan over them when plan
// is set, whose parallel probe takes parallelProbes of them at once.
inline std::string SwitchServerList(const std::vector<std::string>& ids, bool plan, int parallelProbes) {
  base::Json servers = base::Json::array(), candidates = base::Json::array();
  for (const auto& id : ids) {
    servers.push_back({{"id", id},
                       {"name", id},
                       {"country_code", "DE"},
                       {"protocols", {{{"protocol", "vless"}, {"node_id", id}, {"port", 443}, {"status", "online"}}}},
                       {"display", {{"schema_version", 1}, {"category", "independent_pro"}, {"section_key", "independent_nodes"}}}});
    candidates.push_back({{"node_id", id}, {"server_id", id}, {"country_code", "DE"}, {"display_name", id}});
  }
  base::Json body = {{"servers", servers},
                     {"network_access", {{"allowed", true}, {"mode", "full"}, {"shared_nodes_allowed", true}}}};
  if (plan) {
    body["auto_select"] = {{"schema_version", 1},
                           {"pool", "independent"},
                           {"total_budget_ms", 60000},
                           {"soft_notice_ms", 8000},
                           {"per_attempt_timeout_ms", 20000},
                           {"min_remaining_to_start_ms", 1000},
                           {"parallel_probe", {{"count", parallelProbes}, {"timeout_ms", 1500}}},
                           {"candidates", candidates}};
  }
  return base::Dump(body);
}

}  // namespace ormel::desktop::recovery::testing

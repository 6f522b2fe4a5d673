#include "cmd/ormel-config/smoke.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/desktop/account/account.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/desktop/smoke_routing.h"
#include "internal/ipc/client.h"
#include "internal/version/version.h"

namespace ormel::configtool {

namespace errors = base::errors;
using base::Error;

namespace {

constexpr auto kSmokeLimit = std::chrono::seconds(240);
// Putting the routing choice back gets a limit of its own: the test's may be spent.
constexpr auto kRestoreLimit = std::chrono::seconds(10);
// The core's task that sends the disconnect report has 15 s.
constexpr auto kReportWait = std::chrono::seconds(16);
constexpr auto kReportPoll = std::chrono::milliseconds(200);

void printStep(std::FILE* out, std::string_view step, std::string_view status, const std::string& detail) {
  base::ObjectWriter w;
  w.Set("step", step).Set("status", status).SetOmitEmpty("detail", detail);
  const std::string line = base::Dump(w.Take()) + "\n";
  std::fputs(line.c_str(), out);
  std::fflush(out);
}

void pass(std::FILE* out, std::string_view step, const std::string& detail) { printStep(out, step, "pass", detail); }

size_t countServers(const base::OrderedJson& grouped, size_t& sections) {
  size_t nodes = 0;
  sections = 0;
  auto it = grouped.find("sections");
  if (it == grouped.end() || !it->is_array()) return 0;
  sections = it->size();
  for (const auto& s : *it) {
    auto servers = s.find("servers");
    if (servers != s.end() && servers->is_array()) nodes += servers->size();
  }
  return nodes;
}

std::string stringAt(const base::OrderedJson& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

uint64_t counterAt(const base::OrderedJson& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// The connection core sends the disconnect report from a task of its own, through its pending
// queue: the report went out once the queue is empty. A report still queued when the core's
// task has had its time failed, and waits there for the next start of the program.
std::string awaitDisconnectReport(desktop::App& app, const base::Context& ctx) {
  const base::Time until = app.Clock().Now().Add(kReportWait);
  int pending = 0;
  for (;;) {
    pending = app.GetDebugInfo(ctx).PendingDisconnectCount;
    if (pending == 0) return {};
    if (!app.Clock().Now().Before(until) || app.Clock().Sleep(ctx, kReportPoll)) break;
  }
  return fmt::format("not delivered; {} report(s) wait in the pending queue", pending);
}

// The routing choice as it was before the test, put back when the test ends.
class RoutingRestore {
 public:
  explicit RoutingRestore(const desktop::App& app) : app_(app) {}
  // Remembers the saved choice; a load error is the step's (KeepHostControlPlaneDirect
  // meets it again and fails with it).
  void remember(const base::Context& ctx) {
    existed_ = base::Exists(app_.RoutingPath());
    if (auto p = app_.Preferences().LoadRoutingPreferences(ctx)) before_ = *p;
  }
  ~RoutingRestore() {
    if (!before_) return;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kRestoreLimit);
    if (!existed_) {
      (void)base::Remove(app_.RoutingPath());
    } else if (Error e = app_.Preferences().SaveRoutingPreferences(ctx, *before_)) {
      std::fprintf(stderr, "routing preferences not restored: %s\n", e.Message().c_str());
    }
    cancel();
  }

 private:
  const desktop::App& app_;
  bool existed_ = false;
  std::optional<routing::RoutingPreferences> before_;
};

Error smokeSteps(desktop::App& app, const base::Context& ctx, int holdSeconds, std::string nodeID, std::FILE* out) {
  auto state = app.GetConnectionState(ctx);
  if (!state) return errors::Errorf("service ipc: {}", state.error());
  pass(out, "service-ipc", "state=" + *state);

  const desktop::AppConfigOutput config = app.RefreshAppConfig(ctx);
  if (!config.Fetched || !config.Error.empty()) {
    // The refresh reports its failure in the record; it returns no error of its own.
    return errors::New(fmt::format("app config: <nil> {}", config.Error));
  }
  pass(out, "app-config", "update=" + config.Update.Kind);

  if (auto restored = app.RestoreSession(ctx); !restored) return restored.error();
  auto [session, sessionErr] = app.EnsureSession(ctx);
  if (sessionErr) return errors::Errorf("session: {}", sessionErr);
  pass(out, "session", fmt::format("guest={}", session.IsGuest));

  auto grouped = app.GetGroupedServers(ctx);
  if (!grouped) return errors::Errorf("grouped: {}", grouped.error());
  size_t sections = 0;
  const size_t nodes = countServers(*grouped, sections);
  pass(out, "grouped", fmt::format("sections={} nodes={}", sections, nodes));

  // A one-tap connect never picks a WireGuard server: such a server is reached only by name.
  if (nodeID.empty()) {
    if (auto q = grouped->find("quickConnect"); q != grouped->end() && q->is_object()) nodeID = stringAt(*q, "nodeId");
    if (nodeID.empty()) return errors::New("no quick-connect node");
  }

  RoutingRestore restore(app);
  restore.remember(ctx);
  if (Error e = desktop::KeepHostControlPlaneDirect(ctx, app)) return e;

  desktop::ConnectionFeature* conn = app.Connection();
  if (!conn) return errors::New("connect: the connection core is not installed");
  // A user's connect to a chosen server, as the front end makes it.
  auto connected = conn->ConnectNode(ctx, nodeID, true);
  if (!connected) return errors::Errorf("connect: {}", connected.error());
  const bool probe = connected->value("probePassed", false);
  const int tried = connected->value("triedNodes", 0);
  pass(out, "connect",
       fmt::format("probe={} tried={} node_id={} node_name={}", probe, tried, nodeID, smokeNodeName(nodeID, *grouped)));

  // On the App's clock, and past the test's limit if need be.
  (void)app.Clock().Sleep(base::Background(), smokeHold(holdSeconds));

  uint64_t sent = 0, recv = 0;
  if (auto stats = conn->GetTrafficStats(ctx)) {
    sent = counterAt(*stats, "bytesSent");
    recv = counterAt(*stats, "bytesRecv");
  }
  pass(out, "traffic", fmt::format("sent={} recv={}", sent, recv));

  auto stopped = conn->StopTunnel(ctx, "user");
  if (!stopped) return errors::Errorf("disconnect: {}", stopped.error());
  std::string reportError = stringAt(*stopped, "reportError");
  if (reportError.empty()) reportError = awaitDisconnectReport(app, ctx);
  if (!reportError.empty()) return errors::New("disconnect report: " + reportError);
  pass(out, "disconnect", "status=" + stringAt(*stopped, "status"));
  return {};
}

}  // namespace

std::shared_ptr<desktop::App> desktopApp() {
  desktop::AppDeps deps = desktop::DesktopAppDeps(std::make_shared<ipc::NamedPipeTransport>());
  desktop::connection::Install(deps);
  desktop::recovery::Install(deps);
  desktop::account::Install(deps);
  return desktop::newApp(std::move(deps));
}

base::Duration smokeHold(int seconds) {
  if (seconds < 1) seconds = 3;
  if (seconds > 30) seconds = 30;
  return std::chrono::seconds(seconds);
}

std::string smokeNodeName(std::string_view nodeID, const base::OrderedJson& grouped) {
  auto sections = grouped.find("sections");
  if (sections == grouped.end() || !sections->is_array()) return "unknown";
  for (const auto& s : *sections) {
    auto servers = s.find("servers");
    if (servers == s.end() || !servers->is_array()) continue;
    for (const auto& server : *servers) {
      if (!server.is_object() || stringAt(server, "id") != nodeID) continue;
      const std::string name = stringAt(server, "name");
      if (name.empty()) continue;
      return base::Join(base::Fields(name), "_");
    }
  }
  return "unknown";
}

Error runSmoke(int holdSeconds, const SmokeEnv& env) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSmokeLimit);
  printStep(env.out, "build", "info",
            fmt::format("version={} channel={}", version::AppVersion(), version::AppChannel()));
  std::shared_ptr<desktop::App> app = env.newApp ? env.newApp() : desktopApp();
  Error err = smokeSteps(*app, ctx, holdSeconds, env.node, env.out);
  cancel();
  app.reset();
  return err;
}

}  // namespace ormel::configtool

// koravi-testshell: the desktop program's start-up over the loopback test shell (or, with
// --shell=gtk, over the real window), its App on a loopback backend and a given service pipe.
//
//   koravi-testshell [--backend=URL] [--pipe=SOCKET] --data-dir=DIR [--channel=dev]
//                    [--runtime-dir=DIR] [--shell=http|gtk] [--port=N] [--token=T]
//                    [--fail-create=N] [--hold-quit] [--no-page] [--tray] [--probe=pass|fail]
//                    [--asset-dial=HOST:PORT --asset-ca=CA.pem] [--ca=PEM] [program arguments...]
//
// --fail-create fails the test shell's window creation N times; --no-page serves no page, so
// the window's first load fails; --hold-quit refuses quits until POST /control/release-quit;
// --tray installs the tray (the test shell's headless one, or the window's AppIndicator),
// whose quit then asks the page as the program's does. The App has the connection core; its
// tunnel probe is --probe's answer (pass when absent), since the test service's mock tunnel has
// no proxy to probe through. POST /control/probe {"result": "pass"|"fail"|"hold"} changes the
// answer; "hold" keeps each probe waiting (in the "probing" phase) until the next change.
// The device's network is the fake operating system's: Wi-Fi with internet access, changed by
// POST /control/network {"adapter": "wifi"|"ethernet"|"none", "internet": true|false}.
// The App has the account's commerce too. Its browser is a recording opener: nothing is
// opened, and POST /control/opened answers {"urls": [...]}, every address handed to it in
// order. --ca names PEM certificates the backend client trusts (an HTTPS fake backend), and so
// does the analytics manager, whose relays are on the backend's host; POST
// /control/analytics-flush delivers its queue at once.
//
// --asset-dial and --asset-ca reach the direct update's asset host: every connection of the
// download client goes to HOST:PORT (no name is looked up) and its certificate is checked
// against the certificate authority in CA.pem.
//
// Every other argument is the program's own (deep links, "--acceptance-control-stdin"). Once
// the window exists it prints one line {"url": ..., "token": ..., "pid": ...} on standard output.
#include <unistd.h>

#include <httplib.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/desktop/assets/assets.h"
#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/testing/listen.h"
#include "internal/base/files.h"
#include "internal/desktop/account/account.h"
#include "internal/desktop/app.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/desktop/startup.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/ipc/client.h"
#include "internal/platform/exit_signals.h"
#include "internal/platform/gtk/gtk_shell.h"
#include "internal/version/version.h"
#include "tools/testshell/test_shell.h"

namespace {

using namespace ormel;

struct Options {
  std::string backend, pipe, dataDir, channel = "dev", runtimeDir, shell = "http", token, probe = "pass", ca;
  std::string assetDial, assetCA;
  // The service program the fake elevation is asked to start; its folder is the program folder.
  std::string serviceProgram;
  int port = 0, failCreate = 0;
  bool holdQuit = false;
  bool tray = false;
  bool noPage = false;
  std::vector<std::string> rest;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&](std::string_view name, std::string& out) {
      std::string p = "--" + std::string(name) + "=";
      if (!a.starts_with(p)) return false;
      out = a.substr(p.size());
      return true;
    };
    std::string n;
    if (val("backend", o.backend) || val("pipe", o.pipe) || val("data-dir", o.dataDir) ||
        val("channel", o.channel) || val("runtime-dir", o.runtimeDir) || val("shell", o.shell) ||
        val("token", o.token) || val("probe", o.probe) || val("asset-dial", o.assetDial) ||
        val("asset-ca", o.assetCA) || val("service-program", o.serviceProgram) || val("ca", o.ca)) {
      continue;
    }
    if (val("port", n)) {
      o.port = std::atoi(n.c_str());
      continue;
    }
    if (val("fail-create", n)) {
      o.failCreate = std::atoi(n.c_str());
      continue;
    }
    if (a == "--hold-quit") {
      o.holdQuit = true;
      continue;
    }
    if (a == "--tray") {
      o.tray = true;
      continue;
    }
    if (a == "--no-page") {
      o.noPage = true;
      continue;
    }
    o.rest.push_back(a);
  }
  return !o.dataDir.empty() && (o.shell == "http" || o.shell == "gtk") && (o.probe == "pass" || o.probe == "fail") &&
         (o.assetDial.empty() || o.assetDial.rfind(':') != std::string::npos);
}

// The tunnel probe's scripted answer: pass, fail, or held until the answer changes (or the run
// ends).
class ScriptedProbe {
 public:
  explicit ScriptedProbe(std::string answer) : answer_(std::move(answer)) {}
  desktop::ProbeRunner runner() {
    return [this](const base::Context& ctx, const std::vector<std::string>&) {
      std::unique_lock lk(mu_);
      while (answer_ == "hold" && !ctx.Err()) {
        base::Signal changed = changed_;
        lk.unlock();
        base::Signal::WaitAny({changed, ctx.Done()});
        lk.lock();
      }
      reachability::Result r;
      r.Passed = answer_ == "pass" && !ctx.Err();
      r.DistinctSuccess = r.MaxRoundSuccess = r.SuccessCountLast = r.Passed ? 3 : 0;
      return r;
    };
  }
  bool set(const std::string& answer) {
    if (answer != "pass" && answer != "fail" && answer != "hold") return false;
    std::lock_guard lk(mu_);
    answer_ = answer;
    changed_.Fire();
    changed_ = base::Signal();
    return true;
  }

 private:
  std::mutex mu_;
  std::string answer_;
  base::Signal changed_;
};

void printReady(const std::string& url, const std::string& token) {
  fmt::print("{}\n", base::Json{{"url", url}, {"token", token}, {"pid", ::getpid()}}.dump());
  std::fflush(stdout);
}

void reply(httplib::Response& res, const base::Json& j) { res.set_content(j.dump(), "application/json"); }

// The window form's control endpoints: the window's real size, the call log, the web
// processes, a script run in the page, a screenshot and the quit.
class GtkControl {
 public:
  GtkControl(std::string token) : token_(std::move(token)) {}
  ~GtkControl() {
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void logCall(uint32_t id, bool ok) {
    std::lock_guard lk(mu_);
    calls_.push_back({{"id", id}, {"ok", ok}});
  }
  std::string start(platform::Shell& shell, std::shared_ptr<platform::Window> window) {
    svr_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      bool ok = req.get_header_value("Host") == "127.0.0.1:" + std::to_string(port_) &&
                req.get_header_value("X-Koravi-Token") == token_ &&
                (!req.has_header("Origin") || req.get_header_value("Origin") == origin());
      if (ok) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    });
    svr_.Get("/control/calls", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu_);
      reply(res, {{"calls", calls_}});
    });
    svr_.Get("/control/window", [window](const httplib::Request&, httplib::Response& res) {
      auto [w, h] = window->Size();
      // The pid: under xvfb-run the test's child is the wrapper, not this program.
      reply(res, {{"exists", true},
                  {"width", w},
                  {"height", h},
                  {"resizable", platform::WindowResizable(window)},
                  {"pid", ::getpid()}});
    });
    svr_.Get("/control/webprocs", [](const httplib::Request&, httplib::Response& res) {
      reply(res, {{"pids", platform::WebProcessIDs()}});
    });
    svr_.Post("/control/screenshot", [&shell](const httplib::Request& req, httplib::Response& res) {
      auto body = base::Parse(req.body);
      std::string path = body && body->is_object() ? body->value("path", "") : "";
      base::Error err = base::errors::New("no path");
      if (!path.empty()) shell.InvokeOnUIThread([&] { err = platform::SaveScreenPNG(path); });
      reply(res, {{"ok", !err}, {"error", err ? err.Message() : ""}});
    });
    // The page as a browser's automation reaches it: {"script": an async function's body} answers
    // {"ok", "value"} with what the script returned (the real window has no other way in).
    svr_.Post("/control/eval", [window](const httplib::Request& req, httplib::Response& res) {
      auto body = base::Parse(req.body);
      if (!body || !body->is_object() || !body->value("script", base::Json()).is_string()) {
        reply(res, {{"ok", false}, {"error", "script: the text of an async function's body"}});
        return;
      }
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
      auto r = platform::EvaluateInPage(ctx, window, (*body)["script"].get<std::string>());
      cancel();
      if (!r) {
        reply(res, {{"ok", false}, {"error", r.error().Message()}});
        return;
      }
      auto value = base::Parse(*r);
      reply(res, {{"ok", true}, {"value", value ? *value : base::Json()}});
    });
    svr_.Post("/control/quit", [&shell](const httplib::Request&, httplib::Response& res) {
      shell.Quit();
      reply(res, {{"ok", true}});
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = base::testing::ListenInBackground(svr_);
    return origin();
  }

 private:
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string token_;
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<base::Json> calls_;
};

// The fake operating system's network: one physical adapter of the kind, up when connected
// ("none": the Wi-Fi adapter down). False for an unknown kind.
bool setShellNetwork(platform::FakeNetworkStatusOS& os, const std::string& adapter, bool connected, bool internet) {
  platform::NetworkAdapter a{.index = 12, .if_type = platform::kIfTypeWireless, .description = "Wi-Fi", .up = connected};
  if (adapter == "ethernet") {
    a = {.index = 7, .if_type = platform::kIfTypeEthernet, .description = "Ethernet", .up = true};
  } else if (adapter != "wifi" && adapter != "none") {
    return false;
  }
  os.SetAdapters({a});
  os.SetConnectivity({.connected = connected, .internet = connected && internet});
  os.FireChange();
  return true;
}

}  // namespace

// The machine of the test shell: the user's proxy settings in memory, no script host and no
// service manager, the fake elevation, and the service program's folder as the program folder.
desktop::connection::LiaisonPlatform shellLiaison(const Options& o, std::shared_ptr<platform::FakeElevation> elevation) {
  desktop::connection::LiaisonPlatform p;
  p.userRegistry = std::make_shared<platform::FakeRegistry>();
  p.internetOptions = std::make_shared<platform::FakeInternetOptions>();
  p.elevation = std::move(elevation);
  p.scriptHost = [] { return base::Result<std::string>(base::Fail(base::errors::New("no script host in the test shell"))); };
  const std::filesystem::path program(o.serviceProgram);
  p.programDir = [dir = program.parent_path()] { return dir; };
  if (!program.empty()) p.serviceProgram = program.filename().string();
  return p;
}

int main(int argc, char** argv) {
  platform::BlockExitSignals();
  Options o;
  if (!parse(argc, argv, o)) {
    fmt::print(stderr, "usage: koravi-testshell --data-dir=DIR [--backend=URL] [--pipe=SOCKET] [--shell=http|gtk] ...\n");
    return 64;
  }
  std::string runtimeDir = o.runtimeDir.empty() ? platform::SingleInstanceRuntimeDir() : o.runtimeDir;
  std::string token = o.token;
  if (token.empty()) {
    unsigned char b[16];
    base::RandomBytes(b, sizeof b);
    token = base::HexEncode(b, sizeof b);
  }
  std::atomic<bool> held{o.holdQuit};
  ScriptedProbe probe(o.probe);
  // Elevated starts are recorded and succeed: the test shell never raises its rights.
  auto elevation = std::make_shared<platform::FakeElevation>();
  GtkControl gtkControl(token);
  auto opener = std::make_shared<platform::FakeOpener>();
  // The device has a network (Wi-Fi with internet access): a failed connect is the server's,
  // as on a user's machine. POST /control/network changes it.
  auto netOS = std::make_shared<platform::FakeNetworkStatusOS>();
  setShellNetwork(*netOS, "wifi", true, true);
  std::string caPEM;
  if (!o.ca.empty()) {
    auto pem = base::ReadFile(o.ca);
    if (!pem) {
      fmt::print(stderr, "koravi-testshell: --ca: {}\n", pem.error().Message());
      return 64;
    }
    caPEM = std::move(*pem);
  }

  desktop::StartupDeps d;
  d.args = o.rest;
  std::error_code ec;
  d.workingDir = std::filesystem::current_path(ec).string();
  d.version = std::string(version::AppVersion());
  d.channel = o.channel;
  d.runtimeDir = runtimeDir;
  d.assets = desktopassets::Lookup;
  if (o.noPage) d.assets = [](std::string_view) { return std::optional<platform::Asset>(); };
  d.storageDir = o.dataDir + "/webview";
  d.watchSignals = true;
  // Without --tray every quit goes through at once (or is held by --hold-quit).
  d.installTray = o.tray;
  d.buildApp = [&] {
    desktop::testing::TestAppOptions ao;
    ao.dataDir = o.dataDir;
    ao.channel = o.channel;
    if (!o.backend.empty()) ao.baseURLs = {o.backend};
    if (!o.pipe.empty()) ao.transport = std::make_shared<ipc::NamedPipeTransport>(o.pipe);
    ao.probeRunner = probe.runner();
    ao.networkSource = std::make_shared<networkstatus::SystemSource>(netOS, base::RealClock());
    ao.opener = opener;
    ao.caPEM = caPEM;
    ao.install = [&](desktop::AppDeps& deps) {
      desktop::connection::Install(deps, shellLiaison(o, elevation));
      desktop::recovery::Install(deps);
      desktop::account::ReportingOptions ro;
      // The relays live on the backend's host: the manager trusts the backend's test CA.
      ro.managerOptions = [caPEM](reporting::Options& mo) {
        auto ho = api::LoopbackResolverForTests();
        ho.ca_pem = caPEM;
        ho.timeout = std::chrono::seconds(15);
        mo.HTTPClient = std::make_shared<platform::HTTPClient>(ho);
      };
      desktop::account::Install(deps, std::move(ro));
      if (!o.assetDial.empty()) {
        size_t colon = o.assetDial.rfind(':');
        std::string host = o.assetDial.substr(0, colon);
        int port = std::atoi(o.assetDial.c_str() + colon + 1);
        deps.directUpdate.http.dial = [host, port](const base::Context& ctx, const platform::DialTarget&) {
          return platform::DialTCP(ctx, host, port, std::chrono::seconds(10));
        };
      }
      if (!o.assetCA.empty()) {
        auto pem = base::ReadFile(o.assetCA);
        if (pem) deps.directUpdate.http.ca_pem = *pem;
      }
    };
    return desktop::testing::NewAppForTests(std::move(ao));
  };
  d.initializeReporting = [](desktop::App& app) { return desktop::account::InitializeReporting(app); };
  d.shouldQuit = [&held](desktop::ExitRecords& rec, std::string_view stack) {
    // Held as a tray's quit dialog would hold it.
    if (held.load()) return false;
    return rec.shouldQuit(stack);
  };
  testshell::TestShell* httpShell = nullptr;
  d.makeShell = [&](platform::ShellOptions so) -> base::Result<std::unique_ptr<platform::Shell>> {
    if (o.shell == "gtk") {
      auto call = so.call;
      so.call = [call, &gtkControl](const base::Context& ctx, uint32_t id, std::string_view args) {
        auto r = call(ctx, id, args);
        gtkControl.logCall(id, r.has_value());
        return r;
      };
      return platform::NewGtkShell(std::move(so));
    }
    auto s = testshell::NewTestShell(std::move(so), {.port = o.port,
                                                     .token = token,
                                                     .failCreateAttempts = o.failCreate,
                                                     .failCreateCode = 0x80070490});
    if (!s) return base::Fail(s.error());
    httpShell = s->get();
    return std::unique_ptr<platform::Shell>(std::move(*s));
  };
  d.beforeRun = [&](platform::Shell& shell, const std::shared_ptr<platform::Window>& window, desktop::ExitRecords&,
                    desktop::App& app) {
    if (httpShell != nullptr) {
      httpShell->AddControl("analytics-flush", [&app](const base::Json&) -> base::Result<base::Json> {
        auto* r = dynamic_cast<desktop::account::Reporting*>(app.Reporting());
        auto m = r ? r->manager() : nullptr;
        if (!m) return base::Fail(desktop::account::ErrReportingUnavailable);
        auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(15));
        base::Error err = m->Flush(ctx);
        cancel();
        if (err) return base::Fail(err);
        return base::Json{{"ok", true}};
      });
      httpShell->AddControl("second-start", [&](const base::Json& body) -> base::Result<base::Json> {
        platform::SecondStart s;
        if (body.contains("args") && body["args"].is_array()) {
          for (const auto& a : body["args"]) {
            if (a.is_string()) s.args.push_back(a.get<std::string>());
          }
        }
        s.workingDir = body.value("cwd", "/");
        auto r = platform::AcquireSingleInstance(runtimeDir, std::string(desktop::kInstancePrefix) + o.channel, s,
                                                 {});
        if (!r) return base::Fail(r.error());
        return base::Json{{"handedOver", r->handedOver}};
      });
      httpShell->AddControl("probe", [&](const base::Json& body) -> base::Result<base::Json> {
        if (!body.is_object() || !body.contains("result") || !body["result"].is_string() ||
            !probe.set(body["result"].get<std::string>())) {
          return base::Fail(base::errors::New("result: pass, fail or hold"));
        }
        return base::Json{{"ok", true}};
      });
      httpShell->AddControl("network", [&](const base::Json& body) -> base::Result<base::Json> {
        if (!body.is_object() || !body.value("adapter", base::Json()).is_string()) {
          return base::Fail(base::errors::New("adapter: wifi, ethernet or none"));
        }
        const std::string adapter = body["adapter"].get<std::string>();
        const bool internet = body.value("internet", true);
        if (!setShellNetwork(*netOS, adapter, adapter != "none", internet)) {
          return base::Fail(base::errors::New("adapter: wifi, ethernet or none"));
        }
        return base::Json{{"ok", true}};
      });
      httpShell->AddControl("elevations", [&](const base::Json&) -> base::Result<base::Json> {
        return base::Json{{"starts", elevation->Starts()}};
      });
      httpShell->AddControl("opened", [&](const base::Json&) -> base::Result<base::Json> {
        return base::Json{{"urls", opener->URLs()}};
      });
      httpShell->AddControl("release-quit", [&](const base::Json&) -> base::Result<base::Json> {
        held.store(false);
        return base::Json{{"ok", true}};
      });
      printReady(httpShell->Origin(), token);
      return;
    }
    printReady(gtkControl.start(shell, window), token);
  };
  d.onSecondStart = [](const platform::SecondStart& s) {
    fmt::print(stderr, "second start: {} argument(s)\n", s.args.size());
  };
  return desktop::RunDesktop(std::move(d));
}

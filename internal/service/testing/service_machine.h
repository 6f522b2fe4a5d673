#pragma once
// ormeld installed as the service the way the machine runs it, for tests and benchmarks that
// run in a namespace of their own (netns.h): temporary runtime, program-data, service-manager
// and program folders (ormeld, the fake script host and the forwarder side by side, with the
// geo files), the environment pointing this process and its children at them, and the
// switches of ormeld run on the copy. The destructor uninstalls and removes everything.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/proxycore/testing/support.h"

namespace ormel::service::testing {

struct ServicePrograms {
  std::string ormeld, scriptHost, tun2socks;
};

class ServiceMachine {
 public:
  base::Error Make(const ServicePrograms& programs) {
    namespace fs = std::filesystem;
    auto d = base::MkdirTemp(fs::temp_directory_path(), "ormeld-service-");
    if (!d) return d.error();
    dir = *d;
    bin = dir + "/bin";
    if (auto e = base::MkdirAll(bin, 0755)) return e;
    for (auto [from, to] : {std::pair{programs.ormeld, "ormeld"}, std::pair{programs.scriptHost, "ormel-scripthost"},
                            std::pair{programs.tun2socks, "ormel-tun2socks"}}) {
      std::error_code ec;
      fs::create_hard_link(from, bin + "/" + to, ec);
      if (ec) fs::copy_file(from, bin + "/" + to, ec);
      if (ec) return base::errors::New(ec.message());
    }
    proxycore::testing::WriteGeoFiles(bin);
    record = dir + "/record.jsonl";
    if (auto e = base::WriteFileAtomic(dir + "/plan.json",
                                       base::Dump(base::Json{{"record", record}, {"rules", base::Json::array()}}))) {
      return e;
    }
    // The child's programs and its pipe client see the same folders.
    ::setenv("ORMEL_SERVICE_MANAGER_DIR", (dir + "/sm").c_str(), 1);
    ::setenv("ORMEL_PROGRAMDATA_DIR", (dir + "/pd").c_str(), 1);
    ::setenv("ORMEL_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    ::setenv("ORMEL_SCRIPTHOST_PLAN", (dir + "/plan.json").c_str(), 1);
    return {};
  }
  ~ServiceMachine() {
    if (dir.empty()) return;
    (void)ormeld({"--uninstall-service"});
    if (int pid = servicePid(); pid > 0) ::kill(pid, SIGKILL);
    (void)base::RemoveAll(dir);
  }

  base::ProcessResult ormeld(std::vector<std::string> args) {
    args.insert(args.begin(), bin + "/ormeld");
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
    auto r = base::Run(ctx, args);
    cancel();
    return r.value_or(base::ProcessResult{});
  }
  // Installed and started (waits for running); the error says why not.
  base::Error InstallAndStart() {
    auto r = ormeld({"--install-service"});
    if (r.exit_code != 0) return base::errors::New("install: " + r.std_err);
    r = ormeld({"--start-service"});
    if (r.exit_code != 0) return base::errors::New("start: " + r.std_err + serviceLog());
    return {};
  }
  base::Json serviceRecord() {
    return base::Parse(base::ReadFile(dir + "/sm/OrmelService.json").value_or("{}")).value_or(base::Json::object());
  }
  int servicePid() { return serviceRecord().value("pid", 0); }
  std::string serviceLog() { return base::ReadFile(dir + "/sm/OrmelService.log").value_or(""); }
  std::string startupRecord() { return base::ReadFile(bin + "/logs/koravi-service-startup.json").value_or(""); }
  std::string scripts() { return base::ReadFile(record).value_or(""); }

  std::string dir, bin, record;
};

// Processes running this machine's forwarder (other tests' forwarders are not counted: the
// process table is the machine's).
inline int ForwardersOf(const std::string& bin) {
  namespace fs = std::filesystem;
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::error_code lec;
    auto exe = fs::read_symlink(e.path() / "exe", lec);
    if (!lec && exe == fs::path(bin) / "ormel-tun2socks") ++n;
  }
  return n;
}

// The half-default routes the route configuration script adds on Windows; the fake script
// host only records that script (the server stays on its own link).
inline base::Error RouteThroughTUN() {
  for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1"}) {
    auto r = base::Run(base::Background(), {"ip", "route", "replace", prefix, "dev", "KoraviTUN"});
    if (!r) return r.error();
    if (r->exit_code != 0) return base::errors::New("ip route replace " + std::string(prefix) + ": " + r->std_err);
  }
  return {};
}

}  // namespace ormel::service::testing

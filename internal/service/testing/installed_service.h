#pragma once
// ormeld as the installed service, the way the machine runs it, for tests inside a network
// namespace: temporary runtime, program-data, service-manager and program folders, the fake
// script host answering every script with success, geo files beside the program. The folders
// are set in this process's environment, so its pipe clients and the programs it runs see them.

#include <signal.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/proxycore/testing/support.h"

namespace ormel::service::testing {

class InstalledService {
 public:
  base::Error Make(const std::string& ormeld, const std::string& scripthost, const std::string& tun2socks) {
    auto d = base::MkdirTemp(std::filesystem::temp_directory_path(), "ormeld-service-");
    if (!d) return d.error();
    dir = *d;
    bin = dir + "/bin";
    if (auto e = base::MkdirAll(bin, 0755)) return e;
    for (auto [from, to] : {std::pair{ormeld, "ormeld"}, std::pair{scripthost, "ormel-scripthost"},
                            std::pair{tun2socks, "ormel-tun2socks"}}) {
      std::error_code ec;
      std::filesystem::create_hard_link(from, bin + "/" + to, ec);
      if (ec) std::filesystem::copy_file(from, bin + "/" + to, ec);
      if (ec) return base::errors::New(ec.message());
    }
    proxycore::testing::WriteGeoFiles(bin);
    record = dir + "/record.jsonl";
    if (auto e = base::WriteFileAtomic(dir + "/plan.json",
                                       base::Dump(base::Json{{"record", record}, {"rules", base::Json::array()}}))) {
      return e;
    }
    ::setenv("ORMEL_SERVICE_MANAGER_DIR", (dir + "/sm").c_str(), 1);
    ::setenv("ORMEL_PROGRAMDATA_DIR", (dir + "/pd").c_str(), 1);
    ::setenv("ORMEL_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    ::setenv("ORMEL_SCRIPTHOST_PLAN", (dir + "/plan.json").c_str(), 1);
    return {};
  }
  ~InstalledService() {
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
  base::Json serviceRecord() {
    return base::Parse(base::ReadFile(dir + "/sm/OrmelService.json").value_or("{}")).value_or(base::Json::object());
  }
  int servicePid() { return serviceRecord().value("pid", 0); }
  std::string serviceLog() { return base::ReadFile(dir + "/sm/OrmelService.log").value_or(""); }
  std::string startupRecord() { return base::ReadFile(bin + "/logs/koravi-service-startup.json").value_or(""); }
  std::string scripts() { return base::ReadFile(record).value_or(""); }

  std::string dir, bin, record;
};

}  // namespace ormel::service::testing

#pragma once
// What the console tool's connect test needs in the namespaces of service/testing/netns.h, for
// its namespace test and its benchmark: on the far side an HTTPS page at a public address, the
// configuration's check address, with a certificate of the test's own authority; in the
// client's namespace (the run of the program inside) that authority as the trusted store of a
// mount namespace of its own, the fake backend on loopback with the quick-connect server "n1"
// at the far VLESS server, and the environment that points the program at all of it.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/service/testing/netns.h"
#include "internal/service/testing/service_machine.h"
#include "tools/fakebackend/fake_backend.h"
#include "tools/testcerts/testcerts.h"

namespace ormel::configtool::testing {

inline constexpr const char* kCheckAddr = "203.0.113.80";
inline constexpr int kCheckPort = 8443;
inline constexpr const char* kTrustedBundle = "/etc/ssl/certs/ca-certificates.crt";
// The run inside learns the check page and its authority through these.
inline constexpr const char* kCheckURLEnv = "ORMEL_CFG_SMOKE_CHECK";
inline constexpr const char* kCheckCAEnv = "ORMEL_CFG_SMOKE_CA";

// The far side's check page; the parent process holds it while the run inside goes on.
class CheckPage {
 public:
  ~CheckPage() {
    page.Stop();
    if (!caFile_.empty()) (void)base::Remove(caFile_);
  }

  base::Error Start(service::testing::TunnelNamespaces& net) {
    if (auto r = service::testing::runChecked(
            {"ip", "-n", net.far, "addr", "add", std::string(kCheckAddr) + "/32", "dev", "lo"});
        !r) {
      return r.error();
    }
    auto ca = tools::TestCA::New();
    if (!ca) return ca.error();
    tools::CertOptions co;
    co.ip_addresses = {kCheckAddr};
    auto leaf = ca->Issue(co);
    if (!leaf) return leaf.error();
    // The listener's socket belongs to the namespace of the thread that makes it.
    base::Result<std::string> made = base::Fail(base::errors::New("setns into the far side failed"));
    std::thread([&] {
      const int fd = ::open(("/var/run/netns/" + net.far).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      const bool in = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (!in) return;
      tools::ListenerOptions lo;
      lo.bind_host = kCheckAddr;
      lo.port = kCheckPort;
      lo.base_path = "/";
      lo.cert_chain_pem = leaf->cert_pem;
      lo.key_pem = leaf->key_pem;
      made = page.AddListener(lo);
    }).join();
    if (!made) return made.error();
    url = *made;
    page.On("GET", "*", tools::Reply::Json(200, "{}"));
    caFile_ = fmt::format("{}/ormel-cfg-ca-{}.pem", std::filesystem::temp_directory_path().string(), ::getpid());
    return base::WriteFileAtomic(caFile_, ca->CertPEM(), 0644);
  }
  // For the run inside.
  std::vector<std::string> Env() const {
    return {std::string(kCheckURLEnv) + "=" + url, std::string(kCheckCAEnv) + "=" + caFile_};
  }

  tools::FakeBackend page;
  std::string url;

 private:
  std::string caFile_;
};

// In the run inside: the check page's authority becomes the trusted store of this process and
// its children, in a mount namespace nobody else sees.
inline base::Error TrustCheckPageHere() {
  const char* ca = std::getenv(kCheckCAEnv);
  if (!ca) return base::errors::New("no check page authority given");
  if (::unshare(CLONE_NEWNS) != 0) return base::errors::New(std::string("unshare: ") + std::strerror(errno));
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return base::errors::New(std::string("mount private: ") + std::strerror(errno));
  }
  if (::mount(ca, kTrustedBundle, nullptr, MS_BIND, nullptr) != 0) {
    return base::errors::New(std::string("bind mount: ") + std::strerror(errno));
  }
  return {};
}

// In the run inside: ormeld installed and started, the fake backend with the quick-connect
// server, and the console tool's environment (its own data, key and configuration folders).
struct SmokeMachine {
  base::Error Start(const service::testing::ServicePrograms& programs) {
    if (auto e = machine.Make(programs)) return e;
    if (auto e = machine.InstallAndStart()) return e;
    auto url = fb.AddListener({});
    if (!url) return url.error();
    const char* check = std::getenv(kCheckURLEnv);
    if (!check) return base::errors::New("no check page given");
    desktop::testing::ServeConnect(fb, registered, connects, {"n1"}, service::testing::kVlessAddr,
                                   service::testing::kVlessPort);
    fb.On("GET", "/api/v1/client/config",
          tools::Reply::Json(200, base::Dump(base::Json{{"feature_flags", base::Json::object()},
                                                        {"probe_targets", {{"https", {check}}}}})));
    data = machine.dir + "/app";
    if (auto e = base::MkdirAll(data)) return e;
    env = {"ORMEL_API_BASE_URL=" + *url, "ORMEL_DATA_DIR=" + data,
           "ORMEL_DATA_PROTECTION_KEY_DIR=" + machine.dir + "/keys", "XDG_CONFIG_HOME=" + machine.dir + "/config",
           "XDG_RUNTIME_DIR=" + machine.dir + "/xdg-run"};
    return {};
  }

  // The program with args, this process's environment and env; its output as it comes when
  // onLine is set.
  base::Result<base::ProcessResult> Run(const std::string& program, std::vector<std::string> args,
                                        std::function<void(std::string_view)> onLine = {}) const {
    std::vector<std::string> all;
    for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
    all.insert(all.end(), env.begin(), env.end());
    base::ProcessOptions o;
    o.env = std::move(all);
    if (onLine) o.std_out = base::Output::Lines(std::move(onLine), true);
    args.insert(args.begin(), program);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(300));
    auto r = base::Run(ctx, args, std::move(o));
    cancel();
    return r;
  }

  service::testing::ServiceMachine machine;
  tools::FakeBackend fb;
  std::atomic<int> registered{0}, connects{0};
  std::string data;
  std::vector<std::string> env;
};

}  // namespace ormel::configtool::testing

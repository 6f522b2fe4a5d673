// The connection core against the service program's pipe test mode (its mock engine) and the
// fake backend on HTTPS.

#include <gtest/gtest.h>

#include <future>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/ipc/testing/ormeld_child.h"
#include "tools/testcerts/testcerts.h"

namespace ormel::desktop::connection {
namespace {

namespace dt = desktop::testing;
using std::chrono::seconds;

// A tunnel probe that passes, or waits for its gate (or the run's end) while held.
class ProbeGate {
 public:
  ProbeRunner runner() {
    return [this](const base::Context& ctx, const std::vector<std::string>&) {
      reachability::Result r;
      {
        std::unique_lock lk(mu_);
        ++started_;
        cv_.notify_all();
        if (hold_) {
          base::Signal gate = gate_;
          lk.unlock();
          base::Signal::WaitAny({gate, ctx.Done()});
        }
      }
      r.Passed = !ctx.Err();
      r.DistinctSuccess = r.Passed ? 3 : 0;
      return r;
    };
  }
  void hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
    gate_ = base::Signal();
  }
  void release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    gate_.Fire();
  }
  bool waitStarted(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, seconds(30), [&] { return started_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool hold_ = false;
  base::Signal gate_;
};

class RealServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = tools::TestCA::New();
    ASSERT_TRUE(ca) << ca.error();
    tools::CertOptions co;
    co.ip_addresses = {"127.0.0.1"};
    auto leaf = ca->Issue(co);
    ASSERT_TRUE(leaf) << leaf.error();
    tools::ListenerOptions lo;
    lo.cert_chain_pem = leaf->cert_pem;
    lo.key_pem = leaf->key_pem;
    auto url = fb_.AddListener(lo);
    ASSERT_TRUE(url) << url.error();
    ASSERT_EQ(url->rfind("https://", 0), 0u);
    dt::ServeConnect(fb_, registered_, connects_, {"n1", "n2"});
    caPEM_ = ca->CertPEM();
    url_ = *url;
  }
  void TearDown() override {
    probe_.release();
    app_.reset();
    service_.reset();
    fb_.Stop();
  }

  void startService() {
    sock_ = dir_.root() + "/ormeld.sock";
    auto s = ipc::testing::OrmeldPipeChild::Start(ORMELD_BIN, sock_, dir_.root() + "/programdata");
    ASSERT_TRUE(s) << s.error();
    service_ = std::move(*s);
  }
  void startApp(bool withService = true) {
    if (withService) startService();
    dt::TestAppOptions o;
    o.dataDir = dir_.root() + "/data";
    o.baseURLs = {url_};
    o.caPEM = caPEM_;
    if (withService) o.transport = std::make_shared<ipc::NamedPipeTransport>(sock_);
    o.probeRunner = probe_.runner();
    o.install = [](AppDeps& d) { Install(d); };
    app_ = dt::NewAppForTests(std::move(o));
  }
  base::Result<base::OrderedJson> call(std::string_view op, const base::Json& args) {
    return dt::CallBound(*app_, op, args);
  }
  AppError appError(const base::Result<base::OrderedJson>& r) {
    EXPECT_FALSE(r.has_value());
    return dt::AppErrorOf(r);
  }

  std::string progressPhase() { return call("GetConnectProgress", base::Json::array()).value()["phase"]; }
  std::vector<base::Json> disconnects(size_t n) { return dt::DisconnectReports(fb_, n); }
  std::string activeFile() {
    auto t = base::ReadFile(app_->ActiveConnectionPath());
    return t ? *t : "";
  }

  auth::testing::TempDir dir_;
  tools::FakeBackend fb_;
  std::atomic<int> registered_{0}, connects_{0};
  std::string url_, caPEM_, sock_;
  std::unique_ptr<ipc::testing::OrmeldPipeChild> service_;
  ProbeGate probe_;
  std::shared_ptr<App> app_;
};

TEST_F(RealServiceTest, ConnectAndDisconnectFromTheWindow) {
  startApp();
  auto r = call("ConnectNode", {"n1"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], "connected");
  EXPECT_EQ((*r)["nodeId"], "n1");
  EXPECT_EQ((*r)["probePassed"], true);
  EXPECT_EQ((*r)["triedNodes"], 1);
  EXPECT_EQ(progressPhase(), "idle");

  // The independent server is reported once the tunnel carried traffic, after the start.
  ASSERT_EQ(fb_.CountFor("POST", dt::kConnectPath), 1u);
  auto live = base::Parse(activeFile());
  ASSERT_TRUE(live) << activeFile();
  EXPECT_EQ((*live)["connectionId"], "conn-1");
  EXPECT_EQ((*live)["nodeId"], "n1");
  auto st = app_->IPC().GetStatus(base::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, "connected");
  auto current = call("GetCurrentConnection", base::Json::array());
  EXPECT_EQ((*current)["nodeId"], "n1");

  auto stopped = call("StopTunnel", {"user"});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["status"], "disconnected");
  auto reports = disconnects(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["disconnect_reason"], "user");
  EXPECT_EQ(reports[0]["connection_id"], "conn-1");
  EXPECT_EQ(reports[0]["bytes_sent"], (*stopped)["stats"]["bytesSent"]);
  EXPECT_EQ(reports[0]["bytes_recv"], (*stopped)["stats"]["bytesRecv"]);
  EXPECT_FALSE(base::Exists(app_->ActiveConnectionPath()));
  EXPECT_TRUE(base::Exists(app_->DataDir() + "/user-disconnected"));
  EXPECT_EQ(progressPhase(), "idle");
  EXPECT_EQ(app_->IPC().GetStatus(base::Background())->status, "disconnected");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fb_.CountFor("POST", dt::kDisconnectPath), 1u) << "one report per disconnect";
}

TEST_F(RealServiceTest, SecondConnectIsBusyAndAStopDuringTheProbeCancels) {
  startApp();
  probe_.hold();
  auto first = std::async(std::launch::async, [&] { return call("ConnectNode", {"n1"}); });
  ASSERT_TRUE(probe_.waitStarted(1));
  EXPECT_EQ(progressPhase(), "probing");

  const auto t0 = std::chrono::steady_clock::now();
  AppError busy = appError(call("ConnectNode", {"n2"}));
  EXPECT_EQ(busy.Kind, "service_unavailable");
  EXPECT_EQ(busy.MessageText, "connection already in progress");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(5)) << "answered at once";

  auto stopped = call("StopTunnel", {"user"});
  EXPECT_TRUE(stopped) << stopped.error();
  AppError cancelled = appError(first.get());
  EXPECT_EQ(cancelled.Kind, "cancelled");
  EXPECT_EQ(progressPhase(), "idle");
  EXPECT_EQ(fb_.CountFor("POST", dt::kConnectPath), 0u) << "never reported: the probe did not pass";
  EXPECT_FALSE(base::Exists(app_->ActiveConnectionPath()));
  EXPECT_EQ(app_->IPC().GetStatus(base::Background())->status, "disconnected");
}

TEST_F(RealServiceTest, ConnectWhileConnectedStopsTheFirstTunnel) {
  ASSERT_FALSE(base::MkdirAll(dir_.root() + "/data"));
  ASSERT_FALSE(base::WriteFileAtomic(dir_.root() + "/data/desktop-settings.json", R"({"diagnosticLogsEnabled":true})"));
  startApp();
  ASSERT_TRUE(call("ConnectNode", {"n1"}));
  auto second = call("ConnectNode", {"n2"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["nodeId"], "n2");
  auto reports = disconnects(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["node_id"], "n1");
  EXPECT_EQ(reports[0]["connection_id"], "conn-1");
  auto live = base::Parse(activeFile());
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)["connectionId"], "conn-2");
  auto log = base::ReadFile(app_->SupportLogPath());
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("disconnect requested reason=switching"), std::string::npos) << *log;
  EXPECT_NE(log->find("connect completed node_id=n2 switched=false"), std::string::npos) << *log;
}

TEST_F(RealServiceTest, NoServiceIsTheLocalServiceError) {
  startApp(false);
  AppError e = appError(call("ConnectNode", {"n1"}));
  EXPECT_EQ(e.Kind, "service_unavailable");
  EXPECT_EQ(e.Code, "LOCAL_SERVICE_UNAVAILABLE");
  EXPECT_EQ(progressPhase(), "");
  EXPECT_EQ(fb_.CountFor("POST", dt::kConnectPath), 0u);
}

}  // namespace
}  // namespace ormel::desktop::connection

// The direct update's operations through the bound table, with the app configuration from a
// loopback backend and the installer from a loopback TLS asset host.
#include <gtest/gtest.h>

#include <thread>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/desktop/app.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/desktop/tray_backend.h"
#include "tools/fakebackend/fake_backend.h"
#include "tools/testcerts/testcerts.h"

namespace ormel::desktop {
namespace {

using namespace std::chrono_literals;
using testing::AppErrorOf;
using testing::CallBound;

// The path the app fetches its configuration from; offer() decides what fb_ answers there.
constexpr std::string_view kConfigPath = "/api/v1/client/config";

// Two fake servers stand behind each test: fb_ answers the app configuration, and assets_ serves
// the installer over TLS. A test calls offer() first and start() second, because start() ends with
// the refresh that brings the offer into the app.
class UpdateOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = fb_.AddListener().value_or("");
    ASSERT_FALSE(url_.empty());
    auto ca = tools::TestCA::New();
    ASSERT_TRUE(ca);
    caPEM_ = ca->CertPEM();
    tools::CertOptions co;
    co.dns_names = {selfupdate::AssetHost()};
    auto leaf = ca->Issue(co);
    ASSERT_TRUE(leaf);
    tools::ListenerOptions lo;
    lo.cert_chain_pem = leaf->cert_pem;
    lo.key_pem = leaf->key_pem;
    ASSERT_TRUE(assets_.AddListener(lo));
    // The hash and length of this body go into the offer, so the 150000 in the expected statuses
    // is its size.
    body_ = std::string(150000, 'k');
    assets_.On("GET", "/win/setup.exe", tools::Reply::Json(200, body_));
  }
  void TearDown() override {
    // The app goes first, while the servers it talks to still run.
    app_.reset();
    fb_.Stop();
    assets_.Stop();
  }

  // Without the download the direct_download key is missing altogether, which leaves the
  // snapshot's DirectDownload empty and sends StartDirectUpdate into its early return.
  void offer(bool withDownload) {
    std::string dd = withDownload ? fmt::format(R"(,"direct_download":{{"version":"999.0.0","url":"https://{}/win/setup.exe",)"
                                                R"("sha256":"{}","size_bytes":{}}})",
                                                selfupdate::AssetHost(), base::Sha256Hex(body_), body_.size())
                                  : "";
    // dd brings its own leading comma and lands inside the "windows" object, so the JSON stays
    // valid with or without it; the closing braces end windows, app_versions and the root.
    fb_.On("GET", std::string(kConfigPath),
           tools::Reply::Json(200, R"({"app_versions":{"windows":{"latest_version":"999.0.0",)"
                                   R"("min_supported_version":"999.0.0","update_url":"https://koravi.example/get")" +
                                       dd + "}}}"));
  }

  void start() {
    int port = assets_.Port(0);
    app_ = testing::NewAppForTests({.dataDir = dir_.data(),
                                    .baseURLs = {url_},
                                    .keyDir = dir_.root() + "/keys",
                                    .install = [this, port](AppDeps& d) {
                                      // The listener's certificate comes from the test's own
                                      // authority, which the download client has to trust.
                                      d.directUpdate.http.ca_pem = caPEM_;
                                      // The target is ignored, so a connection for the asset host
                                      // reaches the loopback listener.
                                      d.directUpdate.http.dial = [port](const base::Context& ctx,
                                                                        const platform::DialTarget&) {
                                        return platform::DialTCP(ctx, "127.0.0.1", port, 5s);
                                      };
                                      // Stands in for running the installer: it notes the path
                                      // even when it then answers an error. launchErr_ is read at
                                      // the moment of the launch, so a test can set it after
                                      // start().
                                      d.directUpdate.launch = [this](const selfupdate::InstallerFile& f) {
                                        launched_.push_back(f.path);
                                        return launchErr_;
                                      };
                                    }});
    ASSERT_FALSE(base::MkdirAll(dir_.data()));
    // Switched on before the first operation, as the tests read the diagnostic records and the
    // support log afterwards.
    ASSERT_FALSE(base::WriteFileAtomic(app_->SettingsPath(), R"({"diagnosticLogsEnabled":true})"));
    // StartDirectUpdate takes its offer from the current snapshot, so the refresh must have
    // succeeded before a test calls it.
    ASSERT_TRUE(app_->RefreshAppConfig(base::Background()).Error.empty());
  }

  // For operations that should succeed: a refusal fails the test without ending it and gives a
  // null value. Tests that expect a refusal use CallBound directly.
  base::Json call(std::string_view op) {
    auto r = CallBound(*app_, op, base::Json::array());
    EXPECT_TRUE(r) << op << ": " << r.error().Message();
    return r ? base::Json::parse(r->dump()) : base::Json();
  }

  // Polls as the front end does until the download has ended.
  base::Json waitSettled() {
    // 2000 rounds of 5 ms give the download at least 10 seconds.
    for (int i = 0; i < 2000; ++i) {
      base::Json st = call("GetDirectUpdateStatus");
      std::string s = st.value("state", "");
      if (s != "downloading" && s != "verifying") return st;
      std::this_thread::sleep_for(5ms);
    }
    // A null value has no state, so a download that never ends fails the caller's comparison
    // instead of hanging the test.
    return {};
  }

  tools::FakeBackend fb_, assets_;
  std::string url_, caPEM_, body_;
  auth::testing::TempDir dir_;
  std::shared_ptr<App> app_;
  std::vector<std::string> launched_;
  base::Error launchErr_;
};

TEST_F(UpdateOpsTest, WithoutAnOfferNothingStarts) {
  offer(false);
  start();
  auto r = CallBound(*app_, "StartDirectUpdate", base::Json::array());
  // A plain error, which the front end gets as an internal failure.
  ASSERT_FALSE(r);
  EXPECT_EQ(AppErrorOf(r).Kind, "internal") << r.error().Message();
  // The comparison is exact, so it also shows that an idle status has no version or errorCode key.
  EXPECT_EQ(call("GetDirectUpdateStatus"), base::Json::parse(R"({"state":"idle","receivedBytes":0,"totalBytes":0})"));
  EXPECT_EQ(call("CancelDirectUpdate"), base::Json::parse(R"({"state":"idle","receivedBytes":0,"totalBytes":0})"));
  EXPECT_EQ(assets_.Requests().size(), 0u);
  // Only the cancel is recorded.
  auto recs = testing::DiagnosticRecords(*app_, "direct_update");
  // StartDirectUpdate returned before recordDirectUpdate, and reading the status records nothing.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "info");
  EXPECT_EQ(recs[0]["cat"], "ui");
  // The version is recorded even when empty, whereas code appears only with an error.
  EXPECT_EQ(recs[0]["fields"], base::Json::parse(R"({"action":"cancel","state":"idle","version":""})"));
}

TEST_F(UpdateOpsTest, DownloadThenInstallAndTheTrayMayQuit) {
  offer(true);
  start();
  // The tray reads the same updater as the bound operations, so its state has to follow each step
  // below.
  auto tray = AppTrayBackend(app_);
  EXPECT_EQ(tray->DirectUpdateState(base::Background()), "idle");
  base::Json st = call("StartDirectUpdate");
  // Start answers while the transfer is still under way; the total is already the size_bytes of
  // the offer.
  EXPECT_EQ(st["state"], "downloading");
  EXPECT_EQ(st["totalBytes"], 150000);
  EXPECT_EQ(waitSettled(), base::Json::parse(R"({"state":"ready","version":"999.0.0","receivedBytes":150000,"totalBytes":150000})"));
  EXPECT_EQ(tray->DirectUpdateState(base::Background()), "ready");
  EXPECT_EQ(call("InstallDirectUpdate")["state"], "installing");
  ASSERT_EQ(launched_.size(), 1u);
  // The saved file is named after the offered version, not after the setup.exe of the URL.
  EXPECT_EQ(launched_[0], app_->UpdatesDir() + "/KoraviVPN-Setup-999.0.0.exe");
  EXPECT_EQ(tray->DirectUpdateState(base::Background()), "installing");

  auto recs = testing::DiagnosticRecords(*app_, "direct_update");
  // However often waitSettled polled, only the start and the install leave a record.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["fields"], base::Json::parse(R"({"action":"start","state":"downloading","version":"999.0.0"})"));
  EXPECT_EQ(recs[1]["fields"], base::Json::parse(R"({"action":"install","state":"installing","version":"999.0.0"})"));
  auto log = base::ReadFile(app_->SupportLogPath());
  ASSERT_TRUE(log);
  // The text line keeps "code=" with nothing behind it, while the record above leaves the key out.
  EXPECT_NE(log->find("direct_update action=install state=installing version=999.0.0 code="), std::string::npos) << *log;
}

TEST_F(UpdateOpsTest, InstallFailuresAnswerAnErrorAndRecordTheirCode) {
  offer(true);
  start();
  // Before any download.
  auto r = CallBound(*app_, "InstallDirectUpdate", base::Json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(AppErrorOf(r).Kind, "internal") << r.error().Message();
  // An install refused for want of a download leaves the updater idle, so the start below works as
  // usual.
  EXPECT_EQ(call("GetDirectUpdateStatus")["state"], "idle");

  call("StartDirectUpdate");
  ASSERT_EQ(waitSettled()["state"], "ready");
  // The download is ready by now, so the next install gets as far as the launch hook and fails
  // there.
  launchErr_ = base::errors::New("the shell refused");
  r = CallBound(*app_, "InstallDirectUpdate", base::Json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(AppErrorOf(r).Kind, "internal") << r.error().Message();
  EXPECT_EQ(call("GetDirectUpdateStatus"),
            base::Json::parse(R"({"state":"failed","version":"999.0.0","receivedBytes":150000,"totalBytes":150000,)"
                              R"("errorCode":"launch_failed"})"));
  // A refused launch does not delete the downloaded installer.
  EXPECT_TRUE(base::Exists(app_->UpdatesDir() + "/KoraviVPN-Setup-999.0.0.exe"));

  auto recs = testing::DiagnosticRecords(*app_, "direct_update");
  // The order is install, start, install, so the failures are records 0 and 2.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["fields"]["action"], "install");
  EXPECT_EQ(recs[0]["level"], "warn");
  // The status was still idle here; the code is taken from the error that Install returned.
  EXPECT_EQ(recs[0]["fields"]["code"], "not_ready");
  EXPECT_EQ(recs[2]["level"], "warn");
  EXPECT_EQ(recs[2]["fields"], base::Json::parse(R"({"action":"install","state":"failed","version":"999.0.0",)"
                                                 R"("code":"launch_failed"})"));
}

}  // namespace
}  // namespace ormel::desktop

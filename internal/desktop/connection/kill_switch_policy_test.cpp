// The kill-switch policy against a scripted service: what reaches it and when, and the
// switch-off fallback over the user's proxy settings (a fake hive) and the script host.

#include "internal/desktop/connection/kill_switch_policy.h"

#include <gtest/gtest.h>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/scripted_service.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/platform/winerror.h"

namespace ormel::desktop::connection {
namespace {

namespace dt = desktop::testing;
using ipc::JSON;
using platform::kInternetSettingsKey;

// An unreadable file gives an empty text, so the failure shows up at the comparison with the
// recorded scripts, not here.
std::string golden(const std::string& name) {
  return base::ReadFile(std::string(ORMEL_SOURCE_DIR) + "/internal/desktop/connection/testdata/" + name).value_or("");
}

// SetUp builds the scripted service without starting it. A test that wants answers scripts them
// and calls Start; a test about a missing service leaves it alone, so calls over the pipe fail.
// settings() comes before startApp(), so the app finds the file when it starts, and core_ is set
// only by startApp().
class KillSwitchPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_shared<platform::FakeRegistry>();
    // An error value is true when it holds an error, so ASSERT_FALSE here means success. The key
    // has to exist beforehand: the clean-up returns "file not found" on a hive without it.
    ASSERT_FALSE(registry_->CreateKey(kInternetSettingsKey));
    options_ = std::make_shared<platform::FakeInternetOptions>();
    service_ = std::make_unique<dt::ScriptedService>(dir_.root() + "/svc.sock");
    record_ = dir_.root() + "/scripts.jsonl";
    // With no rules the scripts are still recorded, so an empty scripts() in a test means that
    // none ran.
    plan(JSON::array());
  }
  void TearDown() override {
    // The app goes first, while the service it talks to is still open; core_ points into the app
    // and must not be used after this.
    app_.reset();
    service_->Close();
    ::unsetenv("ORMEL_SCRIPTHOST_PLAN");
  }
  // The script host's plan: every script recorded, answered by the rules.
  void plan(JSON rules) {
    ASSERT_FALSE(base::WriteFileAtomic(dir_.root() + "/plan.json", base::Dump(JSON{{"record", record_}, {"rules", rules}})));
    ::setenv("ORMEL_SCRIPTHOST_PLAN", (dir_.root() + "/plan.json").c_str(), 1);
  }
  // In the order they ran. A record file that was never written reads as no scripts, and the empty
  // piece after the last newline does not parse and is skipped.
  std::vector<std::string> scripts() {
    std::vector<std::string> out;
    for (const auto& line : base::Split(base::ReadFile(record_).value_or(""), "\n")) {
      if (auto j = base::Parse(line)) out.push_back((*j)["script"].get<std::string>());
    }
    return out;
  }
  // Writes into the same data folder that startApp gives the app. It may be called again while the
  // app runs, as the 30-second test does to change the LAN setting between two reads.
  void settings(bool killSwitch, bool allowLAN) {
    ASSERT_FALSE(base::MkdirAll(dir_.root() + "/data"));
    ASSERT_FALSE(base::WriteFileAtomic(dir_.root() + "/data/desktop-settings.json",
                                       base::Dump(JSON{{"killSwitchEnabled", killSwitch}, {"allowLANEnabled", allowLAN}, {"allowLANExplicit", true}})));
  }
  // hostNetwork false makes the app one that is not on the real machine, so the legacy clean-up
  // leaves the proxy settings and the script host alone. The hive and the notices are shared
  // pointers, so the test sees what the app did to them; the clock is the fixture's and moves only
  // by Advance.
  void startApp(bool hostNetwork = true) {
    LiaisonPlatform p;
    p.userRegistry = registry_;
    p.internetOptions = options_;
    p.elevation = std::make_shared<platform::FakeElevation>();
    p.scriptHost = [] { return base::Result<std::string>(ORMEL_SCRIPTHOST_BIN); };
    p.programDir = [this] { return std::filesystem::path(dir_.root() + "/bin"); };
    dt::TestAppOptions o;
    o.dataDir = dir_.root() + "/data";
    o.clock = &clock_;
    o.transport = std::make_shared<ipc::NamedPipeTransport>(service_->Sock());
    o.hostNetwork = hostNetwork;
    o.install = [p](AppDeps& d) { Install(d, p); };
    app_ = dt::NewAppForTests(std::move(o));
    core_ = dynamic_cast<Core*>(app_->Connection());
    ASSERT_NE(core_, nullptr);
  }
  std::vector<JSON> applied() { return service_->Params("ApplyKillSwitch"); }
  std::string supportLog() { return base::ReadFile(app_->SupportLogPath()).value_or(""); }

  auth::testing::TempDir dir_;
  base::FakeClock clock_;
  std::shared_ptr<platform::FakeRegistry> registry_;
  std::shared_ptr<platform::FakeInternetOptions> options_;
  std::unique_ptr<dt::ScriptedService> service_;
  std::string record_;
  std::shared_ptr<App> app_;
  Core* core_ = nullptr;
};

// The wait runs from the last send, not from the first. Sends happen at 0 s and, because the LAN
// flag changes the key, at 29 s. The read at 39 s is only 10 s after that and is held back; the
// one at 59 s is exactly 30 s after it and goes out, which makes three.
TEST_F(KillSwitchPolicyTest, ReadingTheSettingsSendsThePolicyOnceIn30SecondsUnlessItChanged) {
  // The mode is part of the policy's key and comes from this status, so it has to stay the same
  // through all the steps for the LAN flag to be the only change.
  service_->Always("GetStatus", JSON{{"status", "connected"}});
  ASSERT_TRUE(service_->Start());
  settings(true, false);
  startApp(false);
  struct Step {
    const char* what;
    base::Duration advance;
    std::optional<bool> allowLAN;  // rewritten before the read when set
    size_t sends;                  // ApplyKillSwitch calls so far
  };
  const Step steps[] = {
      {"first read", {}, std::nullopt, 1},
      {"again within 30 s", std::chrono::seconds(29), std::nullopt, 1},
      {"LAN access changed", {}, true, 2},
      {"unchanged again", std::chrono::seconds(10), std::nullopt, 2},
      {"30 s after the last send", std::chrono::seconds(20), std::nullopt, 3},
  };
  for (const auto& s : steps) {
    clock_.Advance(s.advance);
    // Steps without a value leave the file as the step before wrote it, so the later reads still
    // see LAN access on.
    if (s.allowLAN) settings(true, *s.allowLAN);
    ASSERT_TRUE(dt::CallBound(*app_, "GetDesktopSettings", JSON::array())) << s.what;
    ASSERT_EQ(applied().size(), s.sends) << s.what;
  }
  const JSON last = applied().back();
  EXPECT_EQ(last["enabled"], true);
  EXPECT_EQ(last["mode"], "connected");
  EXPECT_EQ(last["allowLAN"], true);
  EXPECT_EQ(last["bypassHosts"], JSON::array({"127.0.0.1"}));
  // Reading the settings is no disconnect by the user, so the field is left out of the call.
  EXPECT_FALSE(last.contains("userRelease"));
}

// The key and time are kept even when the send fails, so the second reconcile reports success
// without reaching the service. The app runs as on the real machine and one of our proxy entries
// is planted, so a fallback started by mistake would leave traces in the hive, the notices or the
// scripts.
TEST_F(KillSwitchPolicyTest, AFailedEnableIsReturnedStartsNoFallbackAndStillHoldsTheReconcileOff) {
  service_->On("ApplyKillSwitch", [](const base::Context&, const JSON&) { return dt::ServiceReply::Fail("policy_failed", "no"); });
  ASSERT_TRUE(service_->Start());
  ASSERT_FALSE(registry_->SetString(kInternetSettingsKey, "ProxyServer", "127.0.0.1:10809"));
  settings(true, false);
  startApp();
  EXPECT_TRUE(core_->killSwitch().reconcile(base::Background(), "connecting"));
  EXPECT_FALSE(core_->killSwitch().reconcile(base::Background(), "connecting")) << "held off by the key";
  EXPECT_EQ(applied().size(), 1u);
  EXPECT_EQ(registry_->GetString(kInternetSettingsKey, "ProxyServer").value_or(""), "127.0.0.1:10809");
  EXPECT_TRUE(options_->Notices().empty());
  EXPECT_TRUE(scripts().empty());
}

// Both calls ask for a mode other than the one expected, and the settings want the switch on. Both
// must still arrive as off and "disconnected", while the LAN flag keeps its saved value. The
// second call carries the same key as the first and gets through only because sync does not look
// at it.
TEST_F(KillSwitchPolicyTest, AUserWhoDisconnectedGetsTheSwitchOffWhateverTheSettings) {
  ASSERT_TRUE(service_->Start());
  settings(true, true);
  startApp(false);
  core_->control().setUserDisconnected(true);
  ASSERT_FALSE(core_->killSwitch().reconcile(base::Background(), "connected"));
  ASSERT_FALSE(core_->killSwitch().sync(base::Background(), "connecting"));
  ASSERT_EQ(applied().size(), 2u);
  for (const auto& p : applied()) {
    EXPECT_EQ(p["enabled"], false);
    EXPECT_EQ(p["mode"], "disconnected");
    EXPECT_EQ(p["allowLAN"], true);
  }
}

// The file starts with both flags off, so the values that arrive can only be the saved ones.
// Saving must send the tunnel policy and the kill switch once each, with no extra reconcile in
// between.
TEST_F(KillSwitchPolicyTest, SavingTheSwitchOnWhileDisconnectedAppliesTheSavedPolicy) {
  ASSERT_TRUE(service_->Start());
  settings(false, false);
  startApp(false);
  auto saved = dt::CallBound(*app_, "SaveDesktopSettings",
                             JSON::array({JSON{{"killSwitchEnabled", true}, {"allowLANEnabled", true}, {"allowLANExplicit", true}}}));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(service_->Count("UpdateTunnelPolicy"), 1u);
  ASSERT_EQ(applied().size(), 1u);
  EXPECT_EQ(applied()[0]["enabled"], true);
  EXPECT_EQ(applied()[0]["mode"], "disconnected");
  EXPECT_EQ(applied()[0]["allowLAN"], true);
}

TEST_F(KillSwitchPolicyTest, WithoutTheServiceTheSwitchOffIsDoneByTheLegacyCleanUp) {
  // No service on the pipe.
  ASSERT_FALSE(registry_->SetString(kInternetSettingsKey, "ProxyServer", "127.0.0.1:10809"));
  // The override goes only when it is exactly this text, so all three values planted here are ours
  // to clear.
  ASSERT_FALSE(registry_->SetString(kInternetSettingsKey, "ProxyOverride", "127.0.0.1;<local>"));
  ASSERT_FALSE(registry_->SetDWORD(kInternetSettingsKey, "ProxyEnable", 1));
  settings(false, false);
  startApp();
  // Compared as a difference, so changes made during start-up do not matter.
  const uint64_t revision = core_->control().firewallRevision();
  ASSERT_FALSE(core_->killSwitch().sync(base::Background(), "disconnected"));
  EXPECT_EQ(core_->control().firewallRevision(), revision + 1) << "the block counts as released";
  // 9 is neither off nor on, so a value that cannot be read fails the check instead of passing as
  // 0.
  EXPECT_EQ(registry_->GetDWORD(kInternetSettingsKey, "ProxyEnable").value_or(9), 0u);
  EXPECT_FALSE(registry_->GetString(kInternetSettingsKey, "ProxyServer"));
  EXPECT_FALSE(registry_->GetString(kInternetSettingsKey, "ProxyOverride"));
  // Two deleted values and the switched-off flag together give a single pair of notices, in this
  // order.
  EXPECT_EQ(options_->Notices(), (std::vector<uint32_t>{39, 37}));
  // The firewall and adapter scripts reached the script host as they are written.
  EXPECT_EQ(scripts(), (std::vector<std::string>{golden("legacy_firewall_cleanup.ps1"), golden("legacy_adapter_cleanup.ps1")}));
  // A clean-up without failures must leave no warning behind.
  EXPECT_EQ(supportLog().find("legacy_network_cleanup_warning"), std::string::npos) << supportLog();
}

TEST_F(KillSwitchPolicyTest, AFailingCleanUpScriptReachesTheSupportLogOnlyAsItsDiagnosticWords) {
  // Only scripts containing the matched text fail. The output mixes a line that must stay out of
  // the log with the marked error line from which diagnostic words may be taken.
  plan(JSON::array({JSON{{"match", "Get-NetAdapter"},
                         {"stdout", "secret-output 10.1.2.3\n"},
                         {"stderr", "ORMEL_PS_ERROR exception=System.Management.Automation.CommandNotFoundException\n"},
                         {"exit", 1}}}));
  settings(false, false);
  startApp();
  // The switch-off still counts as done although one step of its fallback failed.
  ASSERT_FALSE(core_->killSwitch().sync(base::Background(), "disconnected"));
  const std::string log = supportLog();
  EXPECT_NE(log.find("kill_switch legacy_network_cleanup_warning=cleanup legacy network protection: exit status 1"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret-output"), std::string::npos) << log;
  EXPECT_EQ(log.find("10.1.2.3"), std::string::npos) << log;
  // The error itself keeps what the script said, for its caller.
  auto e = core_->killSwitch().cleanupLegacyNetworkProtection(base::Background());
  // The script's standard output and error are both part of the error's message; only the log text
  // leaves them out.
  EXPECT_NE(e.Message().find("secret-output"), std::string::npos) << e;
}

// The service is not started, so the switch-off takes the fallback path and still succeeds, but
// our own proxy entry must survive it.
TEST_F(KillSwitchPolicyTest, TheLegacyCleanUpIsForTheRealMachineOnly) {
  ASSERT_FALSE(registry_->SetString(kInternetSettingsKey, "ProxyServer", "127.0.0.1:10809"));
  settings(false, false);
  startApp(false);
  ASSERT_FALSE(core_->killSwitch().sync(base::Background(), "disconnected"));
  EXPECT_EQ(registry_->GetString(kInternetSettingsKey, "ProxyServer").value_or(""), "127.0.0.1:10809");
  EXPECT_TRUE(scripts().empty());
}

// Only our own entries go.
TEST(LegacyProxySettings, RemovesOnlyTheEntriesThatNameTheLocalProxy) {
  // For the texts, no value means that it is missing from the hive: before the call in the first
  // pair, after it in the second.
  struct Case {
    const char* what;
    std::optional<std::string> server, override;
    std::optional<std::string> wantServer, wantOverride;
    uint32_t wantEnable;  // ProxyEnable starts at 1
    bool notified;
  };
  const Case cases[] = {
      {"our proxy and override", "127.0.0.1:10809", "127.0.0.1;<local>", std::nullopt, std::nullopt, 0, true},
      {"the SOCKS port, per protocol", "socks=127.0.0.1:10808", std::nullopt, std::nullopt, std::nullopt, 0, true},
      {"another program's proxy", "proxy.corp:3128", "*.corp;<local>", "proxy.corp:3128", "*.corp;<local>", 1, false},
      {"a port that only begins like ours", "127.0.0.1:108090", std::nullopt, "127.0.0.1:108090", std::nullopt, 1, false},
      {"our override alone", std::nullopt, " 127.0.0.1;<local> ", std::nullopt, std::nullopt, 1, true},
      {"a per-protocol list keeps its other entries", "http=corp:8080;socks=127.0.0.1:10808", "corp;<local>",
       "http=corp:8080", "corp;<local>", 1, true},
      {"another program's override beside our proxy", "127.0.0.1:10808", "10.*;<local>", std::nullopt, "10.*;<local>",
       0, true},
  };
  for (const auto& c : cases) {
    auto reg = std::make_shared<platform::FakeRegistry>();
    auto opts = std::make_shared<platform::FakeInternetOptions>();
    ASSERT_FALSE(reg->CreateKey(kInternetSettingsKey));
    ASSERT_FALSE(reg->SetDWORD(kInternetSettingsKey, "ProxyEnable", 1));
    if (c.server) {
      ASSERT_FALSE(reg->SetString(kInternetSettingsKey, "ProxyServer", *c.server));
    }
    if (c.override) {
      ASSERT_FALSE(reg->SetString(kInternetSettingsKey, "ProxyOverride", *c.override));
    }
    // Only the hive and the notices are filled in; the proxy step runs without a script host.
    LiaisonPlatform p;
    p.userRegistry = reg;
    p.internetOptions = opts;
    EXPECT_FALSE(cleanupLegacyProxySettings(p)) << c.what;
    auto server = reg->GetString(kInternetSettingsKey, "ProxyServer");
    auto override = reg->GetString(kInternetSettingsKey, "ProxyOverride");
    // A deleted value and an empty one stay different here: the first becomes no value, the second
    // an empty text.
    EXPECT_EQ(server ? std::optional<std::string>(*server) : std::nullopt, c.wantServer) << c.what;
    EXPECT_EQ(override ? std::optional<std::string>(*override) : std::nullopt, c.wantOverride) << c.what;
    EXPECT_EQ(reg->GetDWORD(kInternetSettingsKey, "ProxyEnable").value_or(9), c.wantEnable) << c.what;
    const std::vector<uint32_t> notices = c.notified ? std::vector<uint32_t>{39, 37} : std::vector<uint32_t>{};
    EXPECT_EQ(opts->Notices(), notices) << c.what;
  }
}

// The three failures build on each other: a missing key, then a change whose notices fail, then a
// hive that cannot be read.
TEST(LegacyProxySettings, ReadAndNoticeFailuresAreReturned) {
  auto reg = std::make_shared<platform::FakeRegistry>();
  auto opts = std::make_shared<platform::FakeInternetOptions>();
  LiaisonPlatform p;
  p.userRegistry = reg;
  p.internetOptions = opts;
  EXPECT_TRUE(platform::IsWinError(cleanupLegacyProxySettings(p), platform::kErrorFileNotFound)) << "no key";
  ASSERT_FALSE(reg->CreateKey(kInternetSettingsKey));
  ASSERT_FALSE(reg->SetString(kInternetSettingsKey, "ProxyServer", "127.0.0.1:10809"));
  opts->Fail(base::errors::New("InternetSetOptionW: 87"));
  auto e = cleanupLegacyProxySettings(p);
  EXPECT_EQ(e.Message(), "InternetSetOptionW: 87");
  // Exactly one pair also shows that the earlier call, which found no key, sent none.
  EXPECT_EQ(opts->Notices(), (std::vector<uint32_t>{39, 37})) << "both notices are tried";
  reg->Fail("GetString", base::errors::New("hive unreadable"));
  EXPECT_EQ(cleanupLegacyProxySettings(p).Message(), "hive unreadable");
}

// A difference in one of the three fields gives another key and so an immediate send. Empty errors
// leave no stray separator: "a", none and "b" give "a; b", and a list of nothing but empty ones
// gives an empty text.
TEST(KillSwitchPolicyText, KeyAndJoinedErrors) {
  EXPECT_EQ(killSwitchPolicyKey(true, "connected", false), "enabled=true mode=connected allow_lan=false");
  EXPECT_EQ(joinErrors({base::errors::New("a"), {}, base::errors::New("b")}), "a; b");
  EXPECT_EQ(joinErrors({{}, {}}), "");
}

}  // namespace
}  // namespace ormel::desktop::connection

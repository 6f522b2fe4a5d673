/*
 * Runs ConnectionPreparer against a fake backend on a local listener and a preferences file in a
 * temporary directory. A test scripts the replies and saves preferences, then calls Prepare,
 * PrepareRouting or RoutingCandidate, and compares the result with golden files or literal values
 * and the request log with the fetches it expects. Preparers made by preparer() share client_ and
 * store_, so a choice saved through store_ reaches the next preparation without building anything
 * anew. The request log grows until ClearLog, which is why the table loops clear it before each
 * case.
 */
#include "internal/api/testing/loopback.h"
#include "internal/app/connection_preparer.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/api/api_error.h"
#include "internal/base/files.h"
#include "internal/config/testing/golden.h"
#include "internal/routing/policy.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::app {
namespace {

namespace fs = std::filesystem;
namespace golden = config::testing;
using base::Background;
using base::Context;
using golden::desktopBuilder;
using routing::RoutingPreferences;
using routing::Rule;
using tools::FakeBackend;
using tools::Reply;

constexpr const char* kTemplatesPath = "/api/v1/client/routing-templates";

// The same user rules and local side as the builder's golden documents.
const std::vector<Rule> kUserRules = {
    Rule{.Type = "field", .Domain = {"domain:intranet.example"}, .OutboundTag = "direct"},
    Rule{.Type = "field", .IP = {"203.0.113.0/24"}, .Port = "25", .Network = "tcp", .OutboundTag = "block"},
};


// Vector equality also compares the order, so the same hosts in another order count as different.
// The golden test is then skipped instead of failing on host names that its files spell out.
bool defaultHosts() {
  return routing::ControlPlaneHosts() ==
         std::vector<std::string>{"api.koravi.example", "api-backup.koravi.example", "api-cdn.koravi.example"};
}

std::string testdata(const std::string& name) { return golden::readFile(golden::testdataPath(name)); }

std::string configPath(std::string_view id) { return "/api/v1/client/config/" + std::string(id); }

class ConnectionPreparerTest : public ::testing::Test {
 protected:
  // The order matters: the listener has to exist before the client, because its URL is the
  // client's only base URL candidate. A failed ASSERT here ends SetUp and keeps the test body from
  // running.
  void SetUp() override {
    auto dir = base::MkdirTemp(fs::temp_directory_path(), "preparer-test-");
    ASSERT_TRUE(dir) << dir.error().Message();
    root_ = *dir;
    auto url = fb_.AddListener();
    ASSERT_TRUE(url) << url.error().Message();
    fb_.On("GET", "/api/v1/ping", Reply::Json(200, "{}"));
    // An empty list from the backend: the built-in templates, as in the goldens.
    fb_.On("GET", kTemplatesPath, Reply::Json(200, R"({"templates":[]})"));
    // One record for each kind of result: the first leads to a ProxyCoreConfig, the second to a
    // WireGuardConfig. A test that needs another node scripts its own path.
    fb_.On("GET", configPath("nl-ams-01"), Reply::Json(200, testdata("server_vless.json")));
    fb_.On("GET", configPath("de-fra-wg-01"), Reply::Json(200, testdata("server_wireguard.json")));
    // With the fake listener as the single candidate, the requests of this client end up in the
    // log of fb_. The fixed token stands for a signed-in user, so no login has to be played first.
    client_ = api::NewClient(api::LoopbackOnlyForTests(), api::WithChannel("dev"), api::WithBaseURLCandidates({*url}),
                             api::WithTokenProvider([](const Context&) -> base::Result<std::string> { return "tok"; }));
    // The file does not exist until a test saves; loading before that gives the default
    // preferences, not an error.
    store_ = std::make_shared<FilePreferencesStore>((fs::path(root_) / kRoutingPreferencesFileName).string());
  }
  // A failed removal is ignored: it may leave a directory behind, but it says nothing about the
  // code under test.
  void TearDown() override { (void)base::RemoveAll(root_); }

  // Builds a new preparer on each call, without a routing switch, so it prepares mode "global"
  // until WithRoutingEnabled is applied. The fixed device id, version and device name are the
  // values expectReport looks for.
  ConnectionPreparer preparer(DeviceIDProvider ids = [](const Context&) -> base::Result<std::string> {
    return "dev-42";
  }) const {
    return ConnectionPreparer(api::ServerService(client_), RoutingManager(api::RoutingService(client_), store_),
                              std::move(ids), "1.4.2", [] { return std::string("desk-7"); });
  }
  std::string prefsFile() const {
    auto t = base::ReadFile(store_->Path);
    return t ? *t : "<none>";
  }
  // Backend requests other than pings.
  size_t sent() const { return fb_.Requests().size() - fb_.CountFor("GET", "/api/v1/ping"); }

  std::string root_;
  FakeBackend fb_;
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<FilePreferencesStore> store_;
};

// The device values repeat what preparer() passes in, so the two must change together. Product and
// platform are written out, not taken from the header's constants, so that a changed constant
// fails here.
void expectReport(const api::ConnectRequest& c, std::string_view node) {
  EXPECT_EQ(c.NodeID, node);
  EXPECT_EQ(c.Product, "ormel");
  EXPECT_EQ(c.Platform, "windows");
  EXPECT_EQ(c.DeviceID, "dev-42");
  EXPECT_EQ(c.DeviceName, "desk-7");
  EXPECT_EQ(c.AppVersion, "1.4.2");
  EXPECT_EQ(c.RequestID, "");
}

// A VLESS server from the backend to the finished document, pinned by the builder's goldens.
TEST_F(ConnectionPreparerTest, VlessServerEndToEndMatchesTheBuilderGoldens) {
  if (!defaultHosts()) GTEST_SKIP() << "the goldens are pinned to the default backend hosts";
  // One row holds the stored choice, the local settings for the builder and the outcome. For
  // example, the second row stores "direct" with the switch off and must still give the global
  // document with LAN and kill switch on.
  struct Case {
    std::optional<bool> routingEnabled;  // nullopt: no switch attached
    std::string storedMode;
    std::optional<bool> lan;
    bool killSwitch;
    std::string golden;
    std::string wantMode;
  };
  const Case cases[] = {
      // Without the switch (or with it off) the stored mode is ignored: global.
      {std::nullopt, "rules", std::nullopt, false, "vless_global_lan-unset_ks-off.json", "global"},
      {false, "direct", true, true, "vless_global_lan-true_ks-on.json", "global"},
      {true, "rules", true, true, "vless_rules_lan-true_ks-on.json", "rules"},
      {true, "rules", false, false, "vless_rules_lan-false_ks-off.json", "rules"},
      {true, "direct", std::nullopt, false, "vless_direct_lan-unset_ks-off.json", "direct"},
  };
  api::ServerInfo want;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the call
  // succeeded; the same goes for the saves below.
  ASSERT_FALSE(api::DecodeServerInfo(testdata("server_vless.json"), want));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    ASSERT_FALSE(store_->SaveRoutingPreferences(
        Background(), {.Mode = c.storedMode, .SelectedTemplateID = "bypass-cn", .UserRules = kUserRules}));
    // Taken after the save, so that it holds the text as the store writes it, with defaults filled
    // in.
    const std::string before = prefsFile();
    // Without this the counts below would add up over the cases, and the second one would already
    // see two fetches of the server record.
    fb_.ClearLog();

    ConnectionPreparer p = preparer().WithProxyCoreBuilder(desktopBuilder(c.lan, c.killSwitch));
    // The With* operations return a copy, so the result has to be assigned back; otherwise p would
    // keep running without a switch. The flag is captured by value, so the switch does not depend
    // on the life of the table row.
    if (c.routingEnabled) p = p.WithRoutingEnabled([on = *c.routingEnabled] { return on; });
    auto prep = p.Prepare(Background(), "nl-ams-01");
    ASSERT_TRUE(prep) << prep.error().Message();

    golden::expectGolden(c.golden, prep->ProxyCoreConfig);
    EXPECT_TRUE(prep->WireGuardConfig.empty());
    EXPECT_EQ(prep->Server.ID, want.ID);
    EXPECT_EQ(prep->Server.Host, want.Host) << "the record as the backend sent it";
    expectReport(prep->Connect, "nl-ams-01");
    // Only the mode is overridden when the switch is off; the template and the user's rules are
    // still reported as stored. The outer parentheses keep the macro from splitting the
    // initializer at its commas.
    EXPECT_EQ(prep->RoutingPreferences,
              (RoutingPreferences{.Mode = c.wantMode, .SelectedTemplateID = "bypass-cn", .UserRules = kUserRules}));
    // The section travels without LAN rules; the document has them from the builder.
    ASSERT_TRUE(prep->RoutingConfig.has_value());
    EXPECT_EQ(prep->RoutingConfig->dump().find("ormel-lan-"), std::string::npos);
    EXPECT_EQ(prefsFile(), before) << "preparing never rewrites a valid choice";
    EXPECT_EQ(fb_.CountFor("GET", configPath("nl-ams-01")), 1u);
    // The templates are fetched whenever the switch is on, whatever the mode: the last row stores
    // "direct" and still expects one fetch. An absent switch and one that is off both expect none.
    EXPECT_EQ(fb_.CountFor("GET", kTemplatesPath), c.routingEnabled.value_or(false) ? 1u : 0u);

    // The same routing for a record the caller holds, with no fetch at all.
    fb_.ClearLog();
    // The record was decoded from the same file that the backend served, so both ways must lead to
    // the same document and preferences.
    auto again = p.PrepareRouting(Background(), want);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->Document, prep->ProxyCoreConfig);
    EXPECT_EQ(again->Preferences, prep->RoutingPreferences);
    // Counts the path of the server record alone, not that of the templates.
    EXPECT_EQ(fb_.CountFor("GET", configPath("nl-ams-01")), 0u);
  }
}

// Rules are stored and the switch is on, so the empty routing below can only come from the
// protocol, not from the user's settings.
TEST_F(ConnectionPreparerTest, WireGuardServerEndToEndMatchesTheGolden) {
  ASSERT_FALSE(store_->SaveRoutingPreferences(Background(), {.Mode = "rules", .UserRules = kUserRules}));
  ConnectionPreparer p = preparer().WithRoutingEnabled([] { return true; });
  auto prep = p.Prepare(Background(), "de-fra-wg-01");
  ASSERT_TRUE(prep) << prep.error().Message();
  golden::expectGolden<base::OrderedJson>("wireguard_fields.json", prep->WireGuardConfig);
  EXPECT_TRUE(prep->ProxyCoreConfig.empty());
  EXPECT_FALSE(prep->RoutingConfig.has_value());
  EXPECT_EQ(prep->RoutingPreferences, RoutingPreferences{});
  EXPECT_EQ(prep->Server.ID, "de-fra-wg-01");
  expectReport(prep->Connect, "de-fra-wg-01");
  EXPECT_EQ(fb_.CountFor("GET", kTemplatesPath), 0u) << "no routing for a WireGuard tunnel";
}

// Each row fails at a different stage: the argument, the protocol, the WireGuard fields, the
// backend's reply and the device id. The extra nodes are scripted here because only this test
// needs them.
TEST_F(ConnectionPreparerTest, FailuresComeBackUnchangedWithNothingPrepared) {
  fb_.On("GET", configPath("trojan-1"),
         Reply::Json(200, R"({"id":"trojan-1","host":"t.example","port":443,"protocol":"trojan"})"));
  fb_.On("GET", configPath("wg-bad"),
         Reply::Json(200, R"({"id":"wg-bad","host":"w.example","port":51820,"protocol":"wireguard","config":{}})"));
  fb_.On("GET", configPath("missing"), Reply::Json(404, R"({"error":"not found"})"));
  const base::Error noDevice = base::errors::New("device store unreadable");

  struct Case {
    const char* name;
    std::string node;
    // Null means the plain preparer(). The device id row ignores its argument and builds another
    // one, as no With* operation replaces the provider.
    std::function<ConnectionPreparer(const ConnectionPreparer&)> adjust;
    std::string wantText;        // exact text, "" when only failure matters
    // The default is an empty Error, which converts to false and so skips the check.
    base::Error wantIs{};        // a cause that must stay reachable
    // False for the empty node id alone, which must be refused before any request. The failing
    // device id keeps true, which pins that the server is fetched before the provider's failure
    // ends the preparation.
    bool wantBackendCall = true;
  };
  const Case cases[] = {
      {"empty node id", "", nullptr, "node id is required", {}, false},
      {"other protocol", "trojan-1", nullptr, "unsupported protocol: trojan"},
      {"broken WireGuard record", "wg-bad", nullptr, ""},
      {"backend refuses", "missing", nullptr, ""},
      {"device id provider fails", "nl-ams-01",
       [&](const ConnectionPreparer&) {
         // The inner lambda refers to noDevice, which is declared before the table and outlives
         // every preparer made in the loop.
         return preparer([&](const Context&) -> base::Result<std::string> { return base::Fail(noDevice); });
       },
       "", noDevice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fb_.ClearLog();
    ConnectionPreparer p = c.adjust ? c.adjust(preparer()) : preparer();
    auto prep = p.Prepare(Background(), c.node);
    ASSERT_FALSE(prep.has_value());
    if (!c.wantText.empty()) {
      EXPECT_EQ(prep.error().Message(), c.wantText);
    }
    if (c.wantIs) {
      // Looks through the chain of causes, so added context is allowed as long as the original
      // error can still be found.
      EXPECT_TRUE(base::errors::Is(prep.error(), c.wantIs)) << prep.error().Message();
    }
    // Pings are left out by sent(), so a ping from the client cannot pass for a fetch.
    EXPECT_EQ(sent() > 0, c.wantBackendCall);
  }
  // The backend's own error record survives.
  auto refused = preparer().Prepare(Background(), "missing");
  ASSERT_FALSE(refused);
  EXPECT_NE(base::errors::As<api::APIError>(refused.error()), nullptr) << refused.error().Message();

  // A broken preferences file fails a VLESS preparation, whatever the routing switch.
  ASSERT_FALSE(base::WriteFileInPlace(store_->Path, "\xEF\xBB\xBF{}"));
  // The preferences are read even without a switch, because the stored template and rules are
  // reported in mode "global" too. That is why an unreadable file cannot be passed over here.
  EXPECT_FALSE(preparer().Prepare(Background(), "nl-ams-01").has_value());
  EXPECT_FALSE(preparer().WithRoutingEnabled([] { return true; }).Prepare(Background(), "nl-ams-01").has_value());
}

TEST_F(ConnectionPreparerTest, RoutingCandidateFollowsTheSwitchAndCopiesStayIndependent) {
  // The empty template id is replaced by the default one on saving, which is why "bypass-cn" is
  // expected further down although it is not written here.
  ASSERT_FALSE(store_->SaveRoutingPreferences(Background(),
                                              {.Mode = "rules", .SelectedTemplateID = "", .UserRules = kUserRules}));
  const std::string before = prefsFile();
  bool enabled = false;
  const ConnectionPreparer base = preparer();
  // The flag is captured by reference, so that the test can turn routing on later without deriving
  // a new preparer.
  const ConnectionPreparer switched = base.WithRoutingEnabled([&] { return enabled; });

  // Off: the plain global section, the stored template and rules reported under mode "global".
  auto off = switched.RoutingCandidate(Background());
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ(off->Config, (routing::ConfigBuilder{.Mode = "global"}.Build()));
  EXPECT_EQ(off->Preferences,
            (RoutingPreferences{.Mode = "global", .SelectedTemplateID = "bypass-cn", .UserRules = kUserRules}));
  EXPECT_EQ(fb_.CountFor("GET", kTemplatesPath), 0u);

  // The switch is read on every call; the preparer it was derived from keeps no switch.
  enabled = true;
  auto on = switched.RoutingCandidate(Background());
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_EQ(on->Preferences.Mode, "rules");
  // The user's first rule stands at index 1, behind one other rule of the section.
  EXPECT_EQ(on->Config["rules"][1]["domain"], base::Json::array({"domain:intranet.example"}));
  // Still "global" although enabled is now true: the switch went into the copy, and base has none.
  EXPECT_EQ(base.RoutingCandidate(Background())->Preferences.Mode, "global");
  EXPECT_EQ(prefsFile(), before);

  // The vanished-template fallback reaches the candidate.
  ASSERT_FALSE(store_->SaveRoutingPreferences(Background(), {.Mode = "rules", .SelectedTemplateID = "gone"}));
  // The backend lists no templates and "gone" is not a built-in one, so the selection falls back
  // to the default and the reason is reported with it. Saving clears that reason, so it has to
  // come from this call.
  auto fallback = switched.RoutingCandidate(Background());
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->Preferences.SelectedTemplateID, "bypass-cn");
  EXPECT_EQ(fallback->Preferences.TemplateFallbackReason, "template_unavailable");

  // No device-id provider: an empty device id, no error.
  ConnectionPreparer anonymous(api::ServerService(client_), RoutingManager(), nullptr, "1.4.2", nullptr);
  // The routing manager is default-built and the device name provider is null as well, and a VLESS
  // server can still be prepared.
  auto prep = anonymous.Prepare(Background(), "nl-ams-01");
  ASSERT_TRUE(prep) << prep.error().Message();
  EXPECT_EQ(prep->Connect.DeviceID, "");
}

// The host name is passed in as a result, so the empty and the failing case can be tried on any
// machine. The real name differs between machines, so for it only non-emptiness is checked.
TEST(DefaultDeviceName, HostNameOrFallback) {
  EXPECT_EQ(deviceNameFromHostName(std::string("studio-pc")), "studio-pc");
  EXPECT_EQ(deviceNameFromHostName(std::string()), "Windows PC");
  EXPECT_EQ(deviceNameFromHostName(base::Fail(base::errors::New("no host name"))), "Windows PC");
  EXPECT_FALSE(defaultDeviceName().empty());
}

}  // namespace
}  // namespace ormel::app

// The routing choice and its live updates over a scripted service that keeps versions and
// snapshots as the real one does (a version not above the last accepted one is refused), for
// the answers a real engine cannot be made to give.

#include "internal/desktop/connection/routing_live.h"

#include <gtest/gtest.h>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/scripted_service.h"
#include "internal/desktop/testing/test_app.h"

namespace ormel::desktop::connection {
namespace {

namespace dt = desktop::testing;
using ipc::JSON;
using routing::Rule;

// The expected digests are fixed text, so a change to key order, spacing, escaping, defaults or
// omitted fields shows up here. Client and service agree on which choice runs by comparing this
// digest, so it must stay stable.
TEST(RoutingDigest, GoldenVectors) {
  // Passed by address, this gives a non-null pointer to an empty list, hashed as [], while the
  // first row's nullptr is hashed as null.
  const std::vector<Rule> none;
  const std::vector<Rule> html = {{"field", {"<a&b>.example"}, {}, "", "", "proxy"}};
  // Each of the two rules fills only some fields; the hashed text must leave the empty ones out
  // instead of writing "" or [].
  const std::vector<Rule> sparse = {{"field", {}, {"10.0.0.0/8"}, "", "", "direct"},
                                    {"field", {}, {}, "443", "tcp", "block"}};
  struct Row {
    const char* name;
    std::string mode, templateID;
    const std::vector<Rule>* rules;
    const char* want;
  } rows[] = {
      {"no rule list, mode and template defaulted", "", "", nullptr,
       "1fe95fd9c80317aee04a92f5d2c906fda26fc0f2fb5321b642029d69c9613d46"},
      {"an empty rule list", "rules", "bypass-cn", &none,
       "04afc5d2e62d04b94b385f9cbaadad34eb9337dccb778c95f0b56d6b31a4e13f"},
      {"<, & and > escaped in a domain", "rules", "builtin.smart-routing", &html,
       "a0789d12a7080769aaf2d069d79f5c418748d17823269ab320f3e004e91f5c29"},
      {"empty rule fields omitted", "direct", "remote-1", &sparse,
       "8726faa2256e2f1cb2ade0f9f573d4edde6df08739f03151a7c4c92e93205092"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(routingPreferencesDigest(r.mode, r.templateID, r.rules), r.want);
  }
  // The record as the store gives it back: no rules read as no list, and the fallback reason
  // is no part of the choice.
  routing::RoutingPreferences stored;
  // Mode, template and rules stay empty, so the result must equal the nullptr row: the defaults
  // are filled in, the empty list counts as null and the reason is ignored.
  stored.TemplateFallbackReason = "template_unavailable";
  EXPECT_EQ(routingPreferencesDigest(stored), rows[0].want);
  // A list with rules in it is hashed as it is, so this overload must agree with the one that
  // takes the three parts.
  stored = {"direct", "remote-1", sparse, ""};
  EXPECT_EQ(routingPreferencesDigest(stored), rows[3].want);
}

// One rule goes in, so the result holds one rule or none. Conditions are judged after trimming: a
// domain list of " " becomes empty, and a rule left with only its tag would have nothing to match.
TEST(RoutingRules, InputTable) {
  struct Row {
    const char* name;
    RoutingRuleOutput in;
    std::optional<Rule> want;  // none: dropped
  } rows[] = {
      {"tags: exact words kept, anything else is proxy", {"", {"a.example"}, {}, "", "", " block "},
       Rule{"field", {"a.example"}, {}, "", "", "block"}},
      {"a tag in capitals is proxy", {"field", {"a.example"}, {}, "", "", "Direct"},
       Rule{"field", {"a.example"}, {}, "", "", "proxy"}},
      {"type trimmed, kept when set", {" domain ", {"a.example"}, {}, "", "", "direct"},
       Rule{"domain", {"a.example"}, {}, "", "", "direct"}},
      {"lists trimmed, blanks dropped", {"", {" a.example ", "  ", ""}, {" 10.0.0.0/8", ""}, "", "", "proxy"},
       Rule{"field", {"a.example"}, {"10.0.0.0/8"}, "", "", "proxy"}},
      {"network in capitals stored in lower case", {"", {}, {}, "", " TCP,UDP ", "proxy"},
       Rule{"field", {}, {}, "", "tcp,udp", "proxy"}},
      {"another network stored empty", {"", {}, {}, " 53 ", "icmp", "block"}, Rule{"field", {}, {}, "53", "", "block"}},
      {"only a direct tag and a blank domain list: dropped", {"", {" "}, {}, "", "", "direct"}, std::nullopt},
      {"an unknown network alone: dropped", {"", {}, {}, "  ", "sctp", "proxy"}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = routingRulesInput({r.in});
    // Dropped means missing from the result, not stored as a rule with empty fields.
    if (!r.want) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], *r.want);
  }
}

TEST(RoutingLog, DiagnosticTemplateIDs) {
  for (const char* kept : {"", "bypass-cn", "builtin.smart-routing"}) EXPECT_EQ(diagnosticTemplateID(kept), kept);
  // The hashed form is stable for a given id, so records about one template can still be matched
  // to each other without showing the id.
  EXPECT_EQ(diagnosticTemplateID("remote-1"), "template-9de980aa335df2af");
  // Built-in ids are compared exactly, so this spelling in capitals is hashed like a foreign id: 9
  // characters of prefix and 16 digits, 25 in all.
  EXPECT_EQ(diagnosticTemplateID("Bypass-CN").size(), std::string("template-").size() + 16);
}

// A connected tunnel that takes routing updates as the service does: a request needs a version
// above the last one it accepted and a new request id; an accepted one becomes the snapshot.
class RoutingService {
 public:
  // Both handlers capture this and lock mu, so a test can change the model between calls. The
  // model must live as long as calls can arrive; the fixture declares it after the service, so
  // TearDown closes the service before members are destroyed.
  void attach(dt::ScriptedService& s) {
    s.On("GetStatus", [this](const base::Context&, const JSON&) {
      std::lock_guard lk(mu);
      JSON st{{"status", status}, {"attempt_id", attempt}};
      // With no snapshot the key is left out, which lets a test play a connected tunnel whose
      // routing is not known.
      if (snapshot) st["routing"] = *snapshot;
      return dt::ServiceReply{st};
    });
    s.On("UpdateRouting", [this](const base::Context&, const JSON& p) {
      std::lock_guard lk(mu);
      const JSON& sel = p["selection"];
      JSON out{{"applied", false}};
      // Filled in before the request is judged, so a refusal still carries the snapshot that keeps
      // running.
      if (snapshot) out["current"] = *snapshot;
      // A missing version reads as 0, which is never above the last accepted one, so such a
      // request is refused as stale.
      const uint64_t v = sel.value("version", uint64_t{0});
      // Checked first, so a forced refusal leaves version, request id and snapshot as they were,
      // however new the request is.
      if (!forced.empty()) {
        out["reason"] = forced;
      } else if (v <= version || sel.value("requestId", "") == requestID) {
        out["reason"] = "stale_request";
      } else {
        // Version and request id move only on acceptance. With version 7 held, a request with 1 or
        // 7 is stale and one with 8 is taken, after which 8 itself is stale.
        version = v;
        requestID = sel.value("requestId", "");
        // The snapshot starts as a copy of the selection, so the digest, mode, version and request
        // id come back just as sent; the digest is what the client compares with its own choice.
        JSON snap = sel;
        snap["sessionId"] = answerSession.empty() ? p.value("sessionId", "") : answerSession;
        // Derived from the version, so a test can tell which accepted update a logged digest came
        // from: version 1 gives "digest-1".
        snap["configDigest"] = "digest-" + std::to_string(v);
        snap["ruleCount"] = 3;
        snap["defaultOutbound"] = "proxy";
        snap["sniffing"] = false;
        snap["geoReady"] = true;
        snapshot = snap;
        // Replaces the whole answer, including the older snapshot put under "current" above.
        out = JSON{{"applied", true}, {"current", snap}};
      }
      return dt::ServiceReply{out};
    });
  }
  // A snapshot of a tunnel started elsewhere at the version, for a choice other than any test's.
  void startedAt(uint64_t v) {
    // Version, request id and snapshot change under one lock, so a status call never sees a mix.
    // The snapshot names the current attempt as its session, so an attempt changed later no longer
    // matches it.
    std::lock_guard lk(mu);
    version = v;
    requestID = "routing-" + std::to_string(v);
    snapshot = JSON{{"preferencesDigest", "digest-of-another-choice"}, {"mode", "global"}, {"version", v},
                    {"requestId", requestID},  {"sessionId", attempt},                   {"configDigest", "c"},
                    {"ruleCount", 1},          {"defaultOutbound", "proxy"},             {"sniffing", false},
                    {"geoReady", false}};
  }
  // Runs the change with mu held. The change must set fields directly: calling startedAt or set
  // from inside it would lock the same non-recursive mutex again.
  void set(const std::function<void(RoutingService&)>& change) {
    std::lock_guard lk(mu);
    change(*this);
  }

  std::mutex mu;
  std::string status = "connected";
  // Given out as attempt_id in the status; the client sends it back as the sessionId of an update.
  // When empty, the client has no session to update and sends nothing.
  std::string attempt = "att-1";
  std::optional<JSON> snapshot;
  uint64_t version = 0;
  std::string requestID;
  std::string forced;         // answered as the reason of every update when set
  std::string answerSession;  // the session the snapshot names when set
};

// Runs the app's connection code against a fake backend and the scripted service. SetUp stops
// short of creating the app, so a test can first put the service in a state that the new app then
// finds.
class LiveRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = fb_.AddListener();
    ASSERT_TRUE(url);
    url_ = *url;
    dt::ServeConnect(fb_, registered_, connects_, {"n1"});
    service_ = std::make_unique<dt::ScriptedService>(dir_.root() + "/svc.sock");
    // Handlers are registered before the service starts, so the first call already finds them.
    model_.attach(*service_);
    ASSERT_TRUE(service_->Start());
  }
  void TearDown() override {
    // The app goes first, while the service and backend it talks to are still up.
    app_.reset();
    service_->Close();
    fb_.Stop();
  }
  void startApp(bool routingEnabled = true) {
    // The flag's answer has to be in place before the config refresh below reads it.
    fb_.On("GET", "/api/v1/client/config",
           tools::Reply::Json(200, base::Dump(base::Json{{"feature_flags", {{"routing_enabled", routingEnabled}}}})));
    dt::TestAppOptions o;
    o.dataDir = dir_.root() + "/data";
    o.baseURLs = {url_};
    o.transport = std::make_shared<ipc::NamedPipeTransport>(service_->Sock());
    // Collects analytics changes as "key=value" under their own mutex, so tests can check both
    // their values and their order.
    o.seams.trackSettingChange = [this](const std::string& k, const std::string& v) {
      std::lock_guard lk(trackedMu_);
      tracked_.push_back(k + "=" + v);
    };
    o.install = [](AppDeps& d) { Install(d); };
    app_ = dt::NewAppForTests(std::move(o));
    (void)app_->RefreshAppConfig(base::Background());
    // The refresh result is dropped above; the flag the app now holds is what the tests depend on,
    // so that is checked instead.
    ASSERT_EQ(app_->AppConfig()->Flags().RoutingEnabled, routingEnabled);
    // Borrowed from the app and valid only while app_ lives. The concrete type is needed to reach
    // routing().lastUpdate(), which keeps the unfiltered reason.
    core_ = dynamic_cast<Core*>(app_->Connection());
    ASSERT_NE(core_, nullptr);
  }
  // Goes through the bound call with JSON, as the front end does, so decoding and error
  // translation are covered too. The outer array is the argument list, holding one object.
  base::Result<base::OrderedJson> save(std::string mode, std::string templateID = "", base::Json rules = base::Json::array()) {
    return dt::CallBound(*app_, "SaveRoutingPreferences",
                         base::Json::array({{{"mode", mode}, {"selectedTemplateId", templateID}, {"userRules", rules}}}));
  }
  base::Result<base::OrderedJson> get() { return dt::CallBound(*app_, "GetRoutingPreferences", base::Json::array()); }
  // All updates the service received since it started, refused ones included; tests compare the
  // size before and after a step to see whether it sent anything.
  std::vector<JSON> updates() const { return service_->Params("UpdateRouting"); }
  // A missing file reads as empty text, so a comparison fails plainly instead of stopping the
  // test.
  std::string stored() const { return base::ReadFile(app_->RoutingPath()).value_or(""); }
  std::vector<base::Json> states() const { return dt::DiagnosticRecords(*app_, "routing_state"); }

  auth::testing::TempDir dir_;
  tools::FakeBackend fb_;
  std::atomic<int> registered_{0}, connects_{0};
  std::string url_;
  std::unique_ptr<dt::ScriptedService> service_;
  RoutingService model_;
  std::shared_ptr<App> app_;
  Core* core_ = nullptr;
  std::mutex trackedMu_;
  std::vector<std::string> tracked_;
};

TEST_F(LiveRoutingTest, ModesAreTrimmedThenComparedExactly) {
  startApp();
  // With no tunnel connected, a save only stores the choice: nothing is pending and nothing is
  // pushed.
  model_.set([](RoutingService& m) { m.status = "disconnected"; });
  auto first = save(" rules ", "builtin.smart-routing");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["mode"], "rules");
  EXPECT_EQ((*first)["selectedTemplateId"], "builtin.smart-routing");
  EXPECT_EQ((*first)["userRules"], JSON::array());
  EXPECT_FALSE(first->contains("pendingReason"));
  const std::string file = stored();
  EXPECT_NE(file.find(R"("mode": "rules")"), std::string::npos) << file;

  // Only surrounding blanks are forgiven. A blank mode is an error and is not replaced by the
  // default, unlike a blank template.
  for (const char* refused : {"Rules", "", "  "}) {
    SCOPED_TRACE(refused);
    AppError e = dt::AppErrorOf(save(refused));
    EXPECT_EQ(e.Kind, "validation");
    EXPECT_EQ(e.MessageText, "invalid routing mode");
    EXPECT_EQ(stored(), file) << "nothing is stored";
  }
  // An empty template keeps the stored one; the effective mode reaches analytics.
  auto direct = save("direct", "  ");
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ((*direct)["selectedTemplateId"], "builtin.smart-routing");
  std::lock_guard lk(trackedMu_);
  // Two entries for five saves: the three refused ones must not reach analytics.
  EXPECT_EQ(tracked_, (std::vector<std::string>{"routing_mode=rules", "routing_mode=direct"}));
}

TEST_F(LiveRoutingTest, RoutingOffShowsGlobalAndSendsTheGlobalSection) {
  startApp(false);
  auto r = save("rules", "", base::Json::array({{{"domain", {"a.example"}}, {"outboundTag", "direct"}}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["mode"], "global");
  EXPECT_EQ((*r)["routingEnabled"], false);
  EXPECT_EQ((*r)["templateFallbackReason"], "routing_disabled");
  EXPECT_EQ((*r)["userRules"].size(), 1u);
  // The file keeps the user's choice; the tunnel gets the global section.
  EXPECT_NE(stored().find(R"("mode": "rules")"), std::string::npos);
  auto sent = updates();
  // Routing being off does not stop the push; the connected tunnel is moved to the global section
  // at once.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["selection"]["mode"], "global");
  {
    std::lock_guard lk(trackedMu_);
    EXPECT_EQ(tracked_, std::vector<std::string>{"routing_mode=global"});
  }
  // Applied: what the service runs is what is shown.
  EXPECT_FALSE(r->contains("pendingReason")) << *r;
  EXPECT_EQ((*r)["applied"]["mode"], "global");
}

TEST_F(LiveRoutingTest, FirstSelectionOfARunAndWhatTheUpdateCarries) {
  startApp();
  auto r = save("direct");
  ASSERT_TRUE(r) << r.error();
  auto sent = updates();
  ASSERT_EQ(sent.size(), 1u);
  const JSON& p = sent[0];
  EXPECT_EQ(p["sessionId"], "att-1");
  // The counter starts at 0 and the service has no snapshot to raise it, so the first selection is
  // version 1.
  EXPECT_EQ(p["selection"]["version"], 1);
  EXPECT_EQ(p["selection"]["requestId"], "routing-1");
  EXPECT_EQ(p["selection"]["mode"], "direct");
  EXPECT_EQ(p["selection"]["templateId"], "bypass-cn");
  // The save sent [], yet the digest is that of no list, because the stored empty list is hashed
  // as null. The digest therefore stays the same once the file is read back.
  EXPECT_EQ(p["selection"]["preferencesDigest"], routingPreferencesDigest("direct", "bypass-cn", nullptr));
  auto config = base::Parse(p["configJson"].get<std::string>());
  ASSERT_TRUE(config);
  ASSERT_EQ(config->size(), 1u) << "the routing section alone";
  EXPECT_TRUE((*config)["routing"].contains("rules"));
  auto deadline = base::ParseRFC3339(p["deadline"].get<std::string>());
  ASSERT_TRUE(deadline);
  // The deadline was set a moment ago, so less than the full 3 seconds is left; the lower bound of
  // 1 second allows for a slow test machine.
  const auto left = deadline->Sub(base::RealClock().Now());
  EXPECT_GT(left, std::chrono::seconds(1));
  EXPECT_LE(left, kRoutingUpdateLimit);
  EXPECT_TRUE(p["deadline"].get<std::string>().ends_with("Z"));

  EXPECT_FALSE(r->contains("pendingReason")) << *r;
  EXPECT_EQ((*r)["applied"]["version"], 1);
  EXPECT_EQ(core_->routing().lastUpdate().result, "ok");

  // The same choice again: the tunnel runs it already, nothing is sent.
  ASSERT_TRUE(save("direct"));
  ASSERT_TRUE(get());
  EXPECT_EQ(updates().size(), 1u);
  auto log = states();
  // One record at least for each of the two saves and the read; the read came last, so its record
  // is the one examined.
  ASSERT_GE(log.size(), 3u);
  const base::Json& last = log.back()["fields"];
  EXPECT_EQ(last["trigger"], "read");
  // The record writes an empty reason as "", whereas the front end's output leaves the key out.
  EXPECT_EQ(last["pending_reason"], "");
  EXPECT_EQ(last["last_update_result"], "ok");
  EXPECT_EQ(last["request_id"], "routing-1");
  EXPECT_EQ(last["config_digest"], "digest-1");
  EXPECT_EQ(last["selected_template_id"], "bypass-cn");
  EXPECT_TRUE(last.contains("last_update_at"));
}

// The service outlives the program: a new run beside a tunnel at version 7 must send 8, not 1,
// which the service would refuse as stale.
TEST_F(LiveRoutingTest, ANewRunBesideARunningTunnelSendsAboveItsVersion) {
  // Set before the app starts, so its counter is still 0 when it meets version 7.
  model_.startedAt(7);
  startApp();
  auto r = save("direct");
  ASSERT_TRUE(r) << r.error();
  auto sent = updates();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["selection"]["version"], 8);
  EXPECT_EQ(sent[0]["selection"]["requestId"], "routing-8");
  EXPECT_FALSE(r->contains("pendingReason")) << *r;
  EXPECT_EQ(core_->routing().lastUpdate().result, "ok");
}

// Each answer of a refused update as the front end sees it, and whether the next read tries
// the same choice again.
TEST_F(LiveRoutingTest, RefusalsThroughTheFilterAndWhichAreRetried) {
  struct Row {
    std::string reason, shown;
    bool retried;
  } rows[] = {
      {"timeout", "timeout", true},
      {"not_connected", "not_connected", true},
      {"stale_session", "stale_session", true},
      {"execution_state_unknown", "execution_state_unknown", true},
      {"stale_request", "stale_request", false},
      {"commit_failed", "commit_failed", false},
      {"invalid_deadline", "invalid_deadline", false},
      {"candidate_invalid", "candidate_invalid", false},
      {"candidate_scope_mismatch", "candidate_scope_mismatch", false},
      {"non_destructive_update_unavailable", "non_destructive_update_unavailable", false},
      {"update_failed", "update_failed", false},
      {"engine_on_fire", "update_failed", false},
  };
  startApp();
  // Gives the tunnel a snapshot whose digest matches none of the choices below. Forced refusals
  // never replace it, so the applied version stays 2 in each row.
  model_.startedAt(2);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    model_.set([&](RoutingService& m) { m.forced = r.reason; });
    // A new choice each time: a changed choice is always tried.
    auto out = save("rules", "bypass-cn", base::Json::array({{{"domain", {r.reason + ".example"}}, {"outboundTag", "direct"}}}));
    ASSERT_TRUE(out) << out.error();
    // Counted after the save, so the comparison further down sees only what the read sends.
    const size_t sent = updates().size();
    EXPECT_EQ((*out)["pendingReason"], r.shown);
    EXPECT_EQ((*out)["applied"]["version"], 2) << "the running snapshot";
    const auto last = core_->routing().lastUpdate();
    EXPECT_EQ(last.result, "failed");
    // The raw word is kept here and filtered only on the way out: "engine_on_fire" stays as it is,
    // while the output and the log show "update_failed".
    EXPECT_EQ(last.reason, r.reason);
    EXPECT_EQ(states().back()["fields"]["last_update_reason"], r.shown);

    auto read = get();
    ASSERT_TRUE(read) << read.error();
    // A retry is refused again for the same forced reason, so it adds one update and leaves the
    // shown reason unchanged.
    EXPECT_EQ(updates().size(), sent + (r.retried ? 1 : 0));
    EXPECT_EQ((*read)["pendingReason"], r.shown);
  }
  // Once the service takes it, the read shows it applied and stops retrying.
  model_.set([](RoutingService& m) { m.forced.clear(); });
  // The service still holds version 2, since it accepted nothing in the loop, and the client's
  // counter has moved past it, so this request is taken.
  auto out = save("rules", "bypass-cn", base::Json::array({{{"domain", {"final.example"}}, {"outboundTag", "direct"}}}));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->contains("pendingReason")) << *out;
  const size_t sent = updates().size();
  ASSERT_TRUE(get());
  EXPECT_EQ(updates().size(), sent);
}

TEST_F(LiveRoutingTest, AnAppliedAnswerForAnotherSessionCountsAsFailed) {
  startApp();
  // The service accepts the update and answers applied, but its snapshot names a session other
  // than the one asked for, so the answer proves nothing about this tunnel.
  model_.set([](RoutingService& m) { m.answerSession = "att-0"; });
  ASSERT_TRUE(save("direct"));
  EXPECT_EQ(core_->routing().lastUpdate().result, "failed");
  EXPECT_EQ(core_->routing().lastUpdate().reason, "update_failed");
}

TEST_F(LiveRoutingTest, WhatIsShownBesideEachServiceState) {
  startApp();
  // The order matters: the service is closed for the last row and not started again.
  struct Row {
    std::string status;
    bool serviceUp;
    std::string pending;
  } rows[] = {
      {"connecting", true, "waiting_for_connection"},
      {"disconnected", true, ""},
      {"connected", true, "execution_state_unknown"},  // connected, no snapshot
      {"connected", false, "execution_state_unknown"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status + (r.serviceUp ? "" : " (service gone)"));
    model_.set([&](RoutingService& m) {
      m.status = r.status;
      m.attempt = "";  // nothing to update: the output alone
    });
    if (!r.serviceUp) service_->Close();
    auto out = get();
    ASSERT_TRUE(out) << out.error();
    // A missing key reads as "", so the disconnected row expects no reason at all.
    EXPECT_EQ(out->value("pendingReason", ""), r.pending);
    EXPECT_FALSE(out->contains("applied"));
  }
  EXPECT_TRUE(updates().empty());
}

// A kill switch or LAN change rewrites the tunnel's rules in the service, which cannot bring
// back the "direct" rules the kill switch took: the routing goes again, even with the same
// digest, under a new version.
TEST_F(LiveRoutingTest, APolicyChangeSendsTheRoutingAgain) {
  startApp();
  ASSERT_TRUE(save("rules", "bypass-cn"));
  ASSERT_EQ(updates().size(), 1u);
  auto settings = app_->GetDesktopSettings(base::Background());
  ASSERT_TRUE(settings);
  // Settings are read, changed in one field and saved whole, so the kill switch is the only
  // difference the save can react to.
  settings->KillSwitchEnabled = !settings->KillSwitchEnabled;
  ASSERT_TRUE(app_->SaveDesktopSettings(base::Background(), *settings));
  EXPECT_EQ(service_->Count("UpdateTunnelPolicy"), 1u);
  auto sent = updates();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["selection"]["preferencesDigest"], sent[0]["selection"]["preferencesDigest"]);
  // The tunnel already reports this digest, so an ordinary apply would send nothing. The forced
  // one takes a new version, 2 after 1, because the service would refuse 1 as stale.
  EXPECT_EQ(sent[1]["selection"]["version"], 2);
  // A save that changes neither sends nothing.
  settings->DiagnosticLogsEnabled = !settings->DiagnosticLogsEnabled;
  ASSERT_TRUE(app_->SaveDesktopSettings(base::Background(), *settings));
  // Still two: the diagnostic log setting does not touch the tunnel's rules, so there is nothing
  // to restore.
  EXPECT_EQ(updates().size(), 2u);

  // The foreground writes the record of the stored choice.
  (void)app_->OnForeground(base::Background());
  // No read or save came just before, so this record comes from the foreground event itself.
  EXPECT_EQ(states().back()["fields"]["trigger"], "foreground");
}

}  // namespace
}  // namespace ormel::desktop::connection

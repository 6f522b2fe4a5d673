// The account pages in an App over the fake backend on loopback HTTPS: the device table and its
// removal guard, message pages, promo codes, referrals with their follow-ups, and the dedicated
// nodes behind their gate.
#include "internal/desktop/account/account_pages.h"

#include <gtest/gtest.h>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/desktop/account/account.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/testing/account_backend.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/https_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::desktop::account {
namespace {

namespace dt = desktop::testing;
using tools::Reply;

// These strings serve both as route keys of the fake backend and as paths for its counters. A
// route key also carries the query when one is expected, as in kMessages + "?limit=20", so a
// changed query string no longer matches the reply registered for it.
constexpr std::string_view kDevices = "/api/v1/client/devices";
constexpr std::string_view kMessages = "/api/v1/client/messages";
constexpr std::string_view kDedicated = "/api/v1/client/dedicated-nodes";

// Each test gets its own backend, clock, data directory and App, so replies and flags set in one
// test do not reach the next. A test registers replies on fb_, calls an operation by name through
// call, then checks both the JSON that came back and the requests the backend logged.
class AccountPagesTest : public ::testing::Test {
 protected:
  // The listener must exist before the App is built, because its URL is the App's only base URL,
  // and the App is given the loopback CA so that its TLS connection to that listener can be
  // verified. Accounts and flags are served first too, since the config refresh at the end already
  // asks the backend.
  void SetUp() override {
    auto certs = dt::loopbackCerts();
    ASSERT_TRUE(certs) << certs.error();
    auto url = dt::AddHTTPSListener(fb_);
    ASSERT_TRUE(url) << url.error();
    dt::ServeAccounts(fb_, registered_);
    serveFlags(true, true);
    // These two are follow-up reads rather than account pages: redeeming a code reads the traffic
    // state, and claiming a milestone refreshes from the profile. They succeed by default, and
    // single tests replace them with a 500 to make just the follow-up fail.
    fb_.On("GET", "/api/v1/client/traffic-state", Reply::Json(200, R"({"is_unlimited":true,"state_version":3})"));
    fb_.On("GET", "/api/v1/user/profile", Reply::Json(200, R"({"user":{"id":"g-1","is_guest":true}})"));
    dt::TestAppOptions o;
    o.dataDir = dir_.root() + "/data";
    o.baseURLs = {*url};
    o.caPEM = certs->caPEM;
    o.clock = &clock_;
    o.install = [](AppDeps& d) {
      connection::Install(d);
      Install(d);
    };
    app_ = dt::NewAppForTests(std::move(o));
    (void)app_->RefreshAppConfig(base::Background());
  }
  // The App is let go while the backend still answers, so whatever it does on its way out does not
  // meet a stopped listener. Keep this order.
  void TearDown() override {
    app_.reset();
    fb_.Stop();
  }
  // This changes only what the backend will answer. The App goes on using the flags it fetched
  // earlier until RefreshAppConfig runs, so a test that changes flags midway has to call both.
  void serveFlags(bool referral, bool dedicated) {
    fb_.On("GET", "/api/v1/client/config",
           Reply::Json(200, std::string(R"({"feature_flags":{"referral_enabled":)") + (referral ? "true" : "false") +
                                R"(,"dedicated_nodes_enabled":)" + (dedicated ? "true" : "false") + "}}"));
  }
  // A fatal assertion in a helper returns from the helper alone, so after a failed sign-in the
  // test body still runs on and its later failures are only consequences.
  void signIn() { ASSERT_FALSE(app_->EnsureSession(base::Background()).second); }
  // Goes through the bound operation by name with JSON arguments, as opposed to calling
  // AccountPages directly, so argument decoding and the JSON form of results and errors are tested
  // as well.
  base::Result<base::OrderedJson> call(std::string_view op, const base::Json& args = base::Json::array()) {
    return dt::CallBound(*app_, op, args);
  }
  // Requests below /api/v1/client other than the session's own (register, ping, config).
  size_t pageRequests() {
    // Matching is by substring, so paths with an id or action behind them count too, such as
    // /devices/d2. Traffic-state and profile reads match none of the fragments and stay out of the
    // count, so zero means that no page endpoint was asked, not that there was no traffic.
    size_t n = 0;
    for (const auto& r : fb_.Requests()) {
      for (std::string_view p : {"/devices", "/messages", "/promo", "/referral", "/dedicated-nodes"}) {
        if (r.path.find(p) != std::string::npos) ++n;
      }
    }
    return n;
  }

  // Declaration order matters: fb_ is constructed with clock_, so the clock has to come before it,
  // and members are destroyed in reverse, which lets the clock outlive the backend.
  auth::testing::TempDir dir_;
  base::FakeClock clock_;
  tools::FakeBackend fb_{clock_};
  std::atomic<int> registered_{0};
  std::shared_ptr<App> app_;
};

TEST_F(AccountPagesTest, DeviceTable) {
  // Signed out: no list and nothing asked.
  auto out = call("GetDevices");
  ASSERT_TRUE(out) << out.error();
  // Null is kept for the signed-out state; a signed-in account without devices gives an empty
  // array, as the "none" case below checks. The limit of 1 is the record's default.
  EXPECT_EQ(base::Dump(*out), R"({"devices":null,"deviceCount":0,"deviceLimit":1})");
  EXPECT_EQ(fb_.CountFor("GET", kDevices), 0u);

  signIn();
  const auth::Session s = app_->Session().Current();
  // The cases below depend on both ids: "srv-1" is written into their bodies, and an empty local
  // id would not count as a match, which would leave the local id case testing nothing.
  ASSERT_EQ(s.ServerDeviceID, "srv-1");
  ASSERT_FALSE(s.DeviceID.empty());
  // The expected strings show two separate rules. A device may be removed unless it is the current
  // one, while renaming is allowed for the whole list as soon as any device in it is current. So
  // "r- rx 2/2" is a current device followed by another one, and "-x -x 2/2" is a list in which no
  // current device was found, where nothing can be renamed.
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // per device: r when it may be renamed, x when removed; then the count and limit
  } cases[] = {
      {"none current", R"({"devices":[{"id":"a"},{"id":"b"}]})", "-x -x 2/2"},
      {"current by is_current", R"({"devices":[{"id":"a","is_current":true},{"id":"b"}]})", "r- rx 2/2"},
      {"is_current false wins over the id", R"({"devices":[{"id":"srv-1","is_current":false},{"id":"b"}]})",
       "-x -x 2/2"},
      {"current by server id", R"({"devices":[{"id":"x"},{"id":"srv-1"},{"id":"y"}]})", "rx r- rx 3/3"},
      {"current by local device id", R"({"devices":[{"id":"7","device_id":")" + s.DeviceID + R"("}]})", "r- 1/1"},
      {"counts as sent", R"({"devices":[{"id":"a"}],"device_count":4,"device_limit":5})", "-x 4/5"},
      {"none", R"({"devices":[]})", "0/1"},
  };
  for (const auto& c : cases) {
    // Registering the same method and path again replaces the earlier reply, which lets one
    // signed-in App run through all the cases.
    fb_.On("GET", std::string(kDevices), Reply::Json(200, c.body));
    auto r = call("GetDevices");
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    std::string got;
    for (const auto& d : (*r)["devices"]) {
      got += std::string(d["canRename"].get<bool>() ? "r" : "-") + (d["canRemove"].get<bool>() ? "x" : "-") + " ";
      EXPECT_EQ(d["isCurrent"].get<bool>(), !d["canRemove"].get<bool>()) << c.name;
    }
    // When the backend sends no count or limit, both come from the list: three devices give 3/3.
    // An empty list gives 0/1, as the limit does not fall below 1. Values that were sent are kept
    // even if they disagree with the list, so one device with 4 and 5 sent gives 4/5.
    got += std::to_string((*r)["deviceCount"].get<int>()) + "/" + std::to_string((*r)["deviceLimit"].get<int>());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE((*r)["devices"].is_array()) << c.name;
  }

  // The name falls back in steps, each trimmed first: the name, then the device id, then the word
  // "Device". Here " " with an empty device id ends as "Device", and a missing name with " pc-1 "
  // ends as "pc-1". An entry with a blank id still stays in the list.
  fb_.On("GET", std::string(kDevices),
         Reply::Json(200, R"({"devices":[{"id":"  ","name":" ","device_id":""},{"id":"d1","device_id":" pc-1 "},)"
                          R"({"id":"d2","name":" Laptop ","platform":"windows","os_version":"11","is_current":true}]})"));
  auto named = call("GetDevices");
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)["devices"][0]["name"], "Device");
  EXPECT_EQ((*named)["devices"][1]["name"], "pc-1");
  // Comparing the whole dump also fixes the key order and shows that the empty texts (model, last
  // seen, status) are left out instead of being written as "".
  EXPECT_EQ(base::Dump((*named)["devices"][2]),
            R"({"id":"d2","name":"Laptop","platform":"windows","osVersion":"11","isCurrent":true,"canRename":true,"canRemove":false})");
}

TEST_F(AccountPagesTest, RenameAndRemoveCheckTheirIdsBeforeAnyRequest) {
  signIn();
  const auth::Session s = app_->Session().Current();
  fb_.On("PUT", std::string(kDevices) + "/d2", Reply::Json(200, R"({"id":"d2","name":"New"})"));
  fb_.On("DELETE", std::string(kDevices) + "/d3", Reply::Json(200, "{}"));
  fb_.ClearLog();

  // The session has two ids for this device, the local one and the server's, and either must be
  // refused. The padding shows that the argument is trimmed before it is compared; otherwise "
  // srv-1\t" would slip past the guard and be sent as a removal.
  for (const std::string& mine : {"  " + s.DeviceID + " ", std::string(" srv-1\t")}) {
    auto r = call("RemoveDevice", {mine});
    EXPECT_EQ(dt::AppErrorOf(r).Kind, "validation");
    EXPECT_EQ(dt::AppErrorOf(r).MessageText, "cannot remove current device");
  }
  struct Blank {
    const char* op;
    base::Json args;
    const char* message;
  } blanks[] = {
      {"RemoveDevice", {"  "}, "device id is required"},
      {"RenameDevice", {" ", "New"}, "device id is required"},
      {"GetNotification", {""}, "message id is required"},
      {"MarkNotificationRead", {" \t"}, "message id is required"},
      {"DeleteNotification", {" "}, "message id is required"},
  };
  for (const auto& b : blanks) {
    AppError e = dt::AppErrorOf(call(b.op, b.args));
    EXPECT_EQ(e.Kind, "validation") << b.op;
    EXPECT_EQ(e.MessageText, b.message) << b.op;
  }
  // Covers the refusals of the own device and the blank ids together: they are decided locally, so
  // the log, cleared after sign-in, must still hold no page request.
  EXPECT_EQ(pageRequests(), 0u);

  auto renamed = call("RenameDevice", {" d2 ", "  New "});
  ASSERT_TRUE(renamed) << renamed.error();
  // The reply to a rename is one device without a list around it, so there is no current device to
  // look for; renaming is nevertheless reported as allowed, since it has just worked. Removal is
  // allowed because d2 is neither of the session's ids.
  EXPECT_EQ((*renamed)["canRename"], true);
  EXPECT_EQ((*renamed)["canRemove"], true);
  auto puts = fb_.RequestsFor("PUT", std::string(kDevices) + "/d2");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, R"({"name":"New"})");
  ASSERT_TRUE(call("RemoveDevice", {" d3 "}));
  EXPECT_EQ(fb_.CountFor("DELETE", std::string(kDevices) + "/d3"), 1u);

  // A refusal by the backend keeps its HTTP status and business code on the way to the front end,
  // unlike the local checks above, which give the kind "validation".
  fb_.On("DELETE", std::string(kDevices) + "/d4", Reply::Json(404, R"({"error":"gone","code":"DEVICE_NOT_FOUND"})"));
  AppError gone = dt::AppErrorOf(call("RemoveDevice", {"d4"}));
  EXPECT_EQ(gone.Status, 404);
  EXPECT_EQ(gone.Code, "DEVICE_NOT_FOUND");
}

TEST_F(AccountPagesTest, MessagePagesAndActions) {
  signIn();
  // The query in the key is part of the check: the cursor is trimmed from "  c2 " and sent with a
  // page size of 20. The entries come under "items" here and under "messages" in a later reply of
  // this test; both spellings are accepted.
  fb_.On("GET", std::string(kMessages) + "?cursor=c2&limit=20",
         Reply::Json(200, R"({"items":[{"id":"m1","title":"Hi","body":"b","is_read":true,"action_url":"https://x.example/a"},)"
                          R"({"id":"m2","title":"Two"}],"next_cursor":"c3","unread_count":1})"));
  auto page = call("GetNotifications", {"  c2 "});
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(base::Dump(*page),
            R"({"messages":[{"id":"m1","title":"Hi","body":"b","actionUrl":"https://x.example/a","isRead":true},)"
            R"({"id":"m2","title":"Two","isRead":false}],"nextCursor":"c3","unreadCount":1})");

  // A null cursor means the first page, and the parameter is then left out of the query. A reply
  // without any list still becomes an empty array, so the front end can iterate over it without a
  // null check.
  fb_.On("GET", std::string(kMessages) + "?limit=20", Reply::Json(200, R"({"unread_count":0})"));
  auto empty = call("GetNotifications", {nullptr});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(base::Dump(*empty), R"({"messages":[],"unreadCount":0})");

  // The foreground refresh learns the unread count from the same page fetch.
  fb_.On("GET", std::string(kMessages) + "?limit=20", Reply::Json(200, R"({"messages":[],"unread_count":4})"));
  ForegroundOutput f = app_->OnForeground(base::Background());
  EXPECT_TRUE(f.UnreadKnown);
  EXPECT_EQ(f.UnreadCount, 4);

  fb_.On("GET", std::string(kMessages) + "/m1", Reply::Json(200, R"({"id":"m1","title":"Hi","read_at":"2026-01-01T00:00:00Z"})"));
  fb_.On("POST", std::string(kMessages) + "/m1/read", Reply::Json(200, R"({"message":"ok","unread_count":3})"));
  // An empty reply object counts as success: the unread count reads as 0 and the message is
  // omitted.
  fb_.On("POST", std::string(kMessages) + "/read-all", Reply::Json(200, R"({})"));
  fb_.On("DELETE", std::string(kMessages) + "/m1", Reply::Json(200, R"({})"));
  auto one = call("GetNotification", {" m1 "});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ((*one)["readAt"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(base::Dump(*call("MarkNotificationRead", {"m1"})), R"({"message":"ok","unreadCount":3})");
  EXPECT_EQ(base::Dump(*call("MarkAllNotificationsRead")), R"({"unreadCount":0})");
  ASSERT_TRUE(call("DeleteNotification", {"m1"}));
  EXPECT_EQ(fb_.CountFor("DELETE", std::string(kMessages) + "/m1"), 1u);

  fb_.On("GET", std::string(kMessages) + "?limit=20", Reply::Json(500, R"({"error":"db"})"));
  EXPECT_EQ(dt::AppErrorOf(call("GetNotifications", {""})).Status, 500);
}

TEST_F(AccountPagesTest, RedeemedCodeKeepsItsSuccessWhenTheTrafficReadFails) {
  signIn();
  EXPECT_EQ(dt::AppErrorOf(call("RedeemCode", {"   "})).MessageText, "code is required");
  EXPECT_EQ(pageRequests(), 0u);

  // Plan and expiry are chosen separately. The entitlement wins where it has text, so " Premium "
  // beats "Promo"; its expiry is empty, so the promo's end date is used, trimmed.
  fb_.On("POST", "/api/v1/client/promo/redeem",
         Reply::Json(200, R"({"promo":{"plan_name":"Promo","effective_ends_at":" 2026-03-01T00:00:00Z "},)"
                          R"("entitlement":{"plan_name":" Premium ","premium_expires_at":""}})"));
  auto ok = call("RedeemCode", {" SPRING "});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["message"], "ok");
  EXPECT_EQ((*ok)["planName"], "Premium");
  EXPECT_EQ((*ok)["expiresAt"], "2026-03-01T00:00:00Z");
  EXPECT_TRUE(ok->contains("trafficState"));
  auto sent = fb_.RequestsFor("POST", "/api/v1/client/promo/redeem");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"code":"SPRING"})");

  // The code is already spent when the traffic state is read. Passing that read's error on would
  // report a failed redemption and invite a retry that can only be refused, so the result stays a
  // success and just lacks trafficState.
  fb_.On("GET", "/api/v1/client/traffic-state", Reply::Json(500, R"({"error":"db"})"));
  auto still = call("RedeemCode", {"SPRING"});
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(base::Dump(*still), R"({"message":"ok","planName":"Premium","expiresAt":"2026-03-01T00:00:00Z"})");

  fb_.On("POST", "/api/v1/client/promo/redeem", Reply::Json(409, R"({"error":"used","code":"PROMO_ALREADY_REDEEMED"})"));
  EXPECT_EQ(dt::AppErrorOf(call("RedeemCode", {"SPRING"})).Code, "PROMO_ALREADY_REDEEMED");
}

TEST_F(AccountPagesTest, ReferralFlagGuardsOnlyTheStatus) {
  const std::string status =
      R"({"referral_code":"ABC","referral_link":" https://r.example/ABC ","completed_referral_count":2,)"
      R"("milestones":[{"count":3,"reward_days":7,"claimable":true},{"count":5,"reward_days":30,"status":"locked"}],"total_earned_days":7})";
  fb_.On("GET", "/api/v1/client/referral/status", Reply::Json(200, status));
  fb_.On("POST", "/api/v1/client/referral/bind", Reply::Json(200, status));
  fb_.On("POST", "/api/v1/client/referral/claim", Reply::Json(200, status));
  signIn();
  auto on = call("GetReferralStatus");
  ASSERT_TRUE(on) << on.error();
  // Numbers and booleans are written even when zero or false, while empty texts are left out: the
  // first milestone has no status key, and neither the binding window nor the premium expiry
  // appears.
  EXPECT_EQ(base::Dump(*on),
            R"({"referralCode":"ABC","referralLink":"https://r.example/ABC","completedReferralCount":2,"pendingReferralCount":0,)"
            R"("canBindReferral":false,"hasBoundReferral":false,"milestones":[{"count":3,"rewardDays":7,"claimable":true},)"
            R"({"count":5,"rewardDays":30,"status":"locked","claimable":false}],"totalEarnedDays":7})");

  // Only the referral flag goes off; the dedicated flag stays on so that nothing else changes with
  // it. The log is cleared after the refresh, and the counts below start from there.
  serveFlags(false, true);
  (void)app_->RefreshAppConfig(base::Background());
  fb_.ClearLog();
  AppError off = dt::AppErrorOf(call("GetReferralStatus"));
  EXPECT_EQ(off.Kind, "not_implemented");
  EXPECT_EQ(off.MessageText, "referral is not enabled");
  // Status 0 marks an error made in the App with no HTTP answer behind it, which fits the count of
  // zero status requests below.
  EXPECT_EQ(off.Status, 0);
  EXPECT_EQ(fb_.CountFor("GET", "/api/v1/client/referral/status"), 0u);
  EXPECT_EQ(dt::AppErrorOf(call("BindReferralCode", {"  "})).MessageText, "referral code is required");
  EXPECT_EQ(fb_.CountFor("POST", "/api/v1/client/referral/bind"), 0u);

  // Binding and claiming do not look at the flag, so both go through while the status page is
  // switched off. A blank code is still refused locally.
  ASSERT_TRUE(call("BindReferralCode", {" FRIEND "}));
  auto binds = fb_.RequestsFor("POST", "/api/v1/client/referral/bind");
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].body, R"({"referral_code":"FRIEND"})");

  // The claim stands though the entitlement refresh after it fails, which goes to the support log.
  ASSERT_FALSE(base::WriteFileAtomic(app_->SettingsPath(), R"({"diagnosticLogsEnabled":true})"));
  fb_.On("GET", "/api/v1/user/profile", Reply::Json(500, R"({"error":"db"})"));
  auto claimed = call("ClaimReferralMilestone", {3});
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ((*claimed)["referralCode"], "ABC");
  auto claims = fb_.RequestsFor("POST", "/api/v1/client/referral/claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].body, R"({"milestone_count":3})");
  // At least one, because the test does not fix how often the refresh is tried; it must have been
  // attempted for the failure in the log to mean anything.
  EXPECT_GE(fb_.CountFor("GET", "/api/v1/user/profile"), 1u);
  auto log = base::ReadFile(app_->SupportLogPath());
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("post-claim refresh failed: "), std::string::npos) << *log;
}

TEST_F(AccountPagesTest, DedicatedGateAndFeatureOffAnswers) {
  signIn();
  struct Op {
    const char* name;
    base::Json args;
  };
  // The arguments are valid ones, so the error must come from the gate or the 404 and not from the
  // checks on region, key or node id.
  const Op others[] = {{"GetDedicatedRegions", base::Json::array()},
                       {"CreateDedicatedNode", {"de", "vless", "k-1"}},
                       {"GetDedicatedNode", {"n1"}},
                       {"ReplaceDedicatedNodeIP", {"n1"}},
                       {"DeleteDedicatedNode", {"n1"}}};
  // Being switched off is a normal state for the list, which answers enabled false with no nodes,
  // so the page can draw itself. The other five act on something that is not offered and return an
  // error, whose reason field lets the front end tell it from a missing node.
  auto expectOff = [&](const char* why) {
    auto list = call("GetDedicatedNodes");
    ASSERT_TRUE(list) << why << ": " << list.error();
    EXPECT_EQ(base::Dump(*list), R"({"enabled":false,"nodes":[]})") << why;
    for (const auto& op : others) {
      AppError e = dt::AppErrorOf(call(op.name, op.args));
      EXPECT_EQ(base::Dump(base::OrderedJson(e)),
                R"({"kind":"not_found","status":404,"message":"dedicated nodes unavailable","reason":"dedicated_feature_off"})")
          << why << ": " << op.name;
    }
  };

  serveFlags(true, false);
  (void)app_->RefreshAppConfig(base::Background());
  fb_.ClearLog();
  expectOff("gate closed");
  EXPECT_EQ(pageRequests(), 0u);

  // The backend does not offer the endpoints: a 404 without a code reads the same.
  serveFlags(true, true);
  (void)app_->RefreshAppConfig(base::Background());
  // No dedicated route is registered in this test yet, so all six operations fall through to this
  // default reply. The body has an error text but no code, and the missing code is what makes it
  // read as the feature being off.
  fb_.SetDefaultReply(Reply::Json(404, R"({"error":"not found"})"));
  expectOff("404 without a code");
  // With the gate open, each of the six operations has to reach the backend at least once;
  // otherwise the same answers could come from the local gate again.
  EXPECT_GE(pageRequests(), 6u);

  // A 404 with a business code is the backend's own answer.
  fb_.On("GET", std::string(kDedicated) + "/n9", Reply::Json(404, R"({"error":"no such node","code":"DEDICATED_NODE_NOT_FOUND"})"));
  AppError e = dt::AppErrorOf(call("GetDedicatedNode", {"n9"}));
  EXPECT_EQ(e.Kind, "not_found");
  EXPECT_EQ(e.Code, "DEDICATED_NODE_NOT_FOUND");
  EXPECT_EQ(e.Reason, "");
  // The list follows the same rule: a coded 404 is returned as an error and not turned into
  // enabled false.
  fb_.On("GET", std::string(kDedicated), Reply::Json(404, R"({"error":"x","code":"DEDICATED_OFF_FOR_REGION"})"));
  EXPECT_EQ(dt::AppErrorOf(call("GetDedicatedNodes")).Code, "DEDICATED_OFF_FOR_REGION");
}

TEST_F(AccountPagesTest, DedicatedRecordsAreNormalised) {
  signIn();
  // The first node has a blank id and is dropped, since nothing could address it. For n1, texts
  // are trimmed, status, step and protocol are lowercased, a blank protocol becomes "vless" and
  // negative amounts become 0. The used bytes exceed 32 bits, so a narrower integer would show up
  // here.
  fb_.On("GET", std::string(kDedicated),
         Reply::Json(200, R"({"promo_until":" 2026-05-01 ","nodes":[{"id":"  "},)"
                          R"({"id":" n1 ","status":" READY ","progress_step":"Done","region_id":" de ","protocol":" ",)"
                          R"("server_id":" s1 ","ip_changes_remaining":-1,"traffic_quota_bytes":-5,"traffic_used_bytes":10000000000,)"
                          R"("traffic_exhausted":true,"expires_at":" 2026-06-01T00:00:00Z "},{"id":"n2","protocol":"WireGuard"}]})"));
  auto list = call("GetDedicatedNodes");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(base::Dump(*list),
            R"({"enabled":true,"promoUntil":"2026-05-01","nodes":[)"
            R"({"id":"n1","status":"ready","progressStep":"done","regionId":"de","protocol":"vless","serverId":"s1",)"
            R"("ipChangesRemaining":0,"trafficQuotaBytes":0,"trafficUsedBytes":10000000000,"trafficExhausted":true,)"
            R"("expiresAt":"2026-06-01T00:00:00Z"},)"
            R"({"id":"n2","status":"","progressStep":"","regionId":"","protocol":"wireguard","ipChangesRemaining":0,)"
            R"("trafficQuotaBytes":0,"trafficUsedBytes":0,"trafficExhausted":false}]})");

  // Regions with a blank id are dropped, and a missing name is taken from the id in capitals, so "
  // fra-1 " gives "FRA-1". Country codes come out as two capital letters: "uk" becomes "GB", and
  // "United States", not being a code, becomes "XX". Blank protocols are removed, which leaves two
  // of the three.
  fb_.On("GET", std::string(kDedicated) + "/regions",
         Reply::Json(200, R"({"regions":[{"region_id":" fra-1 ","country_code":"uk","available":true,"estimated_ready_seconds":-3},)"
                          R"({"region_id":"  "},{"region_id":"us","name":" New York ","country_code":"United States","recommended":true}],)"
                          R"("protocols":[" VLESS ",""," wireguard"],"max_per_user":2,"ip_change_limit":3,)"
                          R"("traffic_quota_bytes":5000000000,"grace_period_seconds":86400})"));
  auto regions = call("GetDedicatedRegions");
  ASSERT_TRUE(regions) << regions.error();
  EXPECT_EQ(base::Dump(*regions),
            R"({"regions":[{"regionId":"fra-1","name":"FRA-1","countryCode":"GB","recommended":false,"available":true,)"
            R"("estimatedReadySeconds":0},{"regionId":"us","name":"New York","countryCode":"XX","recommended":true,)"
            R"("available":false,"estimatedReadySeconds":0}],"protocols":["vless","wireguard"],"maxPerUser":2,)"
            R"("ipChangeLimit":3,"trafficQuotaBytes":5000000000,"gracePeriodSeconds":86400})");
}

TEST_F(AccountPagesTest, DedicatedCreateKeysAndSingleNodeCalls) {
  signIn();
  fb_.On("POST", std::string(kDedicated), Reply::Json(200, R"({"node":{"id":"n1","status":"provisioning"}})"));
  fb_.ClearLog();
  const std::string k64(64, 'k');
  // Each row breaks one rule: a key of 65 characters, one above kDedicatedKeyLimit, then a blank
  // region, then a blank key. All share one code and message, so a key that is too long is also
  // reported as required. The empty protocol in the first row is not an error.
  for (const auto& args : std::vector<base::Json>{{"de", "", k64 + "x"}, {"  ", "vless", "k"}, {"de", "vless", "  "}}) {
    AppError e = dt::AppErrorOf(call("CreateDedicatedNode", args));
    EXPECT_EQ(e.Kind, "validation") << args;
    EXPECT_EQ(e.Code, "DEDICATED_INVALID_REQUEST") << args;
    EXPECT_EQ(e.MessageText, "region and idempotency key are required") << args;
  }
  AppError blank = dt::AppErrorOf(call("DeleteDedicatedNode", {"   "}));
  EXPECT_EQ(blank.Code, "DEDICATED_INVALID_REQUEST");
  EXPECT_EQ(blank.MessageText, "dedicated node id is required");
  EXPECT_EQ(pageRequests(), 0u);

  // The padded key is 66 characters long and still accepted, so the limit of 64 applies after
  // trimming. This is also the upper edge: 64 passes where 65 failed above.
  auto made = call("CreateDedicatedNode", {" de ", " VLESS ", " " + k64 + " "});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)["status"], "provisioning");
  ASSERT_TRUE(call("CreateDedicatedNode", {"de", "", "k-2"}));
  auto sent = fb_.RequestsFor("POST", kDedicated);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"region_id":"de","idempotency_key":")" + k64 + R"(","protocol":"vless"})");
  // Without a protocol the field is left out of the request, leaving the choice to the backend.
  // The "vless" default is applied only when a node is read, not when one is created.
  EXPECT_EQ(sent[1].body, R"({"region_id":"de","idempotency_key":"k-2"})");

  fb_.On("GET", std::string(kDedicated) + "/n1", Reply::Json(200, R"({"node":{"id":"n1","status":"ready"}})"));
  fb_.On("DELETE", std::string(kDedicated) + "/n1", Reply::Json(200, R"({"node":{"id":"n1","status":"deleting"}})"));
  EXPECT_EQ((*call("GetDedicatedNode", {" n1 "}))["status"], "ready");
  EXPECT_EQ((*call("DeleteDedicatedNode", {"n1"}))["status"], "deleting");

  // A redirect of the address change is its answer: not followed, one request.
  Reply moved = Reply::Json(302, "");
  // The target is the GET route registered above, which answers 200. A client that followed the
  // redirect would therefore succeed quietly and report a node although the address change was
  // never confirmed; the status 302 and the zero GET count rule that out.
  moved.headers = {{"Location", "/api/v1/client/dedicated-nodes/n1"}};
  fb_.On("POST", std::string(kDedicated) + "/n1/replace-ip", moved);
  fb_.ClearLog();
  AppError redirected = dt::AppErrorOf(call("ReplaceDedicatedNodeIP", {"n1"}));
  EXPECT_EQ(redirected.Status, 302);
  EXPECT_EQ(fb_.CountFor("POST", std::string(kDedicated) + "/n1/replace-ip"), 1u);
  EXPECT_EQ(fb_.CountFor("GET", std::string(kDedicated) + "/n1"), 0u);
  fb_.On("POST", std::string(kDedicated) + "/n1/replace-ip",
         Reply::Json(200, R"({"node":{"id":"n1","status":"ready","ip_changes_remaining":2}})"));
  EXPECT_EQ((*call("ReplaceDedicatedNodeIP", {"n1"}))["ipChangesRemaining"], 2);
  // The call has no parameters, yet an empty JSON object is sent as its body.
  EXPECT_EQ(fb_.RequestsFor("POST", std::string(kDedicated) + "/n1/replace-ip").back().body, "{}");
}

}  // namespace
}  // namespace ormel::desktop::account

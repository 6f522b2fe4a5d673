#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/api/testing/loopback.h"
#include "internal/api/client.h"
#include "internal/api/service_account.h"
#include "internal/api/service_auth.h"
#include "internal/api/service_config.h"
#include "internal/api/service_connection.h"
#include "internal/api/service_dedicated.h"
#include "internal/api/service_diagnostics.h"
#include "internal/api/service_engagement.h"
#include "internal/api/service_purchase.h"
#include "internal/api/service_servers.h"
#include "internal/version/version.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::api {
namespace {

using base::Background;
using base::Context;
using base::Error;
using tools::FakeBackend;
using tools::LoggedRequest;
using tools::Reply;


// Every service object over one client.
struct Services {
  explicit Services(std::shared_ptr<Client> c)
      : config(NewConfigService(c, kTestIdentity)),
        auth(NewAuthService(c, kTestIdentity)),
        connection(c),
        servers(c),
        traffic(c),
        routing(c),
        engagement(c),
        purchase(c),
        user(c),
        devices(c),
        dedicated(c),
        diagnostics(NewDiagnosticsService(c, kTestIdentity)) {}
  ConfigService config;
  AuthService auth;
  ConnectionService connection;
  ServerService servers;
  TrafficService traffic;
  RoutingService routing;
  EngagementService engagement;
  PurchaseService purchase;
  UserService user;
  DeviceService devices;
  DedicatedNodeService dedicated;
  DiagnosticsService diagnostics;
};

// A short text of what an operation returned: "error: <text>" or what the row's summary of
// the decoded reply says.
template <class T, class F>
std::string summary(const base::Result<T>& r, F&& f) {
  if (!r) return "error: " + r.error().Message();
  return f(*r);
}
std::string summary(const Error& e) { return e ? "error: " + e.Message() : "ok"; }

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = fb_.AddListener();
    ASSERT_TRUE(url) << url.error().Message();
    fb_.On("GET", "/api/v1/ping", Reply::Json(200, "{}"));
    client_ = NewClient(LoopbackOnlyForTests(), WithChannel("dev"), WithBaseURLCandidates({*url}),
                        WithTokenProvider([this](const Context&) -> base::Result<std::string> { return token_; }));
    svc_ = std::make_unique<Services>(client_);
  }

  // The one request the backend received, apart from pings.
  std::vector<LoggedRequest> sent() {
    std::vector<LoggedRequest> out;
    for (auto& r : fb_.Requests()) {
      if (r.path != "/api/v1/ping") out.push_back(r);
    }
    return out;
  }

  FakeBackend fb_;
  std::string token_ = "tok-1";
  std::shared_ptr<Client> client_;
  std::unique_ptr<Services> svc_;
};

enum class Auth { kBearer, kNone, kGuest };

struct Row {
  const char* name;
  const char* method;
  const char* target;  // path with query below the base path, as the backend sees it
  std::string reply;   // the recorded reply body
  std::function<std::string(Services&, const Context&)> call;
  std::string decoded{};  // the summary of the decoded reply
  std::string body{};     // the request body exactly, "" for none
  Auth auth = Auth::kBearer;
  bool identity = false;  // the service's identity headers replace the contract ones
  int status = 200;
  std::map<std::string, std::string> headers{};  // further headers expected
};

// A redemption, a binding and a claim carry no key of their own: one the backend read and then
// dropped on a kept-alive connection is not sent again, as a lookup is.
TEST_F(ServicesTest, UnkeyedRedemptionsAreNeverResentOnAReusedConnection) {
  fb_.On("GET", "/api/v1/client/referral/status", Reply::Json(200, "{}"));
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::function<bool(Services&)> call;  // whether it succeeded
    bool resent;
  } cases[] = {
      {"redeem", "POST", "/api/v1/client/promo/redeem",
       [](Services& s) { return s.engagement.RedeemPromoCode(Background(), "SPRING").has_value(); }, false},
      {"bind", "POST", "/api/v1/client/referral/bind",
       [](Services& s) { return s.engagement.BindReferral(Background(), "FRIEND").has_value(); }, false},
      {"claim", "POST", "/api/v1/client/referral/claim",
       [](Services& s) { return s.engagement.ClaimReferral(Background(), 3).has_value(); }, false},
      {"lookup", "GET", "/api/v1/client/messages",
       [](Services& s) { return s.engagement.FetchMessages(Background(), "", 20).has_value(); }, true},
  };
  for (const auto& c : cases) {
    // A pooled connection, which an ordinary request would be resent on.
    ASSERT_TRUE(svc_->engagement.FetchReferralStatus(Background())) << c.name;
    fb_.ClearLog();
    fb_.On(c.method, c.path, Reply::Drop());
    EXPECT_FALSE(c.call(*svc_)) << c.name;
    const size_t sent = fb_.CountFor(c.method, c.path);
    if (c.resent) {
      EXPECT_GE(sent, 2u) << c.name;
    } else {
      EXPECT_EQ(sent, 1u) << c.name;
    }
  }
}

TEST_F(ServicesTest, EveryEndpoint) {
  const std::string disconnectReply =
      R"({"message":"bye","traffic_state":{"is_unlimited":false,"is_exhausted":true,"traffic_used":9,)"
      R"("traffic_limit":9,"traffic_remaining":0,"state_version":4},"deduplicated":true})";
  const std::string login =
      R"({"token":"new","user":{"id":"u1","is_guest":true},"device":{"id":"7","device_id":"dev-1"},"merge_status":"none"})";
  auto loginSummary = [](const LoginResponse& r) {
    return fmt::format("{} {} {} {}", r.Token, r.User ? r.User->ID : "-", r.Device ? r.Device->DeviceID : "-",
                       r.User && r.User->IsGuest.value_or(false));
  };
  auto node = [](const DedicatedNode& n) { return fmt::format("{} {} {}", n.ID, n.Status, n.IPChangesRemaining); };
  const std::string nodeReply = R"({"node":{"id":"n1","status":"ready","ip_changes_remaining":2}})";
  auto referral = [](const ReferralStatusResponse& r) {
    return fmt::format("{} {} {}", r.ReferralCode, r.ReferralLink.value_or("-"), r.Milestones.size());
  };
  const std::string referralReply =
      R"({"referral_code":"R1","referral_link":"https://r.example/R1","milestones":[{"count":3,"reward_days":7}]})";

  const std::vector<Row> rows = {
      {"FetchAppConfig", "GET", "/client/config?app_version=9.9.9&build=42&platform=windows&product=ormel",
       R"({"min_version":"1.0"})",
       [](Services& s, const Context& ctx) {
         base::Json reply;
         Error e = s.config.FetchAppConfig(ctx, "42", ReplyTarget::Into(reply));
         return e ? summary(e) : reply.value("min_version", std::string("?"));
       },
       "1.0", "", Auth::kBearer, true},
      {"RegisterDevice", "POST", "/client/register", login,
       [&](Services& s, const Context& ctx) { return summary(s.auth.RegisterDevice(ctx, "dev-1"), loginSummary); },
       "new u1 dev-1 true", R"({"device_id":"dev-1","platform":"windows","product":"ormel","app_version":"9.9.9"})",
       Auth::kNone},
      {"RequestCode", "POST", "/auth/request-code", R"({"message":"sent","resend_after":60})",
       [](Services& s, const Context& ctx) {
         return summary(s.auth.RequestCode(ctx, "a@b.example", "dev-1"),
                        [](const OTPCodeResponse& r) { return fmt::format("{} {}", r.Message, r.ResendAfter); });
       },
       "sent 60", R"({"email":"a@b.example","purpose":"login","platform":"windows","device_id":"dev-1"})", Auth::kNone},
      {"ResendCode", "POST", "/auth/resend-code", R"({"expires_at":1700000000,"delivery_target":"a***"})",
       [](Services& s, const Context& ctx) {
         return summary(s.auth.ResendCode(ctx, "a@b.example", "dev-1"),
                        [](const OTPCodeResponse& r) { return fmt::format("{} {}", r.ExpiresAt, r.DeliveryTarget); });
       },
       "1700000000 a***", R"({"email":"a@b.example","purpose":"login","platform":"windows","device_id":"dev-1"})",
       Auth::kNone},
      {"RenewSession", "POST", "/client/session/renew", login,
       [&](Services& s, const Context& ctx) { return summary(s.auth.RenewSession(ctx, "dev-1"), loginSummary); },
       "new u1 dev-1 true", R"({"device_id":"dev-1"})"},
      {"VerifyCode", "POST", "/auth/verify-code", login,
       [&](Services& s, const Context& ctx) {
         return summary(s.auth.VerifyCode(ctx, "a@b.example", "123456", "dev-1", "", "  guest-tok \n"), loginSummary);
       },
       "new u1 dev-1 true",
       R"({"email":"a@b.example","code":"123456","platform":"windows","device_id":"dev-1","app_version":"9.9.9"})",
       Auth::kGuest},
      {"ReportConnect", "POST", "/client/connect",
       R"({"connection_id":"c1","status":"ok","quality_probe":{"endpoint":"https://q.example/p","token":"qt"}})",
       [](Services& s, const Context& ctx) {
         return summary(s.connection.ReportConnect(ctx, {.NodeID = "n1", .DeviceID = "dev-1", .RequestID = "r1"}),
                        [](const ConnectResponse& r) {
                          return fmt::format("{} {}", r.ConnectionID, r.QualityProbe ? r.QualityProbe->Token : "-");
                        });
       },
       "c1 qt", R"({"node_id":"n1","device_id":"dev-1","request_id":"r1"})"},
      {"ReportDisconnect", "POST", "/client/disconnect", disconnectReply,
       [](Services& s, const Context& ctx) {
         DisconnectRequest req{
             .NodeID = "n1", .DisconnectEventID = "e1", .DisconnectReason = " User ", .NetworkType = "satellite"};
         return summary(s.connection.ReportDisconnect(ctx, req), [](const DisconnectResponse& r) {
           return fmt::format("{} {} {}", r.Message, r.TrafficState ? r.TrafficState->StateVersion : -1,
                              r.Deduplicated.value_or(false));
         });
       },
       "bye 4 true",
       R"({"node_id":"n1","bytes_sent":0,"bytes_recv":0,"duration":0,"disconnect_event_id":"e1",)"
       R"("disconnect_reason":"user","network_type":"unknown"})"},
      {"ReportNodeProbe", "POST", "/client/node-probe", R"({"verified":false,"message":"late"})",
       [](Services& s, const Context& ctx) {
         return summary(s.connection.ReportNodeProbe(ctx, {.Token = "qt", .LatencyMs = 0}),
                        [](const NodeProbeResponse& r) {
                          return fmt::format("{} {}", r.Verified.has_value() && !*r.Verified, r.Message);
                        });
       },
       "true late", R"({"token":"qt","latency_ms":0})"},
      {"ReportNodeObservation", "POST", "/client/node-observations", R"({"message":"noted"})",
       [](Services& s, const Context& ctx) {
         return summary(s.connection.ReportNodeObservation(
             ctx, {.EventID = "e1", .NodeID = "n1", .FailureStage = "probe", .Outcome = "failed"}));
       },
       "ok", R"({"event_id":"e1","node_id":"n1","failure_stage":"probe","outcome":"failed"})"},
      {"ReportActivity", "POST", "/client/activity", "not json at all",
       [](Services& s, const Context& ctx) {
         return summary(s.connection.ReportActivity(ctx, {.AnalyticsConsent = false, .Event = "app_open"}));
       },
       "ok", R"({"analytics_consent":false,"event":"app_open"})"},
      {"FetchServers", "GET", "/client/servers", R"({"servers":[{"id":"s1","host":"h1"},{"id":"s2"}]})",
       [](Services& s, const Context& ctx) {
         return summary(s.servers.FetchServers(ctx), [](const std::vector<ServerInfo>& v) {
           return fmt::format("{} {} {}", v.size(), v.at(0).ID, v.at(0).Host);
         });
       },
       "2 s1 h1"},
      {"FetchGroupedServers", "GET", "/client/servers?format=grouped",
       R"({"servers":[{"id":"g1","name":"DE"}],"network_access":{"allowed":true},"auto_select":{"pool":"p",)"
       R"("candidates":[{"node_id":"n1","probe":{"host":"h","port":443}}]}})",
       [](Services& s, const Context& ctx) {
         return summary(s.servers.FetchGroupedServers(ctx), [](const GroupedServersResponse& r) {
           return fmt::format("{} {} {} {}", r.Servers.at(0).ID, r.NetworkAccess->Allowed.value(), r.AutoSelect->Pool,
                              r.AutoSelect->Candidates.at(0).Probe->Port);
         });
       },
       "g1 true p 443"},
      {"FetchConfig", "GET", "/client/config/s%2F1", R"({"id":"s/1","protocol":"vless","config":{"uuid":"u"}})",
       [](Services& s, const Context& ctx) {
         return summary(s.servers.FetchConfig(ctx, "s/1"),
                        [](const ServerInfo& r) { return fmt::format("{} {}", r.ID, r.Config.UUID); });
       },
       "s/1 u"},
      {"FetchTrafficState", "GET", "/client/traffic-state",
       R"({"traffic_state":{"is_unlimited":false,"is_exhausted":false,"traffic_used":1,"traffic_limit":2,)"
       R"("traffic_remaining":1},"network_access":{"allowed":false,"mode":"denied"}})",
       [](Services& s, const Context& ctx) {
         return summary(s.traffic.FetchTrafficState(ctx), [](const TrafficState& t) {
           return fmt::format("{} {}", t.TrafficRemaining, t.NetworkAccess ? t.NetworkAccess->Mode : "-");
         });
       },
       "1 denied"},
      {"FetchTemplatesResponse", "GET", "/client/routing-templates",
       R"({"templates":[{"id":"t1","rules":[{"type":"field","outbound_tag":"direct"}]}],"last_updated":"l"})",
       [](Services& s, const Context& ctx) {
         return summary(s.routing.FetchTemplatesResponse(ctx), [](const RoutingTemplatesResponse& r) {
           return fmt::format("{} {} {}", r.Templates.at(0).ID, r.Templates.at(0).Rules.at(0).OutboundTag,
                              r.LastUpdated);
         });
       },
       "t1 direct l"},
      {"FetchTemplates", "GET", "/client/routing-templates", R"({"templates":[{"id":"t1"},{"id":"t2"}]})",
       [](Services& s, const Context& ctx) {
         return summary(s.routing.FetchTemplates(ctx),
                        [](const std::vector<RoutingTemplateDTO>& v) { return fmt::format("{}", v.size()); });
       },
       "2"},
      {"FetchMessages", "GET", "/client/messages?cursor=c+1%2F2&limit=20",
       R"({"items":[{"id":"m1","title":"T"}],"next_cursor":"c2","unread_count":1})",
       [](Services& s, const Context& ctx) {
         return summary(s.engagement.FetchMessages(ctx, "c 1/2", 20), [](const ClientMessagesPageResponse& r) {
           return fmt::format("{} {} {}", r.Messages.at(0).ID, r.NextCursor, r.UnreadCount);
         });
       },
       "m1 c2 1"},
      {"FetchMessage", "GET", "/client/messages/m1", R"({"id":"m1","title":"T","is_read":false})",
       [](Services& s, const Context& ctx) {
         return summary(s.engagement.FetchMessage(ctx, "m1"),
                        [](const ClientMessage& m) { return fmt::format("{} {}", m.Title, m.IsRead.has_value()); });
       },
       "T true"},
      {"MarkMessageRead", "POST", "/client/messages/m1/read", R"({"unread_count":0})",
       [](Services& s, const Context& ctx) {
         return summary(s.engagement.MarkMessageRead(ctx, "m1"),
                        [](const MessageActionResponse& r) { return fmt::format("{}", r.UnreadCount.value_or(-1)); });
       },
       "0"},
      {"MarkAllMessagesRead", "POST", "/client/messages/read-all", R"({"message":"done","unread_count":0})",
       [](Services& s, const Context& ctx) {
         return summary(s.engagement.MarkAllMessagesRead(ctx),
                        [](const MessageActionResponse& r) { return r.Message; });
       },
       "done"},
      {"DeleteMessage", "DELETE", "/client/messages/m1", R"({"message":"deleted"})",
       [](Services& s, const Context& ctx) { return summary(s.engagement.DeleteMessage(ctx, "m1")); }, "ok"},
      {"RedeemPromoCode", "POST", "/client/promo/redeem",
       R"({"promo":{"plan_name":"Pro","duration_days":7},"entitlement":{"is_active":true}})",
       [](Services& s, const Context& ctx) {
         return summary(s.engagement.RedeemPromoCode(ctx, "SPRING"), [](const PromoRedeemResponse& r) {
           return fmt::format("{} {} {}", r.Promo.PlanName, r.Promo.DurationDays, r.Entitlement->IsActive.value());
         });
       },
       "Pro 7 true", R"({"code":"SPRING"})"},
      {"FetchReferralStatus", "GET", "/client/referral/status", referralReply,
       [&](Services& s, const Context& ctx) { return summary(s.engagement.FetchReferralStatus(ctx), referral); },
       "R1 https://r.example/R1 1"},
      {"BindReferral", "POST", "/client/referral/bind", referralReply,
       [&](Services& s, const Context& ctx) { return summary(s.engagement.BindReferral(ctx, "FRIEND"), referral); },
       "R1 https://r.example/R1 1", R"({"referral_code":"FRIEND"})"},
      {"ClaimReferral", "POST", "/client/referral/claim", referralReply,
       [&](Services& s, const Context& ctx) { return summary(s.engagement.ClaimReferral(ctx, 3), referral); },
       "R1 https://r.example/R1 1", R"({"milestone_count":3})"},
      {"FetchPlans", "GET", "/client/plans", R"({"plans":[{"id":"p1","price":4.99}]})",
       [](Services& s, const Context& ctx) {
         return summary(s.purchase.FetchPlans(ctx), [](const std::vector<ClientPlan>& v) {
           return fmt::format("{} {}", v.at(0).ID, v.at(0).Price);
         });
       },
       "p1 4.99"},
      {"FetchPlansFor", "GET", "/client/plans?include_lifetime=1", R"({"plans":[{"id":"life","is_lifetime":true}]})",
       [](Services& s, const Context& ctx) {
         return summary(s.purchase.FetchPlansFor(ctx, true), [](const std::vector<ClientPlan>& v) {
           return fmt::format("{} {}", v.at(0).ID, v.at(0).IsLifetime);
         });
       },
       "life true"},
      {"CreateStripeSession", "POST", "/client/purchase/stripe/create-session",
       R"({"session_id":"cs_1","url":"https://pay.example/cs_1"})",
       [](Services& s, const Context& ctx) {
         return summary(s.purchase.CreateStripeSession(ctx, "p1", "https://ok.example", "https://no.example"),
                        [](const StripeCreateSessionResponse& r) { return r.SessionID + " " + r.URL; });
       },
       "cs_1 https://pay.example/cs_1",
       R"({"plan_id":"p1","success_url":"https://ok.example","cancel_url":"https://no.example"})"},
      {"CreateDirectSession",
       "POST",
       "/client/purchase/stripe/direct-session",
       R"({"url":"https://pay.example/d","status":"open"})",
       [](Services& s, const Context& ctx) {
         return summary(s.purchase.CreateDirectSession(ctx, "idem-1", "p1", "card"),
                        [](const StripeCreateSessionResponse& r) { return r.URL + " " + r.Status; });
       },
       "https://pay.example/d open",
       R"({"plan_id":"p1","checkout_variant":"card"})",
       Auth::kBearer,
       false,
       200,
       {{"Idempotency-Key", "idem-1"}}},
      {"CreateCryptoInvoice",
       "POST",
       "/client/purchase/crypto/invoice",
       R"({"invoice_id":"i1","status":"pending","paid_amount":"0"})",
       [](Services& s, const Context& ctx) {
         return summary(s.purchase.CreateCryptoInvoice(ctx, "idem-2", "p1", "btc", ""),
                        [](const CryptoInvoiceResponse& r) { return r.InvoiceID + " " + base::Dump(r.PaidAmount); });
       },
       "i1 \"0\"",
       R"({"plan_id":"p1","crypto_variant":"btc"})",
       Auth::kBearer,
       false,
       200,
       {{"Idempotency-Key", "idem-2"}}},
      {"GetCryptoInvoice", "GET", "/client/purchase/crypto/invoice/i1",
       R"({"invoice_id":"i1","status":"paid",)"
       R"("paid_amount":0.5})",
       [](Services& s, const Context& ctx) {
         return summary(s.purchase.GetCryptoInvoice(ctx, "i1"),
                        [](const CryptoInvoiceResponse& r) { return r.Status + " " + base::Dump(r.PaidAmount); });
       },
       "paid 0.5"},
      {"CreatePortalSession", "POST", "/client/purchase/stripe/portal-session", R"({"url":"https://portal.example"})",
       [](Services& s, const Context& ctx) {
         return summary(s.purchase.CreatePortalSession(ctx), [](const std::string& u) { return u; });
       },
       "https://portal.example", "{}"},
      {"FetchProfile", "GET", "/user/profile",
       R"({"user":{"id":"u1","email":"a@b.example"},"welcome_gift":{"campaign_id":"w1","days":3}})",
       [](Services& s, const Context& ctx) {
         return summary(s.user.FetchProfile(ctx), [](const ProfileResponse& r) {
           return fmt::format("{} {} {}", r.User.Email, r.WelcomeGift->CampaignID, r.WelcomeGift->Days);
         });
       },
       "a@b.example w1 3"},
      {"UpdatePassword", "PUT", "/user/profile", R"({"message":"updated"})",
       [](Services& s, const Context& ctx) { return summary(s.user.UpdatePassword(ctx, "s3cret!")); }, "ok",
       R"({"password":"s3cret!"})"},
      {"DeleteAccount", "DELETE", "/user/profile", "",
       [](Services& s, const Context& ctx) { return summary(s.user.DeleteAccount(ctx)); }, "ok"},
      {"AckWelcomeGift", "POST", "/client/welcome-gift/ack", "<html>ok</html>",
       [](Services& s, const Context& ctx) { return summary(s.user.AckWelcomeGift(ctx, "w1")); }, "ok",
       R"({"campaign_id":"w1"})"},
      {"FetchDevices", "GET", "/client/devices",
       R"({"devices":[{"id":"7","is_current":true},{"id":"8"}],"device_count":2,"device_limit":3})",
       [](Services& s, const Context& ctx) {
         return summary(s.devices.FetchDevices(ctx), [](const DeviceListResponse& r) {
           return fmt::format("{} {} {}", r.Devices.size(), r.Devices.at(0).IsCurrent.value(), r.DeviceLimit.value());
         });
       },
       "2 true 3"},
      {"RenameDevice", "PUT", "/client/devices/7", R"({"id":"7","name":"Laptop"})",
       [](Services& s, const Context& ctx) {
         return summary(s.devices.RenameDevice(ctx, "7", "Laptop"), [](const DeviceInfo& d) { return d.Name; });
       },
       "Laptop", R"({"name":"Laptop"})"},
      {"RemoveDevice", "DELETE", "/client/devices/8", R"({"message":"removed"})",
       [](Services& s, const Context& ctx) { return summary(s.devices.RemoveDevice(ctx, "8")); }, "ok"},
      {"Regions", "GET", "/client/dedicated-nodes/regions",
       R"({"regions":[{"region_id":"fra","name":"Frankfurt","available":true}],"max_per_user":1})",
       [](Services& s, const Context& ctx) {
         return summary(s.dedicated.Regions(ctx), [](const DedicatedRegionsResponse& r) {
           return fmt::format("{} {} {}", r.Regions.at(0).RegionID, r.Regions.at(0).Available, r.MaxPerUser);
         });
       },
       "fra true 1"},
      {"List", "GET", "/client/dedicated-nodes", R"({"nodes":[{"id":"n1"}],"promo_until":"p"})",
       [](Services& s, const Context& ctx) {
         return summary(s.dedicated.List(ctx), [](const DedicatedNodesResponse& r) {
           return fmt::format("{} {}", r.Nodes.at(0).ID, r.PromoUntil);
         });
       },
       "n1 p"},
      {"Create", "POST", "/client/dedicated-nodes", nodeReply,
       [&](Services& s, const Context& ctx) {
         return summary(s.dedicated.Create(ctx, {.RegionID = "fra", .IdempotencyKey = "k1"}), node);
       },
       "n1 ready 2", R"({"region_id":"fra","idempotency_key":"k1"})"},
      {"Get", "GET", "/client/dedicated-nodes/n1", nodeReply,
       [&](Services& s, const Context& ctx) { return summary(s.dedicated.Get(ctx, "n1"), node); }, "n1 ready 2"},
      {"ReplaceIP", "POST", "/client/dedicated-nodes/n1/replace-ip", nodeReply,
       [&](Services& s, const Context& ctx) { return summary(s.dedicated.ReplaceIP(ctx, "n1"), node); }, "n1 ready 2",
       "{}"},
      {"Delete", "DELETE", "/client/dedicated-nodes/n1", nodeReply,
       [&](Services& s, const Context& ctx) { return summary(s.dedicated.Delete(ctx, "n1"), node); }, "n1 ready 2"},
      {"Accept", "POST", "/client/diagnostics/requests/dr-1/accept",
       R"({"id":"dr-1","status":"accepted","verbose_until":"2030-01-01T00:00:00Z","expires_at":"2030-01-02T00:00:00Z"})",
       [](Services& s, const Context& ctx) {
         return summary(s.diagnostics.Accept(ctx, "dr-1"), [](const DiagnosticsRequest& r) {
           return fmt::format("{} {} {}", r.ID, r.Status, r.VerboseUntil.has_value());
         });
       },
       "dr-1 accepted true", "", Auth::kBearer, true},
      {"Decline", "POST", "/client/diagnostics/requests/dr-1/decline",
       R"({"id":"dr-1","status":"declined","expires_at":"2030-01-02T00:00:00Z"})",
       [](Services& s, const Context& ctx) {
         return summary(s.diagnostics.Decline(ctx, "dr-1"),
                        [](const DiagnosticsRequest& r) { return fmt::format("{} {}", r.ID, r.Status); });
       },
       "dr-1 declined", "", Auth::kBearer, true},
      {"CreateFeedback", "POST", "/user/feedback", R"({"message":"thanks","feedback_id":"fb-1"})",
       [](Services& s, const Context& ctx) {
         return summary(s.diagnostics.CreateFeedback(ctx, {.Type = "bug", .Subject = "S", .Message = "M"}),
                        [](const FeedbackResponse& r) { return r.Message + " " + r.FeedbackID; });
       },
       "thanks fb-1", R"({"type":"bug","subject":"S","message":"M","platform":"windows","app_version":"9.9.9"})",
       Auth::kBearer, true, 201},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fb_.ClearRules();
    fb_.ClearLog();
    fb_.On("GET", "/api/v1/ping", Reply::Json(200, "{}"));
    fb_.On(row.method, std::string("/api/v1") + row.target, Reply::Json(row.status, row.reply));

    EXPECT_EQ(row.call(*svc_, Background()), row.decoded);

    auto reqs = sent();
    ASSERT_EQ(reqs.size(), 1u);
    const LoggedRequest& r = reqs[0];
    EXPECT_EQ(r.method, row.method);
    EXPECT_EQ(r.Target(), std::string("/api/v1") + row.target);
    EXPECT_EQ(r.body, row.body);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    switch (row.auth) {
      case Auth::kBearer:
        EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
        break;
      case Auth::kNone:
        EXPECT_FALSE(r.HasHeader("Authorization"));
        break;
      case Auth::kGuest:
        EXPECT_EQ(r.Header("Authorization"), "Bearer guest-tok");
        break;
    }
    EXPECT_EQ(r.Header("X-Client-Version"), row.identity ? "9.9.9" : version::AppVersion());
    EXPECT_EQ(r.Header("X-Client-Channel"), "direct");
    EXPECT_EQ(r.headers.count("X-Client-Version"), 1u);
    for (const auto& [name, value] : row.headers) EXPECT_EQ(r.Header(name), value) << name;
  }
}

}  // namespace
}  // namespace ormel::api

// The operations that do more than one plain call: identifiers in paths, the traffic-state
// forms, the diagnostics upload, request answers and feedback limits, and no-replay calls.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/testing/loopback.h"
#include "internal/api/client.h"
#include "internal/api/service_account.h"
#include "internal/api/service_config.h"
#include "internal/api/service_dedicated.h"
#include "internal/api/service_diagnostics.h"
#include "internal/api/service_engagement.h"
#include "internal/api/service_purchase.h"
#include "internal/api/service_servers.h"
#include "internal/base/text.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::api {
namespace {

namespace errors = base::errors;
using base::Background;
using base::Context;
using base::Error;
using tools::FakeBackend;
using tools::LoggedRequest;
using tools::Reply;


// Runs the services against a local fake backend with two base URLs and a fixed token, so tests
// can compare the exact requests that went out.
class ServiceRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two listeners, so a test can stop the first and see whether a call moves on to the second. A
    // failed assertion here keeps the test body from running.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(fb_.AddListener());
    fb_.On("GET", "/api/v1/ping", Reply::Json(200, "{}"));
    client_ = NewClient(LoopbackOnlyForTests(), WithChannel("dev"), WithBaseURLCandidates(fb_.BaseURLs()),
                        WithTokenProvider([](const Context&) -> base::Result<std::string> { return "tok"; }));
  }

  // The logged requests without pings, which the client may send by itself and which would upset
  // the counts.
  std::vector<LoggedRequest> sent() {
    std::vector<LoggedRequest> out;
    for (auto& r : fb_.Requests()) {
      if (r.path != "/api/v1/ping") out.push_back(r);
    }
    return out;
  }

  FakeBackend fb_;
  std::shared_ptr<Client> client_;
};

// Turns success into "ok", so success and failure can be compared against one expected string.
std::string errorText(const Error& e) { return e ? e.Message() : "ok"; }
template <class T>
std::string errorText(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// Checks that an identifier fills exactly one path segment in the operations listed: it is either
// refused or escaped, and can never change which path is called.
TEST_F(ServiceRulesTest, IdentifiersStayOneSegment) {
  EngagementService engagement(client_);
  DeviceService devices(client_);
  DedicatedNodeService dedicated(client_);
  PurchaseService purchase(client_);
  ServerService servers(client_);
  DiagnosticsService diagnostics = NewDiagnosticsService(client_, kTestIdentity);
  // One operation under test. The kind is the text its refusal starts with, and the expected
  // target is the prefix, the escaped ID and the suffix joined.
  struct Op {
    const char* kind;
    const char* prefix;  // of the path the operation sends to
    const char* suffix;
    std::function<std::string(std::string_view)> call;
  };
  const Context ctx = Background();
  // Results of different types are reduced to text, so one table covers them all. Decline is
  // absent because it runs through the same requestAction as Accept.
  const Op ops[] = {
      {"server ID", "/api/v1/client/config/", "", [&](auto id) { return errorText(servers.FetchConfig(ctx, id)); }},
      {"message ID", "/api/v1/client/messages/", "",
       [&](auto id) { return errorText(engagement.FetchMessage(ctx, id)); }},
      {"message ID", "/api/v1/client/messages/", "/read",
       [&](auto id) { return errorText(engagement.MarkMessageRead(ctx, id)); }},
      {"message ID", "/api/v1/client/messages/", "",
       [&](auto id) { return errorText(engagement.DeleteMessage(ctx, id)); }},
      {"invoice ID", "/api/v1/client/purchase/crypto/invoice/", "",
       [&](auto id) { return errorText(purchase.GetCryptoInvoice(ctx, id)); }},
      {"device ID", "/api/v1/client/devices/", "",
       [&](auto id) { return errorText(devices.RenameDevice(ctx, id, "n")); }},
      {"device ID", "/api/v1/client/devices/", "", [&](auto id) { return errorText(devices.RemoveDevice(ctx, id)); }},
      {"node ID", "/api/v1/client/dedicated-nodes/", "", [&](auto id) { return errorText(dedicated.Get(ctx, id)); }},
      {"node ID", "/api/v1/client/dedicated-nodes/", "/replace-ip",
       [&](auto id) { return errorText(dedicated.ReplaceIP(ctx, id)); }},
      {"node ID", "/api/v1/client/dedicated-nodes/", "", [&](auto id) { return errorText(dedicated.Delete(ctx, id)); }},
      {"diagnostics request ID", "/api/v1/client/diagnostics/requests/", "/accept",
       [&](auto id) { return errorText(diagnostics.Accept(ctx, id)); }},
  };
  // Refused before anything is sent: resolution would turn these into another path.
  for (const auto& op : ops) {
    for (std::string_view id : {".", ".."}) {
      SCOPED_TRACE(fmt::format("{}{} {}", op.prefix, op.suffix, id));
      EXPECT_EQ(op.call(id), fmt::format("{}: invalid path segment {}", op.kind, base::Quote(id)));
    }
    // An empty diagnostics request ID is caught earlier by the blank check, with a message of its
    // own that is tested below.
    if (std::string_view(op.kind) != "diagnostics request ID") {
      EXPECT_EQ(op.call(""), fmt::format("{}: invalid path segment \"\"", op.kind));
    }
  }
  EXPECT_EQ(errorText(diagnostics.Accept(ctx, " \t")), "diagnostics request ID is required");
  EXPECT_TRUE(sent().empty());

  // Anything else is escaped into its one segment.
  fb_.SetDefaultReply(Reply::Json(200, "{}"));
  for (const auto& op : ops) {
    // The slash in "a/../b" becomes %2F, so its dots stay inside the segment. In "%2e%2e" the
    // percent signs are escaped, so decoding once gives back the text and not "..". Three dots
    // have no special meaning in a path and pass unchanged.
    for (auto [id, escaped] : std::vector<std::pair<std::string, std::string>>{
             {"a/../b", "a%2F..%2Fb"}, {"q?x=1#f", "q%3Fx=1%23f"}, {"%2e%2e", "%252e%252e"}, {"...", "..."}}) {
      // Cleared for each ID, so the count of one below refers to this call alone.
      fb_.ClearLog();
      SCOPED_TRACE(fmt::format("{}{} {}", op.prefix, op.suffix, id));
      // The result is ignored: "{}" does not satisfy Accept, for example, but the request has been
      // logged by then.
      op.call(id);
      auto reqs = sent();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].Target(), op.prefix + escaped + op.suffix);
    }
  }
}

// Pins the query of the configuration call: which parameters appear when their values are empty,
// and in what order.
TEST_F(ServiceRulesTest, AppConfigQuery) {
  fb_.SetDefaultReply(Reply::Json(200, "{}"));
  base::Json reply;
  // An Error converts to true on failure, so ASSERT_FALSE asks for success here.
  ASSERT_FALSE(NewConfigService(client_, kTestIdentity).FetchAppConfig(Background(), "", ReplyTarget::Into(reply)));
  ASSERT_FALSE(
      NewConfigService(client_, {"", "ormel", ""}).FetchAppConfig(Background(), "7", ReplyTarget::Into(reply)));
  auto reqs = sent();
  ASSERT_EQ(reqs.size(), 2u);
  // The empty build is still sent as "build=".
  EXPECT_EQ(reqs[0].Target(), "/api/v1/client/config?app_version=9.9.9&build=&platform=windows&product=ormel");
  // The empty platform and app version are left out altogether, unlike the empty build above.
  EXPECT_EQ(reqs[1].Target(), "/api/v1/client/config?build=7&product=ormel");
}

// The app configuration's token is optional, so the call guards the session generation
// itself: no Authorization without a token, and nothing of an older session's reply kept.
TEST(AppConfigSession, OptionalTokenAndGeneration) {
  FakeBackend fb;
  ASSERT_TRUE(fb.AddListener());
  // Atomic because the reply handler further down changes it while a call is in progress.
  std::atomic<uint64_t> gen{1};
  std::string token;
  std::mutex tokenMu;
  auto client = NewClient(LoopbackOnlyForTests(), WithChannel("dev"), WithBaseURLCandidates(fb.BaseURLs()),
                          WithGenerationProvider([&] { return gen.load(); }),
                          WithTokenProvider([&](const Context&) -> base::Result<std::string> {
                            std::lock_guard lock(tokenMu);
                            // The token "fail" is a switch for this test that makes the provider
                            // return an error.
                            if (token == "fail") return base::Fail(errors::New("token store broken"));
                            return token;
                          }));
  ConfigService config = NewConfigService(client, kTestIdentity);
  // Takes the same lock as the provider, so a token is never read halfway through a change.
  auto setToken = [&](std::string t) {
    std::lock_guard lock(tokenMu);
    token = std::move(t);
  };
  fb.On("GET", "/api/v1/client/config", Reply::Json(200, R"({"min_version":"2.0"})"));

  base::Json reply;
  // The token is still empty here, and the call must succeed without one.
  ASSERT_FALSE(config.FetchAppConfig(Background(), "1", ReplyTarget::Into(reply)));
  EXPECT_EQ(reply.value("min_version", ""), "2.0");
  setToken("  t-1 ");
  ASSERT_FALSE(config.FetchAppConfig(Background(), "1", ReplyTarget::Into(reply)));
  auto reqs = fb.Requests();
  // The log is not filtered here, so a ping in addition to the two calls would fail this count.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  // The token was stored as "  t-1 "; the surrounding spaces must not reach the header.
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer t-1");

  // A context of an older session sends nothing.
  fb.ClearLog();
  // The context expects generation 0 while the provider reports 1, so the mismatch is known before
  // sending.
  Error stale = config.FetchAppConfig(WithExpectedGeneration(Background(), 0), "1", ReplyTarget::Into(reply));
  EXPECT_TRUE(errors::Is(stale, ErrStaleSession));
  EXPECT_TRUE(fb.Requests().empty());

  // A token store failure is the call's error.
  setToken("fail");
  EXPECT_EQ(errorText(config.FetchAppConfig(Background(), "1", ReplyTarget::Into(reply))), "token store broken");

  // The session changes while the request runs: the reply is dropped, not decoded.
  setToken("");
  fb.ClearRules();
  // Raising the generation inside the handler places the change between sending the request and
  // decoding its reply, which a change made before the call would not test.
  fb.OnRequest("GET", "/api/v1/client/config", [&](const LoggedRequest&) {
    gen = 2;
    return Reply::Json(200, R"({"min_version":"3.0"})");
  });
  // Starts as an empty object, so any decoding of the late reply would show up as a min_version
  // member.
  base::Json untouched = base::Json::object();
  Error changed = config.FetchAppConfig(Background(), "2", ReplyTarget::Into(untouched));
  EXPECT_TRUE(errors::Is(changed, ErrStaleSession)) << errorText(changed);
  EXPECT_EQ(untouched, base::Json::object());
}

// With both lists filled, Messages must keep its single entry instead of taking over the two
// items.
TEST_F(ServiceRulesTest, MessagesPage) {
  EngagementService engagement(client_);
  fb_.On("GET", "/api/v1/client/messages",
         Reply::Json(200, R"({"messages":[{"id":"m"}],"items":[{"id":"i1"},{"id":"i2"}]})"));
  // An empty cursor and a limit of 0 mean no query at all, which the target checked at the end
  // confirms.
  auto page = engagement.FetchMessages(Background(), "", 0);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->Messages.size(), 1u);  // a filled list stays as it is
  EXPECT_EQ(page->Messages[0].ID, "m");
  EXPECT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(sent().at(0).Target(), "/api/v1/client/messages");
}

// Covers both shapes of the traffic state, where the network access is taken from, and which
// malformed parts fail the call.
TEST_F(ServiceRulesTest, TrafficStateWrappedOrBare) {
  TrafficService traffic(client_);
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // remaining, access mode (or "none"), access allowed (or "?")
  };
  // "none" means no access record, while two adjacent spaces mean a record with an empty mode. A
  // null beside the state therefore gives "5  ?", but an undecodable one gives "5 none ?". The 3
  // in the null state case comes from the outer object, and an empty body leaves the remaining
  // traffic at 0.
  const Case cases[] = {
      {"wrapped, access beside",
       R"({"traffic_state":{"traffic_remaining":5},"network_access":{"mode":"denied","allowed":false}})",
       "5 denied false"},
      {"wrapped, own access kept",
       R"({"traffic_state":{"traffic_remaining":5,"network_access":{"mode":"full"}},"network_access":{"mode":"denied"}})",
       "5 full ?"},
      {"wrapped, null access beside", R"({"traffic_state":{"traffic_remaining":5},"network_access":null})", "5  ?"},
      {"wrapped, bad access beside ignored",
       R"({"traffic_state":{"traffic_remaining":5},"network_access":{"allowed":"x"}})", "5 none ?"},
      {"null state reads the object itself", R"({"traffic_state":null,"traffic_remaining":3})", "3 none ?"},
      {"bare", R"({"traffic_remaining":4,"network_access":{"allowed":true}})", "4  true"},
      {"empty body", "", "0 none ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fb_.On("GET", "/api/v1/client/traffic-state", Reply::Json(200, c.body));
    auto t = traffic.FetchTrafficState(Background());
    ASSERT_TRUE(t) << t.error().Message();
    std::string access = "none ?";
    if (t->NetworkAccess) {
      const auto& a = *t->NetworkAccess;
      // Allowed has three outcomes: true, false, or "?" when the reply did not give it, which must
      // not read as false.
      access = a.Mode + " " + (a.Allowed ? (*a.Allowed ? "true" : "false") : "?");
    }
    EXPECT_EQ(fmt::format("{} {}", t->TrafficRemaining, access), c.want);
  }
  // A state that cannot be decoded is a decoding failure, not a network one.
  for (std::string body : {R"({"traffic_state":{"traffic_used":"lots"}})", R"({"traffic_used":1.5})", "[1]"}) {
    SCOPED_TRACE(body);
    fb_.On("GET", "/api/v1/client/traffic-state", Reply::Json(200, body));
    auto t = traffic.FetchTrafficState(Background());
    ASSERT_FALSE(t);
    // The prefix names the endpoint's own path without "/api/v1", whichever of the two decoding
    // steps failed.
    EXPECT_TRUE(t.error().Message().starts_with("decode /client/traffic-state: ")) << t.error().Message();
    EXPECT_FALSE(IsNetworkError(t.error()));
  }
}

// The multipart body expected for these parts, with the boundary the request announced.
std::string expectedForm(const LoggedRequest& r, std::string_view archive,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
  // The boundary is random, so it is read from the request's header; the body must then use that
  // same one.
  std::string type = r.Header("Content-Type");
  const std::string marker = "multipart/form-data; boundary=";
  EXPECT_TRUE(type.starts_with(marker)) << type;
  // EXPECT_TRUE above does not stop the function, so the offset is capped: substr throws when it
  // starts past the end of the string.
  std::string boundary = type.substr(std::min(marker.size(), type.size()));
  // 30 random bytes written as two hex digits each.
  EXPECT_EQ(boundary.size(), 60u);
  std::string b = "--" + boundary +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"diagnostics.zip\"\r\n"
                  "Content-Type: application/octet-stream\r\n\r\n" +
                  std::string(archive);
  // The parts are compared in the order given, so the callers must list the fields as the upload
  // writes them.
  for (const auto& [name, value] : fields) {
    b += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value;
  }
  return b + "\r\n--" + boundary + "--\r\n";
}

// Follows an upload from its exact bytes on the wire through the size limits to the checks on the
// reply.
TEST_F(ServiceRulesTest, DiagnosticsUpload) {
  DiagnosticsService diagnostics = NewDiagnosticsService(client_, kTestIdentity);
  fb_.On("POST", "/api/v1/client/diagnostics", Reply::Json(200, R"({"code":"ABC123","expires_at":"2030-01-01"})"));

  // The explicit length of 8 keeps the final zero byte, where a view made from the literal alone
  // would stop. It shows that binary content gets through whole.
  auto up = diagnostics.Upload(Background(), std::string_view("PK\x03\x04zip\0", 8), "manual", "fb-1", "dr-1");
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->Code, "ABC123");
  EXPECT_EQ(up->ExpiresAt, "2030-01-01");
  auto reqs = sent();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("X-Client-Version"), "9.9.9");
  EXPECT_EQ(reqs[0].body, expectedForm(reqs[0], std::string_view("PK\x03\x04zip\0", 8),
                                       {{"trigger", "manual"}, {"feedback_id", "fb-1"}, {"request_id", "dr-1"}}));

  // The limit itself is allowed; only the file part without the optional fields.
  fb_.ClearLog();
  std::string big(kMaxDiagnosticsArchive, 'z');
  ASSERT_TRUE(diagnostics.Upload(Background(), big, "", "", ""));
  reqs = sent();
  ASSERT_EQ(reqs.size(), 1u);
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print two bodies of 5 MB.
  EXPECT_TRUE(reqs[0].body == expectedForm(reqs[0], big, {}));

  // Refused locally as the backend would refuse them.
  fb_.ClearLog();
  // One byte above the limit, 5,000,001, gives 413 and an empty archive gives 400.
  for (auto [archive, status, code] :
       {std::tuple{std::string(kMaxDiagnosticsArchive + 1, 'z'), 413, "DIAGNOSTICS_TOO_LARGE"},
        std::tuple{std::string(), 400, "DIAGNOSTICS_INVALID_FILE"}}) {
    auto r = diagnostics.Upload(Background(), archive, "manual", "", "");
    ASSERT_FALSE(r);
    auto api = AsAPIError(r.error());
    // A local refusal must be readable as an APIError, just like one that came from the backend.
    ASSERT_TRUE(api.has_value());
    EXPECT_EQ(api->StatusCode, status);
    EXPECT_EQ(api->Code, code);
  }
  // Proves that both refusals were made before any request.
  EXPECT_TRUE(sent().empty());

  // Only 200 is success, and the code must be there.
  fb_.On("POST", "/api/v1/client/diagnostics", Reply::Json(201, R"({"code":"ABC123"})"));
  auto created = diagnostics.Upload(Background(), "zip", "", "", "");
  ASSERT_FALSE(created);
  // The reply held a valid code, so the status alone caused the failure. If the error were of
  // another kind, value_or would supply a default one and the comparison would fail cleanly.
  EXPECT_EQ(AsAPIError(created.error()).value_or(APIError()).StatusCode, 201);
  fb_.On("POST", "/api/v1/client/diagnostics", Reply::Json(200, ""));
  // An empty body with status 200 passes the status check and leaves the code empty, so the later
  // check has to catch it.
  EXPECT_EQ(errorText(diagnostics.Upload(Background(), "zip", "", "", "")), "diagnostics response missing code");
}

// An answer counts only if the reply names the same request and the status that belongs to the
// action.
TEST_F(ServiceRulesTest, DiagnosticsRequestAnswerMustMatch) {
  DiagnosticsService diagnostics = NewDiagnosticsService(client_, kTestIdentity);
  struct Case {
    bool accept;
    std::string reply;
    std::string want;
  };
  // The failing replies mostly differ from a good one in a single point: the status, the ID, a
  // leading space or a capital letter. The empty reply leaves both members blank.
  const Case cases[] = {
      {true, R"({"id":"dr-1","status":"accepted"})", "ok"},
      {true, R"({"id":"dr-1","status":"declined"})", "diagnostics request response is inconsistent"},
      {true, R"({"id":"dr-2","status":"accepted"})", "diagnostics request response is inconsistent"},
      {true, R"({"id":" dr-1","status":"accepted"})", "diagnostics request response is inconsistent"},
      {true, "", "diagnostics request response is inconsistent"},
      {false, R"({"id":"dr-1","status":"declined"})", "ok"},
      {false, R"({"id":"dr-1","status":"Declined"})", "diagnostics request response is inconsistent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Set as the default reply because accepting and declining go to different paths.
    fb_.SetDefaultReply(Reply::Json(200, c.reply));
    auto r = c.accept ? diagnostics.Accept(Background(), "dr-1") : diagnostics.Decline(Background(), "dr-1");
    EXPECT_EQ(errorText(r), c.want);
  }
}

// Checks the field limits, the shortening of a long message, and the refusals before and after
// sending.
TEST_F(ServiceRulesTest, FeedbackLimits) {
  DiagnosticsService diagnostics = NewDiagnosticsService(client_, kTestIdentity);
  fb_.On("POST", "/api/v1/user/feedback", Reply::Json(201, R"({"message":"ok","feedback_id":"fb-9"})"));

  // Characters, not bytes: "é" is two bytes, "😀" four.
  std::string type40;
  for (int i = 0; i < 40; ++i) type40 += "é";
  std::string subject300(300, 's');
  // The empty platform must take the identity's value, while the given app version is kept and
  // merely cut.
  FeedbackRequest req{.Type = type40,
                      .Subject = subject300,
                      .Message = "hello",
                      .Platform = "",
                      .AppVersion = "1.2.3-with-a-very-long-suffix",
                      .DeviceInfo = std::string(300, 'd')};
  ASSERT_TRUE(diagnostics.CreateFeedback(Background(), req));
  auto body = base::Parse(sent().at(0).body);
  ASSERT_TRUE(body);
  // The 40 two-byte characters are cut to 30, which is 60 bytes; a limit counted in bytes would
  // have kept 15.
  EXPECT_EQ(base::RuneCount((*body)["type"].get<std::string>()), 30u);
  EXPECT_EQ((*body)["subject"].get<std::string>().size(), 255u);
  EXPECT_EQ((*body)["platform"], "windows");
  // Exactly the first 20 characters of the version given above.
  EXPECT_EQ((*body)["app_version"], "1.2.3-with-a-very-lo");
  EXPECT_EQ((*body)["device_info"].get<std::string>().size(), 255u);

  // A message too long for a 64 KiB body keeps the longest prefix that fits.
  std::string message;
  while (message.size() < 70'000) message += "😀\"ab";
  // Each repeat is 7 bytes, and its quote needs a backslash in JSON, so the body grows beyond the
  // 70,000 raw bytes. A cut based on the raw length would still be too large.
  auto limited = limitFeedback({.Type = "bug", .Subject = "S", .Message = message}, kTestIdentity);
  ASSERT_TRUE(limited);
  auto size = [](const FeedbackRequest& r) {
    base::OrderedJson j;
    to_json(j, r);
    return base::Dump(j).size();
  };
  EXPECT_LE(size(*limited), kMaxFeedbackBody);
  EXPECT_TRUE(message.starts_with(limited->Message));
  // The cut must fall between characters, never inside the four bytes of an emoji.
  EXPECT_TRUE(base::ValidUTF8(limited->Message));
  FeedbackRequest longer = *limited;
  // One character more than was kept must exceed the limit, which proves that the prefix is the
  // longest possible and not just one that fits.
  longer.Message = base::TruncateRunes(message, base::RuneCount(limited->Message) + 1);
  EXPECT_GT(size(longer), kMaxFeedbackBody);

  fb_.ClearLog();
  ASSERT_TRUE(diagnostics.CreateFeedback(Background(), {.Type = "bug", .Subject = "S", .Message = message}));
  // Measures the body that really arrived, so a difference between the size calculation and the
  // encoding used for sending would show here.
  EXPECT_LE(sent().at(0).body.size(), kMaxFeedbackBody);

  // Blank fields are refused before anything is sent; the backend must answer 201 with an id.
  fb_.ClearLog();
  // Whitespace alone counts as blank, in the message as well as in the type.
  for (FeedbackRequest bad : {FeedbackRequest{.Type = "bug", .Subject = "S", .Message = " \n\t"},
                              FeedbackRequest{.Type = " ", .Subject = "S", .Message = "m"},
                              FeedbackRequest{.Type = "bug", .Subject = "", .Message = "m"}}) {
    EXPECT_EQ(errorText(diagnostics.CreateFeedback(Background(), bad)),
              "feedback type, subject and message are required");
  }
  EXPECT_TRUE(sent().empty());
  fb_.On("POST", "/api/v1/user/feedback", Reply::Json(201, R"({"message":"ok"})"));
  // The right status without an ID is still a failure.
  EXPECT_EQ(errorText(diagnostics.CreateFeedback(Background(), {.Type = "bug", .Subject = "S", .Message = "m"})),
            "feedback response missing feedback_id");
  fb_.On("POST", "/api/v1/user/feedback", Reply::Json(200, R"({"message":"ok","feedback_id":"fb-9"})"));
  auto ok200 = diagnostics.CreateFeedback(Background(), {.Type = "bug", .Subject = "S", .Message = "m"});
  ASSERT_FALSE(ok200);
  // The opposite case: the ID is present, but 200 is not the 201 that feedback expects.
  EXPECT_EQ(AsAPIError(ok200.error()).value_or(APIError()).StatusCode, 200);
}

// Replacing an address must not be repeated, and a 307 asks the client to send the same POST again
// elsewhere.
TEST_F(ServiceRulesTest, ReplaceIPNeverFollowsARedirect) {
  DedicatedNodeService dedicated(client_);
  Reply moved = Reply::Json(307, "");
  // Points to a path on the same host that the default reply answers with 200. Following the
  // redirect would make the call succeed with two requests, so both checks below would notice it.
  moved.headers = {{"Location", fb_.BaseURL(0) + "client/dedicated-nodes/n1/other"}};
  fb_.On("POST", "/api/v1/client/dedicated-nodes/n1/replace-ip", moved);
  fb_.SetDefaultReply(Reply::Json(200, R"({"node":{"id":"n1"}})"));
  auto r = dedicated.ReplaceIP(Background(), "n1");
  ASSERT_FALSE(r);
  // The redirect surfaces as an APIError with its own status instead of being acted on.
  EXPECT_EQ(AsAPIError(r.error()).value_or(APIError()).StatusCode, 307);
  auto reqs = sent();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "{}");
}

// A call that may go out once must fail with its first base URL, even when another one could
// answer.
TEST_F(ServiceRulesTest, SingleAttemptNeverTriesAnotherBaseURL) {
  DiagnosticsService diagnostics = NewDiagnosticsService(client_, kTestIdentity);
  fb_.SetDefaultReply(Reply::Json(201, R"({"message":"ok","feedback_id":"fb-1"})"));
  // The second listener keeps running and would reply with a valid 201, so switching to it would
  // turn the expected failure into success.
  fb_.StopListener(0);
  auto r = diagnostics.CreateFeedback(Background(), {.Type = "bug", .Subject = "S", .Message = "m"});
  ASSERT_FALSE(r);
  // The refused connection must stay recognisable in the error returned to the caller.
  EXPECT_TRUE(platform::IsConnectionRefused(r.error())) << r.error().Message();
  EXPECT_TRUE(fb_.Requests().empty());  // not even a ping of the other one
}

// A reply of the wrong shape must be reported as a decoding failure with its path, and must not
// pass for a connection problem.
TEST_F(ServiceRulesTest, ReplyThatCannotBeDecoded) {
  ServerService servers(client_);
  // The port is a string where the record needs a number.
  fb_.On("GET", "/api/v1/client/servers", Reply::Json(200, R"({"servers":[{"port":"443"}]})"));
  auto r = servers.FetchServers(Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("decode /client/servers: ")) << r.error().Message();
  EXPECT_FALSE(IsNetworkError(r.error()));
}

// Tests the rule from both sides: status 404 and an empty code are needed together.
TEST(DedicatedFeature, OffOnlyForA404WithoutCode) {
  auto apiError = [](int status, std::string code) {
    auto e = std::make_shared<APIError>();
    e->StatusCode = status;
    e->Code = std::move(code);
    return Error(std::shared_ptr<const base::ErrorNode>(std::move(e)));
  };
  EXPECT_TRUE(IsDedicatedFeatureOff(apiError(404, "")));
  // The APIError must be found inside an error that adds text around it.
  EXPECT_TRUE(IsDedicatedFeatureOff(errors::Errorf("list: {}", apiError(404, ""))));
  // With a code, the 404 speaks of one node that is missing and must stay a failure.
  EXPECT_FALSE(IsDedicatedFeatureOff(apiError(404, "NODE_NOT_FOUND")));
  EXPECT_FALSE(IsDedicatedFeatureOff(apiError(403, "")));
  EXPECT_FALSE(IsDedicatedFeatureOff(errors::New("connection refused")));
  // An empty Error stands for success, which must not be taken for a feature that is switched off.
  EXPECT_FALSE(IsDedicatedFeatureOff(Error()));
}

}  // namespace
}  // namespace ormel::api

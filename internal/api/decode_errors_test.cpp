// JSON errors are never network errors, and error bodies with a number out of range.
//
// An error body with one number no double can hold lost every field, so a 503
// "EXTERNAL_NODE_OFFLINE" failed over as a bare 503 and read as S2. (The app configuration's
// replies of the wrong shape are tested with its record, in internal/appconfig.)

#include <gtest/gtest.h>

#include <mutex>

#include "internal/api/client.h"
#include "internal/api/testing/loopback.h"
#include "internal/base/json.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::api {
namespace {

namespace errors = base::errors;
using base::Background;
using tools::FakeBackend;
using tools::Reply;

// Runs a fake backend with two listeners, because a failover can only be seen when the client has
// a second base URL to go to. Ping is answered on purpose, so a probe would succeed and show up in
// the request counts.
class DecodeErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(fb_.AddListener());
    fb_.On("GET", "/api/v1/ping", Reply::Json(200, "{}"));
  }
  // The observer captures this and appends to reports_ under mu_, so a client must be released
  // before the fixture goes. A test that holds it in a local variable meets this, since locals die
  // first.
  std::shared_ptr<Client> client() {
    return NewClient(LoopbackOnlyForTests(), WithChannel("dev"), WithBaseURLCandidates(fb_.BaseURLs()),
                     WithContextRequestObserver([this](const base::Context&, const RequestObservation& o) {
                       std::lock_guard lock(mu_);
                       reports_.push_back(o);
                     }));
  }
  std::vector<RequestObservation> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  FakeBackend fb_;
  std::mutex mu_;
  std::vector<RequestObservation> reports_;
};

// Covers a syntax error, the same error wrapped in more text, and a type error from reading the
// string "1" into an integer. The last check is the reverse: a plain error whose text starts with
// "json:" still counts as a network error, so the decision rests on the error's type and not its
// wording.
TEST_F(DecodeErrorsTest, JSONSyntaxAndTypeErrorsAreNeverNetworkErrors) {
  auto syntax = base::Parse("{");
  ASSERT_FALSE(syntax);
  EXPECT_FALSE(IsNetworkError(syntax.error()));
  EXPECT_FALSE(IsNetworkError(errors::Errorf("fetch: {}", syntax.error())));
  int64_t n = 0;
  base::Error type = base::Get(*base::Parse(R"({"n":"1"})"), "n", n);
  ASSERT_TRUE(type);
  EXPECT_FALSE(IsNetworkError(type));
  EXPECT_TRUE(IsNetworkError(errors::New("json: something that only reads like one")));
}

// A double ends near 1.8e308, so 1e400, -1e999 and 1e309 do not fit and their fields stay 0 while
// the neighbours are kept. 1.5e308 does fit and is cut to 86400 seconds instead. A quoted "7" is
// read as the number 7, and 1e400 inside a string is ordinary text.
TEST(ErrorBody, OneNumberOutOfRangeLeavesOnlyItsFieldEmpty) {
  struct Case {
    int status;
    std::string body;
    std::string code, error, message;
    int64_t retry, limit, active;
  };
  const std::vector<Case> cases = {
      {503, R"({"code":"EXTERNAL_NODE_OFFLINE","retry_after":1e400,"offline_reason":"maintenance"})",
       "EXTERNAL_NODE_OFFLINE", "", "", 0, 0, 0},
      {403, R"({"error":"device_limit_exceeded","device_limit":-1e999,"active_count":3})", "", "device_limit_exceeded",
       "", 0, 0, 3},
      {429, R"({"message":"slow down","retry_after":30,"active_count":1e309})", "", "", "slow down", 30, 0, 0},
      // A huge wait is held to a day.
      {503, R"({"code":"X","retry_after":1.5e308,"device_limit":"7"})", "X", "", "", 86400, 7, 0},
      {500, R"({"code":"1e400 in a string","retry_after":2})", "1e400 in a string", "", "", 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    base::Error err = decodeAPIError(c.status, nullptr, c.body);
    const APIError* e = errors::As<APIError>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->StatusCode, c.status);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->ErrorText, c.error);
    EXPECT_EQ(e->MessageText, c.message);
    EXPECT_EQ(e->RetryAfter, c.retry);
    EXPECT_EQ(e->DeviceLimit, c.limit);
    EXPECT_EQ(e->ActiveCount, c.active);
    EXPECT_EQ(e->Raw, c.body);
  }
  base::Error offlineErr = decodeAPIError(503, nullptr, cases[0].body);
  auto offline = errors::As<APIError>(offlineErr);
  EXPECT_TRUE(offline->IsNodeOffline());
  EXPECT_EQ(offline->OfflineReason, "maintenance");
}

// The offline code describes the node, not the backend host, so trying another base URL would not
// help. One request in total and no ping show that the client stopped at the first reply, even
// with the unreadable retry_after beside the code.
TEST_F(DecodeErrorsTest, AnOfflineNodeWithAnOutOfRangeNumberDoesNotFailOver) {
  fb_.On("GET", "/api/v1/client/servers",
         Reply::Json(503, R"({"code":"EXTERNAL_NODE_OFFLINE","retry_after":1e400})"));
  auto cl = client();
  Endpoint ep;
  ep.Path = "/client/servers";
  base::Error err = cl->Do(Background(), ep, MethodGet);
  const APIError* e = errors::As<APIError>(err);
  ASSERT_NE(e, nullptr) << err;
  EXPECT_TRUE(e->IsNodeOffline()) << err;
  EXPECT_EQ(err.Message(), "api error: status 503: EXTERNAL_NODE_OFFLINE");
  EXPECT_EQ(fb_.CountFor("GET", "/api/v1/client/servers"), 1u) << "failed over to the second base URL";
  EXPECT_EQ(fb_.CountFor("GET", "/api/v1/ping"), 0u);
}

}  // namespace
}  // namespace ormel::api

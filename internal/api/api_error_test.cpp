/*
 * Checks how a non-success reply becomes an error value and how such values are told apart. The
 * cases before the last pass a status, a body and sometimes headers through decodeAPIError, or raw
 * text through rawInt, and look at the fields, texts and predicates that come out. The last test
 * starts from errors of several origins and checks which count as network errors. No connection is
 * opened: replies, headers, transport errors and contexts are built by hand.
 */
#include "internal/api/api_error.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/json.h"

namespace ormel::api {
namespace {

namespace errors = base::errors;

// Looks through any wrapping, such as that of a 401. When the chain holds no APIError, the EXPECT
// records the failure and a blank value is returned, so the test goes on without reading an empty
// optional.
APIError decode(int status, const std::string& body, const platform::HTTPHeaders* h = nullptr) {
  auto e = AsAPIError(decodeAPIError(status, h, body));
  EXPECT_TRUE(e.has_value());
  return e.value_or(APIError{});
}

TEST(APIErrorTest, UnauthorizedWrapsBothIdentities) {
  // The trailing blank inside the quotes must be gone from ErrorText and from the message, while
  // the capitals stay as the backend sent them.
  base::Error err = decodeAPIError(401, nullptr, R"({"error":"INVALID OR EXPIRED TOKEN "})");
  EXPECT_TRUE(errors::Is(err, ErrUnauthorized));
  EXPECT_TRUE(IsSessionInvalid(err));
  auto api = AsAPIError(err);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->ErrorText, "INVALID OR EXPIRED TOKEN");
  EXPECT_EQ(err.Message(), "unauthorized: api error: status 401: INVALID OR EXPIRED TOKEN");
  EXPECT_FALSE(IsNetworkError(err));
}

TEST(APIErrorTest, TextPrefersCodeThenErrorThenMessage) {
  EXPECT_EQ(decodeAPIError(400, nullptr, R"({"code":"C","error":"e","message":"m"})").Message(),
            "api error: status 400: C");
  EXPECT_EQ(decodeAPIError(400, nullptr, R"({"error":"e","message":"m"})").Message(), "api error: status 400: e");
  EXPECT_EQ(decodeAPIError(400, nullptr, R"({"message":" m "})").Message(), "api error: status 400: m");
  // An empty body still gives an APIError, with the status alone, so the message has no second
  // part.
  base::Error bare = decodeAPIError(502, nullptr, "");
  EXPECT_EQ(bare.Message(), "api error: status 502");
  EXPECT_FALSE(AsAPIError(bare)->HasBusinessCode());
}

TEST(APIErrorTest, BrokenBodiesKeepStatusAndRaw) {
  // Text that is not JSON, an array and fields of the wrong type must not cost the caller the
  // reply: the status stays, and Raw keeps the body exactly, down to the line break after <html>.
  for (std::string body : {"not json", "[1,2]", R"({"error":5,"code":"X","device_limit":"abc"})", "<html>\n"}) {
    APIError e = decode(500, body);
    EXPECT_EQ(e.StatusCode, 500);
    EXPECT_EQ(e.Raw, body);
    EXPECT_EQ(e.ErrorText, "");
    EXPECT_EQ(e.DeviceLimit, 0);
  }
  // A key of the wrong type leaves only that field empty.
  EXPECT_EQ(decode(500, R"({"error":5,"code":"X"})").Code, "X");
  // active_count arrives as the quoted text "2" and still reads as 2; offline_reason loses the
  // blanks around it.
  APIError all = decode(409, R"({"error":"e","code":"c","message":"m","retry_after":1,"device_limit":3,)"
                             R"("active_count":"2","offline_reason":" maint ","reason":"r","next_eligible_at":"t"})");
  EXPECT_EQ(all.DeviceLimit, 3);
  EXPECT_EQ(all.ActiveCount, 2);
  EXPECT_EQ(all.OfflineReason, "maint");
  EXPECT_EQ(all.Reason, "r");
  EXPECT_EQ(all.NextEligibleAt, "t");
  EXPECT_EQ(all.MessageText, "m");
}

TEST(APIErrorTest, RetryAfterFromBodyThenHeader) {
  // The body's wait wins over the header's 120: 30, 30.9 and "30" all give 30. A null, a missing
  // key or a body that is not JSON falls back to the header, whose surrounding blanks are ignored.
  platform::HTTPHeaders h;
  h.Add("Retry-After", " 120 ");
  struct Case {
    std::string body;
    int64_t want;
  } cases[] = {{R"({"retry_after":30})", 30},   {R"({"retry_after":30.9})", 30}, {R"({"retry_after":"30"})", 30},
               {R"({"retry_after":null})", 120}, {"{}", 120},                    {"garbage", 120}};
  for (const auto& tc : cases) EXPECT_EQ(decode(429, tc.body, &h).RetryAfter, tc.want) << tc.body;
  // A wait of more than a day, from either source, is held to a day.
  platform::HTTPHeaders huge;
  huge.Set("Retry-After", "9223372036854775807");
  EXPECT_EQ(decode(429, "{}", &huge).RetryAfter, 86400);
  EXPECT_EQ(decode(429, R"({"retry_after":9223372036854775807})").RetryAfter, 86400);
  // The limit itself is allowed: 86401 is cut to 86400, and 86400 passes unchanged.
  EXPECT_EQ(decode(429, R"({"retry_after":86401})").RetryAfter, 86400);
  EXPECT_EQ(decode(429, R"({"retry_after":86400})").RetryAfter, 86400);
  EXPECT_EQ(decode(429, R"({"retry_after":null})").RetryAfter, 0);
  platform::HTTPHeaders date;
  // The date form of the header is not turned into a number of seconds, so it counts as no wait.
  date.Add("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(decode(429, "{}", &date).RetryAfter, 0);
}

TEST(APIErrorTest, RawInt) {
  // Fractions are cut toward zero, not rounded down, so -2.7 gives -2. A quoted text has to be a
  // whole integer, so "4.5" gives 0. Unusable input gives 0 as well, which a caller cannot tell
  // from a real zero.
  struct Case {
    std::string raw;
    int64_t want;
  } cases[] = {{"", 0},     {"null", 0},       {" 7 ", 7},      {"-3", -3},   {"30.9", 30},   {"-2.7", -2},
               {"1e3", 1000}, {"\"42\"", 42},  {"\"4.5\"", 0}, {"true", 0}, {"{}", 0},      {"+5", 5}};
  for (const auto& tc : cases) EXPECT_EQ(rawInt(tc.raw), tc.want) << tc.raw;
}

TEST(APIErrorTest, Predicates) {
  // Each row decodes a reply and calls one predicate on it through a member pointer. Rows with the
  // same code and another status show that both count: FAIR_USE_THROTTLED is fair-use throttling
  // at 403 but rate limiting at 429, and EXTERNAL_NODE_OFFLINE means an offline node at 503 but
  // not at 502.
  struct Case {
    int status;
    std::string body;
    bool (APIError::*pred)() const;
    bool want;
  } cases[] = {
      {403, R"({"code":"fair_use_throttled"})", &APIError::IsFairUseThrottled, true},
      {429, R"({"code":"FAIR_USE_THROTTLED"})", &APIError::IsFairUseThrottled, false},
      {429, R"({"code":"FAIR_USE_THROTTLED"})", &APIError::IsRateLimited, true},
      {429, "{}", &APIError::IsPermanentClientError, false},
      {404, "{}", &APIError::IsPermanentClientError, true},
      {402, R"({"error":"traffic_exceeded"})", &APIError::IsTrafficExceeded, true},
      {403, R"({"code":"TRAFFIC_EXCEEDED"})", &APIError::IsTrafficExceeded, true},
      {401, R"({"error":"Authorization header required"})", &APIError::IsAuthHeaderRequired, true},
      {401, R"({"error":"invalid authorization header format"})", &APIError::IsAuthHeaderRequired, true},
      {403, R"({"error":"upgrade required"})", &APIError::IsUpgradeRequired, true},
      {409, R"({"error":"email_login_required"})", &APIError::IsEmailLoginRequired, true},
      {403, R"({"error":"session_renew_not_allowed"})", &APIError::IsSessionRenewNotAllowed, true},
      {400, R"({"error":"device_limit_exceeded"})", &APIError::IsDeviceLimitExceeded, true},
      {503, R"({"code":"EXTERNAL_NODE_OFFLINE"})", &APIError::IsNodeOffline, true},
      {502, R"({"code":"EXTERNAL_NODE_OFFLINE"})", &APIError::IsNodeOffline, false},
      {409, R"({"code":"CONNECTION_OWNERSHIP_MISMATCH"})", &APIError::IsOwnershipMismatch, true},
      {500, R"({"code":"SETTLEMENT_PERSISTENCE_FAILED"})", &APIError::IsSettlementPersistenceFailed, true},
      {404, "", &APIError::IsNotFound, true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ((decode(tc.status, tc.body).*tc.pred)(), tc.want) << tc.status << " " << tc.body;
  }
  // A 404 is enough here, even with an unrelated error text.
  EXPECT_TRUE(IsSessionRenewUnavailable(decodeAPIError(404, nullptr, R"({"error":"whatever"})")));
  EXPECT_TRUE(IsEmailLoginRequired(errors::Errorf("wrapped: {}", decodeAPIError(409, nullptr, R"({"error":"email_login_required"})"))));
  // The words alone do not count: this error has no APIError in its chain, so the answer is false.
  EXPECT_FALSE(IsSessionInvalid(errors::New("invalid or expired token")));
}

TEST(APIErrorTest, NetworkErrorTest) {
  platform::TransportError::Fields f;
  f.kind = platform::TransportErrorKind::kConnectionRefused;
  base::Error refused = errors::Make<platform::TransportError>(f);
  // Cancelling at once gives ctx.Err() a value for the table without waiting for a deadline.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  } cases[] = {
      {"nil", {}, false},
      {"refused", refused, true},
      {"cancelled", errors::Errorf("Get x: {}", ctx.Err()), true},
      {"other", errors::New("missing base URL"), true},
      {"api", decodeAPIError(502, nullptr, ""), false},
      {"no token", ErrNoLocalToken, false},
      {"stale", ErrStaleSession, false},
      {"stale completed", newStaleCompletedError(), false},
      {"unauthorized", errors::Errorf("x: {}", ErrUnauthorized), false},
      {"decode", errors::Make<DecodeError>("/p", base::Parse("{").error()), false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsNetworkError(tc.err), tc.want) << tc.name;

  // The stale completion passes for ErrStaleSession under Is, yet As finds its own type in it and
  // not in the plain error, so a caller can still learn that the request was carried out.
  base::Error stale = newStaleCompletedError();
  EXPECT_TRUE(errors::Is(stale, ErrStaleSession));
  EXPECT_EQ(stale.Message(), "response belongs to a previous session");
  EXPECT_NE(errors::As<staleCompletedError>(stale), nullptr);
  EXPECT_EQ(errors::As<staleCompletedError>(ErrStaleSession), nullptr);
}

}  // namespace
}  // namespace ormel::api

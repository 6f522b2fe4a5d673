/*
 * Pins down the translation of errors into AppError records, the record's JSON form, and the
 * policy decisions taken on the same kinds of error. Three small helpers build the inputs: an HTTP
 * reply run through the real decoder, a transport error and a network verdict. Most tests are
 * tables whose expected values are complete JSON strings, so a change in key order, default
 * message or omission rule shows up as a failure. The remaining tests cover parsing back, matching
 * by kind through wrapped and joined errors, and wrapping twice.
 */
#include "internal/desktop/app_error.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/api/api_error.h"
#include "internal/api/netdiag.h"
#include "internal/app/connection_gate.h"
#include "internal/app/session_coordinator.h"
#include "internal/base/context.h"
#include "internal/desktop/policy.h"
#include "internal/ipc/client.h"
#include "internal/networkstatus/state.h"
#include "internal/platform/http_client.h"

namespace ormel::desktop {
namespace {

namespace errors = base::errors;
using base::Error;

// Going through decodeAPIError means the cases also depend on how it reads a body. In the upgrade
// case, " Upgrade Required " reaches the record without its outer spaces.
Error reply(int status, std::string body) { return api::decodeAPIError(status, nullptr, body); }

// The certificate problem matters only together with kind kCertificate; the time-out case leaves
// it at kNone.
Error transport(platform::TransportErrorKind kind,
                platform::CertificateProblem cert = platform::CertificateProblem::kNone) {
  platform::TransportError::Fields f;
  f.kind = kind;
  f.method = "GET";
  f.url = "https://api.test/x";
  f.certificate = cert;
  return errors::Make<platform::TransportError>(f);
}

// The code is the only field set, since it is all that translate reads from a Failure. An Error is
// built straight from the shared pointer, so the Failure is the top node until a case wraps it.
Error failure(std::string code) {
  auto f = std::make_shared<networkstatus::Failure>();
  f->code = std::move(code);
  return Error(f);
}

struct Case {
  const char* name;
  Error err;
  std::string want;
};

// Every rule of the translation, by the exact text the front end receives.
TEST(WrapErrorTest, ExactRecords) {
  // Several cases guard an order of tests and not just a mapping. The 409 device limit must not
  // fall to "conflict", the offline node must escape the 5xx rule, and the joined login error must
  // beat the 401 beside it. Others show what is dropped: the 503 with code UPSTREAM loses its
  // code, message and device limit of 2, keeping only the status, and "secret detail" does not
  // appear in its record at all.
  const Case cases[] = {
      {"session invalid", reply(401, R"({"error":"invalid or expired token"})"),
       R"({"kind":"session_invalid","status":401,"error":"invalid or expired token","message":"invalid or expired token"})"},
      {"401 about a code", reply(401, R"({"error":"invalid code"})"),
       R"({"kind":"otp_invalid","status":401,"error":"invalid code","message":"invalid code"})"},
      {"401 in Chinese", reply(401, R"({"error":"bad","message":"验证码错误"})"),
       R"({"kind":"otp_invalid","status":401,"error":"bad","message":"验证码错误"})"},
      {"401 other", reply(401, R"({"error":"unauthorized"})"),
       R"({"kind":"forbidden","status":401,"error":"unauthorized","message":"unauthorized"})"},
      {"traffic exceeded at any status", reply(402, R"({"code":"TRAFFIC_EXCEEDED"})"),
       R"({"kind":"traffic_exceeded","status":402,"code":"TRAFFIC_EXCEEDED","message":"TRAFFIC_EXCEEDED"})"},
      {"fair use in lower case", reply(403, R"({"code":"fair_use_throttled","message":"slow down"})"),
       R"({"kind":"access_denied","status":403,"code":"fair_use_throttled","message":"slow down","reason":"fair_use"})"},
      {"upgrade required", reply(403, R"({"error":" Upgrade Required "})"),
       R"({"kind":"upgrade_required","status":403,"error":"Upgrade Required","message":"Upgrade Required"})"},
      {"device limit", reply(409, R"({"error":"device_limit_exceeded","device_limit":3,"active_count":4})"),
       R"({"kind":"device_limit_exceeded","status":409,"error":"device_limit_exceeded","message":"device_limit_exceeded","deviceLimit":3,"activeCount":4})"},
      {"node offline keeps its fields",
       reply(503, R"({"code":"EXTERNAL_NODE_OFFLINE","message":"node down","offline_reason":"maintenance"})"),
       R"({"kind":"node_offline","status":503,"code":"EXTERNAL_NODE_OFFLINE","message":"node down","reason":"maintenance"})"},
      {"503 without that code", reply(503, R"({"code":"UPSTREAM","message":"x","device_limit":2})"),
       R"({"kind":"server_error","networkCode":"S2","status":503,"message":"服务暂时繁忙","retryable":true})"},
      {"502 is a server error", reply(502, ""),
       R"({"kind":"server_error","networkCode":"S2","status":502,"message":"服务暂时繁忙","retryable":true})"},
      {"501 stays", reply(501, R"({"code":"NOPE","error":"not here"})"),
       R"({"kind":"not_implemented","status":501,"code":"NOPE","error":"not here","message":"not here"})"},
      {"500 stripe stays", reply(500, R"({"code":"stripe_card_declined"})"),
       R"({"kind":"stripe","status":500,"code":"stripe_card_declined","message":"stripe_card_declined"})"},
      {"ownership", reply(409, R"({"code":"CONNECTION_OWNERSHIP_MISMATCH"})"),
       R"({"kind":"connection_ownership","status":409,"code":"CONNECTION_OWNERSHIP_MISMATCH","message":"CONNECTION_OWNERSHIP_MISMATCH"})"},
      {"rate limited", reply(429, R"({"error":"slow","retry_after":30})"),
       R"({"kind":"rate_limited","status":429,"error":"slow","message":"slow","retryAfter":30,"retryable":true})"},
      {"402 without code", reply(402, R"({"error":"payment required"})"),
       R"({"kind":"internal","status":402,"error":"payment required","message":"payment required"})"},
      {"by status", reply(422, R"({"error":"bad"})"), R"({"kind":"validation","status":422,"error":"bad","message":"bad"})"},
      {"404", reply(404, ""), R"({"kind":"not_found","status":404})"},
      {"invalid UTF-8 from the backend", reply(400, "{\"message\":\"bad \xff byte\"}"),
       "{\"kind\":\"validation\",\"status\":400,\"message\":\"bad \xEF\xBF\xBD byte\"}"},
      {"cancelled", errors::Errorf("load: {}", base::Canceled), R"({"kind":"cancelled","message":"cancelled"})"},
      {"pipe down with text around it", errors::Errorf("get status: {}", ipc::serviceTransportError(errors::New("dial"))),
       R"({"kind":"service_unavailable","helpId":59,"code":"LOCAL_SERVICE_UNAVAILABLE","message":"background service is not running","retryable":true})"},
      {"stale", api::newStaleCompletedError(),
       R"({"kind":"stale_response","message":"response belongs to a previous session"})"},
      {"no token", api::ErrNoLocalToken, R"({"kind":"no_token","message":"no local session","retryable":true})"},
      {"login required joined", errors::Join(reply(401, R"({"error":"invalid or expired token"})"), app::ErrLoginRequired),
       R"({"kind":"login_required","message":"login required"})"},
      {"expired certificate", transport(platform::TransportErrorKind::kCertificate, platform::CertificateProblem::kExpired),
       R"({"kind":"network","networkCode":"T1","message":"请检查系统时间","retryable":true})"},
      {"other certificate problem",
       transport(platform::TransportErrorKind::kCertificate, platform::CertificateProblem::kUnknownAuthority),
       R"({"kind":"internal","networkCode":"A1","helpId":59,"message":"出了点问题","retryable":true})"},
      {"N2 verdict", errors::Errorf("fetch: {}", failure("N2")),
       R"({"kind":"network","networkCode":"N2","helpId":43,"authRequired":true,"message":"当前网络无法上网","retryable":true})"},
      {"V1 verdict", failure("V1"),
       R"({"kind":"probe_failed","networkCode":"V1","helpId":47,"message":"节点暂时无法连接","retryable":true})"},
      {"S1 verdict", failure("S1"),
       R"({"kind":"maintenance","networkCode":"S1","helpId":110,"message":"服务维护中","retryable":true})"},
      {"suppressed", errors::Make<api::SuppressedNetworkError>("N2", "single_probe", errors::New("reset")),
       R"({"kind":"network","message":"网络暂时不稳定","retryable":true})"},
      {"rebuild backing off", errors::Errorf("ensure: {}", app::ErrSessionRebuildBackingOff),
       R"({"kind":"session_repair_failed","message":"ensure: session rebuild is backing off","retryable":true})"},
      {"allowance", app::ErrTrafficAllowanceExhausted,
       R"({"kind":"traffic_exceeded","message":"traffic allowance exhausted"})"},
      {"time-out", transport(platform::TransportErrorKind::kTimeout),
       R"({"kind":"network","networkCode":"N4","helpId":43,"message":"网络较慢","retryable":true})"},
      {"anything else", errors::New("secret detail"),
       R"({"kind":"internal","networkCode":"A1","helpId":59,"message":"出了点问题","retryable":true})"},
  };
  for (const Case& c : cases) {
    Error w = wrapError(c.err);
    // Stops the test at the first empty result, before its text is read. The checks after it let
    // the loop go on, and the case name tells which row failed.
    ASSERT_TRUE(w) << c.name;
    // The text of the wrapped error is the record's JSON, so this one comparison covers every
    // field, the key order and the keys left out.
    EXPECT_EQ(w.Message(), c.want) << c.name;
    EXPECT_NE(errors::As<AppError>(w), nullptr) << c.name;
  }
  // No error stays no error; wrapError must not build a record with an empty kind.
  EXPECT_FALSE(wrapError({}));
}

TEST(AppErrorTest, KeyOrderAndOmissions) {
  AppError e;
  e.Kind = "probe_failed";
  // With only the kind set, every other field holds its zero value and its key is left out.
  EXPECT_EQ(e.Error(), R"({"kind":"probe_failed"})");
  e.NetworkCode = "V1";
  e.HelpID = 47;
  // From here each field gets a value that is not zero, empty or false, so every key must appear
  // in the expected text below, in the order of to_json.
  e.AuthRequired = true;
  e.Status = 503;
  e.Code = "C";
  e.ErrorText = "err";
  e.MessageText = "msg";
  // Larger than a 32-bit integer can hold (the unsigned maximum is 4,294,967,295), so the test
  // fails if the value is narrowed on the way to JSON or back.
  e.RetryAfter = 9'000'000'000;
  e.DeviceLimit = 2;
  e.ActiveCount = 3;
  e.Reason = "r";
  e.UpgradePrompt = true;
  e.NodeID = "n-1";
  e.TriedNodes = 2;
  e.Retryable = true;
  e.Detail = "https://x.test/update";
  e.OtherVPN = true;
  EXPECT_EQ(e.Error(),
            R"({"kind":"probe_failed","networkCode":"V1","helpId":47,"authRequired":true,"status":503,"code":"C",)"
            R"("error":"err","message":"msg","retryAfter":9000000000,"deviceLimit":2,"activeCount":3,"reason":"r",)"
            R"("upgradePrompt":true,"nodeId":"n-1","triedNodes":2,"retryable":true,"detail":"https://x.test/update",)"
            R"("otherVpn":true})");
  auto back = ParseAppError(e.Error());
  ASSERT_TRUE(back.has_value()) << back.error();
  // Full equality after the round trip shows that to_json and DecodeJson agree on every key. A key
  // misspelled on one side would leave that field at its default and fail here.
  EXPECT_TRUE(*back == e);

  AppError bad;
  bad.Kind = "internal";
  // The byte C3 opens a two-byte UTF-8 sequence that never ends. The record is still written as
  // JSON, with U+FFFD (bytes EF BF BD) in its place, and does not drop to the plain "kind:
  // message" form.
  bad.MessageText = "x\xc3";
  EXPECT_EQ(bad.Error(), "{\"kind\":\"internal\",\"message\":\"x\xEF\xBF\xBD\"}");
  // The first text is not JSON at all; the second is a valid object, turned down only because it
  // has no "kind".
  EXPECT_FALSE(ParseAppError("plain text"));
  EXPECT_FALSE(ParseAppError(R"({"message":"no kind"})"));
}

TEST(AppErrorTest, NetworkTableAndT1HasNoHelp) {
  // None of these is in the table: the empty code is what translate passes for unknown errors,
  // "A1" is the fallback's own code and has no row, and "n1" shows that case counts.
  for (const char* code : {"", "A1", "X9", "n1"}) {
    AppError e = networkAppError(code);
    EXPECT_EQ(e.Kind, "internal") << code;
    EXPECT_EQ(e.NetworkCode, "A1") << code;
    EXPECT_EQ(e.HelpID, 59) << code;
  }
  EXPECT_EQ(networkAppError("N1").Error(),
            R"({"kind":"network","networkCode":"N1","helpId":43,"message":"网络未连接","retryable":true})");
  EXPECT_EQ(networkAppError("V2").Error(),
            R"({"kind":"network","networkCode":"V2","helpId":44,"message":"网络已断开","retryable":true})");
  // The T1 row has help number 0, so the key must be missing altogether and not appear as 0.
  EXPECT_EQ(networkAppError("T1").Error().find("helpId"), std::string::npos);
}

TEST(AppErrorTest, IsByKindThroughChainsAndTranslatedTwice) {
  AppError a;
  a.Kind = "validation";
  a.MessageText = "one";
  // The two records differ in the message alone, which separates the two comparisons: Is matches
  // them by kind, while == tells them apart.
  AppError b = a;
  b.MessageText = "two";
  EXPECT_TRUE(errors::Is(a.Err(), b.Err()));
  EXPECT_FALSE(a == b);
  AppError other;
  other.Kind = "conflict";
  EXPECT_FALSE(errors::Is(a.Err(), other.Err()));

  // The AppError sits in the second branch of a join and under a wrapping text, so errors::Is and
  // wrapError both have to search past the first error and through the prefix to find it.
  Error chain = errors::Join(errors::New("first"), errors::Errorf("wrapped: {}", a.Err()));
  EXPECT_TRUE(errors::Is(chain, b.Err()));
  // An AppError in the chain is the translation, unchanged.
  EXPECT_EQ(wrapError(chain).Message(), a.Error());

  Error once = wrapError(reply(429, R"({"error":"slow","retry_after":5})"));
  Error twice = wrapError(once);
  // The second wrap sees an AppError on top and hands back its argument. Without that shortcut
  // each layer that calls wrapError would build a new node.
  EXPECT_EQ(twice, once);
  EXPECT_EQ(twice.Message(), once.Message());
}

TEST(PolicyTest, StopKindsRecoveryAndReasons) {
  struct Row {
    const char* name;
    Error err;
    bool stop, prohibited;
    const char* reason;
  };
  // Each row gives the expected stop, the expected ban on recovery and the reason. In these rows a
  // required stop always comes with prohibited recovery, but not the reverse: the expired token
  // and the plain 403 forbid recovery without asking for a stop. Both quota errors, one from a
  // reply and one raised locally, must give the same reason. The N1 verdict and the empty error
  // ask for neither.
  const Row rows[] = {
      {"renewable 401", reply(401, R"({"error":"invalid or expired token"})"), false, true, "session_expired"},
      {"plain 403", reply(403, R"({"error":"forbidden"})"), false, true, "other"},
      {"checkout 403", reply(403, R"({"error":"verified persistent account required"})"), false, true, "other"},
      {"fair use", reply(403, R"({"code":"FAIR_USE_THROTTLED"})"), true, true, "other"},
      {"upgrade", reply(403, R"({"error":"upgrade required"})"), true, true, "other"},
      {"traffic", reply(402, R"({"error":"traffic_exceeded"})"), true, true, "quota_exceeded"},
      {"allowance", app::ErrTrafficAllowanceExhausted, true, true, "quota_exceeded"},
      {"device limit", reply(409, R"({"error":"device_limit_exceeded"})"), true, true, "other"},
      {"maintenance verdict", failure("S1"), true, true, "other"},
      {"forced update", NewAppError("forced_update", "update required"), true, true, "other"},
      {"network", failure("N1"), false, false, "other"},
      {"none", Error(), false, false, "other"},
  };
  // All three functions get the raw error, not a wrapped one; only the forced update row starts
  // out as an AppError.
  for (const Row& r : rows) {
    EXPECT_EQ(policyStopRequired(r.err), r.stop) << r.name;
    EXPECT_EQ(prohibitedRecoveryError(r.err), r.prohibited) << r.name;
    EXPECT_EQ(policyDisconnectReason(r.err), r.reason) << r.name;
  }
}

}  // namespace
}  // namespace ormel::desktop

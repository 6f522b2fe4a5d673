/*
 * Checks crash events from their encoding up to the client that sends them. One helper builds an
 * event with every member set but the attachments, and the round-trip and envelope tests encode it
 * and read it back. Three functions outside the namespace form a known call chain for the stack
 * test. The client test swaps in a transport that keeps events in memory, so it can look at what
 * is left after the client's defaults and its hook have been applied.
 */
#include <gtest/gtest.h>

#include <set>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/reporting/crash_client.h"
#include "internal/reporting/crash_event.h"

// Outside any anonymous namespace, so the dynamic symbol table names them. The capture takes
// its caller's return address, as the reporter's capturing operations do.
[[gnu::noinline]] ormel::reporting::crashevent::Stacktrace crashEventTestCapture() {
  // The address lies inside whichever site function made the call, so the stack can begin there
  // and leave this function's own frame out.
  auto st = ormel::reporting::crashevent::CurrentStack(__builtin_return_address(0));
  asm volatile("" ::: "memory");
  return st;
}
[[gnu::noinline]] ormel::reporting::crashevent::Stacktrace crashEventTestSiteA() {
  auto st = crashEventTestCapture();
  // Work after the call keeps the compiler from turning it into a jump. With a jump this function
  // would have no frame left, and the return address taken in the capture would belong to the test
  // body instead.
  asm volatile("" ::: "memory");
  return st;
}
[[gnu::noinline]] ormel::reporting::crashevent::Stacktrace crashEventTestSiteB() {
  auto st = crashEventTestCapture();
  asm volatile("" ::: "memory");
  return st;
}

namespace ormel::reporting::crashevent {
namespace {

// Sets every member but the attachments, so that a member which only one direction handles changes
// the text of the round trip. The identifier is fresh on each call: compare encodings of one
// event, not of two calls.
Event fullEvent() {
  Event e;
  e.EventID = NewEventID();
  e.Level = "error";
  e.Message = "decode failed";
  e.Platform = "native";
  e.Logger = "app";
  // The nanoseconds are there to show that the part below a second survives encoding; a whole
  // second could not tell.
  e.Timestamp = base::Time::FromUnix(1767225600, 123456789);
  Frame f;
  f.Function = "ormel::api::Decode";
  f.Module = "KoraviVPN";
  f.Filename = "decode.cpp";
  f.AbsPath = "/src/decode.cpp";
  f.Lineno = 42;
  f.PreContext = {"a", "b"};
  f.ContextLine = "c";
  f.PostContext = {"d"};
  f.InApp = true;
  f.Vars = base::Json{{"x", 1}};
  // The same frame twice, because the round-trip test reads index 1 to see that more than the
  // first frame comes back.
  e.Exceptions.push_back({"std::runtime_error", "bad", "std", Stacktrace{{f, f}}});
  e.Threads.push_back({"7", "main", true, true, Stacktrace{{f}}});
  e.Breadcrumbs.push_back({"http", "api", "GET /x", "info", base::Json{{"status", 200}}, base::Time::FromUnix(1767225500)});
  e.Extra = base::Json{{"k", "v"}};
  e.Contexts["os"] = base::Json{{"name", "Windows"}};
  e.Tags = {{"category", "decode_error"}};
  e.User = {"u1", "a@b.example", "10.0.0.1", "name"};
  e.Release = "ormel-windows@1.2.3+77";
  e.Dist = "77";
  e.Environment = "production";
  e.Request = Request{"https://x.example/a", "GET", "q=1", "c=1", {{"Accept", "*/*"}}, "body"};
  e.ServerName = "host";
  e.Transaction = "tx";
  e.Modules = {{"libfoo", "1.0"}};
  e.Fingerprint = {"{{ default }}"};
  e.DebugMeta = base::Json{{"images", base::Json::array()}};
  return e;
}

TEST(CrashEventTest, SurvivesItsJSONRoundTrip) {
  Event e = fullEvent();
  std::string text = EncodeEventText(e);
  auto back = DecodeEvent(text);
  ASSERT_TRUE(back) << back.error();
  // The structs have no equality operator, so the second encoding is compared with the first. This
  // alone would miss a member that the encoder never writes, hence the direct looks at single
  // members below.
  EXPECT_EQ(EncodeEventText(*back), text);
  EXPECT_EQ(back->Exceptions.at(0).Stack->Frames.at(1).Lineno, 42);
  EXPECT_EQ(back->Request->Headers.at("Accept"), "*/*");
  EXPECT_TRUE(back->Timestamp.Equal(e.Timestamp));
  // Empty members are left out; attachments never belong to the JSON.
  Event bare;
  bare.Attachments.push_back({"app_tail.log", "text/plain", "tail"});
  EXPECT_EQ(EncodeEventText(bare), "{}");

  // In order: an array where the object belongs, a number as a tag's value, an object where the
  // exception list belongs, a timestamp that is no time, and text that ends too early.
  for (const char* bad : {"[]", "{\"tags\":{\"a\":1}}", "{\"exception\":{\"values\":{}}}", "{\"timestamp\":\"yesterday\"}", "{"}) {
    EXPECT_FALSE(DecodeEvent(bad)) << bad;
  }
}

TEST(CrashEventTest, EnvelopeCarriesTheEventAndItsAttachments) {
  Event e = fullEvent();
  e.Attachments.push_back({"app_tail.log", "text/plain", "line one\nline two"});
  auto dsn = ParseDSN("https://pubkey@relay.example:8443/api/r/e/31");
  ASSERT_TRUE(dsn) << dsn.error();
  std::string env = EncodeEnvelope(e, *dsn, base::Time::FromUnix(1767225600));

  size_t nl = env.find('\n');
  auto header = base::Parse(env.substr(0, nl));
  ASSERT_TRUE(header);
  std::string id = (*header)["event_id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((*header)["sent_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ((*header)["dsn"], "https://pubkey@relay.example:8443/api/r/e/31");

  // Each item: a header line whose length says how many payload bytes follow.
  size_t pos = nl + 1;
  std::vector<std::pair<base::Json, std::string>> items;
  // Items are walked by their stated length, not by searching for line ends, because a payload may
  // hold newlines itself. The attachment here is 17 bytes, and a split at newlines would end it
  // after 8.
  while (pos < env.size()) {
    size_t end = env.find('\n', pos);
    auto item = base::Parse(env.substr(pos, end - pos));
    ASSERT_TRUE(item) << env.substr(pos, end - pos);
    size_t len = (*item)["length"];
    items.emplace_back(*item, env.substr(end + 1, len));
    pos = end + 1 + len;
    // A newline must follow each payload. When it is missing at the very end, env[pos] at pos ==
    // size() reads as a null character, so the check fails cleanly.
    ASSERT_EQ(env[pos], '\n');
    ++pos;
  }
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].first["type"], "event");
  EXPECT_EQ(items[0].second, EncodeEventText(e));
  EXPECT_EQ(items[1].first["type"], "attachment");
  EXPECT_EQ(items[1].first["filename"], "app_tail.log");
  EXPECT_EQ(items[1].first["content_type"], "text/plain");
  EXPECT_EQ(items[1].second, "line one\nline two");
}

TEST(CrashEventTest, DSNGivesTheAuthHeaderAndTheEnvelopeAddress) {
  auto dsn = ParseDSN("https://qm_j_key@api.koravi.example/api/r/e/31");
  ASSERT_TRUE(dsn);
  // The last path segment, 31, is the project and the rest, "/api/r/e", is the prefix.
  // "/api/31/envelope/" is then added behind that prefix, which is why "api" appears twice in the
  // path.
  EXPECT_EQ(dsn->EnvelopeURL(), "https://api.koravi.example/api/r/e/api/31/envelope/");
  EXPECT_EQ(dsn->AuthHeader(), "Sentry sentry_version=7, sentry_client=ormel-crash/1.0, sentry_key=qm_j_key");
  // In order: empty text, no key, no host, no project, a project that is not a number, and an
  // unsupported scheme.
  for (const char* bad : {"", "https://api.koravi.example/31", "https://key@/31", "https://key@host/", "https://key@host/api/x",
                          "ftp://key@host/31"}) {
    EXPECT_FALSE(ParseDSN(bad)) << bad;
  }
}

TEST(CrashClientTest, ErrorsBecomeExceptionsAlongTheirCausesToDepthFive) {
  base::Error err = base::errors::New("root cause");
  // Wraps the root six times, giving a chain of seven errors. Depth five counts from the
  // outermost: levels 6 to 2 stay, level 1 and the root are cut, and since the outermost comes
  // last, level 2 is at the front.
  for (int i = 1; i <= 6; ++i) err = base::errors::Errorf("level {}: {}", i, err);
  Stacktrace st;
  st.Frames.emplace_back().Function = "f";
  auto xs = ExceptionsFromError(err, 5, st);
  ASSERT_EQ(xs.size(), 5u);
  EXPECT_EQ(xs.back().Value, err.Message());  // the outermost last
  EXPECT_EQ(xs.front().Value.rfind("level 2: ", 0), 0u) << xs.front().Value;
  EXPECT_TRUE(xs.back().Stack.has_value());
  EXPECT_FALSE(xs.front().Stack.has_value());
  EXPECT_NE(xs.back().Type.find("MessageNode"), std::string::npos) << xs.back().Type;
  EXPECT_TRUE(ExceptionsFromError(base::Error(), 5).empty());
}

TEST(CrashClientTest, StackStartsAtTheCallSite) {
  Stacktrace a = crashEventTestSiteA();
  Stacktrace b = crashEventTestSiteB();
  ASSERT_FALSE(a.Frames.empty());
  ASSERT_FALSE(b.Frames.empty());
  // Innermost last: the caller of the capturing function, not the capture's own frames.
  EXPECT_NE(a.Frames.back().Function.find("crashEventTestSiteA"), std::string::npos) << a.Frames.back().Function;
  EXPECT_NE(b.Frames.back().Function.find("crashEventTestSiteB"), std::string::npos) << b.Frames.back().Function;
  // Every frame is searched, since the capture's own functions must be absent from the whole stack
  // and not just from its end.
  for (const auto& f : a.Frames) {
    EXPECT_EQ(f.Function.find("CurrentStack"), std::string::npos) << f.Function;
    EXPECT_EQ(f.Function.find("crashEventTestCapture"), std::string::npos) << f.Function;
  }
  EXPECT_EQ(a.Frames.back().Module, "ormel_reporting_test");
  EXPECT_TRUE(a.Frames.back().InApp);
}

// Confirms each event at once and keeps it for the test to read. The vector has no lock, so this
// suits only sends made on the test's own thread.
class CountingTransport final : public Transport {
 public:
  void Configure(const DSN&, std::shared_ptr<const HTTPClient>, const base::Clock*) override {}
  bool Send(Event e) override {
    sent.push_back(std::move(e));
    return true;
  }
  bool Flush(base::Duration) override { return true; }
  void Close() override {}
  std::vector<Event> sent;
};

TEST(CrashClientTest, CaptureAddsOnlyTheClientsOwnFieldsAndHonoursTheHook) {
  auto transport = std::make_shared<CountingTransport>();
  ClientOptions o;
  o.DSN = "https://k@relay.example/31";
  o.Release = "r";
  o.Dist = "d";
  o.Environment = "production";
  o.Transport = transport;
  // Covers both things a hook can do: returning nothing drops the event, and returning a changed
  // copy replaces it. The mark in Extra appears only when the hint carries an exception, so it
  // tells the two capture calls below apart.
  o.BeforeSend = [](Event e, const Hint& h) -> std::optional<Event> {
    if (e.Message == "drop") return std::nullopt;
    if (h.OriginalException) e.Extra = base::Json{{"hinted", true}};
    return e;
  };
  auto c = Client::New(o);
  ASSERT_TRUE(c) << c.error();
  Event e;
  e.Message = "keep";
  auto id = (*c)->CaptureEvent(e);
  ASSERT_TRUE(id);
  Event drop;
  drop.Message = "drop";
  EXPECT_FALSE((*c)->CaptureEvent(drop));
  ASSERT_EQ(transport->sent.size(), 1u);
  // Refers into the vector of sent events. The later Recover call appends to that vector and may
  // move its elements, so this reference must not be used after it.
  const Event& got = transport->sent[0];
  EXPECT_EQ(got.EventID, *id);
  EXPECT_EQ(got.Release, "r");
  EXPECT_EQ(got.Level, "error");
  EXPECT_TRUE(got.Tags.empty());
  EXPECT_TRUE(got.User.Empty());
  EXPECT_TRUE(got.Breadcrumbs.empty());

  auto fatal = (*c)->Recover(std::make_exception_ptr(std::out_of_range("index 9")));
  ASSERT_TRUE(fatal);
  const Event& f = transport->sent.back();
  EXPECT_EQ(f.Level, "fatal");
  ASSERT_EQ(f.Exceptions.size(), 1u);
  EXPECT_EQ(f.Exceptions[0].Type, "std::out_of_range");
  EXPECT_EQ(f.Exceptions[0].Value, "index 9");
  EXPECT_EQ(f.Extra, (base::Json{{"hinted", true}}));
  EXPECT_FALSE((*c)->Recover(nullptr));
  ClientOptions bad;
  bad.DSN = "not a dsn";
  EXPECT_FALSE(Client::New(bad));
}

}  // namespace
}  // namespace ormel::reporting::crashevent

/*
 * Runs the real client over a named pipe against an in-process server. The fixture starts the
 * server under a fresh temporary directory, and its handle method answers from canned results or
 * from a hook that a test installs. Requests leave traces in shared members, their ids and
 * re-encoded params, which the tests compare with what the client was asked to send. Some tests go
 * below the client, writing raw bytes or using the transport directly, and one replaces the server
 * with a bare listener. Results and hooks must be set before the first call that needs them.
 */
#include "internal/ipc/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/ipc/testing/pipe_test_server.h"

namespace ormel::ipc {
namespace {

namespace errors = base::errors;
using base::Background;
using base::Result;
using testing::PipeTestServer;

// Records are compared by their encoded text, so they need no equality operator. The encoding
// result is dereferenced unchecked: the tests pass records that are expected to encode.
template <class T>
std::string enc(const T& v) {
  return base::Dump(*EncodeRecord(v));
}

// The params re-encoded after the server decoded them with the method's record.
template <class P>
Result<std::string> reencode(const Request& r) {
  // Decoding with the record type and encoding again drops whatever the record does not know, so a
  // field lost on the way shows as a difference from the text the test encoded itself.
  auto p = DecodeParams<P>(r);
  if (!p) return base::Fail(p.error());
  return enc(*p);
}
Result<std::string> noParams(const Request&) { return std::string("<none>"); }

// The service's methods with the records they take, and what this stand-in answers.
const std::map<std::string, std::function<Result<std::string>(const Request&)>, std::less<>>& decoders() {
  // Allocated once and never deleted, so no destructor runs at exit while a server thread could
  // still be looking up a method.
  static const auto* m = new std::map<std::string, std::function<Result<std::string>(const Request&)>, std::less<>>{
      {"GetStatus", noParams},
      {"StartTunnel", reencode<StartTunnelParams>},
      {"StopTunnel", reencode<StopTunnelParams>},
      {"ProbeTunnel", noParams},
      {"GetTrafficStats", noParams},
      {"GetProxyCoreVersion", noParams},
      {"GetGeoAssets", noParams},
      {"UpdateGeoAssets", reencode<UpdateGeoAssetsParams>},
      {"UpdateRouting", reencode<UpdateRoutingParams>},
      {"GetRoutingState", noParams},
      {"ApplyKillSwitch", reencode<ApplyKillSwitchParams>},
      {"UpdateTunnelPolicy", reencode<UpdateTunnelPolicyParams>},
      {"SetKeepConnected", reencode<SetKeepConnectedParams>},
      {"NotifyTunnelRecovery", reencode<NotifyTunnelRecoveryParams>},
      {"BeginRecoverySwitch", reencode<BeginRecoverySwitchParams>},
      {"EndRecoverySwitch", reencode<EndRecoverySwitchParams>},
  };
  return *m;
}

// Owns the directory, the server and what the handler recorded. The handler runs for the server
// while the test body makes calls, so the test reads the recorded members after the calls
// concerned have been answered.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MkdirTemp(std::filesystem::temp_directory_path(), "ipc-test-");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
    // Set before the server starts and kept until TearDown, so listening and dialling happen under
    // the same value.
    setenv("ORMEL_RUNTIME_DIR", dir_.c_str(), 1);
    // The handler captures the fixture itself, which is why the server has to be closed before the
    // fixture's members go away.
    auto s = PipeTestServer::Start(name_, [this](const base::Context& ctx, const Request& req) { return handle(ctx, req); });
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }
  void TearDown() override {
    // Closed before the directory is removed. The pointer is null when SetUp failed early or when
    // a test dropped the server to take over its name.
    if (server_) server_->Close();
    unsetenv("ORMEL_RUNTIME_DIR");
    (void)base::RemoveAll(dir_);
  }

  // A minimal dispatcher: decodes the params of known methods, answers the canned result.
  Result<Response> handle(const base::Context& ctx, const Request& req) {
    {
      // Held just for the append and released before the hook runs. A hook that blocks, as in the
      // test of an ended context, would otherwise hold up other requests on this mutex.
      std::lock_guard lk(mu_);
      ids_.push_back(req.id);
    }
    // A hook replaces the dispatcher completely: the params are neither decoded nor recorded,
    // though the id already is.
    if (onRequest_) return onRequest_(ctx, req);
    // The lookup is case-sensitive, so "getstatus" ends as an unknown method.
    auto it = decoders().find(req.method);
    if (it == decoders().end()) return Failure(req.id, code::UnknownMethod, errors::New(req.method));
    auto params = it->second(req);
    if (!params) return Failure(req.id, code::BadRequest, params.error());
    std::lock_guard lk(mu_);
    params_[req.method] = *params;
    auto r = results_.find(req.method);
    // With no canned result the answer is a success without a result, enough for tests that just
    // need the call to go through.
    if (r == results_.end()) return Success(req.id);
    return Response{req.id, true, r->second, std::nullopt};
  }

  // A new client starts its own counter, so the first request of every client() is "req-1". Tests
  // that count bytes or compare ids depend on this.
  Client client() { return Client(std::make_shared<NamedPipeTransport>(name_)); }

  // Writes data on a raw connection and reads until `lines` response lines or the stream's end.
  std::string rawExchange(std::string_view data, size_t lines) {
    // Bounds the whole exchange. If the server sends fewer lines than expected and keeps the
    // connection open, the read is interrupted after five seconds instead of hanging the test.
    auto [ctx, cancel] = base::WithTimeout(Background(), base::seconds(5));
    auto conn = platform::DialPipe(ctx, name_);
    // A fatal assertion cannot be used in a function that returns a value, hence the expectation
    // followed by an early return.
    EXPECT_TRUE(conn.has_value());
    if (!conn) return "";
    // The callback copies the shared pointer, so the connection outlives a callback that is
    // already running when this function returns.
    auto stop = base::AfterDone(ctx, [c = *conn] { c->Interrupt(); });
    (void)(*conn)->Write(data);  // the server may close before it has read everything
    std::string got;
    std::array<char, 4096> buf;
    // Newlines are counted over everything received so far, because one read may bring several
    // responses or part of one.
    while (static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) < lines) {
      auto n = (*conn)->Read(buf);
      // An error and the end of the stream both end the loop. The caller sees a refused line as an
      // empty or shorter string.
      if (!n || *n == 0) break;
      got.append(buf.data(), *n);
    }
    stop();
    cancel();
    return got;
  }

  std::string dir_;
  std::string name_ = R"(\\.\pipe\ormel-test)";
  std::unique_ptr<PipeTestServer> server_;
  std::mutex mu_;
  std::vector<std::string> ids_;
  std::map<std::string, std::string, std::less<>> params_;
  std::map<std::string, JSON, std::less<>> results_;
  std::function<Result<Response>(const base::Context&, const Request&)> onRequest_;
};

// Every method over the socket: the server reads back the params the client sent, the client
// reads back the result the server wrote.
TEST_F(ClientTest, EveryMethodRoundTripsItsRecords) {
  StatusResult status;
  status.status = "connected";
  status.attemptId = "1767225600000000007";
  // The largest 64-bit value, which would be altered if a number passed through a double or a
  // signed integer.
  status.recoveryGeneration = 18446744073709551615ull;
  status.routing = RoutingSnapshot{};
  status.routing->mode = "rules";
  status.lastPayloadAt = base::Time::FromUnix(1767225600, 5);
  RoutingUpdateResult routing{false, "stale_request", status.routing};
  GeoAssetStatusResult geo{"/opt", false, {}, "missing"};

  // The revision-sized number here, 9007199254740993, is 2^53 + 1, the first integer a double
  // cannot hold. It would come back as 9007199254740992 if the JSON path rounded it.
  StartTunnelParams start{true, {"api.example"}, {"https://p.example"}, true, false, true, "{\"x\":1}", "wireguard",
                          "node", "conn", RoutingSelection{"d", "rules", "t", 9007199254740993ull, "routing-1"}};
  StopTunnelParams stop{"7", "tray-quit"};
  UpdateGeoAssetsParams upd{{"https://a.example"}, {{"geoip.dat", "https://b.example/g"}}};
  // The empty optional checks that an absent field is still absent after the trip, not replaced by
  // a default.
  ApplyKillSwitchParams ks{{"h"}, std::nullopt, true, "strict", true};
  SetKeepConnectedParams keep{true, false};
  UpdateTunnelPolicyParams pol{false, true};
  NotifyTunnelRecoveryParams notify{"wake"};
  BeginRecoverySwitchParams begin{18446744073709551615ull, "node"};
  EndRecoverySwitchParams end{3, "node", "conn-2", true};
  UpdateRoutingParams route{"7", start.routing.value(), "{}", base::Time::FromUnix(1767225670)};

  // Filled before the first call, since the handler looks results up while the calls below are
  // running.
  results_ = {
      {"GetStatus", *EncodeRecord(status)},
      {"StartTunnel", *EncodeRecord(StartTunnelResult{"8", "connecting"})},
      {"StopTunnel", *EncodeRecord(StopTunnelResult{"7", "disconnected", {18446744073709551615ull, 2}})},
      {"ProbeTunnel", *EncodeRecord(ProbeTunnelResult{true, true})},
      {"GetTrafficStats", *EncodeRecord(TrafficStats{10, 20})},
      {"GetProxyCoreVersion", *EncodeRecord(ProxyCoreVersionResult{"1.8.4"})},
      {"GetGeoAssets", *EncodeRecord(geo)},
      {"UpdateGeoAssets", *EncodeRecord(geo)},
      {"UpdateRouting", *EncodeRecord(routing)},
      {"GetRoutingState", *EncodeRecord(routing)},
      {"ApplyKillSwitch", *EncodeRecord(ApplyKillSwitchResult{true, "strict"})},
      {"UpdateTunnelPolicy", *EncodeRecord(status)},
      {"SetKeepConnected", *EncodeRecord(status)},
      {"NotifyTunnelRecovery", *EncodeRecord(status)},
      {"BeginRecoverySwitch", *EncodeRecord(status)},
      {"EndRecoverySwitch", *EncodeRecord(status)},
  };

  Client c = client();
  auto ctx = Background();
  // A failed call becomes readable text instead of a dereferenced error, so the comparison below
  // names the cause.
  auto text = [](const auto& r) -> std::string { return r ? enc(*r) : "error: " + r.error().Message(); };
  struct Case {
    std::string method;
    std::string sent;  // params as the client encodes them, or <none>
    std::string got;   // the client's decoded result, encoded again
  };
  // Braced initialisers are evaluated from left to right, so building this table performs the
  // calls one after another in the order written. The expected ids "req-1" to "req-16" rest on
  // that.
  std::vector<Case> cases = {
      {"GetStatus", "<none>", text(c.GetStatus(ctx))},
      {"StartTunnel", enc(start), text(c.StartTunnel(ctx, start))},
      {"StopTunnel", enc(stop), text(c.StopTunnel(ctx, stop))},
      {"ProbeTunnel", "<none>", text(c.ProbeTunnel(ctx))},
      {"GetTrafficStats", "<none>", text(c.GetTrafficStats(ctx))},
      {"GetProxyCoreVersion", "<none>", text(c.GetProxyCoreVersion(ctx))},
      {"GetGeoAssets", "<none>", text(c.GetGeoAssets(ctx))},
      {"UpdateGeoAssets", enc(upd), text(c.UpdateGeoAssets(ctx, upd))},
      {"UpdateRouting", enc(route), text(c.UpdateRouting(ctx, route))},
      {"GetRoutingState", "<none>", text(c.GetRoutingState(ctx))},
      {"ApplyKillSwitch", enc(ks), text(c.ApplyKillSwitch(ctx, ks))},
      {"UpdateTunnelPolicy", enc(pol), text(c.UpdateTunnelPolicy(ctx, pol))},
      {"SetKeepConnected", enc(keep), text(c.SetKeepConnected(ctx, keep))},
      {"NotifyTunnelRecovery", enc(notify), text(c.NotifyTunnelRecovery(ctx, notify))},
      {"BeginRecoverySwitch", enc(begin), text(c.BeginRecoverySwitch(ctx, begin))},
      {"EndRecoverySwitch", enc(end), text(c.EndRecoverySwitch(ctx, end))},
  };
  // Ties the table to the dispatcher: a method added to decoders() without a case here fails the
  // test.
  ASSERT_EQ(cases.size(), decoders().size());
  for (const auto& cs : cases) {
    // The sent params were recorded under the method name, so each method may appear just once in
    // the table.
    EXPECT_EQ(params_[cs.method], cs.sent) << cs.method;
    EXPECT_EQ(cs.got, base::Dump(results_[cs.method])) << cs.method;
  }
  std::vector<std::string> want;
  for (size_t i = 1; i <= cases.size(); ++i) want.push_back("req-" + std::to_string(i));
  EXPECT_EQ(ids_, want);
  EXPECT_EQ(server_->Connections(), cases.size());  // one connection per request
}

TEST_F(ClientTest, ConcurrentCallsTakeDistinctIdentifiers) {
  Client c = client();
  {
    // The threads join at the end of this block, so ids_ is complete and no longer written when it
    // is read below.
    std::vector<std::jthread> calls;
    for (int i = 0; i < 3; ++i) calls.emplace_back([&] { EXPECT_TRUE(c.GetStatus(Background()).has_value()); });
  }
  // A set, because the order in which the three requests reach the server is not fixed.
  std::set<std::string> got(ids_.begin(), ids_.end());
  EXPECT_EQ(got, (std::set<std::string>{"req-1", "req-2", "req-3"}));
  // A null transport is enough, as requestID touches nothing but the counter.
  EXPECT_EQ(Client(nullptr).requestID(), "req-1");  // per client, not per process
}

TEST_F(ClientTest, ServiceFailuresBecomeCodeAndMessage) {
  // One kind of answer per method: a coded failure, a failure without error details, a handler
  // that itself fails, a success without a result, and a success under a foreign id.
  onRequest_ = [](const base::Context&, const Request& req) -> Result<Response> {
    if (req.method == "StartTunnel") return Failure(req.id, code::Busy, errors::New("previous tunnel attempt is still active"));
    if (req.method == "StopTunnel") return Response{req.id, false, std::nullopt, std::nullopt};
    if (req.method == "GetStatus") return base::Fail(errors::New("result cannot be encoded"));
    if (req.method == "GetTrafficStats") return Success("someone-else");  // ok, no result
    return Response{"other-id", true, JSON::parse(R"({"version":"v"})"), std::nullopt};
  };
  Client c = client();
  auto start = c.StartTunnel(Background(), {});
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().Message(), "busy: previous tunnel attempt is still active");
  // The service did answer, so its refusal must not look like a service that could not be reached.
  EXPECT_FALSE(errors::Is(start.error(), ErrServiceUnavailable));

  auto stop = c.StopTunnel(Background(), {});
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().Message(), "ipc request failed");

  auto status = c.GetStatus(Background());
  ASSERT_FALSE(status.has_value());
  // The handler returned an error rather than a response, and the server turned it into a failure
  // response with its own code.
  EXPECT_EQ(status.error().Message(), "handler_error: result cannot be encoded");

  auto stats = c.GetTrafficStats(Background());
  // A missing result is not an error: the record keeps its zero values.
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->bytesSent, 0u);

  auto version = c.GetProxyCoreVersion(Background());  // another request's id is accepted
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->version, "v");
}

// A result that does not decode is the decoding error, and the caller can still see what was
// decoded before it.
TEST_F(ClientTest, UndecodableResultKeepsWhatWasDecoded) {
  onRequest_ = [](const base::Context&, const Request& req) -> Result<Response> {
    // The first field is valid and the second has the wrong type, so decoding stops with one field
    // already stored.
    return Response{req.id, true, JSON::parse(R"({"bytesSent":7,"bytesRecv":"many"})"), std::nullopt};
  };
  auto stats = client().GetTrafficStats(Background());
  ASSERT_FALSE(stats.has_value());
  EXPECT_FALSE(errors::Is(stats.error(), ErrServiceUnavailable));
  // The partial record travels inside the error, and this lookup finds it by type. The type must
  // match the method's result record exactly.
  auto* partial = errors::As<PartialResult<TrafficStats>>(stats.error());
  ASSERT_NE(partial, nullptr) << stats.error();
  EXPECT_EQ(partial->decoded.bytesSent, 7u);
  EXPECT_EQ(partial->Message(), stats.error().Message());
}

// Each byte of a response is looked at once: eight times the size costs about eight times
// the time, far from the sixty-four of a rescan after every read.
TEST_F(ClientTest, LargeResponsesAreReadInLinearTime) {
  onRequest_ = [](const base::Context&, const Request& req) -> Result<Response> {
    // The wanted size travels in the request id: "size-524288" is cut after the dash and gives
    // 524288.
    size_t n = std::stoul(req.id.substr(req.id.find('-') + 1));
    return Response{req.id, true, JSON{{"version", std::string(n, 'v')}}, std::nullopt};
  };
  auto timed = [&](size_t bytes) {
    auto t = std::make_shared<NamedPipeTransport>(name_);
    auto start = std::chrono::steady_clock::now();
    // Uses the transport directly, because a Client would choose the id itself. The time therefore
    // covers dialling, the exchange and parsing the response.
    auto r = t->RoundTrip(Background(), Request{"size-" + std::to_string(bytes), "GetProxyCoreVersion", std::nullopt});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(r.has_value()) << r.error();
    if (r) {
      EXPECT_EQ(r->result->at("version").get<std::string>().size(), bytes);
    }
    return took;
  };
  // Half a MiB and 4 MiB: large enough that a rescan shows, small enough for a sanitized build.
  double one = timed(512 << 10);
  // 4194304 bytes of text, well under the client's 16 MiB limit on a response.
  double eight = timed(4 << 20);
  // Linear reading predicts a factor of about 8 and a rescan about 64. A bound of 16 leaves room
  // for timing noise on one side and still catches the other.
  EXPECT_LT(eight, one * 16) << "512 KiB " << one << " s, 4 MiB " << eight << " s";
}

// The line framing as the stand-in server applies it: the longest line that passes, the first
// that does not, CRLF, and bad lines that keep the connection open.
TEST_F(ClientTest, ServerFramingLimitsAndBadLines) {
  // Here size is the length of the line without its ending: the padding fills whatever head and
  // tail leave, so size must be at least their sum.
  auto request = [](size_t size, std::string_view ending) {
    std::string head = R"({"id":"big","method":"GetStatus","params":{"pad":")";
    std::string tail = R"("}})";
    std::string line = head + std::string(size - head.size() - tail.size(), 'x') + tail;
    return line + std::string(ending);
  };
  // The ending counts towards the limit: 65535 + 1 gives 65536 bytes and passes, while one more
  // byte gets no answer. With CRLF the same total is reached at 65534 + 2.
  EXPECT_NE(rawExchange(request(65535, "\n"), 1).find(R"({"id":"big","ok":true)"), std::string::npos);
  EXPECT_EQ(rawExchange(request(65536, "\n"), 1), "");
  EXPECT_NE(rawExchange(request(65534, "\r\n"), 1).find(R"({"id":"big","ok":true)"), std::string::npos);
  EXPECT_EQ(rawExchange(request(65535, "\r\n"), 1), "");

  // Seven lines on one connection: four that are not request objects, the empty one included, then
  // an unknown method, params of the wrong type and a valid request ended by CRLF.
  std::string got = rawExchange(
      "\n[1]\n\"GetStatus\"\nnot json\n"
      R"({"id":"a","method":"getstatus"})" "\n"
      R"({"id":"b","method":"StopTunnel","params":{"reason":5}})" "\n"
      R"({"id":"c","method":"GetStatus"})" "\r\n",
      7);
  auto lines = base::Split(got, "\n");
  // Seven responses each end in a newline, so splitting leaves an empty eighth piece.
  ASSERT_EQ(lines.size(), 8u) << got;
  for (int i = 0; i < 4; ++i) {
    auto r = DecodeResponse(lines[i]);
    ASSERT_TRUE(r.has_value()) << lines[i];
    // No id could be taken from such a line, so the response carries an empty one.
    EXPECT_EQ(r->id, "");
    ASSERT_TRUE(r->error.has_value());
    EXPECT_EQ(r->error->code, "bad_json") << lines[i];
  }
  EXPECT_EQ(lines[4], R"({"id":"a","ok":false,"error":{"code":"unknown_method","message":"getstatus"}})");
  auto bad = DecodeResponse(lines[5]);
  EXPECT_EQ(bad->error->code, "bad_request");
  EXPECT_TRUE(bad->error->message.starts_with("decode params for StopTunnel: ")) << bad->error->message;
  // The last request is still answered normally, which shows that the bad lines before it did not
  // close the connection.
  EXPECT_EQ(lines[6], R"({"id":"c","ok":true})");
}

// The client refuses a line the service would drop, and sends the longest one it accepts.
TEST_F(ClientTest, ClientRefusesRequestLinesOverTheLimit) {
  // The size of the encoded request with both strings empty, plus one for the newline. The letter
  // x needs no JSON escape, so each one added to configJson adds exactly one byte to the line.
  const size_t overhead =
      std::string(R"({"id":"req-1","method":"StartTunnel","params":{"configJson":"","nodeId":""}})").size() + 1;
  StartTunnelParams p;
  p.configJson.assign(kMaxLineBytes - overhead, 'x');
  EXPECT_TRUE(client().StartTunnel(Background(), p).has_value());
  // Confirms the overhead computed above: the accepted line fills the limit to the byte.
  EXPECT_EQ(server_->BytesReceived(), kMaxLineBytes);

  p.configJson.push_back('x');
  // Another new client, so the id is "req-1" again and the line is exactly one byte longer than
  // the one that passed.
  auto over = client().StartTunnel(Background(), p);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(errors::Is(over.error(), ErrRequestTooLarge));
  EXPECT_FALSE(errors::Is(over.error(), ErrServiceUnavailable));
  // Still the single connection of the accepted call.
  EXPECT_EQ(server_->Connections(), 1u);  // no connection was opened for it
}

TEST_F(ClientTest, MissingServiceIsUnavailableAtOnce) {
  server_->Close();
  auto r = client().GetStatus(Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrServiceUnavailable));
  EXPECT_TRUE(r.error().Message().starts_with("background service unavailable: ")) << r.error().Message();
}

TEST_F(ClientTest, EndOfContextLeavesAServerThatNeverAnswers) {
  base::Signal entered;
  onRequest_ = [&](const base::Context& ctx, const Request&) -> Result<Response> {
    // Tells the canceller that the request has reached the handler, so the cancellation hits a
    // client waiting for its answer and not one still dialling.
    entered.Fire();
    // Holds the request without answering, so the client has to return because its own context
    // ended.
    ctx.Done().Wait();  // until the server closes
    return base::Fail(ctx.Err());
  };
  Client c = client();

  auto [ctx, cancel] = base::WithCancel(Background());
  std::jthread canceller([&, cancel = cancel] {
    entered.Wait();
    cancel();
  });
  auto r = c.GetStatus(ctx);
  ASSERT_FALSE(r.has_value());
  // Compared for equality and not with Is: the caller's cancellation must come back unwrapped.
  EXPECT_EQ(r.error(), base::Canceled);
  EXPECT_FALSE(errors::Is(r.error(), ErrServiceUnavailable));

  // Nobody cancels this one. The handler waits again, and the 50 ms deadline is what ends the
  // call.
  auto [dctx, dcancel] = base::WithTimeout(Background(), base::milliseconds(50));
  auto d = c.GetStatus(dctx);
  dcancel();
  ASSERT_FALSE(d.has_value());
  // A deadline, unlike a cancellation, counts as an unavailable service, and both errors can still
  // be found in the chain.
  EXPECT_TRUE(errors::Is(d.error(), ErrServiceUnavailable));
  EXPECT_TRUE(errors::Is(d.error(), base::DeadlineExceeded));
  EXPECT_EQ(d.error().Message(), "background service unavailable: context deadline exceeded");

  auto [done, stopDone] = base::WithCancel(Background());
  // Ended before the call starts, so the client must report the cancellation without waiting for
  // anything.
  stopDone();
  auto already = c.GetStatus(done);
  ASSERT_FALSE(already.has_value());
  EXPECT_EQ(already.error(), base::Canceled);
}

TEST_F(ClientTest, ServerThatHangsUpWithoutAnsweringIsUnavailable) {
  server_->Close();
  // Frees the name for the listener below and leaves TearDown nothing to close.
  server_.reset();
  auto listener = platform::PipeListener::Listen(name_);
  ASSERT_TRUE(listener.has_value());
  // Declared after the listener, so the thread is joined before the listener it uses is destroyed.
  std::jthread srv([&] {
    auto conn = (*listener)->Accept();
    if (!conn) return;
    std::array<char, 256> buf;
    while (true) {
      auto n = (*conn)->Read(buf);
      // Reads up to the newline before hanging up, so the client's write is complete and the
      // failure it meets is a stream that ended without an answer.
      if (!n || *n == 0 || std::string_view(buf.data(), *n).find('\n') != std::string_view::npos) break;
    }
    (*conn)->Close();
  });
  auto r = client().GetStatus(Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrServiceUnavailable));
  EXPECT_NE(r.error().Message().find("unexpected EOF"), std::string::npos) << r.error().Message();
}

// A socket served by someone other than the expected owner gets nothing from the client.
TEST_F(ClientTest, SocketOfAnotherUserIsRefusedBeforeSending) {
  // A list holding one user id that is not the one running the test, so the server's owner does
  // not match.
  platform::DialOptions other{{geteuid() + 1000}};
  Client c(std::make_shared<NamedPipeTransport>(name_, other));
  StartTunnelParams p;
  p.configJson = R"({"secret":"token"})";
  p.nodeId = "n";
  auto r = c.StartTunnel(Background(), p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), platform::ErrUntrustedPipeServer));
  // Both errors are in the chain: callers can treat it as an unavailable service or look for the
  // exact reason.
  EXPECT_TRUE(errors::Is(r.error(), ErrServiceUnavailable));
  // Connections are accepted in order: once a trusted call is answered the refused one was
  // accepted before it, and only the trusted call's bytes arrived.
  ASSERT_TRUE(client().GetStatus(Background()).has_value());
  // Closed before the counters are read, so they no longer change.
  server_->Close();
  // The refused connection is counted too: the server accepted it, although the client sent
  // nothing over it.
  EXPECT_EQ(server_->Connections(), 2u);
  // Exactly the size of the one GetStatus line, so not a single byte of the StartTunnel request
  // arrived.
  EXPECT_EQ(server_->BytesReceived(), EncodeRequestLine(NewRequest("req-1", method::GetStatus))->size());
  // Both clients number from "req-1", so this proves one request arrived, and the check on params_
  // shows it was not StartTunnel.
  EXPECT_EQ(ids_, std::vector<std::string>{"req-1"});
  EXPECT_TRUE(params_.count("StartTunnel") == 0);
}

}  // namespace
}  // namespace ormel::ipc

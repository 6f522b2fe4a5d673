/*
 * Exercises the engine in two ways: whole starts and stops against a loopback server with real
 * downloads through the document's inbounds, and direct calls of the free functions that the
 * header declares. The engine tests mutate a fresh copy of the fixture's document, start an engine
 * on it, then compare the returned status, the status snapshot, the traffic readings and the core
 * log's event counts. Totals and preflight verdicts change on other tasks, so they are polled with
 * eventually. The time-out tests run on a fake clock, which moves only when a test advances it.
 */
#include "internal/service/engine/proxycore_engine.h"

#include <sys/socket.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/service/engine/testing/fixture.h"
#include "internal/base/testing/values.h"

namespace ormel::service::engine {
namespace {

using nlohmann::json;
using testing::EngineFixture;
using testing::eventually;
using testing::json;

using base::testing::kBg;

using EngineTest = EngineFixture;

// Bytes through "local-socks-proxy" raise the payload counter by what the client received;
// probe traffic only the totals, which equal the bytes moved either way.
TEST_F(EngineTest, CountsPayloadAndProbeTrafficApart) {
  auto& e = newEngine();
  // Before a start there is no payload reading at all, which differs from the zero that a running
  // core reports before its first byte. Callers have to keep the two apart.
  EXPECT_EQ(e.Status(kBg), (StatusSnapshot{"disconnected", ""}));
  EXPECT_FALSE(e.ProxyDownlink(kBg).has_value());
  auto [st, err] = e.Start(kBg, {loopbackDocument().dump(), "node-1", "conn-1"});
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(st, "connected");
  EXPECT_EQ(e.Status(kBg), (StatusSnapshot{"connected", ""}));
  EXPECT_EQ(e.Version(kBg), "25.12.8");
  ASSERT_EQ(e.ProxyDownlink(kBg), std::optional<uint64_t>(0));

  // Each download in this test sends 8 bytes up. This one brings the totals to 8 and 100,000, and
  // the 5,000-byte probe below brings them to 16 and 105,000 while the payload reading stays at
  // 100,000.
  ASSERT_EQ(download("local-socks-proxy", 100'000), 100'000u);
  EXPECT_TRUE(eventually([&] { return e.Stats(kBg) == TrafficStats{8, 100'000}; })) << e.Stats(kBg).BytesRecv;
  EXPECT_EQ(e.ProxyDownlink(kBg), std::optional<uint64_t>(100'000));

  ASSERT_EQ(download("quality-probe", 5'000), 5'000u);
  EXPECT_TRUE(eventually([&] { return e.Stats(kBg) == TrafficStats{16, 105'000}; })) << e.Stats(kBg).BytesRecv;
  EXPECT_EQ(e.ProxyDownlink(kBg), std::optional<uint64_t>(100'000));
  // Both downloads reached the same server, one connection each: the probe's own outbound is a
  // copy of the proxy's, so isolation changes who counts the bytes and not where they go.
  EXPECT_EQ(vless_->Accepted(), 2u);

  // A second start keeps the running core.
  proxycore::Instance* before = e.instanceForTest();
  // The differing node id does not matter here, since a running core wins over the new request.
  // The unchanged instance pointer and the unchanged totals show that nothing was restarted or
  // reset.
  EXPECT_EQ(e.Start(kBg, {loopbackDocument().dump(), "node-2", ""}).first, "connected");
  EXPECT_EQ(e.instanceForTest(), before);
  EXPECT_EQ(e.Stats(kBg), (TrafficStats{16, 105'000}));

  // The totals stood at 16 and 105,000 just before, yet the stop result carries zeros, and so does
  // a later read. Whoever needs the final numbers must call Stats before Stop.
  auto [res, serr] = e.Stop(kBg, {"user"});
  EXPECT_FALSE(serr);
  EXPECT_EQ(res.Status, "disconnected");
  EXPECT_EQ(res.Stats, (TrafficStats{}));
  EXPECT_EQ(e.Stats(kBg), (TrafficStats{}));
  EXPECT_FALSE(e.ProxyDownlink(kBg).has_value());
  EXPECT_FALSE(e.RoutingState(kBg).has_value());
  EXPECT_EQ(e.coreLogForTest()->count("core_stop"), 1u);
}

// A document whose first rule is not the probe rule runs unisolated: no payload reading, and the
// probe's bytes land in the proxy's counters.
TEST_F(EngineTest, UnisolatedDocumentCountsProbesAsProxy) {
  json doc = loopbackDocument();
  auto& rules = doc["routing"]["rules"];
  // Isolation insists that the probe rule comes first. Swapping the first two rules keeps the
  // document valid for the core but makes that check fail, so it runs as given.
  std::swap(rules[0], rules[1]);
  auto& e = newEngine();
  ASSERT_FALSE(e.Start(kBg, {doc.dump(), "n", ""}).second);
  ASSERT_EQ(download("quality-probe", 3'000), 3'000u);
  EXPECT_TRUE(eventually([&] { return e.Stats(kBg) == TrafficStats{8, 3'000}; })) << e.Stats(kBg).BytesRecv;
  EXPECT_FALSE(e.ProxyDownlink(kBg).has_value());
}

// A document without a "proxy" outbound runs without a payload counter.
TEST_F(EngineTest, NoProxyOutboundStartsWithoutPayloadCounter) {
  json doc = loopbackDocument();
  json outs = json::array();
  for (auto& o : doc["outbounds"]) {
    if (o["tag"] != "proxy") outs.push_back(o);
  }
  doc["outbounds"] = outs;
  // The rules must be retargeted along with the removal: a rule that names an outbound absent from
  // the document is refused with routing_target_invalid, and the start would never get as far as
  // looking for a payload counter.
  for (auto& r : doc["routing"]["rules"]) {
    if (r["outboundTag"] == "proxy") r["outboundTag"] = "direct";
  }
  auto& e = newEngine();
  auto [st, err] = e.Start(kBg, {doc.dump(), "n", ""});
  ASSERT_FALSE(err) << err;
  EXPECT_FALSE(e.ProxyDownlink(kBg).has_value());
  EXPECT_EQ(e.Stats(kBg), (TrafficStats{}));
}

// Every failure of a start: what it returns, the status after it and the core log's events.
TEST_F(EngineTest, StartFailureTable) {
  // The two broken documents fail at different stages. This one names an outbound that does not
  // exist and is stopped by the routing check; the next has sound routing, but its first inbound
  // uses a protocol that the core loader refuses.
  json badRule = loopbackDocument();
  badRule["routing"]["rules"].push_back({{"type", "field"}, {"network", "tcp"}, {"outboundTag", "nowhere"}});
  json badCore = loopbackDocument();
  badCore["inbounds"][0]["protocol"] = "vmess";
  struct Case {
    const char* name;
    std::string doc;
    std::string node;
    bool endedCtx;
    std::string status;
    std::string err;  // part of the text
    std::vector<std::string> events;
  };
  // The events show how far each attempt came. A bad document logs both config_invalid and
  // core_failed, while an ended context with a good document logs core_failed alone. None of the
  // rows reaches core_start, and a missing node id is refused before a log is even made.
  const std::vector<Case> cases = {
      {"empty node", loopbackDocument().dump(), "", false, "disconnected", "node id is required", {}},
      {"empty document", "", "n", false, "failed", "config json is required", {"config_invalid", "core_failed"}},
      {"rule rejected", badRule.dump(), "n", false, "failed", "routing_target_invalid", {"config_invalid", "core_failed"}},
      {"core refuses", badCore.dump(), "n", false, "failed", "inbounds[0]", {"config_invalid", "core_failed"}},
      {"context ended", loopbackDocument().dump(), "n", true, "failed", "context canceled", {"core_failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& e = newEngine();
    auto [ctx, cancel] = base::WithCancel(kBg);
    // The context is ended before Start sees it, so the outcome does not depend on timing.
    if (c.endedCtx) cancel();
    auto [st, err] = e.Start(ctx, {c.doc, c.node, ""});
    cancel();
    EXPECT_EQ(st, c.status);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.err), std::string::npos) << err;
    EXPECT_EQ(e.instanceForTest(), nullptr);
    StatusSnapshot snap = e.Status(kBg);
    // A missing node id is a refused call and not a failed attempt: the status stays
    // "disconnected" with no error text, and there is no log whose events could be counted.
    if (c.node.empty()) {
      EXPECT_EQ(snap, (StatusSnapshot{"disconnected", ""}));
      EXPECT_EQ(e.coreLogForTest(), nullptr);
      continue;
    }
    EXPECT_EQ(snap, (StatusSnapshot{"failed", err.Message()}));
    auto log = e.coreLogForTest();
    ASSERT_NE(log, nullptr);
    // All four events are checked for every row, the unexpected ones for a count of zero, so an
    // attempt that goes further than it should fails the test as well.
    for (const char* ev : {"config_invalid", "core_failed", "core_start", "core_ready"}) {
      bool want = std::find(c.events.begin(), c.events.end(), ev) != c.events.end();
      EXPECT_EQ(log->count(ev), want ? 1u : 0u) << ev;
    }
  }
}

// A port in use fails the start and leaves no instance; the inbound bound before it is freed.
TEST_F(EngineTest, PortInUseFailsWithNoInstanceLeft) {
  // The address structure is zeroed, so the bind asks for port 0 and the system picks a free one.
  // getsockname then tells which, and the socket keeps listening until the start has failed.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  json doc = loopbackDocument();
  // The busy port goes to the second inbound on purpose: the first one is already bound when the
  // failure comes, so the start has something to undo. The port is converted from network byte
  // order for the JSON.
  doc["inbounds"][1]["port"] = ntohs(a.sin_port);
  auto& e = newEngine();
  auto [st, err] = e.Start(kBg, {doc.dump(), "n", ""});
  ::close(busy);
  EXPECT_EQ(st, "failed");
  EXPECT_TRUE(err.Message().starts_with("failed to listen TCP")) << err;
  EXPECT_EQ(e.instanceForTest(), nullptr);
  EXPECT_EQ(e.Status(kBg).Status, "failed");
  auto log = e.coreLogForTest();
  // Unlike a rejected document, this one passes validation and fails while the core starts, hence
  // core_start followed by core_failed and no core_ready.
  EXPECT_EQ(log->count("core_start"), 1u);
  EXPECT_EQ(log->count("core_failed"), 1u);
  EXPECT_EQ(log->count("core_ready"), 0u);
  // The engine is usable again.
  ASSERT_FALSE(e.Start(kBg, {loopbackDocument().dump(), "n", ""}).second);
  EXPECT_EQ(e.Status(kBg), (StatusSnapshot{"connected", ""}));
}

// An invalid document while a core runs marks the engine failed but keeps the core; the next
// valid start reports the running core as connected again, in its status too.
TEST_F(EngineTest, InvalidStartWhileRunningThenValidStartIsConnected) {
  auto& e = newEngine();
  ASSERT_FALSE(e.Start(kBg, {loopbackDocument().dump(), "n", ""}).second);
  // The instance and its log are kept for comparison: a rejected document must replace neither of
  // them.
  proxycore::Instance* running = e.instanceForTest();
  auto log = e.coreLogForTest();
  auto [st, err] = e.Start(kBg, {"", "n", ""});
  EXPECT_EQ(st, "failed");
  EXPECT_EQ(e.Status(kBg), (StatusSnapshot{"failed", "config json is required"}));
  EXPECT_EQ(e.instanceForTest(), running);
  EXPECT_EQ(e.coreLogForTest(), log);
  // The rejection is written to the running core's log; a new log is made only for an attempt that
  // could start a core.
  EXPECT_EQ(log->count("config_invalid"), 1u);
  // Status says "failed" at this point, yet traffic still flows. The status describes the last
  // start attempt here, so it cannot be read as proof that no core is running.
  EXPECT_EQ(download("local-socks-proxy", 1'000), 1'000u);

  EXPECT_EQ(e.Start(kBg, {loopbackDocument().dump(), "n", ""}).first, "connected");
  EXPECT_EQ(e.Status(kBg), (StatusSnapshot{"connected", ""}));
  EXPECT_EQ(e.instanceForTest(), running);
}

// Stopping an engine that was never started is a successful no-op with the usual result, so a
// caller can stop without asking first whether a core runs.
TEST_F(EngineTest, StopWithoutInstance) {
  auto& e = newEngine();
  auto [res, err] = e.Stop(kBg, {"user"});
  EXPECT_FALSE(err);
  EXPECT_EQ(res.Status, "disconnected");
  EXPECT_EQ(res.Stats, (TrafficStats{}));
  EXPECT_EQ(e.CoreFailure(), "");
}

// Each start has a core log of its own, even right after a failed attempt whose log was just
// closed; the file gets the lines of both in order.
TEST_F(EngineTest, EveryStartHasAnOpenCoreLog) {
  auto path = dir_ / "logs" / "koravi-proxycore.log";
  auto& e = newEngine();
  e.WithDiagnosticPath(path);
  ASSERT_TRUE(e.Start(kBg, {"", "n", ""}).second);
  // Holding this pointer keeps the first log alive, so the second one cannot be allocated at the
  // same address and the inequality below is a real proof of two logs.
  auto failed = e.coreLogForTest();
  ASSERT_FALSE(e.Start(kBg, {loopbackDocument().dump(), "n", ""}).second);
  auto current = e.coreLogForTest();
  ASSERT_NE(current, failed);
  EXPECT_EQ(current->count("core_start"), 1u);
  EXPECT_EQ(current->count("core_ready"), 1u);
  ASSERT_FALSE(e.Stop(kBg, {"user"}).second);
  // The log's lines are written by a separate writer, so the file is complete only once that
  // writer has ended. Reading straight after Stop could miss core_stop.
  ASSERT_TRUE(current->writerDone().WaitFor(std::chrono::seconds(2)));
  std::string text = base::ReadFile(path).value_or("");
  size_t invalid = text.find("event=config_invalid"), start = text.find("event=core_start"),
         stop = text.find("event=core_stop");
  // The three searches must be known to have succeeded before positions are compared: npos is the
  // largest size_t, so a missing later event would pass the less-than checks.
  ASSERT_NE(invalid, std::string::npos) << text;
  ASSERT_NE(start, std::string::npos) << text;
  ASSERT_NE(stop, std::string::npos) << text;
  EXPECT_LT(invalid, start);
  EXPECT_LT(start, stop);
}

// The preflight: a dial that never answers is a time-out within the 8 s budget (fake clock);
// a refused dial and a preflight of an older attempt record nothing.
TEST_F(EngineTest, PreflightClassifiesOnlyTimeOuts) {
  base::FakeClock clock;
  // Atomic because the dial runs on the engine's background task while the test thread reads them.
  // The gap between the two is the number of dials still hanging.
  std::atomic<int> dials{0}, returned{0};
  auto hanging = [&](const base::Context& ctx, const std::string&, const std::string& addr) -> base::Result<int> {
    EXPECT_EQ(addr, "127.0.0.1:" + std::to_string(vless_->Port()));
    ++dials;
    // Hangs until the budget runs out or the attempt is cancelled, then returns the context's own
    // error, which is what lets the preflight tell a time-out from a cancellation.
    ctx.Done().Wait();
    ++returned;
    return base::Fail(ctx.Err());
  };
  auto waitFor = [](auto pred) { return eventually(pred); };
  {
    auto& e = newEngine();
    e.WithClock(clock).WithPreflightDial(hanging);
    ASSERT_FALSE(e.Start(kBg, {loopbackDocument().dump(), "n", ""}).second);
    // Waits until something sleeps on the fake clock. Advancing earlier could move time before the
    // budget's timer is armed, and the deadline would then lie 8 s after the new time.
    clock.BlockUntil(1);
    // Seven of the eight seconds give no verdict; the one second added below reaches the budget
    // exactly and ends the dial.
    clock.Advance(std::chrono::seconds(7));
    EXPECT_EQ(e.CoreFailure(), "");
    clock.Advance(std::chrono::seconds(1));
    EXPECT_TRUE(waitFor([&] { return e.CoreFailure() == "tcp_timeout"; }));
    EXPECT_EQ(e.coreLogForTest()->count("preflight_tcp_timeout"), 1u);
    // The class of the last attempt stays readable after the stop.
    ASSERT_FALSE(e.Stop(kBg, {"user"}).second);
    EXPECT_EQ(e.CoreFailure(), "tcp_timeout");
    // An older attempt's preflight, ended by the next start, records nothing for the new one.
    ASSERT_FALSE(e.Start(kBg, {loopbackDocument().dump(), "n", ""}).second);
    // A new start clears the previous attempt's class at once, without waiting for its own
    // preflight to finish.
    EXPECT_EQ(e.CoreFailure(), "");
    clock.BlockUntil(1);
    ASSERT_FALSE(e.Stop(kBg, {"user"}).second);
    ASSERT_FALSE(e.Start(kBg, {loopbackDocument().dump(), "n", ""}).second);
    // The first dial returned by time-out and the second by cancellation; the third still hangs.
    // So the count of two means that the outdated preflight's dial is over.
    EXPECT_TRUE(waitFor([&] { return returned.load() == 2; }));
    EXPECT_EQ(e.CoreFailure(), "");
    EXPECT_EQ(e.coreLogForTest()->count("preflight_tcp_timeout"), 0u);
  }
  // Destroying the engine waits for the third preflight, so the dial count read next is final: one
  // for each of the three starts. It also ends the use of the lambda's captured counters by that
  // engine.
  engine_.reset();
  EXPECT_EQ(dials.load(), 3);
  {
    std::atomic<bool> refusedOnce{false};
    auto& e = newEngine();
    e.WithClock(clock).WithPreflightDial([&](const base::Context&, const std::string&, const std::string&) -> base::Result<int> {
      refusedOnce = true;
      return base::Fail(base::errors::New("dial tcp: connection refused"));
    });
    ASSERT_FALSE(e.Start(kBg, {loopbackDocument().dump(), "n", ""}).second);
    EXPECT_TRUE(waitFor([&] { return refusedOnce.load(); }));
    engine_->Stop(kBg, {"user"});
    EXPECT_EQ(e.CoreFailure(), "");
  }
}

TEST(RunOutboundPreflight, Verdicts) {
  // The clock is never advanced in this test, so the verdicts come from the dial's error and the
  // state of the contexts, not from elapsed time.
  base::FakeClock clock;
  auto refused = [](const base::Context&, const std::string&, const std::string&) -> base::Result<int> {
    return base::Fail(base::errors::New("connection refused"));
  };
  EXPECT_FALSE(runOutboundPreflight(kBg, "", kOutboundPreflightBudget, refused, nullptr, clock));
  EXPECT_FALSE(runOutboundPreflight(kBg, "no-port", kOutboundPreflightBudget, refused, nullptr, clock));
  EXPECT_FALSE(runOutboundPreflight(kBg, "127.0.0.1:1", kOutboundPreflightBudget, refused, nullptr, clock));
  // An unknown name is no time-out; the resolver's answer is what is dialled.
  EXPECT_FALSE(runOutboundPreflight(kBg, "gone.test:443", kOutboundPreflightBudget, refused, testing::loopbackResolver(), clock));
  std::string dialled;
  // Reports an expired deadline immediately and records the address it was given, so the test sees
  // both the verdict and what the name was resolved to.
  auto timedOut = [&](const base::Context&, const std::string&, const std::string& a) -> base::Result<int> {
    dialled = a;
    return base::Fail(base::DeadlineExceeded);
  };
  EXPECT_TRUE(runOutboundPreflight(kBg, "src.test:443", kOutboundPreflightBudget, timedOut, testing::loopbackResolver(), clock));
  // The name was replaced by the resolved address while the endpoint's port was kept.
  EXPECT_EQ(dialled, "127.0.0.1:443");
  // A time-out after the caller's own context ended is none.
  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  EXPECT_FALSE(runOutboundPreflight(ctx, "127.0.0.1:443", kOutboundPreflightBudget, timedOut, nullptr, clock));
}

TEST(ProxyCoreOutboundEndpoint, FirstUsableServer) {
  auto doc = [](json vnext) {
    // The first outbound has no settings, so the search has to step over entries without servers
    // instead of giving up at the first one.
    return json{{"outbounds", json::array({{{"tag", "direct"}}, {{"settings", {{"vnext", vnext}}}}})}}.dump();
  };
  // An IPv6 address is put in brackets; without them its last group and the port could not be told
  // apart.
  EXPECT_EQ(proxyCoreOutboundEndpoint(doc(json::array({{{"address", "2001:db8::1"}, {"port", 443}}}))), "[2001:db8::1]:443");
  // The first entry lacks an address and the second has port 0, so both are passed over and the
  // third supplies b.test:8443.
  EXPECT_EQ(proxyCoreOutboundEndpoint(doc(json::array({{{"address", ""}, {"port", 443}},
                                                       {{"address", "a.test"}, {"port", 0}},
                                                       {{"address", "b.test"}, {"port", 8443}}}))),
            "b.test:8443");
  // 70000 is above 65535, the highest TCP port, so the entry counts as unusable and is not
  // truncated to 16 bits. With no other server the answer is empty.
  EXPECT_EQ(proxyCoreOutboundEndpoint(doc(json::array({{{"address", "a.test"}, {"port", 70000}}}))), "");
  // Unparsable text, and below it an "outbounds" of the wrong type, give an empty endpoint too:
  // the function has no error to return and does not throw.
  EXPECT_EQ(proxyCoreOutboundEndpoint("{broken"), "");
  EXPECT_EQ(proxyCoreOutboundEndpoint(R"({"outbounds":{}})"), "");
}

TEST(IsolateProbeStats, Table) {
  json builder = testing::goldenDocument("vless_rules_lan-true_ks-on.json");
  {
    auto [out, ok] = isolateProbeStats(builder.dump());
    ASSERT_TRUE(ok);
    json d = json::parse(out);
    EXPECT_EQ(d["outbounds"].size(), builder["outbounds"].size() + 1);
    json probe = d["outbounds"].back();
    EXPECT_EQ(probe["tag"], "ormel-probe-proxy");
    // Undoes the changes one by one. With the tag restored the added outbound must equal the
    // original proxy, and with the rule's target restored and the copy removed the whole document
    // must equal the input, so nothing else was touched.
    probe["tag"] = "proxy";
    EXPECT_EQ(probe, builder["outbounds"][0]);
    EXPECT_EQ(d["routing"]["rules"][0]["outboundTag"], "ormel-probe-proxy");
    d["routing"]["rules"][0]["outboundTag"] = "proxy";
    d["outbounds"].erase(d["outbounds"].size() - 1);
    EXPECT_EQ(d, builder);
  }
  struct Case {
    const char* name;
    std::function<void(json&)> change;
  };
  // Each row breaks one condition of the accepted document, so a row that fails points at the
  // check that no longer holds. Isolation is all or nothing: a single mismatch leaves the text as
  // it was.
  const std::vector<Case> unchanged = {
      {"probe on all addresses", [](json& d) { d["inbounds"][2]["listen"] = "0.0.0.0"; }},
      {"probe over http", [](json& d) { d["inbounds"][2]["protocol"] = "http"; }},
      {"two probe inbounds", [](json& d) { d["inbounds"].push_back(d["inbounds"][2]); }},
      {"no probe inbound", [](json& d) { d["inbounds"].erase(2); }},
      {"probe outbound exists", [](json& d) { d["outbounds"].push_back({{"tag", "ormel-probe-proxy"}}); }},
      {"two proxies", [](json& d) { d["outbounds"].push_back(d["outbounds"][0]); }},
      {"no rules", [](json& d) { d["routing"]["rules"] = json::array(); }},
      {"rules not a list", [](json& d) { d["routing"]["rules"] = json::object(); }},
      {"first rule is another", [](json& d) { std::swap(d["routing"]["rules"][0], d["routing"]["rules"][1]); }},
      {"probe rule has more", [](json& d) { d["routing"]["rules"][0]["network"] = "tcp"; }},
      {"probe rule two inbounds", [](json& d) { d["routing"]["rules"][0]["inboundTag"].push_back("x"); }},
      {"inbound not an object", [](json& d) { d["inbounds"].push_back(1); }},
  };
  for (const Case& c : unchanged) {
    SCOPED_TRACE(c.name);
    // Every row starts from a new copy; otherwise the changes would pile up and a later row could
    // pass because of an earlier one.
    json d = builder;
    c.change(d);
    auto [out, ok] = isolateProbeStats(d.dump());
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, d.dump());
  }
  EXPECT_EQ(isolateProbeStats("{broken"), (std::pair<std::string, bool>{"{broken", false}));
}

// The payload counter's choice on one connection, on the core's own writers.
TEST(PayloadOutbound, CountsOnlyLocalProxyClientsAndNotPort53) {
  // Stands for the client's end of the connection and adds up what arrives, which shows that
  // counting neither drops nor duplicates bytes.
  class Sink final : public proxycore::Writer {
   public:
    asio::awaitable<std::error_code> Write(asio::const_buffer b) override {
      n += b.size();
      co_return std::error_code();
    }
    void CloseWrite() override {}
    void Close() override {}
    size_t n = 0;
  };
  // Plays the wrapped outbound: it answers every session with 700 bytes through whatever writer
  // the link holds, so a wrapper that wants to count must put itself into the link before passing
  // it on.
  class Answer final : public proxycore::OutboundHandler {
   public:
    const std::string& Tag() const override { return tag_; }
    asio::awaitable<void> Dispatch(std::shared_ptr<proxycore::Session>, proxycore::Link link) override {
      std::string data(700, 'x');
      co_await link.writer->Write(asio::buffer(data));
    }
    std::string tag_ = "proxy";
  };
  struct Case {
    std::string inbound;
    uint16_t port;
    // Whether the link's writer is already the core's own size-counting writer. The payload must
    // be counted properly over both kinds, and the core's count must not change because of it.
    bool coreCounts;
    int64_t payload;
  };
  // The first two rows are local clients and count 700. The third is a local client too, but its
  // target is on port 53; the last two come from other inbounds, so all three stay at 0.
  for (const Case& c : std::vector<Case>{{"local-socks-proxy", 443, false, 700},
                                         {"local-http-proxy", 443, true, 700},
                                         {"local-socks-proxy", 53, false, 0},
                                         {"quality-probe", 443, false, 0},
                                         {"other", 443, true, 0}}) {
    SCOPED_TRACE(c.inbound + ":" + std::to_string(c.port));
    auto payload = proxycore::NewCounter();
    auto core = proxycore::NewCounter();
    auto h = newPayloadOutbound(std::make_shared<Answer>(), payload);
    EXPECT_EQ(h->Tag(), "proxy");
    auto sink = std::make_shared<Sink>();
    proxycore::Link link;
    link.writer = c.coreCounts ? std::shared_ptr<proxycore::Writer>(std::make_shared<proxycore::SizeCountingWriter>(sink, core))
                               : std::shared_ptr<proxycore::Writer>(sink);
    auto s = std::make_shared<proxycore::Session>();
    s->inboundTag = c.inbound;
    proxycore::Destination t;
    t.domain = "x.test";
    t.port = c.port;
    // The wrapper takes the target, and with it the port, from the session's outbound hops, so a
    // hop has to be present before Dispatch.
    s->outbounds.push_back({"proxy", t});
    proxycore::testing::RunSync(h->Dispatch(s, link));
    EXPECT_EQ(payload->Value(), c.payload);
    EXPECT_EQ(sink->n, 700u);
    // The core's counter gets 700 once and not 1,400, even in the row where both counters are
    // active: the two stay independent.
    EXPECT_EQ(core->Value(), c.coreCounts ? 700 : 0);
  }
  // No hop yet: nothing counted.
  auto payload = proxycore::NewCounter();
  auto s = std::make_shared<proxycore::Session>();
  // The inbound is one that normally counts, so only the absent hop can explain the zero: without
  // a target, port 53 cannot be ruled out.
  s->inboundTag = "local-socks-proxy";
  proxycore::Link link{nullptr, std::make_shared<Sink>()};
  proxycore::testing::RunSync(newPayloadOutbound(std::make_shared<Answer>(), payload)->Dispatch(s, link));
  EXPECT_EQ(payload->Value(), 0);
}

}  // namespace
}  // namespace ormel::service::engine

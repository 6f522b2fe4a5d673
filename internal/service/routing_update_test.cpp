// Live routing updates over the handler and the runtime, with an engine that swaps its routing
// like the proxy-core engine (and can be told to fail, hold or forget its summary), on a
// FakeClock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/geoassets/testing/geo_fixtures.h"
#include "internal/platform/folders.h"
#include "internal/service/handler.h"
#include "internal/service/routing_update.h"
#include "internal/service/testing/fakes.h"
#include "internal/service/testing/prepared_status.h"
#include "internal/base/testing/values.h"

namespace ormel::service {
namespace {

using ::testing::HasSubstr;

using base::testing::kBg;

// The running document: a builder-shaped one, without the LAN rules (they are the service's).
constexpr const char* kRunning =
    R"({"dns":{"servers":["1.1.1.1"]},"inbounds":[{"port":10808,"protocol":"socks","tag":"local-socks-proxy"}],)"
    R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.7","port":443}]},"tag":"proxy"},)"
    R"({"protocol":"freedom","tag":"direct"},{"protocol":"blackhole","tag":"block"}],)"
    R"("routing":{"domainStrategy":"IPIfNonMatch","rules":[{"network":"tcp,udp","outboundTag":"proxy","type":"field"}]}})";

// What the desktop program sends: a document whose only member is the routing section.
std::string candidate(std::string_view outbound = "direct") {
  // Doubled braces are fmt's escape for a literal brace; the single {} takes outbound. The rule it
  // fills is the last one, matching all tcp and udp, so tests can recognise the candidate by the
  // final rule.
  return fmt::format(R"({{"routing":{{"domainStrategy":"IPIfNonMatch","rules":[)"
                     R"({{"domain":["full:blocked.test"],"outboundTag":"block","type":"field"}},)"
                     R"({{"network":"tcp,udp","outboundTag":"{}","type":"field"}}]}}}})",
                     outbound);
}

// Swaps its routing as the proxy-core engine does: the text it is given becomes the running
// document, summed up by its digest.
class SwapEngine final : public engine::TunnelEngine,
                         public engine::routingExecutionReporter,
                         public engine::routingExecutionUpdater {
 public:
  // Connects at once and keeps the text unaltered, so the digest after a start is that of the very
  // document sent.
  std::pair<engine::Status, base::Error> Start(const base::Context&, const engine::StartRequest& req) override {
    std::lock_guard l(mu_);
    config_ = req.ConfigJSON;
    status_ = engine::kStatusConnected;
    return {status_, {}};
  }
  engine::TrafficStats Stats(const base::Context&) override { return {}; }
  engine::StatusSnapshot Status(const base::Context&) override {
    std::lock_guard l(mu_);
    return {status_, ""};
  }
  std::pair<engine::StopResult, base::Error> Stop(const base::Context&, const engine::StopRequest&) override {
    std::lock_guard l(mu_);
    status_ = engine::kStatusDisconnected;
    config_.clear();
    return {{status_, {}}, {}};
  }
  std::string Version(const base::Context&) override { return "swap"; }

  std::optional<engine::RoutingExecution> RoutingState(const base::Context&) override {
    std::lock_guard l(mu_);
    // With reporting off the engine stays connected and still swaps, but says nothing of what it
    // runs; the handler must then treat its routing as unknown.
    if (status_ != engine::kStatusConnected || !reports_) return std::nullopt;
    engine::RoutingExecution e;
    e.ConfigDigest = base::Sha256Hex(config_);
    auto doc = base::Parse(config_);
    if (doc && doc->contains("routing")) e.RuleCount = static_cast<int>((*doc)["routing"]["rules"].size());
    e.DefaultOutbound = "proxy";
    return e;
  }
  // The call is counted and its text recorded before the hook runs, so a failed swap counts in
  // Swaps() too. The running document changes only if the hook returns no error.
  base::Error UpdateRouting(const base::Context& ctx, const std::string& text) override {
    std::function<base::Error(const base::Context&)> hook;
    {
      std::lock_guard l(mu_);
      ++swaps_;
      received_ = text;
      // Copied under the lock and called outside it, so a hook can take its time or call the
      // engine without blocking or deadlocking on mu_.
      hook = hook_;
    }
    if (hook) {
      if (base::Error e = hook(ctx)) return e;
    }
    std::lock_guard l(mu_);
    config_ = text;
    return {};
  }

  void OnUpdate(std::function<base::Error(const base::Context&)> h) {
    std::lock_guard l(mu_);
    hook_ = std::move(h);
  }
  void ReportExecution(bool on) {
    std::lock_guard l(mu_);
    reports_ = on;
  }
  // The running document changes behind the handler (a restart by the recovery).
  void Replace(std::string doc) {
    // Status stays connected; only the digest changes, which is what the handler's confirmation
    // has to notice.
    std::lock_guard l(mu_);
    config_ = std::move(doc);
  }
  int Swaps() {
    std::lock_guard l(mu_);
    return swaps_;
  }
  std::string Received() {
    std::lock_guard l(mu_);
    return received_;
  }
  std::string Running() {
    std::lock_guard l(mu_);
    return config_;
  }

 private:
  std::mutex mu_;
  engine::Status status_ = engine::kStatusDisconnected;
  std::string config_;
  std::string received_;
  bool reports_ = true;
  int swaps_ = 0;
  std::function<base::Error(const base::Context&)> hook_;
};

// Only the version and identifier vary, as these are the two fields the staleness check looks at;
// the rest is constant so that snapshots can be checked for it.
ipc::RoutingSelection selection(uint64_t version, std::string id) {
  ipc::RoutingSelection s;
  s.preferencesDigest = "prefs";
  s.mode = "rules";
  s.templateId = "bypass-cn";
  s.version = version;
  s.requestId = std::move(id);
  return s;
}

// Runs a real handler and runtime over SwapEngine. Deadlines and lock waits follow the FakeClock,
// while the polling helpers sleep in real time to let other threads get on. A test calls connect()
// first, which stores the attempt's identifier for update().
class LiveRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeOptions ro;
    // Runtime and handler must share one clock: the handler turns a deadline into a wait limit,
    // and the runtime measures its own lock wait against the same deadline.
    ro.clock = &clock;
    HandlerOptions ho;
    ho.clock = &clock;
    handler = NewTunnelHandler(std::make_shared<TunnelRuntime>(eng, std::make_shared<testing::RecordingAdapter>(log), ro), ho);
    handler->WithKillSwitch([](const base::Context&, bool, std::string_view) { return base::Error{}; });
    // A borrowed pointer for the lock and recovery hooks; it is good only as long as the handler
    // lives.
    rt = handler->runtime();
  }

  // Starts a proxy-core tunnel (routing selection version 1) and waits until it connects.
  std::string connect(std::optional<bool> lan = true, std::string protocol = "") {
    ipc::StartTunnelParams p;
    p.configJson = kRunning;
    p.nodeId = "node-1";
    p.allowLAN = lan;
    p.protocol = std::move(protocol);
    p.routing = selection(1, "routing-1");
    auto r = handler->StartTunnel(kBg, p);
    EXPECT_TRUE(r) << r.error();
    if (!r) return "";
    // Up to 2500 polls of 2 ms, about 5 s of real time; the fake clock does not move meanwhile, so
    // no deadline can pass.
    for (int i = 0; i < 2500 && handler->GetStatus(kBg).status != "connected"; ++i) {
      (void)base::RealClock().Sleep(kBg, std::chrono::milliseconds(2));
    }
    EXPECT_EQ(handler->GetStatus(kBg).status, "connected");
    // Kept for update(), which sends it as the session identifier; a later connect() overwrites it
    // with that of the new attempt.
    id = r->attemptId;
    return id;
  }
  ipc::RoutingUpdateResult update(uint64_t version, std::string request, std::string deadline = "",
                                  const std::string& doc = candidate()) {
    // The version and identifier must both be new to the attempt, even after a failed update,
    // unless the test wants a refusal.
    return handler->UpdateRouting(kBg, id, selection(version, std::move(request)), doc, deadline);
  }
  // Waits (bounded, in real time) until n waiters are parked on the fake clock.
  bool waitersReach(size_t n) {
    for (int i = 0; i < 2500 && clock.Waiters() < n; ++i) {
      (void)base::RealClock().Sleep(kBg, std::chrono::milliseconds(2));
    }
    // Read again after the loop, so the result tells a reached count from a wait that gave up
    // after about 5 s.
    return clock.Waiters() >= n;
  }
  // Moves the clock by d, then keeps nudging it (by nothing) until done: a wait that registers
  // only after the move sees its deadline passed at the next nudge.
  void advanceUntil(const std::atomic<bool>& done, base::Duration d) {
    // The whole step is made once and the later nudges add nothing, so the clock ends exactly d
    // further on. That lets a test pass one deadline while a longer one stays open.
    clock.Advance(d);
    // Bounded to about 10 s of real time. The caller's join comes afterwards and would still block
    // if the thread had not finished.
    for (int i = 0; i < 5000 && !done.load(); ++i) {
      (void)base::RealClock().Sleep(kBg, std::chrono::milliseconds(2));
      clock.Advance(base::Duration::zero());
    }
  }
  // Counted from the fake clock, so zero gives a deadline of exactly now and a negative value one
  // already passed.
  std::string deadlineIn(base::Duration d) { return base::FormatRFC3339Nano(clock.Now().Add(d).UTC()); }

  // Declared first and so destroyed last: the runtime and the handler hold its address in their
  // options.
  base::FakeClock clock;
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  std::shared_ptr<SwapEngine> eng = std::make_shared<SwapEngine>();
  std::unique_ptr<TunnelHandler> handler;
  TunnelRuntime* rt = nullptr;
  std::string id;
};

TEST(SpliceRouting, ReplacesOnlyTheRoutingSection) {
  auto out = spliceRouting(R"({"z":1,"routing":{"rules":[]},"a":{"y":2,"b":3}})",
                           R"({"routing":{"rules":[{"outboundTag":"direct"}],"domainStrategy":"AsIs"},"inbounds":[]})");
  ASSERT_TRUE(out) << out.error();
  // The candidate's "inbounds" is ignored and the old rules are gone, not merged. Members come out
  // in name order at each level, so "z" moves from first to last and "b" goes before "y".
  EXPECT_EQ(*out, R"({"a":{"b":3,"y":2},"routing":{"domainStrategy":"AsIs","rules":[{"outboundTag":"direct"}]},"z":1})");

  struct Case {
    const char* name;
    const char* running;
    const char* candidate;
    bool required;  // ErrCandidateRoutingRequired, else a parser's error
  };
  const Case cases[] = {
      {"running not JSON", "{", R"({"routing":{"rules":[]}})", false},
      {"running a list", "[]", R"({"routing":{"rules":[]}})", false},
      {"candidate not JSON", "{}", "{routing", false},
      {"candidate a list", "{}", "[]", true},
      {"no routing", "{}", R"({"inbounds":[]})", true},
      {"routing a list", "{}", R"({"routing":[]})", true},
      {"no rules", "{}", R"({"routing":{"domainStrategy":"AsIs"}})", true},
      {"null rules", "{}", R"({"routing":{"rules":null}})", true},
  };
  // The flag separates the candidate's own fault from other errors: a running document that is a
  // list fails without ErrCandidateRoutingRequired, while a candidate that is a list gives it.
  for (const Case& c : cases) {
    auto r = spliceRouting(c.running, c.candidate);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(base::errors::Is(r.error(), ErrCandidateRoutingRequired), c.required) << c.name << ": " << r.error();
  }
}

TEST(RoutingUpdateReason, FollowsTheChain) {
  const base::Error other = base::errors::New("disk on fire");
  struct Case {
    base::Error err;
    std::string want;
  };
  // The row with a deadline as the cause of a commit failure expects "commit_failed". It holds
  // only while wrapCode keeps its cause out of the chain that Is walks, since routingUpdateReason
  // looks for a deadline first. The joined cancellation in the last row does stay in the chain.
  const Case cases[] = {
      {base::DeadlineExceeded, "timeout"},
      {base::Canceled, "timeout"},
      {engine::ErrNotConnected, "not_connected"},
      {engine::ErrStaleSession, "stale_session"},
      {engine::wrapCode(engine::ErrCandidateInvalid, other), "candidate_invalid"},
      {engine::ErrCandidateScopeMismatch, "candidate_scope_mismatch"},
      {engine::wrapCode(engine::ErrCommitFailed, other), "commit_failed"},
      {engine::ErrNonDestructiveUpdateUnavailable, "non_destructive_update_unavailable"},
      {other, "update_failed"},
      // A deadline inside a commit failure is still a time-out.
      {engine::wrapCode(engine::ErrCommitFailed, base::errors::Errorf("late: {}", base::DeadlineExceeded)), "commit_failed"},
      {base::errors::Errorf("swap: {}", base::errors::Join(other, base::Canceled)), "timeout"},
  };
  for (const Case& c : cases) {
    // Each error gets one more layer, so a plain comparison with the fixed errors would fail here;
    // only a walk along the chain finds them.
    EXPECT_EQ(routingUpdateReason(base::errors::Errorf("outer: {}", c.err)), c.want) << c.err;
  }
}

TEST(RoutingSnapshot, CarriesTheSelectionTheExecutionAndTheGeoFiles) {
  auto dir = base::MkdirTemp(std::filesystem::temp_directory_path(), "routing-geo-");
  ASSERT_TRUE(dir);
  // The override outlives this scope unless undone. The checks from here on are EXPECTs, because a
  // failing ASSERT would return before the old folder is put back.
  const auto old = platform::OverrideProgramDir(*dir);
  const std::string ip = geoassets::testing::MinimumGeoIP("CN", geoassets::testing::IPv4(10, 0, 0, 0), 8);
  const std::string site = geoassets::testing::MinimumGeoSite("cn", "cn-site.test");
  geoassets::testing::WriteFile(std::filesystem::path(*dir) / "geoip.dat", ip);
  geoassets::testing::WriteFile(std::filesystem::path(*dir) / "geosite.dat", site);

  const engine::RoutingExecution exec{"abc123", 7, "direct", true};
  auto s = routingSnapshot("42", exec, selection(5, "routing-5"));
  EXPECT_EQ(s.sessionId, "42");
  EXPECT_EQ(s.version, 5u);
  EXPECT_EQ(s.requestId, "routing-5");
  EXPECT_EQ(s.templateId, "bypass-cn");
  EXPECT_EQ(s.configDigest, "abc123");
  EXPECT_EQ(s.ruleCount, 7);
  EXPECT_EQ(s.defaultOutbound, "direct");
  EXPECT_TRUE(s.sniffing);
  EXPECT_TRUE(s.geoReady);
  // A file's version is the digest of its bytes, and the entries keep the order in which Inspect
  // lists the files.
  EXPECT_EQ(s.geoVersion, "geoip.dat:" + base::Sha256Hex(ip) + ",geosite.dat:" + base::Sha256Hex(site));
  std::string latest;
  // Picks the newest time by text, as routingSnapshot does, so the check does not depend on when
  // the files were written.
  for (const auto& f : geoassets::Inspect("").Files) latest = std::max(latest, f.UpdatedAt);
  EXPECT_EQ(base::FormatRFC3339(s.geoUpdatedAt), base::FormatRFC3339(*base::ParseRFC3339(latest)));

  // A file below its minimum has no version and makes the set not ready.
  geoassets::testing::WriteFile(std::filesystem::path(*dir) / "geosite.dat", site.substr(0, 99'999));
  s = routingSnapshot("42", exec, selection(5, "routing-5"));
  EXPECT_FALSE(s.geoReady);
  // Versions are gathered file by file, so the good geoip.dat is still named although the set as a
  // whole is not ready.
  EXPECT_EQ(s.geoVersion, "geoip.dat:" + base::Sha256Hex(ip));
  // Without files nothing is known of them.
  (void)base::RemoveAll(*dir);
  s = routingSnapshot("42", exec, selection(5, "routing-5"));
  EXPECT_FALSE(s.geoReady);
  EXPECT_EQ(s.geoVersion, "");
  // With no time to parse, the field is left at its zero value instead of getting a made-up time.
  EXPECT_TRUE(s.geoUpdatedAt.IsZero());
  platform::OverrideProgramDir(old);
}

// Follows one good update from the start's snapshot to the new one and then to its loss, checking
// at each stage that status, routing state and the prepared answer agree.
TEST_F(LiveRouting, AppliesTheSplicedRoutingAndShowsItsSnapshot) {
  connect();
  // The start's own routing is confirmed against what the engine runs.
  auto at_start = handler->GetStatus(kBg).routing;
  ASSERT_TRUE(at_start);
  const std::string startSnapshot = testing::preparedAsBuilt(*handler, "with the start's snapshot");
  // The start's text is taken over byte for byte, so its digest can be computed from the constant.
  EXPECT_EQ(at_start->configDigest, base::Sha256Hex(kRunning));
  EXPECT_EQ(at_start->version, 1u);
  EXPECT_EQ(at_start->sessionId, id);

  const std::string sent = candidate();
  auto r = update(2, "routing-2");
  ASSERT_TRUE(r.applied) << r.reason;
  EXPECT_EQ(r.reason, "");
  ASSERT_TRUE(r.current);
  const std::string running = eng->Running();
  EXPECT_EQ(r.current->configDigest, base::Sha256Hex(running));
  // The digest covers the full running document with the LAN rules added, not the routing-only
  // text the client sent; a client cannot work it out from its candidate alone.
  EXPECT_NE(r.current->configDigest, base::Sha256Hex(sent));
  EXPECT_EQ(r.current->sessionId, id);
  EXPECT_EQ(r.current->version, 2u);
  EXPECT_EQ(r.current->requestId, "routing-2");
  EXPECT_EQ(r.current->mode, "rules");
  EXPECT_EQ(r.current->preferencesDigest, "prefs");

  // Outside the routing section the running document is as it was; inside, the LAN rules of
  // the start's permission come first and the candidate's rules follow.
  auto doc = base::Parse(running);
  auto before = base::Parse(kRunning);
  ASSERT_TRUE(doc && before);
  for (const char* member : {"inbounds", "outbounds"}) EXPECT_EQ((*doc)[member], (*before)[member]) << member;
  const auto& rules = (*doc)["routing"]["rules"];
  std::vector<std::string> tags;
  // Rules with a ruleTag are named by it and the others by their outbound, so the service's LAN
  // rules can be told from the candidate's.
  for (const auto& rule : rules) tags.push_back(rule.value("ruleTag", rule.value("outboundTag", "")));
  EXPECT_THAT(tags, ::testing::IsSupersetOf({"ormel-lan-control", "ormel-lan-private", "block", "direct"}));
  // The catch-all has to stay last: rules are matched in order, and anything placed behind it
  // would never be reached.
  EXPECT_EQ(rules.back()["outboundTag"], "direct");

  // Every reader sees the same snapshot.
  EXPECT_EQ(handler->GetStatus(kBg).routing->configDigest, r.current->configDigest);
  EXPECT_EQ(handler->GetRoutingState(kBg).current->configDigest, r.current->configDigest);
  // Reading the state reports no update, so applied is false even right after a successful one.
  EXPECT_FALSE(handler->GetRoutingState(kBg).applied);

  // Once the engine runs another document the snapshot is gone everywhere.
  const std::string withSnapshot = testing::preparedAsBuilt(*handler, "with the update's snapshot");
  EXPECT_NE(withSnapshot, startSnapshot);
  // The digest goes back to that of the start, while the attempt's stored snapshot holds that of
  // version 2. They differ, so no snapshot is shown.
  eng->Replace(kRunning);
  EXPECT_FALSE(handler->GetStatus(kBg).routing);
  EXPECT_FALSE(handler->GetRoutingState(kBg).current);
  // The pipe's answer, written from kept bytes, loses it too.
  const std::string without = testing::preparedAsBuilt(*handler, "without a snapshot");
  EXPECT_NE(without, withSnapshot);
  EXPECT_EQ(without.find(R"("routing":)"), std::string::npos) << without;
}

TEST_F(LiveRouting, RefusalLadder) {
  connect();
  // Version 3 directly after the start's 1: versions have to grow but need not be consecutive.
  ASSERT_TRUE(update(3, "routing-3").applied);
  const auto snap3 = handler->GetStatus(kBg).routing;
  ASSERT_TRUE(snap3);
  const int swaps = eng->Swaps();

  struct Case {
    const char* name;
    uint64_t version;
    std::string request;
    std::string deadline;
    std::string want;
  };
  // Judged against version 3 and "routing-3". The deadline rows carry a fresh version and
  // identifier, so nothing but the deadline can refuse them; "deadline now" covers the boundary,
  // where an equal time is already too late.
  const Case cases[] = {
      {"older version", 2, "routing-2", "", "stale_request"},
      {"same version", 3, "routing-3b", "", "stale_request"},
      {"same request id, higher version", 9, "routing-3", "", "stale_request"},
      {"no request id", 9, "", "", "stale_request"},
      {"version 0", 0, "routing-0", "", "stale_request"},
      {"deadline passed", 9, "routing-9", deadlineIn(-std::chrono::seconds(1)), "timeout"},
      {"deadline now", 9, "routing-9", deadlineIn(base::Duration::zero()), "timeout"},
      {"deadline not RFC 3339", 9, "routing-9", "tomorrow", "invalid_deadline"},
  };
  // These refusals use up nothing: 9 with "routing-9" is sent three times without turning stale,
  // and version 5 is still accepted for processing further down.
  for (const Case& c : cases) {
    auto r = update(c.version, c.request, c.deadline);
    EXPECT_FALSE(r.applied) << c.name;
    EXPECT_EQ(r.reason, c.want) << c.name;
    ASSERT_TRUE(r.current) << c.name;
    EXPECT_EQ(r.current->version, 3u) << c.name;
    EXPECT_EQ(r.current->configDigest, snap3->configDigest) << c.name;
  }
  EXPECT_EQ(eng->Swaps(), swaps) << "no refusal reaches the engine";

  // Another session identifier, or none.
  EXPECT_EQ(handler->UpdateRouting(kBg, "", selection(9, "x"), candidate(), "").reason, "stale_session");
  // An identifier that merely begins with the right one is still another session.
  EXPECT_EQ(handler->UpdateRouting(kBg, id + "0", selection(9, "x"), candidate(), "").reason, "stale_session");
  // A request whose client has gone.
  auto [gone, cancel] = base::WithCancel(kBg);
  cancel();
  // The session matches and the version is fresh, so the cancelled context alone decides; it is
  // checked ahead of the version.
  EXPECT_EQ(handler->UpdateRouting(gone, id, selection(9, "x"), candidate(), "").reason, "timeout");

  // A failure at 5 uses up the version and the identifier.
  auto r5 = update(5, "routing-5", "", R"({"routing":{"domainStrategy":"AsIs"}})");
  EXPECT_EQ(r5.reason, "candidate_invalid");
  ASSERT_TRUE(r5.current);
  EXPECT_EQ(r5.current->version, 3u);
  EXPECT_EQ(update(5, "routing-5b").reason, "stale_request");
  // Accepted because 6 is above the spent 5, not merely above the 3 that is running.
  auto r6 = update(6, "routing-6");
  EXPECT_TRUE(r6.applied) << r6.reason;
  EXPECT_EQ(r6.current->version, 6u);

  // Through the pipe, a deadline that is no time is a refusal, not a request that fails to decode.
  ipc::UpdateRoutingParams p{id, selection(7, "routing-7"), candidate(), {}};
  ipc::JSON params = ipc::JSON(p);
  params["deadline"] = "next tuesday";
  auto resp = handler->Handle(kBg, {"r", std::string(ipc::method::UpdateRouting), params});
  // The request itself succeeds; the refusal travels inside the result. A decoding failure would
  // show up here as a response that is not ok.
  ASSERT_TRUE(resp && resp->ok);
  ipc::RoutingUpdateResult viaPipe;
  ASSERT_FALSE(ipc::DecodeResult(*resp, viaPipe));
  EXPECT_EQ(viaPipe.reason, "invalid_deadline");
  EXPECT_EQ(viaPipe.current->version, 6u);
  // The same version 7 and "routing-7" go out again, which works because a bad deadline is refused
  // before they are used up.
  params["deadline"] = deadlineIn(std::chrono::seconds(10));
  resp = handler->Handle(kBg, {"r", std::string(ipc::method::UpdateRouting), params});
  ASSERT_TRUE(resp && resp->ok);
  ASSERT_FALSE(ipc::DecodeResult(*resp, viaPipe));
  EXPECT_TRUE(viaPipe.applied) << viaPipe.reason;
}

TEST_F(LiveRouting, TheRuntimeSaysWhyACandidateIsInvalid) {
  connect();
  // Calls the runtime directly, past the handler's ladder, to see the full error that the handler
  // shortens to a reason word.
  base::Error err = rt->UpdateRouting(kBg, R"({"routing":{"domainStrategy":"AsIs"}})");
  EXPECT_TRUE(base::errors::Is(err, engine::ErrCandidateInvalid)) << err;
  EXPECT_THAT(err.Message(), HasSubstr("candidate routing is required"));
  // rfind with position 0 tests for a prefix: the fixed code comes first and the cause after it.
  EXPECT_EQ(err.Message().rfind("candidate_invalid: ", 0), 0u) << err;
  EXPECT_EQ(eng->Swaps(), 0);
  // Rejected at the first splice, before the engine is called, so the document is unchanged to the
  // byte.
  EXPECT_EQ(eng->Running(), kRunning);
}

TEST_F(LiveRouting, EngineErrorsGiveTheirReasonAndKeepTheRouting) {
  connect();
  const auto before = handler->GetStatus(kBg).routing;
  ASSERT_TRUE(before);
  const base::Error cause = base::errors::New("router refused");
  struct Case {
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {engine::ErrNotConnected, "not_connected"},
      {engine::ErrStaleSession, "stale_session"},
      {engine::wrapCode(engine::ErrCandidateInvalid, cause), "candidate_invalid"},
      {engine::ErrCandidateScopeMismatch, "candidate_scope_mismatch"},
      {engine::wrapCode(engine::ErrCommitFailed, cause), "commit_failed"},
      {engine::ErrNonDestructiveUpdateUnavailable, "non_destructive_update_unavailable"},
      {base::DeadlineExceeded, "timeout"},
      {cause, "update_failed"},
  };
  // The start took version 1 and each failing update uses up its own, so the eight cases run as
  // versions 2 to 9. Reusing one would give "stale_request" and hide the engine's reason.
  uint64_t version = 1;
  for (const Case& c : cases) {
    // The hook holds a reference to this pass's case, so it is replaced before the next update is
    // sent.
    eng->OnUpdate([&](const base::Context&) { return base::errors::Errorf("swap: {}", c.err); });
    ++version;
    auto r = update(version, "routing-" + std::to_string(version));
    EXPECT_FALSE(r.applied) << c.want;
    EXPECT_EQ(r.reason, c.want);
    ASSERT_TRUE(r.current) << c.want;
    // The answer to a failed swap still carries the confirmed old routing, so the client knows
    // what is in force.
    EXPECT_EQ(r.current->configDigest, before->configDigest) << c.want;
  }
  EXPECT_EQ(eng->Running(), kRunning);
}

TEST_F(LiveRouting, NoSummaryAfterTheSwapClearsTheSnapshot) {
  connect();
  ASSERT_TRUE(handler->GetStatus(kBg).routing);
  // The swap itself still succeeds; only the summary read after it is missing, which is the one
  // path to "execution_state_unknown".
  eng->ReportExecution(false);
  auto r = update(2, "routing-2");
  EXPECT_FALSE(r.applied);
  EXPECT_EQ(r.reason, "execution_state_unknown");
  EXPECT_FALSE(r.current);
  eng->ReportExecution(true);
  // The engine reports again, but the attempt's stored snapshot was cleared, and a status read
  // does not rebuild it.
  EXPECT_FALSE(handler->GetStatus(kBg).routing) << "shown again only after the next good update";
  // Needs version 3, since 2 was used up by the update whose outcome stayed unknown.
  auto r3 = update(3, "routing-3");
  ASSERT_TRUE(r3.applied) << r3.reason;
  EXPECT_EQ(handler->GetStatus(kBg).routing->version, 3u);
}

TEST_F(LiveRouting, NotConnectedOrNotSwappable) {
  // No attempt at all.
  EXPECT_EQ(update(1, "routing-1").reason, "not_connected");

  // Started without a LAN permission: the LAN rules could not be made again.
  connect(std::nullopt);
  EXPECT_EQ(update(2, "routing-2").reason, "non_destructive_update_unavailable");
  // Version 2 was recorded before the runtime refused, so the second try has to use 3 to get the
  // same reason and not "stale_request".
  EXPECT_EQ(update(3, "routing-3").reason, "non_destructive_update_unavailable");
  EXPECT_EQ(eng->Swaps(), 0);
  ASSERT_TRUE(handler->StopTunnel(kBg, {"", "user"}));
  // The identifier still names the stopped attempt; it is the state that refuses, before the
  // identifier is compared.
  EXPECT_EQ(update(4, "routing-4").reason, "not_connected");

  // A recovery that keeps a backup or restarts the tunnel.
  connect();
  rt->setRecoveryForTest(true, false);
  // Version 2 was already spent on the first attempt and is free again here, because versions and
  // identifiers are counted per attempt.
  EXPECT_EQ(update(2, "routing-2").reason, "not_connected");
  rt->setRecoveryForTest(false, true);
  EXPECT_EQ(update(3, "routing-3").reason, "not_connected");
  rt->setRecoveryForTest(false, false);
  // With both flags off the same tunnel takes an update without a restart; the two refused
  // versions are spent, so this one is 4.
  EXPECT_TRUE(update(4, "routing-4").applied);
  EXPECT_EQ(eng->Swaps(), 1);
}

TEST_F(LiveRouting, AWireGuardAttemptIsNotConnected) {
  auto wg = std::make_shared<testing::RecordingEngine>(log);
  handler->WithWireGuard(wg);
  connect(true, "wireguard");
  // The start carried a routing selection like any other, but without a matching engine summary it
  // is not shown.
  EXPECT_FALSE(handler->GetStatus(kBg).routing);
  auto r = update(2, "routing-2");
  EXPECT_EQ(r.reason, "not_connected");
  EXPECT_FALSE(r.current);
  // The proxy-core engine must not be handed routing while another engine carries the tunnel.
  EXPECT_EQ(eng->Swaps(), 0);
}

// The update waits for a held runtime lock within its deadline; a status read and a second
// update are not held up behind it.
TEST_F(LiveRouting, AWaitingUpdateHoldsUpNoReader) {
  connect();
  // Counts below are relative to this, as something else may already be waiting on the clock.
  const size_t idle = clock.Waiters();
  // With the runtime lock held, the first update gets through the ladder, takes routingMu_ and
  // stops at the runtime, the place where it could block others.
  auto release = rt->holdLockForTest("test");
  std::atomic<bool> done{false};
  ipc::RoutingUpdateResult waited;
  std::thread updater([&] {
    waited = update(2, "routing-2", deadlineIn(std::chrono::seconds(30)));
    done = true;
  });
  // Its deadline and its wait for the runtime's lock.
  EXPECT_TRUE(waitersReach(idle + 2));

  // A status read waits for the runtime's lock at most 2 s, then answers from the cache.
  std::atomic<bool> statusDone{false};
  ipc::StatusResult status;
  std::thread reader([&] {
    status = handler->GetStatus(kBg);
    statusDone = true;
  });
  // The third waiter is the status read's wait for the lock. Moving the clock before it is parked
  // could let the step pass without ending that wait.
  const bool readerWaits = waitersReach(idle + 3);
  // Two seconds end the status read but leave 28 of the first update's 30, so that update goes on
  // waiting.
  advanceUntil(statusDone, std::chrono::seconds(2));
  reader.join();
  EXPECT_TRUE(readerWaits);
  EXPECT_EQ(status.status, "connected");
  // Version 1 is right: the engine has not been given the new routing yet, so the start's snapshot
  // is still confirmed.
  EXPECT_EQ(status.routing ? status.routing->version : 0u, 1u);

  // A second update gives up at its own deadline and uses up nothing.
  std::atomic<bool> secondDone{false};
  ipc::RoutingUpdateResult second;
  std::thread other([&] {
    // Passes the ladder, since 3 is above the 2 already recorded, and then stops at routingMu_,
    // which the first update holds.
    second = update(3, "routing-3", deadlineIn(std::chrono::seconds(1)));
    secondDone = true;
  });
  // The reader has gone, leaving two waiters of the first update and two of this one: its deadline
  // and its wait for routingMu_.
  const bool secondWaits = waitersReach(idle + 4);
  advanceUntil(secondDone, std::chrono::seconds(1));
  other.join();
  EXPECT_TRUE(secondWaits);
  EXPECT_EQ(second.reason, "timeout");
  EXPECT_FALSE(done) << "the first update still waits for the runtime";

  // Must come before the join: the fake clock stands still now, so the first update can finish
  // only by getting the lock.
  release();
  updater.join();
  EXPECT_TRUE(waited.applied) << waited.reason;
  // Version 3 works after its time-out because that update gave up in the queue, before its
  // version was recorded.
  EXPECT_TRUE(update(3, "routing-3").applied);
}

TEST_F(LiveRouting, TheDeadlineEndsAWaitForTheRuntime) {
  connect();
  const size_t idle = clock.Waiters();
  auto release = rt->holdLockForTest("test");
  // Declared before the thread because it writes here by reference; it is read only after the
  // join.
  ipc::RoutingUpdateResult r;
  std::atomic<bool> done{false};
  std::thread updater([&] {
    r = update(2, "routing-2", deadlineIn(std::chrono::seconds(5)));
    done = true;
  });
  const bool waits = waitersReach(idle + 2);
  // The lock is still held, so only the passing of the deadline can end the wait; releasing it
  // sooner would let the swap through.
  advanceUntil(done, std::chrono::seconds(5));
  updater.join();
  release();
  // Asserted only after the join: leaving the test with a joinable thread would call
  // std::terminate.
  ASSERT_TRUE(waits);
  EXPECT_EQ(r.reason, "timeout");
  ASSERT_TRUE(r.current);
  // The start's snapshot is confirmed afresh for the refusal, since the engine was never reached.
  EXPECT_EQ(r.current->version, 1u);
  EXPECT_EQ(eng->Swaps(), 0);
  // The version was used up.
  EXPECT_EQ(update(2, "routing-2b").reason, "stale_request");
}

}  // namespace
}  // namespace ormel::service

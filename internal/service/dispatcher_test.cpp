/*
 * Sends request lines through the decoder and the handler as a client would, then checks the
 * response and the calls that reached the recording engine and firewall policy. The helper call
 * runs one line, failure folds the response into a short string to compare, and result decodes its
 * data. Tests that depend on a running attempt wait for its state first, and time limits are
 * reached by moving the fixture's clock by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/service/handler.h"
#include "internal/service/testing/handler_fixture.h"

namespace ormel::service {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class Dispatcher : public testing::HandlerFixture {
 protected:
  // Uses EXPECT and an early return, since the ASSERT macros work only in functions returning
  // void. An empty response comes back after a failed step, with the failure already recorded.
  ipc::Response call(std::string_view line, const base::Context& ctx = base::Background()) {
    auto req = ipc::DecodeRequestLine(line);
    EXPECT_TRUE(req) << line;
    if (!req) return {};
    auto resp = handler->Handle(ctx, *req);
    // The streamed error is evaluated only when the check fails, so error() is not asked of a good
    // result.
    EXPECT_TRUE(resp) << resp.error();
    if (!resp) return {};
    EXPECT_EQ(resp->id, req->id);
    return *resp;
  }
  // R is in no argument that could deduce it from the response, so each caller names the result
  // type.
  template <class R>
  R result(const ipc::Response& resp) {
    R out;
    base::Error e = ipc::DecodeResult(resp, out);
    EXPECT_FALSE(e) << e;
    return out;
  }
  static std::string failure(const ipc::Response& resp) {
    if (resp.ok || !resp.error) return "ok";
    return resp.error->code + ": " + resp.error->message;
  }
  // Routes every WireGuard start to a recording engine of its own.
  std::shared_ptr<testing::RecordingEngine> withWireGuard() {
    // A call log of its own keeps this engine's calls out of the fixture's log, whose exact
    // content the tests compare.
    auto wg = std::make_shared<testing::RecordingEngine>(std::make_shared<testing::CallLog>());
    handler->WithWireGuard(wg);
    return wg;
  }
};

// Covers the table from three sides: names that must not match, params that are ignored or
// refused, and the answers given while no tunnel is up.
TEST_F(Dispatcher, AnswersEveryMethodByItsExactName) {
  struct Case {
    std::string line;
    std::string want;  // "ok", or "<code>: <message>" (a prefix for bad_request)
  };
  // The first rows show that lookup respects case. GetStatus and ProbeTunnel accept a string and
  // an array as params because their entries do not decode them. The rows with a method's own
  // failure code show that the request was decoded and reached the operation.
  const std::vector<Case> cases = {
      {R"({"id":"1","method":"getstatus"})", "unknown_method: getstatus"},
      {R"({"id":"2","method":"GETSTATUS"})", "unknown_method: GETSTATUS"},
      {R"({"id":"3","method":"Shutdown"})", "unknown_method: Shutdown"},
      {R"({"id":"4","method":"GetStatus","params":"ignored"})", "ok"},
      {R"({"id":"5","method":"ProbeTunnel","params":[1]})", "ok"},
      {R"({"id":"6","method":"UpdateGeoAssets","params":{}})", "geo_assets_update_failed: no geo download in this test"},
      {R"({"id":"7","method":"StopTunnel","params":{"attempt_id":"nope"}})", "stop_failed: unknown attempt_id"},
      {R"({"id":"8","method":"GetTrafficStats"})", "ok"},
      {R"({"id":"9","method":"GetRoutingState"})", "ok"},
      {R"({"id":"10","method":"GetGeoAssets"})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(call(c.line)), c.want) << c.line;

  // These are the methods whose entries decode params; a new one of that kind belongs in this
  // list.
  for (std::string_view m : {ipc::method::StartTunnel, ipc::method::StopTunnel, ipc::method::UpdateGeoAssets,
                             ipc::method::UpdateRouting, ipc::method::ApplyKillSwitch, ipc::method::UpdateTunnelPolicy,
                             ipc::method::SetKeepConnected, ipc::method::NotifyTunnelRecovery,
                             ipc::method::BeginRecoverySwitch, ipc::method::EndRecoverySwitch}) {
    // Doubled braces are fmt's escape for single ones, so StartTunnel gives
    // {"id":"m","method":"StartTunnel","params":"x"}. A JSON string where an object is wanted must
    // fail to decode.
    const auto resp = call(fmt::format(R"({{"id":"m","method":"{}","params":"x"}})", m));
    // Compared by prefix, because the rest of the message is the decoder's own text.
    EXPECT_THAT(failure(resp), StartsWith(fmt::format("bad_request: decode params for {}: ", m)));
  }
  // A refused request changed nothing: no attempt, no firewall call.
  EXPECT_EQ(log->Count("engine.start"), 0u);
  // UpdateTunnelPolicy and ApplyKillSwitch were among the refused requests, so a count above zero
  // would mean that one acted before its params were checked.
  EXPECT_EQ(log->Count("policy"), 0u);
  EXPECT_FALSE(handler->GetStatus(base::Background()).attempt);

  EXPECT_EQ(result<ipc::ProxyCoreVersionResult>(call(R"({"id":"v","method":"GetProxyCoreVersion"})")).version,
            "recording");
  const auto probe = result<ipc::ProbeTunnelResult>(call(R"({"id":"p","method":"ProbeTunnel"})"));
  EXPECT_FALSE(probe.passed);
  EXPECT_FALSE(probe.checked);
  // An empty object decodes well; the refusal is in the result, not in the response code.
  const auto routing = result<ipc::RoutingUpdateResult>(call(R"({"id":"r","method":"UpdateRouting","params":{}})"));
  EXPECT_FALSE(routing.applied);
  EXPECT_EQ(routing.reason, "not_connected");
  const auto claimed =
      result<ipc::StatusResult>(call(R"({"id":"b","method":"BeginRecoverySwitch","params":{"nodeId":"n"}})"));
  EXPECT_FALSE(claimed.recoveryActionClaimed);
  EXPECT_EQ(claimed.status, "disconnected");
  const auto geo = result<ipc::GeoAssetStatusResult>(call(R"({"id":"g","method":"GetGeoAssets"})"));
  // ASSERT, since the next line indexes the list and must not run on an empty one.
  ASSERT_EQ(geo.files.size(), 2u);
  EXPECT_EQ(geo.files[0].name, "geoip.dat");
}

// Follows one attempt from start to stop, with a second start in between, and then tries a
// protocol for which the fixture has no engine.
TEST_F(Dispatcher, StartsReportsBusyAndStops) {
  const auto started = call(R"({"id":"s","method":"StartTunnel","params":)" +
                            ipc::JSON(params()).dump() + "}");
  ASSERT_EQ(failure(started), "ok");
  const auto r = result<ipc::StartTunnelResult>(started);
  EXPECT_FALSE(r.attemptId.empty());
  EXPECT_EQ(r.status, "connecting");
  // The start answers "connecting" while the attempt goes on, so the test waits here before
  // relying on it.
  ASSERT_TRUE(waitState("connected"));
  EXPECT_EQ(failure(call(R"({"id":"s2","method":"StartTunnel","params":)" + ipc::JSON(params()).dump() + "}")),
            "busy: previous tunnel attempt is still active");
  // Absent params are the empty record: the current attempt.
  const auto stopped = call(R"({"id":"t","method":"StopTunnel"})");
  ASSERT_EQ(failure(stopped), "ok");
  // The stop named no attempt, so the id in its answer shows which one it ended.
  EXPECT_EQ(result<ipc::StopTunnelResult>(stopped).attemptId, r.attemptId);
  EXPECT_EQ(result<ipc::StatusResult>(call(R"({"id":"q","method":"GetStatus"})")).status, "disconnected");

  // Tried only after the stop; with the earlier attempt still active the answer would be "busy"
  // and the missing engine would not show.
  auto wg = params();
  wg.protocol = "wireguard";
  EXPECT_EQ(failure(call(R"({"id":"w","method":"StartTunnel","params":)" + ipc::JSON(wg).dump() + "}")),
            "start_failed: wireguard engine is not available");
}

TEST_F(Dispatcher, KillSwitchFillsInTheLANAndReportsFailures) {
  EXPECT_EQ(failure(call(R"({"id":"k","method":"ApplyKillSwitch","params":{"enabled":false,"mode":"disconnected"}})")),
            "ok");
  EXPECT_EQ(failure(call(R"({"id":"k","method":"ApplyKillSwitch","params":{"enabled":true,"mode":"strict"}})")), "ok");
  // Neither request said anything about the LAN. The switch-off reached the firewall with the LAN
  // allowed, the strict enable with it blocked.
  EXPECT_THAT(log->Calls(), ElementsAre("policy:false:disconnected:lan=true", "policy:true:strict:lan=false"));

  policy->OnCall([](const base::Context&, bool, std::string_view) { return base::errors::New("script failed"); });
  EXPECT_EQ(failure(call(R"({"id":"k","method":"ApplyKillSwitch","params":{"enabled":true,"mode":"strict"}})")),
            "kill_switch_failed: script failed");
}

// The firewall call must run on a context that outlives the client's, yet has a limit of its own.
// The first half cancels the client in the middle of the call; the second lets the limit run out.
TEST_F(Dispatcher, AClientLeavingDoesNotCutTheKillSwitchCall) {
  base::Signal entered, release;
  policy->OnCall([&](const base::Context& ctx, bool, std::string_view) {
    entered.Fire();
    // Leaves on either event. If the client's cancellation reached this context, Err() would be
    // set and returned, and the response would be a failure.
    while (!ctx.Err() && !release.WaitFor(std::chrono::milliseconds(1))) {
    }
    return ctx.Err();
  });
  auto [client, leave] = base::WithCancel(base::Background());
  ipc::Response resp;
  std::thread caller(
      [&] { resp = call(R"({"id":"k","method":"ApplyKillSwitch","params":{"enabled":true,"mode":"strict"}})", client); });
  // Waits until the call is inside the firewall step, so that the client really leaves in the
  // middle of it.
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));
  // Must come before the release; the other way round the call could finish first and the test
  // would prove nothing.
  leave();
  release.Fire();
  caller.join();
  EXPECT_EQ(failure(resp), "ok");

  // Its own limit still ends it.
  base::Signal entered2;
  // Sleeps on the real clock between looks, because the fixture's clock stands still until the
  // test moves it.
  policy->OnCall([&](const base::Context& ctx, bool, std::string_view) {
    entered2.Fire();
    while (!ctx.Err()) (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(1));
    return ctx.Err();
  });
  // Atomic because the caller thread sets it while this one polls it. resp needs no such care,
  // being read after the join.
  std::atomic<bool> done{false};
  std::thread caller2([&] {
    resp = call(R"({"id":"k","method":"ApplyKillSwitch","params":{"enabled":true,"mode":"strict"}})");
    done = true;
  });
  // The clock may move only once the call is running; an advance made before its limit was set
  // would not count towards it.
  ASSERT_TRUE(entered2.WaitFor(std::chrono::seconds(10)));
  // The limit is 30 seconds: after 29 the call must still be waiting, and the one second added
  // below makes 29 + 1 = 30 and ends it.
  clock.Advance(std::chrono::seconds(29));
  EXPECT_FALSE(eventually([&] { return done.load(); }, 5));
  clock.Advance(std::chrono::seconds(1));
  caller2.join();
  EXPECT_EQ(resp.error ? resp.error->code : "", "kill_switch_failed");
}

// Tells apart who owns the firewall policy: an enable is refused during a WireGuard attempt, but
// answered without a firewall call while the runtime owns the policy.
TEST_F(Dispatcher, AnEnableDuringAWireGuardAttemptIsRefused) {
  auto wg = withWireGuard();
  auto p = params();
  p.protocol = "wireguard";
  ASSERT_EQ(failure(call(R"({"id":"w","method":"StartTunnel","params":)" + ipc::JSON(p).dump() + "}")), "ok");
  ASSERT_TRUE(waitState("connected"));
  // Emptied so that the lists below hold only what the kill switch requests cause.
  log->Clear();
  EXPECT_FALSE(handler->runtimeOwnsPolicy());
  EXPECT_EQ(failure(call(R"({"id":"k","method":"ApplyKillSwitch","params":{"enabled":true,"mode":"connected"}})")),
            "kill_switch_failed: kill switch cannot be enabled while a WireGuard tunnel is starting or connected");
  // The refusal comes before the firewall is touched.
  EXPECT_TRUE(log->Calls().empty());
  // Switching off is no enforcement claim and goes through.
  EXPECT_EQ(failure(call(R"({"id":"k","method":"ApplyKillSwitch","params":{"enabled":false,"mode":"disconnected"}})")),
            "ok");
  EXPECT_THAT(log->Calls(), ElementsAre("policy:false:disconnected:lan=true"));
  // An empty id means the current attempt. It has to end before the next start, which would
  // otherwise be refused as busy.
  ASSERT_TRUE(handler->StopTunnel(base::Background(), {"", "user"}));

  // A proxy-core attempt keeps the shortcut: the runtime owns the policy.
  start();
  ASSERT_TRUE(waitState("connected"));
  EXPECT_TRUE(handler->runtimeOwnsPolicy());
  log->Clear();
  EXPECT_EQ(failure(call(R"({"id":"k","method":"ApplyKillSwitch","params":{"enabled":true,"mode":"connected"}})")),
            "ok");
  EXPECT_TRUE(log->Calls().empty());
}

TEST_F(Dispatcher, TunnelPolicyGoesToTheFirewallFirst) {
  // Set on the runtime and looked for in the policy's last call below, which shows that the hosts
  // travel from one to the other.
  rt->ConfigureBypassHosts({"api.example"});
  const auto ok = call(R"({"id":"u","method":"UpdateTunnelPolicy","params":{"allowLAN":true,"killSwitch":true}})");
  ASSERT_EQ(failure(ok), "ok");
  EXPECT_EQ(result<ipc::StatusResult>(ok).status, "disconnected");
  // The mode is "strict" even with no tunnel up, as the entry passes it as a constant.
  EXPECT_THAT(log->Calls(), ElementsAre("policy:true:strict:lan=true"));
  EXPECT_THAT(policy->LastHosts(), ElementsAre("api.example"));

  // The first request asked for the switch on and the next asks for it off, so a change that got
  // past the refused firewall step would show in the comparison.
  const bool before = rt->killSwitchForTest();
  policy->OnCall([](const base::Context&, bool, std::string_view) { return base::errors::New("rule refused"); });
  EXPECT_EQ(failure(call(R"({"id":"u","method":"UpdateTunnelPolicy","params":{"killSwitch":false}})")),
            "policy_failed: policy_update/firewall: rule refused");
  EXPECT_EQ(rt->killSwitchForTest(), before);
}

}  // namespace
}  // namespace ormel::service

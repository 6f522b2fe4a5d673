/*
 * Checks the route record, the native clean-up stages, the route repair, the stop timings and the
 * ownership flag. The record and ownership tests call plain functions with literal data, while the
 * NativeCleanupTest cases run against a fake registry, fake IP helper and fake PowerShell from the
 * host fixture. Those cases first set up adapters, routes or registry values, may make one call
 * fail, then run a stage and look at the registry, the routes and the scripts that ran. What a
 * stage cannot do natively has to fall back to its script, and several tests pin down exactly
 * which script that is.
 */
#include "internal/service/network/owned_routes.h"

#include <gtest/gtest.h>

#include "internal/platform/winerror.h"
#include "internal/service/network/cleanup.h"
#include "internal/service/network/loop_guard.h"
#include "internal/service/network/powershell.h"
#include "internal/service/network/scripts.h"
#include "internal/service/network/stop_timing.h"
#include "internal/service/network/test_support.h"

namespace ormel::service::network {
namespace {

using platform::ForwardRow;

base::Prefix P(const std::string& s) { return base::ParsePrefix(s).value(); }
base::Addr A(const std::string& s) { return base::ParseAddr(s).value(); }
ForwardRow row(const std::string& dst, uint32_t ifx, const std::string& hop, uint32_t metric) {
  return {ifx, P(dst), A(hop), metric, 3};
}

// Five entries cover the index forms: a quoted 12 is read as 12, while 0, -3, null and a missing
// field each leave the entry in the list but invalid.
TEST(OwnedRoutes, ParseReadsIndexesAndRefusesBadRecords) {
  auto r = parseOwnedRoutes(
      R"( [{"DestinationPrefix":"203.0.113.7/32","InterfaceIndex":"12","NextHop":"::ffff:10.0.0.1"},)"
      R"({"DestinationPrefix":"10.1.2.3/8","InterfaceIndex":0,"NextHop":"0.0.0.0"},)"
      R"({"DestinationPrefix":"::/1","InterfaceIndex":-3,"NextHop":"::"},)"
      R"({"DestinationPrefix":"8000::/1","InterfaceIndex":null,"NextHop":"::"},)"
      R"({"DestinationPrefix":"0.0.0.0/1","NextHop":"0.0.0.0"}] )");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_TRUE((*r)[0].valid);
  EXPECT_EQ((*r)[0].index, 12u);
  EXPECT_EQ((*r)[0].nextHop, A("10.0.0.1"));
  EXPECT_EQ((*r)[1].prefix, P("10.0.0.0/8"));
  for (size_t i = 1; i < 5; i++) EXPECT_FALSE((*r)[i].valid) << i;
  // The encoded text still has the quoted "12" and the ::ffff: form, which shows that raw is
  // written back and not rebuilt from the normalised fields.
  EXPECT_EQ(encodeOwnedRoutes(*r).substr(0, 80), R"([{"DestinationPrefix":"203.0.113.7/32","InterfaceIndex":"12","NextHop":"::ffff:1)");
  auto one = parseOwnedRoutes(R"({"DestinationPrefix":"0.0.0.0/1","InterfaceIndex":7,"NextHop":"0.0.0.0"})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_TRUE(parseOwnedRoutes("")->empty());
  // Each text stops at a different check: no opening bracket, an element that isn't an object, a
  // destination that isn't a prefix, and JSON that ends too soon.
  for (const char* bad : {"x", "[1]", "[{\"DestinationPrefix\":\"nope\",\"InterfaceIndex\":1,\"NextHop\":\"::\"}]", "[{"}) {
    EXPECT_FALSE(parseOwnedRoutes(bad)) << bad;
  }
}

TEST(OwnedRoutes, RemoveKeepsWhatItCouldNotDelete) {
  auto owned = parseOwnedRoutes(
                   R"([{"DestinationPrefix":"0.0.0.0/1","InterfaceIndex":7,"NextHop":"0.0.0.0"},)"
                   R"({"DestinationPrefix":"0.0.0.0/1","InterfaceIndex":7,"NextHop":"0.0.0.0"},)"
                   R"({"DestinationPrefix":"128.0.0.0/1","InterfaceIndex":7,"NextHop":"0.0.0.0"},)"
                   R"({"DestinationPrefix":"203.0.113.7/32","InterfaceIndex":2,"NextHop":"10.0.0.1"},)"
                   R"({"DestinationPrefix":"::/1","InterfaceIndex":7,"NextHop":"::"},)"
                   R"({"DestinationPrefix":"8000::/1","InterfaceIndex":0,"NextHop":"::"}])")
                   .value();
  std::vector<systemRoute> sys = {
      {0, P("0.0.0.0/1"), 7, A("0.0.0.0"), 1},   {1, P("128.0.0.0/1"), 7, A("0.0.0.0"), 5},
      {2, P("203.0.113.7/32"), 2, A("10.0.0.1"), 1}, {3, P("::/1"), 7, A("::"), 1},
  };
  std::vector<size_t> deleted;
  auto remain = removeOwnedRoutes(owned, sys, [&](const systemRoute& r) -> base::Error {
    // Refused before the id is noted, so the deleted list holds successful deletions alone.
    if (r.id == 3) return platform::WinErrorOf(platform::kErrorAccessDenied);
    deleted.push_back(r.id);
    return {};
  });
  // The duplicate is deleted once; metric 5 is not ours and its entry goes; the refused
  // deletion and the entry without an index stay.
  EXPECT_EQ(deleted, (std::vector<size_t>{0, 2}));
  ASSERT_EQ(remain.size(), 2u);
  EXPECT_EQ(remain[0].prefix, P("::/1"));
  EXPECT_FALSE(remain[1].valid);
}

// Gives each test three adapters: the TUN at index 10, Ethernet at 2 and Wi-Fi at 3. The interface
// metrics pull in opposite directions, Ethernet being lower for IPv4 (25 against 50) and Wi-Fi
// lower for IPv6 (0 against 10), so that the repair test can tell a choice by route metric from
// one by interface metric.
class NativeCleanupTest : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    platform::AdapterAddresses tun;
    tun.friendly_name = "KoraviTUN";
    tun.adapter_name = "{0000000A-0000-4000-8000-4B4F52415649}";
    tun.ipv4_index = tun.ipv6_index = 10;
    tun.oper_status = 1;
    platform::AdapterAddresses eth;
    eth.friendly_name = "Ethernet";
    eth.adapter_name = "{00000002-0000-4000-8000-4B4F52415649}";
    eth.ipv4_index = eth.ipv6_index = 2;
    eth.oper_status = 1;
    eth.ipv4_metric = 25;
    eth.ipv6_metric = 10;
    platform::AdapterAddresses wifi = eth;
    wifi.friendly_name = "Wi-Fi";
    wifi.ipv4_index = wifi.ipv6_index = 3;
    wifi.ipv4_metric = 50;
    wifi.ipv6_metric = 0;
    iphelper->SetAdapters({tun, eth, wifi});
    iphelper->SetInterfaceRow(2, {true, 1});
    iphelper->SetInterfaceRow(3, {true, 1});
    iphelper->SetInterfaceRow(10, {false, 1});
  }
  // Writes the record the stages will read. A failed ASSERT here leaves this helper but not the
  // calling test, which goes on with whatever the registry holds.
  void record(const std::string& text) {
    ASSERT_FALSE(registry->CreateKey(kNetworkStateKey));
    ASSERT_FALSE(registry->SetString(kNetworkStateKey, kCreatedRoutesValue, text));
  }
  // The marker text tells a value that is missing from one that is present but empty.
  std::string recorded() { return registry->GetString(kNetworkStateKey, kCreatedRoutesValue).value_or("<absent>"); }
  // One policy rule is a subkey of kNRPTKey whose Comment value tells the service's own rules from
  // others.
  void rule(const std::string& name, const std::string& comment) {
    std::string key = std::string(kNRPTKey) + "\\" + name;
    ASSERT_FALSE(registry->CreateKey(key));
    ASSERT_FALSE(registry->SetString(key, "Comment", comment));
  }
  std::vector<std::string> observed;
  // The observer holds this fixture, so the context must not outlive the test. Each report is
  // added in call order, with " err" after a stage that failed.
  base::Context observing() {
    return WithStopTimingObserver(base::Background(), [this](std::string_view s, base::Duration, const base::Error& e) {
      observed.push_back(std::string(s) + (e ? " err" : ""));
    });
  }
};

// Goes from no record through empty ones to a broken one, then to a partly refused deletion and
// its second try.
TEST_F(NativeCleanupTest, RouteStageOnRecordShapes) {
  EXPECT_FALSE(cleanupOwnedRoutesNative(env, base::Background()));  // no key
  record("");
  EXPECT_FALSE(cleanupOwnedRoutesNative(env, base::Background()));
  EXPECT_EQ(recorded(), "");  // not written
  record("[]");
  EXPECT_FALSE(cleanupOwnedRoutesNative(env, base::Background()));
  EXPECT_EQ(recorded(), "[]");
  // A record that can't be parsed must not pass as empty, since the routes in it would be
  // forgotten; it is reported as unsupported instead, which hands the work to the script.
  record(R"([{"DestinationPrefix":"bogus","InterfaceIndex":1,"NextHop":"::"}])");
  base::Error err = cleanupOwnedRoutesNative(env, base::Background());
  EXPECT_TRUE(err.Message().starts_with("native cleanup unsupported")) << err;
  EXPECT_TRUE(base::errors::Is(err, ErrNativeCleanupUnsupported));

  iphelper->SetRoutes({row("0.0.0.0/1", 10, "0.0.0.0", 1), row("10.9.0.0/16", 2, "10.0.0.1", 5),
                       row("203.0.113.7/32", 2, "10.0.0.1", 1)});
  iphelper->FailDeleteWhen([](const ForwardRow& r) { return r.destination.String() == "203.0.113.7/32"; },
                           platform::kErrorAccessDenied);
  const std::string denied = R"({"DestinationPrefix":"203.0.113.7/32","InterfaceIndex":2,"NextHop":"10.0.0.1"})";
  // Three entries with three outcomes: the first route is deleted, the second has metric 5 and
  // just leaves the record, and the third is refused and has to stay recorded.
  record(R"([{"DestinationPrefix":"0.0.0.0/1","InterfaceIndex":"10","NextHop":"0.0.0.0"},)"
         R"({"DestinationPrefix":"10.9.0.0/16","InterfaceIndex":2,"NextHop":"10.0.0.1"},)" + denied + "]");
  err = cleanupOwnedRoutesNative(env, base::Background());
  EXPECT_TRUE(base::errors::Is(err, ErrOwnedRoutesRemain)) << err;
  // The record is rewritten although the stage failed, so the next run deals with the refused
  // entry alone.
  EXPECT_EQ(recorded(), "[" + denied + "]");
  ASSERT_EQ(iphelper->Routes().size(), 2u);  // the metric-5 route stays
  // Lifts the refusal. The second run finds the remaining entry in the record, deletes its route
  // and leaves an empty array.
  iphelper->FailDeleteWhen({}, 0);
  EXPECT_FALSE(cleanupOwnedRoutesNative(env, base::Background()));
  EXPECT_EQ(recorded(), "[]");
}

TEST_F(NativeCleanupTest, NRPTAndDNSStages) {
  // Without any rules in the registry the stage has nothing to do and succeeds.
  EXPECT_FALSE(cleanupNRPTNative(env, base::Background()));
  rule("{R1}", "Koravi LAN DNS");
  rule("{R2}", "koravi lan dns");
  rule("{R3}", "Corporate");
  EXPECT_FALSE(cleanupNRPTNative(env, base::Background()));
  // Just {R1} goes. The comment is compared with case, so {R2} counts as a foreign rule and stays
  // along with {R3}.
  EXPECT_EQ(registry->SubKeys(kNRPTKey).value(), (std::vector<std::string>{"{R2}", "{R3}"}));
  EXPECT_EQ(iphelper->Flushes(), 1);
  EXPECT_FALSE(cleanupNRPTNative(env, base::Background()));
  EXPECT_EQ(iphelper->Flushes(), 1);  // nothing removed, no flush

  EXPECT_FALSE(cleanupTunDNSNative(env, base::Background()));
  auto calls = iphelper->DnsCalls();
  // Two calls go out for the one TUN adapter; their flags differ in bit 0x1.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].guid, "{0000000A-0000-4000-8000-4B4F52415649}");
  EXPECT_EQ(calls[0].flags, 0x2u);
  EXPECT_EQ(calls[1].flags, 0x3u);
  // Four overflows in a row end in the error, whereas three are got over by asking again.
  iphelper->OverflowAdapters(4);
  EXPECT_TRUE(platform::IsWinError(cleanupTunDNSNative(env, base::Background()), platform::kErrorBufferOverflow));
  iphelper->OverflowAdapters(3);
  EXPECT_FALSE(cleanupTunDNSNative(env, base::Background()));
  // When the entry point can't be loaded, the error wraps ErrNativeCleanupUnsupported, so that the
  // caller knows to use the script.
  iphelper->SetUnloadable("iphlpapi.dll!SetInterfaceDnsSettings");
  EXPECT_TRUE(base::errors::Is(cleanupTunDNSNative(env, base::Background()), ErrNativeCleanupUnsupported));
}

TEST_F(NativeCleanupTest, RepairPlansThroughTheBestDefaultRoute) {
  iphelper->SetRoutes({row("0.0.0.0/0", 2, "10.0.0.1", 25), row("0.0.0.0/0", 3, "10.1.0.1", 0),
                       row("::/0", 2, "fe80::2", 0), row("::/0", 3, "fe80::1", 0), row("0.0.0.0/1", 10, "0.0.0.0", 1)});
  // The spaces around the first address are trimmed and the mapped second one is planned as an
  // IPv4 host route, through the IPv4 gateway.
  auto r = repairRoutesNative(env, base::Background(), {" 203.0.113.7 ", "::ffff:198.51.100.9", "2001:db8::7"});
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.added, 6);
  // The order matters as well as the content: the bypass host routes come before the
  // half-defaults, which would otherwise draw traffic for those addresses into the TUN until their
  // own routes existed.
  std::vector<std::string> made;
  for (const auto& c : iphelper->Created()) made.push_back(fmt::format("{} if={} via {}", c.destination, c.interface_index, c.next_hop));
  // IPv4: route metric 0 beats 25 although its interface metric is higher. IPv6: equal route
  // metrics, so the lower interface metric wins over the table order.
  EXPECT_EQ(made, (std::vector<std::string>{"203.0.113.7/32 if=3 via 10.1.0.1", "198.51.100.9/32 if=3 via 10.1.0.1",
                                             "2001:db8::7/128 if=3 via fe80::1", "128.0.0.0/1 if=10 via 0.0.0.0",
                                             "::/1 if=10 via ::", "8000::/1 if=10 via ::"}));
  auto owned = parseOwnedRoutes(recorded()).value();
  EXPECT_EQ(owned.size(), 6u);
  // Run again over the routes just made, the repair finds them all, adds none and leaves the
  // record at six entries.
  auto again = repairRoutesNative(env, base::Background(), {"203.0.113.7"});
  EXPECT_FALSE(again.err);
  EXPECT_EQ(again.added, 0);
  EXPECT_EQ(parseOwnedRoutes(recorded()).value().size(), 6u);

  // A host name is refused, not resolved, and the message quotes it so that the log shows which
  // entry was at fault.
  auto bad = repairRoutesNative(env, base::Background(), {"vpn.example.com"});
  EXPECT_TRUE(base::errors::Is(bad.err, ErrNativeCleanupUnsupported));
  EXPECT_NE(bad.err.Message().find("bypass ip \"vpn.example.com\""), std::string::npos) << bad.err;
  iphelper->SetAdapters({});
  auto absent = repairRoutesNative(env, base::Background(), {});
  EXPECT_EQ(absent.err.Message(), "native cleanup unsupported: KoraviTUN absent");
}

TEST_F(NativeCleanupTest, AllNativeStagesSucceedWithoutScript) {
  // With no adapters there is no TUN to reset, and the DNS stage has to take that as success.
  iphelper->SetAdapters({});
  // Without a loop guard nothing is queued, and no stage says otherwise.
  EXPECT_FALSE(cleanupWintunRoutes(env, nullptr, observing(), {}));
  EXPECT_EQ(observed, (std::vector<std::string>{"route_cleanup_routes", "route_cleanup_nrpt", "route_cleanup_dns"}));
  EXPECT_TRUE(Ran().empty());
  observed.clear();
  {
    LoopGuard guard(env, PowerShellRunner(env));
    EXPECT_FALSE(cleanupWintunRoutes(env, &guard, observing(), {}));
    // The guard's removal is queued, so it has to be waited for before the observed stages and the
    // scripts that ran are compared.
    guard.Wait();
  }
  EXPECT_EQ(observed, (std::vector<std::string>{"route_cleanup_loop_guard", "route_cleanup_routes", "route_cleanup_nrpt",
                                                 "route_cleanup_dns"}));
  EXPECT_EQ(Ran(), std::vector<std::string>{wintunLoopGuardRemoveScript()});
}

TEST_F(NativeCleanupTest, OnlyTheFailedStageRunsItsPart) {
  // Listing subkeys fails, which stops the policy-rule stage alone; the other two finish natively.
  registry->Fail("SubKeys", platform::WinErrorOf(platform::kErrorAccessDenied));
  rule("{R1}", "Koravi LAN DNS");
  EXPECT_FALSE(cleanupWintunRoutes(env, nullptr, base::Background(), {}));
  auto ran = Ran();
  ASSERT_EQ(ran.size(), 1u);
  // Part 1 is the script for the policy rules. Since it succeeds, the native failure shows up in
  // the log but not in the returned error.
  EXPECT_EQ(ran[0], wintunCleanupScriptParts(false)[1]);
  auto log = LogLines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("native route cleanup stage=nrpt falling back to powershell: native cleanup unsupported: list NRPT: "))
      << log[0];
}

TEST_F(NativeCleanupTest, AllStagesFailingRunTheWholeScriptOnce) {
  // Denying OpenKey stops the route and policy-rule stages, and the unloadable entry point stops
  // the DNS stage, so all three fall back.
  registry->Fail("OpenKey", platform::WinErrorOf(platform::kErrorAccessDenied));
  iphelper->SetUnloadable("iphlpapi.dll!SetInterfaceDnsSettings");
  base::Error err = cleanupWintunRoutes(env, nullptr, observing(), {});
  EXPECT_FALSE(err) << err;
  auto ran = Ran();
  ASSERT_EQ(ran.size(), 1u);
  // When every stage fails, one run of the complete script takes the place of three separate
  // parts, though each stage still reports its own fallback.
  EXPECT_EQ(ran[0], wintunCleanupTimingScript());
  EXPECT_EQ(std::count(observed.begin(), observed.end(), "route_cleanup_fallback err"), 3);
}

TEST_F(NativeCleanupTest, TwoFailedPartsGiveOneJoinedError) {
  registry->Fail("SubKeys", platform::WinErrorOf(platform::kErrorAccessDenied));
  // An empty error takes back a failure set for OpenKey, so the route stage stays native and two
  // parts remain to run.
  registry->Fail("OpenKey", {});
  iphelper->SetUnloadable("iphlpapi.dll!SetInterfaceDnsSettings");
  rule("{R1}", "Koravi LAN DNS");
  // Each plan is picked by a piece of the script's text, and both parts end with exit code 1. The
  // failure of the first must not keep the second from running.
  Plan({{"Get-DnsClientNrptRule", "", "nrpt broke\n", 1, 0}, {"$adapter=Get-NetAdapter", "", "dns broke\n", 1, 0}});
  base::Error err = cleanupWintunRoutes(env, nullptr, base::Background(), {});
  ASSERT_TRUE(err);
  auto lines = base::Split(err.Message(), "\n");
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_TRUE(lines[0].ends_with("nrpt broke"));
  EXPECT_TRUE(lines[1].ends_with("dns broke"));
  EXPECT_EQ(Ran().size(), 2u);
}

TEST(StopTiming, MarkersAndReports) {
  // Surrounding spaces are allowed, and 86400000 is the largest number accepted; the list below
  // starts one above it.
  EXPECT_TRUE(cleanupTimingMarker(" ORMEL_STOP|nrpt|failed|86400000 "));
  for (const char* bad : {"ORMEL_STOP|nrpt|ok|86400001", "ORMEL_STOP|nrpt|ok|-1", "ORMEL_STOP|disk|ok|1",
                          "ORMEL_STOP|nrpt|ok|1|x", "ORMEL_STOP|nrpt|done|1", "ORMEL_STOP|nrpt|ok|+1"}) {
    EXPECT_FALSE(cleanupTimingMarker(bad)) << bad;
  }
  // A line whose number is out of range isn't a marker, so it stays in the output as ordinary
  // text.
  EXPECT_EQ(withoutCleanupTimings("a\nORMEL_STOP|routes|start|0\nORMEL_STOP|routes|ok|99999999999\nb\n"),
            "a\nORMEL_STOP|routes|ok|99999999999\nb\n");
  std::vector<std::string> seen;
  base::Context ctx = WithStopTimingObserver(base::Background(), [&](std::string_view s, base::Duration d, const base::Error& e) {
    seen.push_back(fmt::format("{} {} {}", s, base::DurationMillis(d), e ? e.Message() : "ok"));
  });
  // The first start counts, so the second one at 20 is ignored, and so is the end at 5, which lies
  // before the start: 40 - 10 gives 30. The policy stage takes 60 - 50 = 10 and failed. DNS never
  // ends, so it is charged up to the total, 100 - 70 = 30, and reported as incomplete.
  recordCleanupTimings(ctx,
                       "ORMEL_STOP|routes|start|10\nORMEL_STOP|routes|start|20\nORMEL_STOP|routes|ok|5\n"
                       "ORMEL_STOP|routes|ok|40\nORMEL_STOP|nrpt|start|50\nORMEL_STOP|nrpt|failed|60\nORMEL_STOP|dns|start|70\n",
                       std::chrono::milliseconds(100), {});
  EXPECT_EQ(seen, (std::vector<std::string>{"route_cleanup_routes 30 ok", "route_cleanup_nrpt 10 cleanup stage failed",
                                             "route_cleanup_dns 30 cleanup stage incomplete"}));
  seen.clear();
  // A context without an observer is allowed; the marks are then dropped.
  recordCleanupTimings(base::Background(), "ORMEL_STOP|dns|start|0\n", std::chrono::milliseconds(1), {});
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(joinCleanupErrors({{}, {}}));
  base::Error one = base::errors::New("one");
  // A single error comes back as it is, without a wrapper, so callers can still compare it.
  EXPECT_EQ(joinCleanupErrors({{}, one}), one);
}

TEST(RouteOwnership, StartCleansOnceAndReports) {
  routeOwnership o;
  std::vector<std::string> phases;
  auto obs = [&](std::string_view s, std::string_view p) { phases.push_back(std::string(s) + " " + std::string(p)); };
  int runs = 0;
  base::Error fail = base::errors::New("cleanup failed");
  EXPECT_EQ(o.prepareStart(base::Background(), [&](const base::Context&) { runs++; return fail; }, obs), fail);
  EXPECT_FALSE(o.clean());
  EXPECT_FALSE(o.prepareStart(base::Background(), [&](const base::Context&) { runs++; return base::Error(); }, obs));
  EXPECT_FALSE(o.prepareStart(base::Background(), [&](const base::Context&) { runs++; return base::Error(); }, obs));
  // Three starts but two runs: the failed one is repeated, and the success after it makes the
  // third skip.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(phases, (std::vector<std::string>{"adapter_route_cleanup start", "adapter_route_cleanup failed",
                                               "adapter_route_cleanup start", "adapter_route_cleanup complete",
                                               "adapter_route_cleanup skipped"}));
  // Once clean, a stop needs no clean-up unless the forwarder is running; configuring makes the
  // state unclean again.
  EXPECT_FALSE(o.stopCleanup(false));
  EXPECT_TRUE(o.stopCleanup(true));
  o.configuring();
  EXPECT_TRUE(o.stopCleanup(false));
}

}  // namespace
}  // namespace ormel::service::network

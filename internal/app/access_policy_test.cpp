/*
 * Checks the access rules by feeding hand-built servers and access records through the public
 * functions and comparing whole results. Small builders fill in just the fields the rules read,
 * with defaults that make a server online and connectable, so each case changes only what it is
 * about. Category and access decisions are covered by tables, while sections and quick connect use
 * lists whose order is part of the test.
 */
#include "internal/app/access_policy.h"

#include <gtest/gtest.h>

namespace ormel::app {
namespace {

using api::GroupedServer;
using api::NetworkAccess;

// Schema 1 is the default because other versions make the category and section key count for
// nothing.
api::ServerDisplay display(std::string category, std::string section = "", std::string title = "",
                           int64_t schema = 1) {
  api::ServerDisplay d;
  d.SchemaVersion = schema;
  d.Category = std::move(category);
  d.SectionKey = std::move(section);
  d.SectionTitle = std::move(title);
  return d;
}

api::ServerProtocolEntry proto(std::string protocol, std::string node, std::string status = "online") {
  api::ServerProtocolEntry e;
  e.Protocol = std::move(protocol);
  e.NodeID = std::move(node);
  e.Status = std::move(status);
  return e;
}

// The protocol entry's identifier is "node-" plus the server's, so an expected value shows which
// of the two a function returned.
GroupedServer server(std::string id, std::optional<api::ServerDisplay> d, bool locked = false) {
  GroupedServer s;
  s.ID = id;
  s.Display = std::move(d);
  s.Locked = locked;
  s.Protocols = {proto("vless", "node-" + id)};
  return s;
}

// Shared, independent and upgrade flags are left as the record's defaults; tests that need them
// set them afterwards.
NetworkAccess access(std::string mode, std::optional<bool> allowed = std::nullopt, std::string reason = "") {
  NetworkAccess na;
  na.Mode = std::move(mode);
  na.Allowed = allowed;
  na.Reason = std::move(reason);
  return na;
}

TEST(CategoryOf, FromTheDisplayRecord) {
  struct Case {
    std::optional<api::ServerDisplay> d;
    std::string want;
  };
  // The schema 2 row carries a valid category and still gives legacy, which shows that the version
  // is checked before the text. Blank text is legacy, whereas unrecognised text is unknown.
  const Case cases[] = {
      {std::nullopt, "legacy"},
      {display("dedicated", "", "", 2), "legacy"},
      {display(""), "legacy"},
      {display("  "), "legacy"},
      {display("  Independent_Pro "), "independent_pro"},
      {display("independent_free"), "independent_free"},
      {display("FREE_SHARED"), "free_shared"},
      {display("dedicated"), "dedicated"},
      {display("premium"), "unknown"},
  };
  for (const auto& c : cases) {
    GroupedServer s;
    s.Display = c.d;
    // The absent display is tested before it is read, so that printing a failing row does not
    // dereference an empty optional.
    EXPECT_EQ(CategoryOf(s), c.want) << (c.d ? c.d->Category : "<none>");
  }
}

TEST(EvaluateAccess, DecisionTable) {
  NetworkAccess full = access("full");
  NetworkAccess fullShared = full;
  fullShared.SharedNodesAllowed = true;
  NetworkAccess fullNoIndependent = full;
  fullNoIndependent.IndependentNodesAllowed = false;
  // Allowed stays absent in this record, so the refusal must come from the independent-nodes flag,
  // with this reason picked up by deniedReason.
  fullNoIndependent.Reason = "traffic_exceeded";
  NetworkAccess sharedOnly = access("shared_only");
  sharedOnly.SharedNodesAllowed = true;
  NetworkAccess sharedOnlyPrompt = sharedOnly;
  sharedOnlyPrompt.UpgradePromptRequired = true;
  NetworkAccess sharedOnlyFairUse = sharedOnly;
  // Capitals and spaces around the text show that the reason is trimmed and folded before it is
  // compared.
  sharedOnlyFairUse.Reason = " FAIR_USE ";

  // The wanted decision lists allowed, reason and upgradePrompt in that order.
  struct Case {
    std::string name;
    bool flag;
    std::optional<NetworkAccess> na;
    std::string category;
    bool locked;
    AccessDecision want;
  };
  // Rows follow the order of the checks in EvaluateAccess: switch, category, missing record,
  // explicit refusal, then each mode and finally modes it does not recognise. Some rows satisfy
  // two checks at once to pin down which one wins; "odd mode, locked" has Allowed true and is
  // still refused as locked.
  const Case cases[] = {
      {"shared off by flag", false, fullShared, "free_shared", false, {false, "flag_disabled", false}},
      {"unknown category", true, full, "unknown", false, {false, "unknown_category", false}},
      {"no record, shared", true, std::nullopt, "free_shared", false, {false, "denied", false}},
      {"no record, locked", true, std::nullopt, "independent_pro", true, {false, "locked", false}},
      {"no record, open", true, std::nullopt, "independent_pro", false, {true, "", false}},
      {"allowed false, exceeded", true, access("full", false, "traffic_exceeded"), "independent_pro", false,
       {false, "traffic_exceeded", false}},
      {"allowed false, any mode", true, access("shared_only", false, "Traffic_Exceeded"), "legacy", false,
       {false, "traffic_exceeded", false}},
      {"allowed false, fair use", true, access("full", false, "fair_use"), "legacy", false,
       {false, "fair_use", false}},
      {"allowed false, plain", true, access("full", false), "legacy", false, {false, "denied", false}},
      {"full, open", true, full, "independent_free", false, {true, "", false}},
      {"FULL in capitals", true, access(" FULL "), "dedicated", false, {true, "", false}},
      {"full, locked fair use", true, access("full", std::nullopt, "fair_use"), "independent_pro", true,
       {false, "fair_use", false}},
      {"full, locked exceeded", true, access("full", std::nullopt, "traffic_exceeded"), "independent_pro", true,
       {false, "locked", false}},
      {"full, independent refused", true, fullNoIndependent, "independent_pro", false,
       {false, "traffic_exceeded", false}},
      {"full, shared allowed (lock ignored)", true, fullShared, "free_shared", true, {true, "", false}},
      {"full, shared not said", true, full, "free_shared", false, {false, "denied", false}},
      {"mode denied", true, access("Denied", std::nullopt, "fair_use"), "legacy", false, {false, "fair_use", false}},
      {"shared_only, shared", true, sharedOnly, "free_shared", false, {true, "shared_only", false}},
      {"shared_only, shared, prompt", true, sharedOnlyPrompt, "free_shared", false, {true, "shared_only", true}},
      {"shared_only, shared not allowed", true, access("shared_only"), "free_shared", false,
       {false, "denied", false}},
      {"shared_only, independent", true, sharedOnly, "independent_pro", false, {false, "shared_only", false}},
      {"shared_only, fair use", true, sharedOnlyFairUse, "legacy", false, {false, "fair_use", false}},
      {"empty mode, allowed absent", true, access(""), "independent_pro", false, {false, "unknown_mode", false}},
      {"empty mode, allowed", true, access("", true), "independent_pro", false, {true, "", false}},
      {"odd mode, locked", true, access("trial", true), "independent_pro", true, {false, "locked", false}},
      {"odd mode, shared", true, access("trial", true), "free_shared", false, {false, "unknown_mode", false}},
  };
  for (const auto& c : cases) {
    AccessContext ctx{c.flag, c.na};
    EXPECT_EQ(EvaluateAccess(ctx, c.category, c.locked), c.want) << c.name;
  }
}

TEST(EvaluateNodeAccess, LockedReasonFairUseSharpensADenial) {
  AccessContext ctx{true, access("full")};
  GroupedServer s = server("a", display("independent_pro"), true);
  // Full mode with no reason on the record gives the plain locked answer, the baseline for the
  // fair-use rewording that follows.
  EXPECT_EQ(EvaluateNodeAccess(ctx, s), (AccessDecision{false, "locked", false}));
  s.LockedReason = " Fair_Use ";
  EXPECT_EQ(EvaluateNodeAccess(ctx, s), (AccessDecision{false, "fair_use", false}));
  // Not for free shared nodes, and never for an allowed node.
  GroupedServer shared = server("b", display("free_shared"));
  shared.LockedReason = "fair_use";
  // The denial comes from full mode not saying that shared nodes are allowed; the server's
  // fair-use text must leave that reason alone.
  EXPECT_EQ(EvaluateNodeAccess(ctx, shared), (AccessDecision{false, "denied", false}));
  // The fair-use text is still set on this server, so the allow below shows that the text has no
  // effect once the lock is gone.
  s.Locked = false;
  EXPECT_EQ(EvaluateNodeAccess(ctx, s), (AccessDecision{true, "", false}));
}

TEST(Protocols, PreferenceNodeIDAndWireGuard) {
  GroupedServer s;
  s.ID = "  srv-1 ";
  // With no protocol entries the identifier falls back to the server's own, trimmed. With no
  // member servers either, nothing can be connected to.
  EXPECT_EQ(NodeID(s), "srv-1");
  EXPECT_FALSE(IsConnectable(s));

  // The first VLESS entry is offline and is skipped, and the second wins although an online
  // WireGuard entry stands before it: protocol comes before position.
  s.Protocols = {proto(" VLESS ", "n-off", "Offline"), proto("wireguard", " n-wg "), proto("vless", "n-v2")};
  EXPECT_EQ(PreferredVLESSProtocol(s.Protocols)->NodeID, "n-v2");
  EXPECT_EQ(NodeID(s), "n-v2");
  EXPECT_FALSE(IsWireGuardServer(s)) << "VLESS and WireGuard both online: VLESS";

  // With VLESS offline the WireGuard entry becomes the preferred one. The spaces in its identifier
  // are there to show that NodeID does not trim it.
  s.Protocols = {proto("vless", "n-off", " OFFLINE "), proto(" WireGuard ", " n-wg ")};
  EXPECT_FALSE(PreferredVLESSProtocol(s.Protocols));
  EXPECT_EQ(NodeID(s), " n-wg ") << "the entry's identifier is taken untrimmed";
  EXPECT_TRUE(IsWireGuardServer(s));
  // An empty member record is enough, as only the presence of members is looked at.
  s.Servers.push_back(api::ServerInfo{});
  EXPECT_FALSE(IsWireGuardServer(s)) << "an entry with member servers never is";

  GroupedServer offline;
  offline.Protocols = {proto("vless", "x", "offline")};
  EXPECT_FALSE(IsConnectable(offline));
  EXPECT_FALSE(PreferredProtocol(offline.Protocols));
}

TEST(BuildSections, GroupsByDisplaySectionAndOrdersByRank) {
  // The free shared server comes first in the list and the dedicated one third, so the expected
  // order can only come from the ranking and not from the input.
  GroupedServer shared = server("s", display("free_shared", "free_shared_nodes", "Free"));
  GroupedServer legacy = server("l", std::nullopt);
  GroupedServer dedicated = server("d", display("dedicated", " dedicated_nodes ", ""));
  GroupedServer independentLocked = server("i1", display("independent_pro", "independent_nodes", ""), true);
  GroupedServer independent = server("i2", display("independent_pro", "independent_nodes", " Fast "));
  GroupedServer offline = server("o", display("independent_pro", "independent_nodes"));
  // An offline entry as the only protocol makes the server unconnectable, so it must appear in no
  // section.
  offline.Protocols = {proto("vless", "x", "OFFLINE")};
  GroupedServer oddKey = server("k", display("independent_free", "vip_nodes", "VIP"));
  // The key is a known one, but schema 2 makes it count for nothing, so this server belongs in
  // legacy.
  GroupedServer oldSchema = server("z", display("independent_pro", "independent_nodes", "Old", 2));

  AccessContext ctx{true, access("full")};
  // Without this flag the free shared section would still be listed, but its HasUnlocked would be
  // false.
  ctx.NetworkAccess->SharedNodesAllowed = true;
  std::vector<GroupedServer> list{shared, legacy, dedicated, offline, independentLocked, independent, oddKey,
                                  oldSchema};
  // Titles are given in the order independent, free shared, legacy, dedicated. Sections first
  // appear as free shared, legacy, dedicated, independent, with ranks 1, 0, -1 and 0, so sorting
  // gives dedicated, legacy, independent, free shared.
  auto sections = BuildSections(list, ctx, SectionTitles{"Independent", "Shared", "Other", "Yours"});
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[0].Key, "dedicated_nodes");
  EXPECT_EQ(sections[0].Title, "Yours") << "the default title when the display has none";
  EXPECT_EQ(sections[1].Key, "legacy");
  EXPECT_EQ(sections[1].Title, "Other");
  ASSERT_EQ(sections[1].Servers.size(), 3u) << "no display, an unknown key and an old schema all go to legacy";
  // The legacy section keeps list order: "l", then "k", then "z".
  EXPECT_EQ(sections[1].Servers[1].ID, "k");
  EXPECT_EQ(sections[2].Key, "independent_nodes");
  EXPECT_EQ(sections[2].Title, "Independent") << "the first server's default title stays";
  ASSERT_EQ(sections[2].Servers.size(), 2u) << "the offline server is not connectable";
  // The flag comes from the second server, since the first one in this section is locked.
  EXPECT_TRUE(sections[2].HasUnlocked);
  EXPECT_EQ(sections[3].Key, "free_shared_nodes");
  EXPECT_EQ(sections[3].Title, "Free");
  EXPECT_TRUE(sections[3].HasUnlocked);

  // With no default titles (the desktop's way) an empty title is filled by a later server's.
  auto untitled = BuildSections(list, ctx);
  ASSERT_EQ(untitled.size(), 4u);
  EXPECT_EQ(untitled[0].Title, "");
  // The locked server opens this section with an empty title, and the next one supplies " Fast ",
  // trimmed.
  EXPECT_EQ(untitled[2].Title, "Fast");

  // HasUnlocked needs an unlocked server that is also allowed.
  auto locked = BuildSections({independentLocked}, ctx);
  ASSERT_EQ(locked.size(), 1u);
  EXPECT_FALSE(locked[0].HasUnlocked);
  EXPECT_EQ(locked[0].Title, "");
  // The server is unlocked here, but shared_only mode refuses independent nodes, so the lock flag
  // alone is not enough.
  auto sharedOnly = BuildSections({independent}, AccessContext{true, access("shared_only")});
  EXPECT_FALSE(sharedOnly[0].HasUnlocked);

  // Free shared nodes disappear while the switch is off.
  ctx.FreeSharedNodesEnabled = false;
  for (const auto& s : BuildSections(list, ctx)) EXPECT_NE(s.Key, "free_shared_nodes");
}

// A negative latency leaves the quality record out altogether, while 0 creates one that reports 0.
// QuickConnect must treat both as not measured.
GroupedServer candidate(std::string id, int64_t latency, bool recommended = false) {
  GroupedServer s = server(id, display("independent_pro"));
  if (latency >= 0) {
    s.Quality = api::ServerQuality{};
    s.Quality->LatencyMs = latency;
  }
  s.Recommended = recommended;
  return s;
}

TEST(QuickConnect, BestIndependentThenPlanThenFreeShared) {
  // With no access record every unlocked independent node is allowed, so the cases below depend on
  // the ranking alone.
  AccessContext ctx{true, std::nullopt};
  struct Case {
    std::vector<GroupedServer> list;
    std::string want;
  };
  // Each pair tests one replacement rule: a measured latency beats 0 or none, the lower one wins,
  // a tie keeps the first, and a recommended node with no latency beats an ordinary one at 5, in
  // either order.
  const Case cases[] = {
      {{candidate("a", 0), candidate("b", 80)}, "node-b"},
      {{candidate("a", 80), candidate("b", 0)}, "node-a"},
      {{candidate("a", 80), candidate("b", 50)}, "node-b"},
      {{candidate("a", 50), candidate("b", 80)}, "node-a"},
      {{candidate("a", 50), candidate("b", 50)}, "node-a"},
      {{candidate("a", -1), candidate("b", 30)}, "node-b"},
      {{candidate("a", 5), candidate("b", 0, true)}, "node-b"},
      {{candidate("a", 0, true), candidate("b", 5)}, "node-a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuickConnect(c.list, ctx, std::nullopt), (QuickConnectResult{c.want, false, 1}))
        << c.list[0].ID << " vs " << c.list[1].ID;
  }

  GroupedServer locked = candidate("l", 10);
  locked.Locked = true;
  GroupedServer wg = candidate("w", 10);
  wg.Protocols = {proto("wireguard", "node-w")};
  GroupedServer dedicated = server("d", display("dedicated"));
  GroupedServer shared = server("s", display("free_shared"));
  // Each server misses the first rule for its own reason: locked, WireGuard only, dedicated
  // category and free shared category. What is picked then has to come from the plan or the last
  // rule.
  std::vector<GroupedServer> noFirstPass{locked, wg, dedicated, shared};

  api::AutoConnectPlan plan;
  plan.SchemaVersion = 1;
  // The spaces must survive into the result, because the identifier is trimmed only for the blank
  // check.
  plan.Candidates = {api::AutoConnectCandidate{" plan-node ", "", "", "", 0}};
  NetworkAccess na = access("shared_only");
  na.SharedNodesAllowed = true;
  AccessContext sharedCtx{true, na};
  EXPECT_EQ(QuickConnect(noFirstPass, sharedCtx, plan), (QuickConnectResult{" plan-node ", true, 2}));

  // An unusable plan: the first free shared node.
  for (auto mutate : std::initializer_list<void (*)(api::AutoConnectPlan&, AccessContext&)>{
           [](api::AutoConnectPlan& p, AccessContext&) { p.SchemaVersion = 2; },
           [](api::AutoConnectPlan& p, AccessContext&) { p.Candidates[0].NodeID = "  "; },
           [](api::AutoConnectPlan& p, AccessContext&) { p.Candidates.clear(); },
           [](api::AutoConnectPlan&, AccessContext& c) { c.NetworkAccess->Mode = "trial"; },
       }) {
    api::AutoConnectPlan p = plan;
    AccessContext c = sharedCtx;
    mutate(p, c);
    QuickConnectResult got = QuickConnect(noFirstPass, c, p);
    if (c.NetworkAccess->Mode == "trial") {
      EXPECT_EQ(got, QuickConnectResult{}) << "shared nodes are not allowed under an unknown mode";
    } else {
      EXPECT_EQ(got, (QuickConnectResult{"node-s", false, 3}));
    }
  }
  AccessContext flagOff = sharedCtx;
  flagOff.FreeSharedNodesEnabled = false;
  // The switch governs both the plan and the free shared rule, so turning it off leaves the empty
  // result with rule 0.
  EXPECT_EQ(QuickConnect(noFirstPass, flagOff, plan), QuickConnectResult{});
  // This record would allow the dedicated node, so the empty result shows that its category
  // excludes it and not its access.
  EXPECT_EQ(QuickConnect({dedicated}, AccessContext{true, access("full", true)}, std::nullopt),
            QuickConnectResult{})
      << "dedicated nodes are never a quick-connect pick";
}

TEST(ContainsNode, ByPreferredEntryOrMemberServer) {
  GroupedServer a = server("a", std::nullopt);
  GroupedServer group;
  group.ID = "group";
  api::ServerInfo member;
  member.ID = "member-1";
  group.Servers = {member};
  // The first server is known as "node-a" through its protocol entry. The group has no entries, so
  // it answers to its own ID as well as to its member's.
  std::vector<GroupedServer> list{a, group};
  EXPECT_TRUE(ContainsNode(list, "  node-a  "));
  EXPECT_TRUE(ContainsNode(list, "member-1"));
  EXPECT_TRUE(ContainsNode(list, "group"));
  EXPECT_FALSE(ContainsNode(list, "a")) << "the preferred entry's identifier names the server";
  // Only the white space of the query is forgiven; letter case must match.
  EXPECT_FALSE(ContainsNode(list, "NODE-A"));
  EXPECT_FALSE(ContainsNode(list, "   "));
}

}  // namespace
}  // namespace ormel::app

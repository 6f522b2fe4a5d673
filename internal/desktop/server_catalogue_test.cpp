/*
 * Checks the step from the backend's server list to what the front end shows, and the file that
 * keeps the shown list between runs, by calling the functions directly with hand-made values. The
 * list tests build grouped servers in memory and compare the results field by field or as dumped
 * JSON, where key order counts too. The retry test is a table of errors and verdicts. The cache
 * test writes and reads real files in a temporary directory, and its later checks use the file
 * left by its last table row.
 */
#include "internal/desktop/server_catalogue.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/api/api_error.h"
#include "internal/base/files.h"
#include "internal/auth/testing/temp_dir.h"

namespace ormel::desktop {
namespace {

// Each member of a group becomes an entry of its own. A member takes the group's country only when
// it has none, so the first gets "Japan" while the second keeps "JP". The group's recommendation
// and lock reason are not passed down.
TEST(ServerCatalogueTest, LegacyGroupOfTwoBecomesTwoEntries) {
  api::GroupedServer group;
  group.ID = "g";
  group.Country = "Japan";
  group.Recommended = true;
  group.LockedReason = "x";
  api::ServerInfo a;
  a.ID = "a-1";
  a.Name = "Tokyo A";
  a.Port = 443;
  a.Status = "online";
  api::ServerInfo b;
  // This member has no ID, so its name is expected to stand in as both the entry ID and the node
  // ID.
  b.Name = "Osaka";
  b.Country = "JP";
  b.Protocol = "wireguard";
  group.Servers = {a, b};
  api::GroupedServer plain;
  plain.ID = "plain";

  // One group among ordinary servers is enough for the list to count as legacy.
  ASSERT_TRUE(hasLegacyGroups({plain, group}));
  EXPECT_FALSE(hasLegacyGroups({plain}));
  const auto out = flattenLegacyGroups({plain, group});
  // One plain server plus two members makes three. The assertion stops the test before a shorter
  // result is indexed out of range.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].ID, "plain");
  EXPECT_EQ(out[1].ID, "a-1");
  EXPECT_EQ(out[1].Country, "Japan");
  // The first member names no protocol, yet its entry must still hold one, with "vless" filled in
  // and the member's own ID and port.
  ASSERT_EQ(out[1].Protocols.size(), 1u);
  EXPECT_EQ(out[1].Protocols[0].Protocol, "vless");
  EXPECT_EQ(out[1].Protocols[0].NodeID, "a-1");
  EXPECT_EQ(out[1].Protocols[0].Port, 443);
  EXPECT_FALSE(out[1].Recommended);
  EXPECT_TRUE(out[1].LockedReason.empty());
  EXPECT_EQ(out[2].ID, "Osaka");
  EXPECT_EQ(out[2].Country, "JP");
  EXPECT_EQ(out[2].Protocols[0].Protocol, "wireguard");
  EXPECT_EQ(out[2].Protocols[0].NodeID, "Osaka");
}

TEST(ServerCatalogueTest, ListOutputOfSnapshot) {
  api::GroupedServersResponse r;
  api::GroupedServer s;
  s.ID = "srv-1";
  s.Name = "Tokyo";
  s.Protocols = {{.Protocol = "vless", .NodeID = "node-1", .Port = 443, .Status = "online"}};
  r.Servers = {s};
  r.NetworkAccess = api::NetworkAccess{.Mode = "full", .SharedNodesAllowed = true};
  // 1767225600 seconds after the Unix epoch is 2026-01-01T00:00:00Z, the text expected under
  // "fetchedAt" below.
  const auto snap = buildServerSnapshot(r, false, "u1", base::Time::FromUnix(1767225600, 0));
  EXPECT_FALSE(snap.legacy);
  EXPECT_EQ(snap.userID, "u1");
  auto out = serverListOutput(snap, ServerListMode{});
  ASSERT_EQ(out["sections"].size(), 1u);
  // The rows and two section keys are taken out so that the exact text below pins only the
  // envelope around them.
  out["sections"][0].erase("servers");
  out["sections"][0].erase("key");
  out["sections"][0].erase("hasUnlocked");
  EXPECT_EQ(base::Dump(out),
            R"({"connectionMode":"auto","autoSelectAvailable":false,"sections":[{"title":""}],)"
            R"("networkAccess":{"present":true,"allowed":true,"mode":"full","independentNodesAllowed":false,)"
            R"("sharedNodesAllowed":true,"upgradePromptRequired":false},"quickConnect":{"nodeId":"node-1",)"
            R"("useAutoConnect":false,"rule":1},"fetchedAt":"2026-01-01T00:00:00Z","legacy":false,)"
            R"("freeSharedNodesEnabled":false})");

  // "stale" and "emptyPending" appear here because they are set. The dump above, made with a
  // default mode, has neither key.
  const auto empty = emptyServerListOutput({.stale = true, .emptyPending = true});
  EXPECT_EQ(base::Dump(empty),
            R"({"connectionMode":"","autoSelectAvailable":false,"sections":[],)"
            R"("networkAccess":{"present":false,"allowed":false,"independentNodesAllowed":false,)"
            R"("sharedNodesAllowed":false,"upgradePromptRequired":false},"quickConnect":{"useAutoConnect":false,)"
            R"("rule":0},"fetchedAt":"","legacy":false,"freeSharedNodesEnabled":false,"stale":true,"emptyPending":true})");
  // A snapshot without network access is written as not present but allowed, whereas the empty
  // output above says not allowed.
  EXPECT_EQ(base::Dump(serverListOutput(ServerSnapshot{}, ServerListMode{})["networkAccess"]),
            R"({"present":false,"allowed":true})");
}

// A 503 is worth another try only when its body is empty. A code or an error text in the body
// makes it a definite answer, as do 404, 401, a missing token, a replaced session and a body that
// does not decode.
TEST(ServerCatalogueTest, RetryableFailures) {
  struct Case {
    const char* name;
    base::Error err;
    bool retry;
  } cases[] = {
      {"transport", base::errors::New("dial tcp 127.0.0.1:9: connection refused"), true},
      {"503 bare", api::decodeAPIError(503, nullptr, ""), true},
      {"503 with code", api::decodeAPIError(503, nullptr, R"({"code":"maintenance"})"), false},
      {"503 with error text", api::decodeAPIError(503, nullptr, R"({"error":"busy"})"), false},
      {"404", api::decodeAPIError(404, nullptr, ""), false},
      {"401", api::decodeAPIError(401, nullptr, ""), false},
      {"no token", api::ErrNoLocalToken, false},
      {"previous session", api::ErrStaleSession, false},
      {"undecodable", base::Error(std::make_shared<api::DecodeError>("servers", base::errors::New("bad"))), false},
  };
  for (const auto& c : cases) EXPECT_EQ(serverListRetryable(c.err), c.retry) << c.name;
}

// Channel and product must match between the writer and the reader. The user is compared only when
// both sides name one, so a blank user on either side still finds the list. A list whose sections
// hold no servers is not found even by its owner.
TEST(ServerCatalogueTest, CacheFileOwnerChecks) {
  auth::testing::TempDir dir;
  const std::filesystem::path path = dir.root() + "/" + std::string(kServerCacheFileName);
  const std::string row =
      R"({"id":"n1","name":"Tokyo 01","country":"JP","category":"pro","shared":false,"access":{"allowed":true}})";
  const auto list = base::OrderedJson::parse(R"({"connectionMode":"auto","sections":[{"key":"k","servers":[)" + row + "]}]}");
  const auto empty = base::OrderedJson::parse(R"({"sections":[{"key":"k","servers":[]}]})");
  const ServerCacheOwner me{"test", "ormel", "u1"};
  struct Case {
    const char* name;
    ServerCacheOwner saved;
    base::OrderedJson list;
    ServerCacheOwner reader;
    bool found;
  } cases[] = {
      {"same owner", me, list, me, true},
      {"other channel", {"dev", "ormel", "u1"}, list, me, false},
      {"other product", {"test", "other", "u1"}, list, me, false},
      {"other user", {"test", "ormel", "u2"}, list, me, false},
      {"no servers", me, empty, me, false},
      {"file without user", {"test", "ormel", ""}, list, me, true},
      {"reader without user", me, list, {"test", "ormel", ""}, true},
  };
  // Every case overwrites the same path, so the order matters: the last one saves as "u1", and the
  // header check after the loop expects that user.
  for (const auto& c : cases) {
    ASSERT_FALSE(writeServerCacheFile(path, c.saved, base::Time::FromUnix(1767225600, 0), c.list)) << c.name;
    auto got = readServerCacheFile(path, c.reader);
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      // What comes back must be the saved list alone, without the owner and time stored around it.
      EXPECT_EQ(base::Dump(*got), base::Dump(c.list)) << c.name;
    }
  }
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits: the file may be read and written by its owner and by
  // nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto raw = base::ReadFile(path);
  ASSERT_TRUE(raw);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. It
  // fixes the order of the header keys and that they come before the list.
  EXPECT_EQ(raw->rfind(R"({"schema":1,"channel":"test","product":"ormel","userId":"u1","savedAt":"2026-01-01T00:00:00Z","list":)", 0), 0u);

  // An empty file, cut-off JSON, a top level that is not an object and another schema number each
  // read as no cache. They are written directly because the normal writer would not produce them.
  for (const char* bad : {"", "{", "[]", R"({"schema":2,"channel":"test","product":"ormel","list":{}})"}) {
    ASSERT_FALSE(base::WriteStateFile(path, bad));
    EXPECT_FALSE(readServerCacheFile(path, me)) << bad;
  }
  // A list with one row that does not fit is not shown at all, as a fresh list that failed to
  // decode is not.
  const std::string other = R"({"id":"n2","name":"x","country":"JP","category":"pro","shared":false)";
  // The bad rows are a null, a numeric latency where text is expected, a numeric ID, a textual
  // "allowed" and a row with no access. Cutting the last character of the good row drops its
  // closing brace so a key can be added. Skipping 10 characters of the other drops {"id":"n2" so
  // that {"id":7 can replace it.
  for (const std::string& bad : {std::string("null"), row.substr(0, row.size() - 1) + R"(,"latency":42})",
                                 R"({"id":7)" + other.substr(10) + R"(,"access":{"allowed":true}})",
                                 other + R"(,"access":{"allowed":"yes"}})", other + "}"}) {
    // The good row comes first, so a rejection can only be due to the bad one beside it.
    auto mixed = base::OrderedJson::parse(R"({"sections":[{"key":"k","servers":[)" + row + "," + bad + "]}]}");
    ASSERT_FALSE(writeServerCacheFile(path, me, base::Time::FromUnix(1767225600, 0), mixed)) << bad;
    EXPECT_FALSE(readServerCacheFile(path, me)) << bad;
  }
  // A missing file reads as no cache, the same as an unusable one.
  std::filesystem::remove(path);
  EXPECT_FALSE(readServerCacheFile(path, me));
}

}  // namespace
}  // namespace ormel::desktop

/*
 * Checks how a server record from the API turns into the row the front end shows. Small cases
 * cover country codes, names and the free or pro label; the later ones build a GroupedServer,
 * attach the display() record and pass both through serverOutput. One row is compared as dumped
 * text, so the order of its keys counts as well as their values.
 */
#include "internal/desktop/server_output.h"

#include <gtest/gtest.h>

namespace ormel::desktop {
namespace {

// PrimaryText stays empty, so a row has to find its primary text elsewhere in the record.
api::ServerDisplay display(std::string category) {
  api::ServerDisplay d;
  d.SchemaVersion = 1;
  d.Category = std::move(category);
  d.Naming = api::ServerNaming{.Index = 3, .ShortName = "Tokyo 3", .FullName = "Japan · Tokyo 3"};
  d.Location = api::ServerLocation{.CountryCode = "jp", .City = "Tokyo", .CityLocalized = "東京", .PrimaryText = ""};
  return d;
}

TEST(ServerOutputTest, CountryCodes) {
  // Input is trimmed and "uk" becomes GB; what is not two ASCII letters ends as XX. "é" takes two
  // bytes in UTF-8, so a check of length alone would let it through.
  const std::pair<const char*, const char*> cases[] = {
      {" uk ", "GB"}, {"de", "DE"}, {"", "XX"}, {"X1", "XX"}, {"USA", "XX"}, {"é", "XX"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeCountryCode(in), want) << in;
}

TEST(ServerOutputTest, NamesAndTiers) {
  EXPECT_EQ(localizedServerName("  Oslo ", {{"en", "x"}}), "Oslo");
  // The name is blank and so is the "en" entry after trimming, so the choice falls to "zh-Hans",
  // ahead of "zh".
  EXPECT_EQ(localizedServerName(" ", {{"en", " "}, {"zh-Hans", " 东京 "}, {"zh", "x"}}), "东京");
  EXPECT_EQ(localizedServerName("", {}), "");
  api::GroupedServer s;
  EXPECT_EQ(tierLabel("unknown", s), "free");
  s.Status = "Premium";
  EXPECT_EQ(tierLabel("legacy", s), "pro");
  s.Status = "online";
  s.Tier = 1;
  EXPECT_EQ(tierLabel("legacy", s), "pro");
  // The category outweighs the tier: the same server with Tier 1 was "pro" under "legacy" just
  // above.
  EXPECT_EQ(tierLabel("independent_free", s), "free");
  EXPECT_EQ(tierLabel("dedicated", api::GroupedServer{}), "pro");
}

TEST(ServerOutputTest, IndependentRowKeysInOrder) {
  api::GroupedServer s;
  s.ID = " srv-1 ";
  s.Name = "Tokyo";
  s.Status = "online";
  s.Quality = api::ServerQuality{.LatencyMs = 42};
  s.Protocols = {{.Protocol = "vless", .NodeID = "node-1", .Port = 443, .Status = "online"}};
  s.Display = display("independent_pro");
  s.Display->Reliability = api::ServerReliability{.NoticeRequired = true, .NoticeCode = "unstable", .Title = "T", .Message = "M"};
  // The row's id is the protocol's node ID, while the trimmed server ID moves to serverId.
  const auto out = serverOutput("independent_nodes", false, std::nullopt, s);
  EXPECT_EQ(base::Dump(out),
            R"({"index":3,"id":"node-1","serverId":"srv-1","name":"Tokyo","primaryText":"Tokyo","shortName":"Tokyo 3",)"
            R"("fullName":"東京 · Tokyo 3","country":"JP","countryCode":"JP","city":"Tokyo","cityLocalized":"東京",)"
            R"("port":443,"protocol":"vless","status":"online","tier":"pro","category":"independent_pro",)"
            R"("sectionKey":"independent_nodes","latency":"42ms","shared":false,"access":{"allowed":true},)"
            R"("notice":{"code":"unstable","title":"T","message":"M"}})");
}

TEST(ServerOutputTest, FreeSharedShowsNoCityAndOtherSchemaNoDisplay) {
  api::GroupedServer s;
  s.ID = "fs-1";
  s.Name = "Shared";
  s.CountryCode = "uk";
  s.City = "London";
  s.Display = display("free_shared");
  // The display says "jp", yet the row is expected to carry the server's own "uk", as GB. With no
  // protocols listed, protocol still reads "vless" and port is left out.
  auto out = serverOutput("free_shared_nodes", true, std::nullopt, s);
  EXPECT_FALSE(out.contains("city"));
  EXPECT_FALSE(out.contains("cityLocalized"));
  EXPECT_EQ(out["fullName"], "Japan · Tokyo 3");  // nothing to join without the localized city
  EXPECT_EQ(out["country"], "GB");
  EXPECT_EQ(out["shared"], true);
  EXPECT_EQ(out["tier"], "free");
  EXPECT_EQ(out["protocol"], "vless");
  EXPECT_FALSE(out.contains("port"));

  // With schema version 2 the display's index and full name no longer reach the row, and the city
  // comes from the server itself.
  s.Display->SchemaVersion = 2;
  out = serverOutput("legacy", true, std::nullopt, s);
  EXPECT_FALSE(out.contains("index"));
  EXPECT_FALSE(out.contains("fullName"));
  EXPECT_EQ(out["city"], "London");
  EXPECT_EQ(out["primaryText"], "Shared");
}

}  // namespace
}  // namespace ormel::desktop

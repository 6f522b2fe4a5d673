/*
 * Checks what Inspect reports for geo files of various sizes and contents, which lists
 * validateAsset refuses, and how single groups are read. Tests on files write them into a
 * temporary folder of their own, mostly from small encoded lists that are padded where the minimum
 * size matters. The expected hashes and times are computed from the same content and clock value,
 * so they hold in any time zone.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/timefmt.h"
#include "internal/geoassets/geoassets.h"
#include "internal/geoassets/testing/geo_fixtures.h"
#include "internal/platform/folders.h"

namespace ormel::geoassets {
namespace {

namespace fs = std::filesystem;
using proxycore::DomainType;
using proxycore::GeoIPEntry;
using proxycore::GeoSiteEntry;
using testing::IPv4;

// Gives each test a new folder and removes it with its content afterwards.
class GeoDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp(fs::temp_directory_path(), "geoassets-");
    ASSERT_TRUE(d);
    dir_ = *d;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // A valid list of one group, far below the minimum size, so a test that wants a ready file pads
  // it first.
  static std::string smallIP() { return proxycore::EncodeGeoIPList({{"CN", {{IPv4(10, 1, 0, 0), 16}}, false}}); }
  static std::string smallSite() {
    return proxycore::EncodeGeoSiteList({{"cn", {{DomainType::kDomain, "cn-site.test", {}}}}});
  }
  fs::path dir_;
};

TEST_F(GeoDirTest, ReadyFromTheMinimumSizeWithTheContentsHash) {
  // Exactly the minimum for geosite.dat. This file stays ready throughout, so the overall result
  // depends on geoip.dat alone.
  const std::string site = testing::PadTo(smallSite(), 100'000);
  testing::WriteFile(dir_ / "geosite.dat", site);
  struct Case {
    size_t size;
    // One byte short of the minimum, then exactly the minimum, which already counts as enough.
    bool ready;
  } cases[] = {{999'999, false}, {1'000'000, true}};
  for (const auto& c : cases) {
    const std::string ip = testing::PadTo(smallIP(), c.size);
    // The case hangs on a single byte, so the padding has to hit the size exactly.
    ASSERT_EQ(ip.size(), c.size);
    testing::WriteFile(dir_ / "geoip.dat", ip);
    GeoAssetsStatus s = Inspect(dir_.string());
    ASSERT_EQ(s.Files.size(), 2u);
    const FileStatus& f = s.Files[0];
    EXPECT_EQ(f.Name, "geoip.dat");
    EXPECT_EQ(f.Path, (dir_ / "geoip.dat").string());
    EXPECT_TRUE(f.Exists);
    EXPECT_EQ(f.SizeBytes, static_cast<int64_t>(c.size));
    EXPECT_EQ(f.Ready, c.ready) << c.size;
    // A file that is too small is never hashed, so its version stays empty.
    EXPECT_EQ(f.Version, c.ready ? base::Sha256Hex(ip) : "");
    // The time is set before the size is judged, so it is there in both cases.
    EXPECT_FALSE(f.UpdatedAt.empty());
    EXPECT_TRUE(s.Files[1].Ready);
    EXPECT_EQ(s.Files[1].Version, base::Sha256Hex(site));
    EXPECT_EQ(s.Ready, c.ready);
    EXPECT_EQ(s.Error, "");
  }
}

TEST_F(GeoDirTest, FoldersMissingFilesAndUnreadableContent) {
  // MkdirAll returns an error, so false means the folder was made.
  ASSERT_FALSE(base::MkdirAll(dir_ / "geosite.dat"));
  // 1,200,000 bytes pass the minimum of 1,000,000, so it is the content check that refuses this
  // file.
  testing::WriteFile(dir_ / "geoip.dat", std::string(1'200'000, '\xff'));  // big enough, not a list
  // The spaces and the line break around the path must be gone from the reported directory.
  GeoAssetsStatus s = Inspect("  " + dir_.string() + "\n");
  EXPECT_EQ(s.Directory, dir_.string());
  EXPECT_FALSE(s.Ready);
  const FileStatus& ip = s.Files[0];
  EXPECT_TRUE(ip.Exists);
  EXPECT_FALSE(ip.Ready);
  EXPECT_EQ(ip.Version, "");
  EXPECT_FALSE(ip.UpdatedAt.empty());
  const FileStatus& site = s.Files[1];
  EXPECT_FALSE(site.Exists);  // a folder of that name is no file
  EXPECT_EQ(site.SizeBytes, 0);
  EXPECT_EQ(site.UpdatedAt, "");

  // A missing folder is no error of its own: both files are listed as not existing.
  GeoAssetsStatus none = Inspect((dir_ / "missing").string());
  EXPECT_FALSE(none.Ready);
  for (const auto& f : none.Files) EXPECT_FALSE(f.Exists) << f.Name;
}

TEST_F(GeoDirTest, TimeInWholeSecondsOfTheLocalZoneAndTheJSONForm) {
  const std::string ip = testing::PadTo(smallIP(), 1'000'000);
  testing::WriteFile(dir_ / "geoip.dat", ip);
  // The first entry is the access time and the second the modification time. The half second is
  // there to be dropped: 1767225600.5 has to be reported as 1767225600.
  timespec times[2] = {{1767225600, 500'000'000}, {1767225600, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "geoip.dat").c_str(), times, 0), 0);
  GeoAssetsStatus s = Inspect(dir_.string());
  EXPECT_EQ(s.Files[0].UpdatedAt, base::FormatRFC3339(base::InLocal(base::Time::FromUnix(1767225600))));
  auto j = ToJSON(s.Files[0]);
  // Comparing the dumped text rather than parsed values also fixes the order of the keys.
  EXPECT_EQ(j.dump(), fmt::format(R"({{"name":"geoip.dat","path":"{}","exists":true,"sizeBytes":1000000,)"
                                  R"("ready":true,"updatedAt":"{}","version":"{}"}})",
                                  (dir_ / "geoip.dat").string(), s.Files[0].UpdatedAt, base::Sha256Hex(ip)));
  // For the file that was never written, updatedAt and version are left out, while the zero size
  // and the false values are still written.
  EXPECT_EQ(ToJSON(s.Files[1]).dump(),
            fmt::format(R"({{"name":"geosite.dat","path":"{}","exists":false,"sizeBytes":0,"ready":false}})",
                        (dir_ / "geosite.dat").string()));
}

// White space alone counts as empty. The checks are all EXPECT, so a failed one still reaches the
// last line, which takes the override back for the tests that follow.
TEST_F(GeoDirTest, AnEmptyFolderMeansTheProgramFolder) {
  platform::OverrideProgramDir(dir_);
  EXPECT_EQ(DirectoryFromExecutable(), dir_);
  EXPECT_EQ(Inspect(" ").Directory, dir_.string());
  EXPECT_EQ(Inspect("").Files[0].Path, (dir_ / "geoip.dat").string());
  platform::OverrideProgramDir({});
}

// Most refused lists pair a good entry with a single bad one, to show that one bad entry is enough
// to refuse the whole list. The limits are tried from both sides for IPv6, where a prefix of 128
// passes and 129 does not; for IPv4, 33 is refused.
TEST(ValidateAssetTest, WholeListChecks) {
  // The encoders write entries as given, bad ones included, which is how the invalid lists below
  // can be built.
  auto ip = [](std::vector<GeoIPEntry> e) { return proxycore::EncodeGeoIPList(e); };
  auto site = [](std::vector<GeoSiteEntry> e) { return proxycore::EncodeGeoSiteList(e); };
  const GeoIPEntry good = {"CN", {{IPv4(10, 0, 0, 0), 8}}, false};
  const GeoSiteEntry goodSite = {"cn", {{DomainType::kDomain, "a.test", {}}}};
  struct Case {
    std::string name, content, want;  // want "" for no error
  } cases[] = {
      {"geoip.dat", ip({good, {"US", {{testing::IPv6Prefix(0x2001), 128}}, false}}), ""},
      {"geoip.dat", ip({}), "geoip_empty"},
      {"geoip.dat", "\x0a\x10", "geoip_invalid"},
      {"geoip.dat", ip({good, {"", {{IPv4(1, 0, 0, 0), 8}}, false}}), "geoip_invalid"},
      {"geoip.dat", ip({good, {"US", {}, false}}), "geoip_invalid"},
      {"geoip.dat", ip({good, {"US", {{"\x01\x02\x03", 8}}, false}}), "geoip_invalid"},
      {"geoip.dat", ip({good, {"US", {{IPv4(1, 0, 0, 0), 33}}, false}}), "geoip_invalid"},
      {"geoip.dat", ip({good, {"US", {{testing::IPv6Prefix(0x2001), 129}}, false}}), "geoip_invalid"},
      {"geosite.dat", site({goodSite, {"re", {{DomainType::kRegex, "^\\d+\\.test$", {}}}}}), ""},
      {"geosite.dat", site({}), "geosite_empty"},
      {"geosite.dat", "\x0a\xff", "geosite_invalid"},
      {"geosite.dat", ip({good}), "geosite_invalid"},  // an IP list read as a site list
      {"geosite.dat", site({goodSite, {"", {{DomainType::kDomain, "b.test", {}}}}}), "geosite_invalid"},
      {"geosite.dat", site({goodSite, {"x", {}}}), "geosite_invalid"},
      {"geosite.dat", site({goodSite, {"x", {{DomainType::kFull, "", {}}}}}), "geosite_invalid"},
      {"geosite.dat", site({goodSite, {"x", {{static_cast<DomainType>(4), "b.test", {}}}}}), "geosite_invalid"},
      {"geosite.dat", site({goodSite, {"x", {{DomainType::kRegex, "(", {}}}}}), "geosite_invalid"},
      {"other.dat", ip({good}), "geoasset_unknown"},
  };
  // By reference, since the index in the failure message is the distance of c from the start of
  // the array.
  for (const auto& c : cases) {
    base::Error e = validateAsset(c.name, c.content);
    EXPECT_EQ(e ? e.Message() : "", c.want) << c.name << " #" << (&c - cases);
  }
}

TEST_F(GeoDirTest, GroupsAreReadAnewFromTheFiles) {
  // Both files are far below the sizes Inspect asks for; reading a group does not depend on those.
  testing::WriteFile(dir_ / "geoip.dat", proxycore::EncodeGeoIPList({{"CN", {{IPv4(10, 1, 0, 0), 16}}, false},
                                                                      {"us", {{IPv4(8, 8, 8, 0), 24}}, false}}));
  testing::WriteFile(dir_ / "geosite.dat",
                     proxycore::EncodeGeoSiteList({
                         {"CN", {{DomainType::kDomain, "plain.cn.test", {}}}},  // no "ads" here: next entry
                         {"cn",
                          {{DomainType::kDomain, "ads.cn.test", {"ads"}},
                           {DomainType::kFull, "both.cn.test", {"ADS", "tracker"}},
                           {DomainType::kDomain, "other.cn.test", {"tracker"}}}},
                     }));
  auto us = ReadIPGroup(dir_, "US");
  ASSERT_TRUE(us) << us.error();
  // "US" finds the entry whatever its letter case, and the entry keeps the spelling of the file.
  EXPECT_EQ(us->countryCode, "us");
  EXPECT_FALSE(us->reverseMatch);

  auto all = ReadSiteGroup(dir_, "cn");
  ASSERT_TRUE(all);
  // Both site entries match "cn", but the first one wins and they are not merged.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].value, "plain.cn.test");
  auto ads = ReadSiteGroup(dir_, "Cn@ads");
  ASSERT_TRUE(ads);
  // The first entry has no domain with "ads", so the search goes on to the second. There "ads" and
  // "ADS" both match, and other.cn.test is left out.
  ASSERT_EQ(ads->size(), 2u);
  EXPECT_EQ((*ads)[0].value, "ads.cn.test");
  EXPECT_EQ((*ads)[1].value, "both.cn.test");
  auto both = ReadSiteGroup(dir_, "cn@ads@tracker");
  ASSERT_TRUE(both);
  // Every named attribute is required: ads.cn.test lacks "tracker" and other.cn.test lacks "ads".
  ASSERT_EQ(both->size(), 1u);
  EXPECT_EQ((*both)[0].value, "both.cn.test");

  // An attribute that no domain carries gives the same code as an unknown list name, while a file
  // that cannot be read has a code of its own.
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {ReadIPGroup(dir_, "zz").error(), "geoip_group_unavailable"},
      {ReadSiteGroup(dir_, "cn@nothing").error(), "geosite_group_unavailable"},
      {ReadSiteGroup(dir_, "nolist").error(), "geosite_group_unavailable"},
      {ReadIPGroup(dir_ / "missing", "cn").error(), "geoip_unavailable"},
      {ReadSiteGroup(dir_ / "missing", "cn").error(), "geosite_unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.want);

  // A list that fails the whole-list check fails every group, not only the bad one.
  testing::WriteFile(dir_ / "geoip.dat", proxycore::EncodeGeoIPList({{"CN", {{IPv4(10, 1, 0, 0), 16}}, false},
                                                                      {"US", {{IPv4(8, 8, 8, 0), 40}}, false}}));
  // The group asked for is valid itself; the prefix of 40 on the other group's IPv4 address spoils
  // the list. The new content counts at once, though the same file was read before.
  EXPECT_EQ(ReadIPGroup(dir_, "cn").error().Message(), "geoip_invalid");
  testing::WriteFile(dir_ / "geoip.dat", proxycore::EncodeGeoIPList({}));
  // An empty list is "geoip_invalid" here, where validateAsset calls it "geoip_empty".
  EXPECT_EQ(ReadIPGroup(dir_, "cn").error().Message(), "geoip_invalid");
  // The same for sites: the broken expression sits in "bad", yet "cn" cannot be read either.
  testing::WriteFile(dir_ / "geosite.dat",
                     proxycore::EncodeGeoSiteList({{"cn", {{DomainType::kDomain, "a.test", {}}}},
                                                   {"bad", {{DomainType::kRegex, "(", {}}}}}));
  EXPECT_EQ(ReadSiteGroup(dir_, "cn").error().Message(), "geosite_invalid");
}

}  // namespace
}  // namespace ormel::geoassets

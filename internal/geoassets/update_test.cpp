/*
 * Checks the choice of download addresses on its own, then runs whole updates against a TLS fake
 * backend on loopback. The fixture scripts the backend's replies, calls updateWithClient with its
 * own options and compares the folder's files byte for byte with the lists it made. Request counts
 * and the set of dialled names show which addresses were contacted, which the returned error alone
 * could not. Tests change opts_ before they call update, because the fixture passes it on as it
 * stands. Most of the failure tests also check that the old files survive and that no candidate
 * folder remains.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "internal/api/base_urls.h"
#include "internal/api/url.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/geoassets/geoassets.h"
#include "internal/geoassets/testing/asset_host.h"
#include "internal/geoassets/testing/geo_fixtures.h"
#include "internal/version/version.h"
#include "tools/fakebackend/fake_backend.h"
#include "tools/testcerts/testcerts.h"

namespace ormel::geoassets {
namespace {

namespace fs = std::filesystem;
using proxycore::DomainType;
using testing::IPv4;
using tools::Reply;
using namespace std::chrono_literals;

TEST(CandidatesTest, URLCases) {
  const std::string def = "https://assets.test/geo/geoip.dat";
  struct Case {
    std::string explicitURL;
    std::vector<std::string> bases;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}, {def}},
      {" https://mirror.test/g.dat ", {}, {"https://mirror.test/g.dat", def}},
      {"HTTPS://mirror.test/g.dat", {}, {"HTTPS://mirror.test/g.dat", def}},
      // Plain http is ignored: the bases and the default remain.
      {"http://mirror.test/g.dat", {"https://api.test"}, {"https://api.test/api/v1/assets/geoip.dat", def}},
      // No path, "/api/v1" and "/api/v1/" give one URL; a base that differs in case only adds none.
      {"",
       {"https://api.test", "https://api.test/api/v1", "https://api.test/api/v1/", "HTTPS://API.TEST/api/v1"},
       {"https://api.test/api/v1/assets/geoip.dat", def}},
      {"", {"https://api.test/prefix/"}, {"https://api.test/prefix/api/v1/assets/geoip.dat", def}},
      // Query, fragment and user information are dropped; http, relative and empty bases give nothing.
      {"",
       {"https://user:pw@api.test:8443/api/v1?x=1#frag", "http://api.test", "/api/v1", "", "  "},
       {"https://api.test:8443/api/v1/assets/geoip.dat", def}},
      // The explicit URL that equals the default is listed once.
      {"https://ASSETS.test/geo/geoip.dat", {}, {"https://ASSETS.test/geo/geoip.dat"}},
  };
  for (const auto& c : cases) {
    // The row number is printed as well, since several rows share an empty explicit address.
    EXPECT_EQ(candidates("geoip.dat", def, c.explicitURL, c.bases), c.want) << c.explicitURL << " #" << (&c - cases);
  }
  // An empty default is dropped like any other empty address, so the result can be an empty list.
  EXPECT_EQ(candidates("geoip.dat", "", "", {}), std::vector<std::string>{});
}

TEST(CandidatesTest, APIAssetURL) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"https://api.test", "https://api.test/api/v1/assets/geosite.dat"},
      {" https://api.test/api/v1/ ", "https://api.test/api/v1/assets/geosite.dat"},
      {"https://api.test/api/v1?token=1", "https://api.test/api/v1/assets/geosite.dat"},
      {"https://[::1]:9/x", "https://[::1]:9/x/api/v1/assets/geosite.dat"},
      {"http://api.test", ""},
      {"https://", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(apiAssetURL(c.base, "geosite.dat"), c.want) << c.base;
}

TEST(KnownHostsTest, TheBackendTheAssetHostAndTheDefaults) {
  const char* saved = std::getenv("ORMEL_API_BASE_URL");
  // The value is copied because the setenv call that follows may invalidate the pointer getenv
  // returned.
  std::string savedValue = saved ? saved : "";
  ::setenv("ORMEL_API_BASE_URL", "https://dev-api.test/api/v1/", 1);
  // The list is taken while the override is set, and the environment is put back before any
  // expectation, so a failure here cannot affect later tests.
  auto hosts = KnownAssetHosts();
  if (saved) {
    ::setenv("ORMEL_API_BASE_URL", savedValue.c_str(), 1);
  } else {
    ::unsetenv("ORMEL_API_BASE_URL");
  }
  std::set<std::string> got(hosts.begin(), hosts.end());
  // Each with its port, 443 where the address names none.
  auto hostPort = [](std::string_view url) {
    auto u = api::ParseURL(url);
    return u->Hostname() + ":" + (u->Port().empty() ? "443" : u->Port());
  };
  for (const auto& u : api::BuiltInBaseURLs()) EXPECT_TRUE(got.contains(hostPort(u))) << u;
  for (const AssetFile& asset : Assets()) EXPECT_TRUE(got.contains(hostPort(asset.defaultURL))) << asset.defaultURL;
  // The override names a host only where the build takes it (never on release).
  bool takesOverride = version::AppChannel() != "release" && version::AllowsAPIBaseURLOverride();
  // Checks both directions: the override's host must be present where it is taken and absent where
  // it is not.
  EXPECT_EQ(got.contains("dev-api.test:443"), takesOverride);
}

// A TLS fake backend reached under two names, both dialled to it on loopback: "assets.test"
// is a host the update knows, "other.test" one it does not.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT inside Start returns from Start alone; the wrapper is what stops SetUp when the
    // host could not be made.
    ASSERT_NO_FATAL_FAILURE(host_.Start());
    auto d = base::MkdirTemp(fs::temp_directory_path(), "geoupdate-");
    ASSERT_TRUE(d);
    dir_ = *d;
    // Written in another letter case than the addresses below, so each successful download also
    // shows that host names are compared without regard to case.
    opts_.knownHosts = {fmt::format("ASSETS.test:{}", host_.port)};
    opts_.defaultURLs = {{"geoip.dat", url("assets.test", "/geo/geoip.dat")},
                         {"geosite.dat", url("assets.test", "/geo/geosite.dat")}};
    // What a good download serves, and what the folder held before.
    ip_ = testing::MinimumGeoIP("CN", IPv4(10, 1, 0, 0), 16);
    // Both lists are padded to exactly the smallest accepted size, 1,000,000 bytes for geoip.dat
    // and 100,000 for geosite.dat.
    site_ = testing::MinimumGeoSite("cn", "cn-site.test");
    // The old lists are valid too but hold another group, so their bytes differ from the new ones
    // and expectFiles can tell which are in place.
    oldIP_ = testing::MinimumGeoIP("US", IPv4(8, 8, 8, 0), 24);
    oldSite_ = testing::MinimumGeoSite("us", "us-site.test");
  }
  void TearDown() override {
    fb_.Stop();
    (void)base::RemoveAll(dir_);
  }

  std::string url(std::string_view host, std::string_view path) const { return host_.URL(host, path); }
  // The trailing slash is deliberate input for apiAssetURL, which turns this base into
  // "/api/v1/assets/<name>" on the same host.
  std::string base() const { return url("assets.test", "/api/v1/"); }
  void writeOld() {
    testing::WriteFile(dir_ / "geoip.dat", oldIP_);
    testing::WriteFile(dir_ / "geosite.dat", oldSite_);
  }
  // Reply::Json serves the raw list bytes here; the update never looks at the content type. The
  // default addresses under /geo/ stay unscripted.
  void serveGood() {
    fb_.On("GET", "/api/v1/assets/geoip.dat", Reply::Json(200, ip_));
    fb_.On("GET", "/api/v1/assets/geosite.dat", Reply::Json(200, site_));
  }
  // Each call goes through the shared client, whose dialled names add up over the whole test.
  std::pair<GeoAssetsStatus, base::Error> update(const base::Context& ctx, std::map<std::string, std::string> expl,
                                                 std::vector<std::string> bases) {
    return updateWithClient(ctx, *host_.client, dir_.string(), expl, bases, opts_);
  }
  void expectFiles(const std::string& ip, const std::string& site) {
    EXPECT_EQ(*base::ReadFile(dir_ / "geoip.dat"), ip);
    EXPECT_EQ(*base::ReadFile(dir_ / "geosite.dat"), site);
  }
  // No candidate folder or temporary file is left behind.
  void expectNoLeftovers() {
    // Looks at the top level of the folder. That is enough for downloads in progress, because
    // their temporary files lie inside the candidate folder.
    auto entries = base::ListDir(dir_);
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) {
      EXPECT_FALSE(e.name.starts_with(".geo-candidate-")) << e.name;
      EXPECT_FALSE(e.name.ends_with(".tmp")) << e.name;
    }
  }
  std::set<std::string> dialled() { return host_.Dialled(); }

  testing::AssetHost host_;
  // Another name for the backend inside host_, so rules and counts set here belong to the server
  // the client reaches.
  tools::FakeBackend& fb_ = host_.backend;
  fs::path dir_;
  UpdateOptions opts_;
  std::string ip_, site_, oldIP_, oldSite_;
};

TEST_F(UpdateTest, NotFoundMovesOnAndBothFilesAreReplaced) {
  writeOld();
  serveGood();
  fb_.On("GET", "/mirror/geoip.dat", Reply::Json(404, "{}"));
  // geoip.dat has three addresses in this order: the mirror (404), the base (200) and the default.
  // The second succeeds, so the counts below are 1, 1 and 0.
  auto [status, err] = update(base::Background(), {{"geoip.dat", url("assets.test", "/mirror/geoip.dat")}}, {base()});
  ASSERT_FALSE(err) << err;
  EXPECT_TRUE(status.Ready);
  EXPECT_EQ(status.Error, "");
  expectFiles(ip_, site_);
  EXPECT_EQ(fb_.CountFor("GET", "/mirror/geoip.dat"), 1u);
  EXPECT_EQ(fb_.CountFor("GET", "/api/v1/assets/geoip.dat"), 1u);
  EXPECT_EQ(fb_.CountFor("GET", "/geo/geoip.dat"), 0u);  // the default is not needed
  expectNoLeftovers();
}

TEST_F(UpdateTest, TheLastFailureIsReportedInsideTheFilesError) {
  writeOld();
  fb_.On("GET", "/mirror/geoip.dat", Reply::Json(404, "{}"));
  fb_.On("GET", "/api/v1/assets/geoip.dat", Reply::Json(404, "{}"));
  fb_.On("GET", "/geo/geoip.dat", Reply::Json(503, "{}"));
  // All three addresses of geoip.dat fail, with 404, 404 and 503, and the error names just the
  // last. The update ends there without asking for geosite.dat.
  auto [status, err] = update(base::Background(), {{"geoip.dat", url("assets.test", "/mirror/geoip.dat")}}, {base()});
  const std::string want =
      fmt::format("geoip.dat update failed: {} returned HTTP 503", url("assets.test", "/geo/geoip.dat"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), want);
  EXPECT_EQ(status.Error, want);
  EXPECT_TRUE(status.Ready);  // the old files are still there and good
  expectFiles(oldIP_, oldSite_);
  expectNoLeftovers();
}

TEST_F(UpdateTest, InvalidOrFailedDownloadsReplaceNothing) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string want;
  } cases[] = {
      {"site list as geoip.dat",
       [&] {
         // Large enough for geoip.dat, so only the check refuses it.
         std::string bigSite = testing::PadTo(
             proxycore::EncodeGeoSiteList({{"cn", {{DomainType::kDomain, "cn-site.test", {}}}}}), 1'000'000);
         fb_.On("GET", "/api/v1/assets/geoip.dat", Reply::Json(200, bigSite));
         // The default must serve the bad list too; otherwise the update would recover at its
         // second address and succeed.
         fb_.On("GET", "/geo/geoip.dat", Reply::Json(200, bigSite));
         fb_.On("GET", "/api/v1/assets/geosite.dat", Reply::Json(200, site_));
       },
       "geoip.dat update failed: geoip_invalid"},
      {"second file fails",
       [&] {
         // The first file arrives in good order, so this case shows that it is thrown away when
         // the second cannot be had.
         fb_.On("GET", "/api/v1/assets/geoip.dat", Reply::Json(200, ip_));
         fb_.On("GET", "/api/v1/assets/geosite.dat", Reply::Json(404, "{}"));
       },
       fmt::format("geosite.dat update failed: {} returned HTTP 404", url("assets.test", "/geo/geosite.dat"))},
      {"over the cap",
       [&] {
         // One byte over the cap. PadTo fills the 500,001 bytes missing from the 1,000,000 with
         // one key byte, three length bytes and 499,997 bytes of filler, so the list stays valid
         // and size is the sole reason to refuse it.
         fb_.On("GET", "/api/v1/assets/geoip.dat", Reply::Json(200, testing::PadTo(ip_, 1'500'001)));
         fb_.On("GET", "/geo/geoip.dat", Reply::Json(200, testing::PadTo(ip_, 1'500'001)));
       },
       "geoip.dat update failed: geoip.dat too large: more than 1500000 bytes"},
  };
  // Lies between the 1,000,000 bytes of a good geoip.dat and the oversized list, so the other
  // cases pass the cap without needing a huge download for this one.
  opts_.maxBytes = 1'500'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules and files are reset for each case, so no reply or result carries over from the case
    // before.
    fb_.ClearRules();
    writeOld();
    c.script();
    auto [status, err] = update(base::Background(), {}, {base()});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(status.Error, c.want);
    expectFiles(oldIP_, oldSite_);
    expectNoLeftovers();
  }
}

TEST_F(UpdateTest, TooSmallNamesTheByteCount) {
  // One byte below the minimum of 1,000,000. The cut also damages the list, but the size is
  // checked before the content, so the error gives the byte count.
  fb_.On("GET", "/geo/geoip.dat", Reply::Json(200, ip_.substr(0, 999'999)));
  auto [status, err] = update(base::Background(), {}, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "geoip.dat update failed: geoip.dat too small: 999999 bytes");
  expectNoLeftovers();
}

TEST_F(UpdateTest, HostsTheServiceDoesNotKnowAreNeverContacted) {
  serveGood();
  fb_.On("GET", "*", Reply::Json(200, "{}"));  // whatever else is asked for
  serveGood();
  // The explicit address and the first base are on the unknown host and are dropped before any
  // request. The second base then supplies both files.
  auto [status, err] =
      update(base::Background(), {{"geoip.dat", url("other.test", "/evil/geoip.dat")}},
             {url("other.test", "/api/v1/"), base()});
  ASSERT_FALSE(err) << err;
  expectFiles(ip_, site_);
  // A name is noted before the connection is tried, so even a failed attempt at other.test would
  // show up here.
  EXPECT_EQ(dialled(), std::set<std::string>{"assets.test"});
  EXPECT_EQ(fb_.CountFor("GET", "/evil/geoip.dat"), 0u);

  // With only unknown hosts (the default included) there is nothing to fetch from.
  opts_.knownHosts = {"elsewhere.test"};
  auto [s2, e2] = update(base::Background(), {}, {base()});
  ASSERT_TRUE(e2);
  // With no address left, downloadFile fails before it makes a request.
  EXPECT_EQ(e2.Message(), "geoip.dat update failed: no download URL");
  EXPECT_EQ(s2.Error, e2.Message());
  expectNoLeftovers();
}

TEST_F(UpdateTest, RedirectsStayOnKnownHosts) {
  auto redirect = [](std::string to) {
    Reply r = Reply::Json(302, "");
    r.headers = {{"Location", std::move(to)}};
    return r;
  };
  fb_.On("GET", "/api/v1/assets/geoip.dat", redirect("/store/geoip.dat"));  // relative, same host
  fb_.On("GET", "/store/geoip.dat", Reply::Json(200, ip_));
  // The two addresses of geosite.dat fail for different reasons: this one leads to an unknown
  // host, the default to plain http.
  fb_.On("GET", "/api/v1/assets/geosite.dat", redirect(url("other.test", "/store/geosite.dat")));
  // Replaces the five letters of "https" with "http". Host and port still match the known entry,
  // so the refusal rests on the scheme alone.
  fb_.On("GET", "/geo/geosite.dat", redirect(url("assets.test", "/store/geosite.dat").replace(0, 5, "http")));
  auto [status, err] = update(base::Background(), {}, {base()});
  ASSERT_TRUE(err);
  // The error names the address where the chain began, not the one it was sent to, and it is the
  // default because that was tried last.
  EXPECT_EQ(err.Message(), fmt::format("geosite.dat update failed: {}: redirect to a host that is not known",
                                       url("assets.test", "/geo/geosite.dat")));
  EXPECT_EQ(fb_.CountFor("GET", "/store/geoip.dat"), 1u);
  EXPECT_EQ(fb_.CountFor("GET", "/store/geosite.dat"), 0u);
  EXPECT_EQ(dialled(), std::set<std::string>{"assets.test"});
  expectNoLeftovers();
}

TEST_F(UpdateTest, AKnownHostOnAnotherPortIsRefusedAsCandidateAndAsRedirect) {
  Reply r = Reply::Json(302, "");
  // A valid port that differs from the backend's: one below it, or 2 when the backend has port 1.
  const int other = host_.port == 1 ? 2 : host_.port - 1;
  r.headers = {{"Location", fmt::format("https://assets.test:{}/store/geoip.dat", other)}};
  fb_.On("GET", "/api/v1/assets/geoip.dat", r);
  fb_.On("GET", "*", Reply::Json(200, ip_));
  // The backend's address is the only candidate on the known port.
  opts_.defaultURLs["geoip.dat"] = url("assets.test", "/api/v1/assets/geoip.dat");
  // The base yields the same address as the default, so candidates lists it once. With the
  // explicit address dropped for its port, a single address remains and its redirect decides the
  // outcome.
  auto [status, err] = update(base::Background(), {{"geoip.dat", fmt::format("https://assets.test:{}/x", other)}},
                              {base()});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("redirect to a host that is not known"), std::string::npos) << err;
  // The explicit address on the other port was never a candidate; the redirect stopped there.
  EXPECT_EQ(fb_.CountFor("GET", "/x"), 0u);
  EXPECT_EQ(fb_.CountFor("GET", "/store/geoip.dat"), 0u);
  // A bare known host means the https port only.
  opts_.knownHosts = {"assets.test"};
  // The entry now stands for assets.test:443, which the backend's own port does not match, so base
  // and default are both dropped.
  auto [s2, e2] = update(base::Background(), {}, {base()});
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2.Message(), "geoip.dat update failed: no download URL");
  expectNoLeftovers();
}

TEST_F(UpdateTest, RedirectHopsShareOneLimitForTheAddress) {
  // Ten hops of a third of the limit each: with a fresh limit per hop this would run 3.3
  // limits long; it ends at the limit and the next address is tried.
  opts_.attemptLimit = std::chrono::milliseconds(1500);
  // Builds a chain from the API address to /hop/1, /hop/2 and so on, each reply 500 ms late. The
  // replies fall due at about 500, 1000 and 1500 ms, so the limit of 1500 ms cuts the chain near
  // /hop/2.
  for (int i = 0; i < 10; ++i) {
    Reply r = Reply::Json(302, "");
    r.headers = {{"Location", fmt::format("/hop/{}", i + 1)}};
    r.delay = std::chrono::milliseconds(500);
    fb_.On("GET", i == 0 ? "/api/v1/assets/geoip.dat" : fmt::format("/hop/{}", i), r);
  }
  fb_.On("GET", "/geo/geoip.dat", Reply::Json(200, ip_));
  fb_.On("GET", "/api/v1/assets/geosite.dat", Reply::Json(200, site_));
  const base::Time from = base::RealClock().Now();
  // The expired limit belongs to the attempt and not to the caller's context, so the update goes
  // on to the default address and succeeds.
  auto [status, err] = update(base::Background(), {}, {base()});
  const base::Duration took = base::RealClock().Since(from);
  ASSERT_FALSE(err) << err;
  expectFiles(ip_, site_);
  // The lower bound leaves 100 ms of slack under the limit; the upper one stays well below the
  // 5000 ms that ten full hops would take.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  EXPECT_LE(fb_.CountFor("GET", "/hop/4"), 1u);
  // /hop/5 would be asked for after five delays, at about 2500 ms, a full second past the limit.
  EXPECT_EQ(fb_.CountFor("GET", "/hop/5"), 0u);
  EXPECT_EQ(fb_.CountFor("GET", "/geo/geoip.dat"), 1u);
  expectNoLeftovers();
}

TEST_F(UpdateTest, CancellationLeavesNothingBehind) {
  writeOld();
  base::Signal gate;
  Reply held = Reply::Json(200, site_);
  // The reply for geosite.dat is held until the gate fires, which keeps the update waiting in its
  // second download.
  held.hold = gate;
  fb_.On("GET", "/api/v1/assets/geoip.dat", Reply::Json(200, ip_));
  fb_.On("GET", "/api/v1/assets/geosite.dat", held);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::pair<GeoAssetsStatus, base::Error> got;
  // The thread has its own copy of the context and writes got, which the test reads after the
  // join.
  std::thread t([&, ctx = ctx] { got = update(ctx, {}, {base()}); });
  // The files are fetched one after the other, so a second request means that geoip.dat is already
  // complete in the candidate folder.
  ASSERT_TRUE(fb_.WaitForRequests(2, 5s));
  cancel();
  t.join();
  // Fired after the join, so the update must have ended through the cancellation and not because
  // the held reply arrived.
  gate.Fire();
  ASSERT_TRUE(got.second);
  EXPECT_TRUE(base::errors::Is(got.second, base::Canceled)) << got.second;
  EXPECT_EQ(fb_.CountFor("GET", "/geo/geosite.dat"), 0u);  // no further address after the end
  // The finished geoip.dat was not moved either: the old pair stays together.
  expectFiles(oldIP_, oldSite_);
  expectNoLeftovers();
}

TEST_F(UpdateTest, AFailedMoveKeepsWhatMovedBefore) {
  writeOld();
  serveGood();
  ASSERT_FALSE(base::Remove(dir_ / "geosite.dat"));
  ASSERT_FALSE(base::MkdirAll(dir_ / "geosite.dat" / "inside"));  // a non-empty folder cannot be replaced
  // Both downloads succeed. geoip.dat is moved first, then the rename of geosite.dat onto the
  // folder fails and ends the update.
  auto [status, err] = update(base::Background(), {}, {base()});
  ASSERT_TRUE(err);
  EXPECT_EQ(status.Error, err.Message());
  EXPECT_EQ(*base::ReadFile(dir_ / "geoip.dat"), ip_);
  EXPECT_TRUE(status.Files[0].Ready);
  // A folder under the file's name does not count as an existing file.
  EXPECT_FALSE(status.Files[1].Exists);
  expectNoLeftovers();
}

TEST_F(UpdateTest, MakesTheFolderOrSaysWhyNot) {
  serveGood();
  // Two levels are missing, so the update has to create the parent as well.
  fs::path nested = dir_ / "a" / "b";
  auto [status, err] = updateWithClient(base::Background(), *host_.client, nested.string(), {}, {base()}, opts_);
  ASSERT_FALSE(err) << err;
  EXPECT_TRUE(status.Ready);
  EXPECT_EQ(status.Directory, nested.string());

  testing::WriteFile(dir_ / "file", "x");
  // A plain file stands where a parent folder is needed, so MkdirAll fails before any download
  // begins.
  auto [s2, e2] = updateWithClient(base::Background(), *host_.client, (dir_ / "file" / "sub").string(), {}, {base()}, opts_);
  ASSERT_TRUE(e2);
  EXPECT_EQ(s2.Error, "");  // not a download or move failure
  EXPECT_FALSE(s2.Ready);
}

}  // namespace
}  // namespace ormel::geoassets

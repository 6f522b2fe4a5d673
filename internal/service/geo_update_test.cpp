// The geo-file update through the pipe's dispatcher: the TLS asset host on loopback under two
// names, "assets.test" (known to the update) and "other.test" (not), and a temporary program
// folder holding valid old files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/base/files.h"
#include "internal/geoassets/testing/asset_host.h"
#include "internal/geoassets/testing/geo_fixtures.h"
#include "internal/platform/folders.h"
#include "internal/service/testing/handler_fixture.h"
#include "internal/base/testing/values.h"

namespace ormel::service {
namespace {

namespace fs = std::filesystem;
using tools::Reply;
using namespace std::chrono_literals;

using base::testing::kBg;

// Runs updates against a loopback asset host and a temporary program folder. The old and new lists
// differ in content, so a test can tell from the bytes which pair is installed.
class GeoUpdate : public testing::HandlerFixture {
 protected:
  void SetUp() override {
    // A fatal assertion inside Start only returns from Start; this wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(host_.Start());
    auto d = base::MkdirTemp(fs::temp_directory_path(), "service-geo-");
    ASSERT_TRUE(d);
    dir_ = *d;
    // The handler derives the geo directory from the program folder on each call, so the override
    // has to stay in place for the whole test. The previous value is kept for TearDown.
    oldProgramDir_ = platform::OverrideProgramDir(dir_);
    // Valid lists of the minimum sizes: the new ones and what the folder held before.
    using geoassets::testing::IPv4;
    ip_ = geoassets::testing::MinimumGeoIP("CN", IPv4(10, 1, 0, 0), 16);
    site_ = geoassets::testing::MinimumGeoSite("cn", "cn-site.test");
    oldIP_ = geoassets::testing::MinimumGeoIP("US", IPv4(8, 8, 8, 0), 24);
    oldSite_ = geoassets::testing::MinimumGeoSite("us", "us-site.test");
    geoassets::testing::WriteFile(dir_ / "geoip.dat", oldIP_);
    geoassets::testing::WriteFile(dir_ / "geosite.dat", oldSite_);

    HandlerOptions ho;
    // Takes the place of geoassets::UpdateWithSources, so the download uses the test host's
    // client. The known host includes the port, which is read when the update runs.
    ho.geo_update = [this](const base::Context& ctx, std::string_view dir, const std::map<std::string, std::string>& e,
                           const std::vector<std::string>& b) {
      geoassets::UpdateOptions opts;
      opts.knownHosts = {fmt::format("assets.test:{}", host_.port)};
      return geoassets::updateWithClient(ctx, *host_.client, dir, e, b, opts);
    };
    build(ho);
  }
  void TearDown() override {
    // The backend and the handler go first; the folder they work with is given back and removed
    // last.
    fb_.Stop();
    testing::HandlerFixture::TearDown();
    platform::OverrideProgramDir(oldProgramDir_);
    (void)base::RemoveAll(dir_);
  }

  // Inside this class an unqualified base(...) is this method, while base:: still names the
  // namespace, because lookup before :: ignores functions.
  std::string base(std::string_view host = "assets.test") const { return host_.URL(host, "/"); }
  void serveGood() {
    fb_.On("GET", "/api/v1/assets/geoip.dat", Reply::Json(200, ip_));
    fb_.On("GET", "/api/v1/assets/geosite.dat", Reply::Json(200, site_));
  }
  // The dispatcher's answer: "ok" or "<code>: <message>", and the result of a success.
  std::string updateGeo(const ipc::UpdateGeoAssetsParams& p, ipc::GeoAssetStatusResult* out = nullptr) {
    // Goes through Handle instead of calling UpdateGeoAssets, so the tests see the code and
    // message a pipe client would get.
    ipc::Request req{"g", std::string(ipc::method::UpdateGeoAssets), ipc::JSON(p)};
    auto resp = handler->Handle(kBg, req);
    EXPECT_TRUE(resp);
    if (!resp) return "no answer";
    if (!resp->ok) return resp->error ? resp->error->code + ": " + resp->error->message : "failed";
    if (out) {
      EXPECT_FALSE(ipc::DecodeResult(*resp, *out));
    }
    return "ok";
  }
  ipc::UpdateGeoAssetsParams fromBase(std::string b) {
    ipc::UpdateGeoAssetsParams p;
    p.baseUrls = {std::move(b)};
    return p;
  }
  ipc::GeoAssetStatusResult listed() {
    ipc::Request req{"l", std::string(ipc::method::GetGeoAssets), std::nullopt};
    auto resp = handler->Handle(kBg, req);
    ipc::GeoAssetStatusResult out;
    EXPECT_TRUE(resp && resp->ok);
    if (resp) {
      EXPECT_FALSE(ipc::DecodeResult(*resp, out));
    }
    return out;
  }
  void expectFiles(const std::string& ip, const std::string& site) {
    // Compared inside EXPECT_TRUE so that a mismatch does not print file contents of a megabyte.
    EXPECT_TRUE(*base::ReadFile(dir_ / "geoip.dat") == ip) << "geoip.dat";
    EXPECT_TRUE(*base::ReadFile(dir_ / "geosite.dat") == site) << "geosite.dat";
  }
  std::set<std::string> dialled() { return host_.Dialled(); }

  geoassets::testing::AssetHost host_;
  tools::FakeBackend& fb_ = host_.backend;
  fs::path dir_;
  fs::path oldProgramDir_;
  std::string ip_, site_, oldIP_, oldSite_;
};

TEST_F(GeoUpdate, ReplacesTheFilesAndListsThem) {
  serveGood();
  ipc::GeoAssetStatusResult got;
  ASSERT_EQ(updateGeo(fromBase(base()), &got), "ok");
  expectFiles(ip_, site_);
  EXPECT_TRUE(got.ready);
  EXPECT_EQ(got.directory, dir_.string());
  EXPECT_EQ(got.error, "");

  const auto l = listed();
  EXPECT_TRUE(l.ready);
  EXPECT_EQ(l.error, "");
  ASSERT_EQ(l.files.size(), 2u);
  EXPECT_EQ(l.files[0].name, "geoip.dat");
  EXPECT_EQ(l.files[0].path, (dir_ / "geoip.dat").string());
  EXPECT_EQ(l.files[0].sizeBytes, 1'000'000);
  EXPECT_EQ(l.files[1].name, "geosite.dat");
  EXPECT_EQ(l.files[1].path, (dir_ / "geosite.dat").string());
  EXPECT_TRUE(l.files[0].ready && l.files[1].ready);
  EXPECT_FALSE(l.files[1].updatedAt.IsZero());

  // The guard is free again.
  EXPECT_EQ(updateGeo(fromBase(base())), "ok");
}

TEST_F(GeoUpdate, FailuresKeepTheOldFiles) {
  // Taken before any update, as the reference for the sizes after each failure.
  const auto before = listed();
  struct Case {
    const char* name;
    std::function<void()> serve;
    ipc::UpdateGeoAssetsParams params;
    std::string want;
  };
  ipc::UpdateGeoAssetsParams refused;
  // The unknown host is offered both as a base and as an explicit URL for geoip.dat, so neither
  // way of naming a source may let it through.
  refused.baseUrls = {base("other.test")};
  refused.explicitUrls = {{"geoip.dat", base("other.test") + "geo/geoip.dat"}};
  const Case cases[] = {
      {"short geoip.dat",
       [&] {
         // One byte short of the 1,000,000-byte minimum list.
         fb_.On("GET", "/api/v1/assets/geoip.dat", Reply::Json(200, ip_.substr(0, 999'999)));
         fb_.On("GET", "/api/v1/assets/geosite.dat", Reply::Json(200, site_));
       },
       fromBase(base()), "geo_assets_update_failed: geoip.dat update failed: geoip.dat too small: 999999 bytes"},
      {"geosite.dat not a site list",
       [&] {
         // The first file is good and only the second is bad. The later expectFiles call then
         // shows that a valid geoip.dat is not installed without its partner.
         fb_.On("GET", "/api/v1/assets/geoip.dat", Reply::Json(200, ip_));
         fb_.On("GET", "/api/v1/assets/geosite.dat", Reply::Json(200, std::string(100'000, '\xff')));
       },
       fromBase(base()), "geo_assets_update_failed: geosite.dat update failed: geosite_invalid"},
      {"a host the service does not know",
       [&] { fb_.On("GET", "*", Reply::Json(200, ip_)); }, refused,
       "geo_assets_update_failed: geoip.dat update failed: no download URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, rules of the previous case could still answer requests of the next one.
    fb_.ClearRules();
    c.serve();
    EXPECT_EQ(updateGeo(c.params), c.want);
    expectFiles(oldIP_, oldSite_);
    const auto after = listed();
    ASSERT_EQ(after.files.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(after.files[i].sizeBytes, before.files[i].sizeBytes);
      EXPECT_TRUE(after.files[i].ready);
    }
  }
  // The set covers all three cases: the first two dial assets.test, and the third adds nothing
  // although its wildcard rule would have answered.
  EXPECT_EQ(dialled(), std::set<std::string>{"assets.test"}) << "other.test was never dialled";
}

TEST_F(GeoUpdate, RefusedWhileATunnelUsesTheFiles) {
  serveGood();
  start();
  ASSERT_TRUE(waitState("connected"));
  EXPECT_EQ(updateGeo(fromBase(base())), "geo_assets_update_failed: geo_assets_in_use");
  EXPECT_TRUE(fb_.Requests().empty()) << "nothing was downloaded";
  expectFiles(oldIP_, oldSite_);

  // A clean-up that failed and waits for its retry still counts as in use.
  eng->OnStop([](const base::Context&) { return base::errors::New("route cleanup failed"); });
  (void)handler->StopTunnel(kBg, {"", "user"});
  EXPECT_EQ(updateGeo(fromBase(base())), "geo_assets_update_failed: geo_assets_in_use");
  // The failing hook is removed before the clock moves, because advancing it releases the waiting
  // retry, which would otherwise fail again.
  eng->OnStop(nullptr);
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(waitState("stopped"));
  EXPECT_EQ(updateGeo(fromBase(base())), "ok");
  expectFiles(ip_, site_);

  ASSERT_FALSE(handler->Shutdown());
  // The files are no longer in use here, so the refusal comes from the shutdown flag and carries
  // the other error.
  EXPECT_EQ(updateGeo(fromBase(base())), "geo_assets_update_failed: geo_assets_update_unavailable");
}

TEST_F(GeoUpdate, OneAtATimeAndNoStartMeanwhile) {
  base::Signal gate;
  Reply held = Reply::Json(200, site_);
  // Only the geosite.dat reply waits for the gate, which keeps the first update inside its
  // download for as long as the test needs.
  held.hold = gate;
  fb_.On("GET", "/api/v1/assets/geoip.dat", Reply::Json(200, ip_));
  fb_.On("GET", "/api/v1/assets/geosite.dat", held);
  std::string first;
  std::thread runner([&] { first = updateGeo(fromBase(base())); });
  // Two requests prove that the first update holds the guard and has reached the held reply.
  // Without this wait the second update could take the guard first.
  ASSERT_TRUE(fb_.WaitForRequests(2, 10s));

  EXPECT_EQ(updateGeo(fromBase(base())), "geo_assets_update_failed: geo_assets_update_unavailable");
  // The guard works both ways: a running tunnel refuses an update, and a running update refuses a
  // start.
  auto refused = handler->StartTunnel(kBg, params());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrGeoUpdateInProgress);
  // Readers are answered during the download.
  EXPECT_EQ(handler->GetStatus(kBg).status, "disconnected");
  EXPECT_EQ(listed().files.size(), 2u);
  // The geoip.dat reply is not held, yet the old file is still there: replacement waits until both
  // downloads are in.
  expectFiles(oldIP_, oldSite_);

  // Has to come before join, since the runner cannot finish while the reply is held.
  gate.Fire();
  runner.join();
  // Written by the runner thread, so it is read only after join.
  EXPECT_EQ(first, "ok");
  expectFiles(ip_, site_);
  EXPECT_EQ(fb_.Requests().size(), 2u) << "the refused update fetched nothing";
  start();
  EXPECT_TRUE(waitState("connected"));
}

}  // namespace
}  // namespace ormel::service

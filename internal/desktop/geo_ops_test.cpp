// The routing screen's operations: templates from the routing manager, and the geo files over
// the service's pipe or, without a service, from the program folder.
#include "internal/desktop/geo_output.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/auth/testing/temp_dir.h"
#include "internal/desktop/app.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/geoassets/testing/geo_fixtures.h"
#include "internal/ipc/testing/ormeld_child.h"
#include "internal/ipc/testing/pipe_test_server.h"

namespace ormel::desktop {
namespace {

// Checks which base addresses a geo update offers, and how an App reports the geo files, updates
// them and lists the routing templates. The fixture builds each App on a socket inside a temporary
// folder, and the test decides what listens there: the real service program, a scripted pipe
// server, or nothing. The scripted server answers from status_ and records each request in seen_,
// so a test can read back which calls were made and in what order. Where the order of keys
// matters, results are compared as dumped JSON text.
TEST(GeoOutputTest, BaseURLs) {
  const std::vector<std::string> client = {"https://a.example/api/v1/", "http://127.0.0.1:8080/other/"};
  // The environment value loses its outer spaces but keeps its path, while "/api/v1/" is cut from
  // the client's first address. The second address has another path, so it passes through whole,
  // trailing slash included.
  EXPECT_EQ(geoAssetBaseURLs(" https://dev.example/api/v1 ", true, client),
            (std::vector<std::string>{"https://dev.example/api/v1", "https://a.example",
                                      "http://127.0.0.1:8080/other/"}));
  // A release build, or no value: the backend client's own only.
  EXPECT_EQ(geoAssetBaseURLs("https://dev.example", false, client),
            (std::vector<std::string>{"https://a.example", "http://127.0.0.1:8080/other/"}));
  // A value of spaces is empty once trimmed and adds no entry, even where the environment is
  // honoured.
  EXPECT_EQ(geoAssetBaseURLs("  ", true, {}), std::vector<std::string>{});
}

class GeoOpsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Closed here because the handler uses status_, mu_ and seen_, which are declared after
    // server_ and so are destroyed before it.
    if (server_) server_->Close();
  }
  std::shared_ptr<App> newApp(std::string channel = "dev") {
    return testing::NewAppForTests({.dataDir = dir_.data(),
                                    .channel = std::move(channel),
                                    .transport = std::make_shared<ipc::NamedPipeTransport>(sock_),
                                    .keyDir = dir_.root() + "/keys",
                                    .geoAssetDir = geoDir_});
  }
  // A service that answers GetStatus with status_ and records every request.
  void startService() {
    auto s = ipc::testing::PipeTestServer::Start(sock_, [this](const base::Context&, const ipc::Request& req) {
      {
        // The lock covers the record alone, as the test reads seen_ through seen() while the
        // server may still be handling requests.
        std::lock_guard lk(mu_);
        // A request without parameters is recorded with "-", so "GetStatus -" also proves that no
        // parameters were sent.
        seen_.push_back(req.method + " " + (req.params ? req.params->dump() : "-"));
      }
      if (req.method == "GetStatus") return ipc::Success(req.id, ipc::JSON{{"status", status_}});
      // Any other method gets a successful reply whose body carries an error text: the call works
      // although the download did not.
      return ipc::Success(req.id, ipc::JSON{{"directory", "/srv"}, {"ready", false}, {"files", ipc::JSON::array()},
                                            {"error", "geoip.dat update failed: no download URL"}});
    });
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
  }
  std::vector<std::string> seen() {
    // Returns a copy made under the lock, so the caller can compare it without holding mu_.
    std::lock_guard lk(mu_);
    return seen_;
  }

  auth::testing::TempDir dir_;
  std::string sock_ = dir_.root() + "/ormeld.sock";
  std::string geoDir_ = dir_.root() + "/program";
  std::unique_ptr<ipc::testing::PipeTestServer> server_;
  std::string status_ = "connected";
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(GeoOpsTest, StatusFromTheServiceProgram) {
  // Runs the built service binary on the socket that newApp() connects to, with a data folder of
  // its own.
  auto service = ipc::testing::OrmeldPipeChild::Start(ORMELD_BIN, sock_, dir_.root() + "/programdata");
  ASSERT_TRUE(service.has_value()) << service.error();
  auto st = newApp()->GetGeoAssetStatus(base::Background());
  ASSERT_EQ(st["files"].size(), 2u) << st.dump();
  EXPECT_EQ(st["files"][0]["name"], "geoip.dat");
  EXPECT_EQ(st["files"][1]["name"], "geosite.dat");
  EXPECT_NE(st["directory"], geoDir_) << "the service's folder, not the local one";
}

// Without a service the files beside the program are inspected; their digest stays local.
TEST_F(GeoOpsTest, StatusWithoutAServiceInspectsTheProgramFolder) {
  namespace fx = geoassets::testing;
  // These helpers return an error that is false when empty, so ASSERT_FALSE means the step
  // succeeded.
  ASSERT_FALSE(base::MkdirAll(geoDir_));
  fx::WriteFile(geoDir_ + "/geoip.dat", fx::RealisticGeoIP(1'100'000));
  fx::WriteFile(geoDir_ + "/geosite.dat", fx::RealisticGeoSite(150'000));
  auto st = newApp()->GetGeoAssetStatus(base::Background());
  EXPECT_EQ(st["directory"], geoDir_);
  EXPECT_EQ(st["ready"], true) << st.dump();
  ASSERT_EQ(st["files"].size(), 2u);
  for (const auto& f : st["files"]) {
    EXPECT_EQ(f["exists"], true);
    EXPECT_EQ(f["ready"], true);
    EXPECT_GT(f["sizeBytes"].get<int64_t>(), 100'000);
    EXPECT_FALSE(f["updatedAt"].get<std::string>().empty());
    // The local inspection works out a version digest, but the output for the front end must not
    // have the key.
    EXPECT_FALSE(f.contains("version"));
  }
  EXPECT_FALSE(st.contains("error"));

  // One file missing: listed, not ready.
  std::filesystem::remove(geoDir_ + "/geosite.dat");
  // The missing geosite.dat keeps its place at index 1 with size 0, and has no updatedAt key.
  auto partial = newApp()->GetGeoAssetStatus(base::Background());
  EXPECT_EQ(partial["ready"], false);
  EXPECT_EQ(base::Dump(partial["files"][1]),
            R"({"name":"geosite.dat","path":")" + geoDir_ + R"(/geosite.dat","exists":false,"sizeBytes":0,"ready":false})");
}

// Over a live tunnel only the status is asked; otherwise the update goes to the service with
// the backend's base addresses and no empty map of explicit ones.
TEST_F(GeoOpsTest, UpdateAsksTheStatusFirst) {
  startService();
  auto app = newApp();
  // status_ is still "connected", so the App refuses by itself: the record below holds the status
  // request and no update.
  auto refused = app->UpdateGeoAssets(base::Background());
  ASSERT_FALSE(refused);
  AppError e = translate(refused.error());
  EXPECT_EQ(e.Kind, "validation");
  EXPECT_EQ(e.MessageText, "geo assets cannot be replaced while tunnel is active");
  EXPECT_EQ(seen(), std::vector<std::string>{"GetStatus -"});

  // Any word for a tunnel that is down would do; the handler reads the new one at the next
  // GetStatus.
  status_ = "failed";
  auto updated = app->UpdateGeoAssets(base::Background());
  // The service's error text arrives inside the result, so the call itself counts as a success.
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(base::Dump(*updated),
            R"({"directory":"/srv","ready":false,"files":[],"error":"geoip.dat update failed: no download URL"})");
  // One GetStatus from the refused attempt, then a GetStatus and an UpdateGeoAssets from this one.
  ASSERT_EQ(seen().size(), 3u);
  // The test App's backend address is sent without its "/api/v1" path, and the dump shows baseUrls
  // as the sole parameter.
  EXPECT_EQ(seen()[2], R"(UpdateGeoAssets {"baseUrls":["http://127.0.0.1:9"]})");

  // No service: the update fails as a missing service.
  server_->Close();
  // The same App is used again with its service gone, so the failure must come from the new call
  // and not from a state kept earlier.
  server_.reset();
  auto absent = app->UpdateGeoAssets(base::Background());
  ASSERT_FALSE(absent);
  EXPECT_EQ(translate(absent.error()).Kind, "service_unavailable");
}

TEST_F(GeoOpsTest, RoutingTemplatesWithoutTheBackendAreTheBuiltIns) {
  auto templates = newApp()->GetRoutingTemplates(base::Background());
  ASSERT_TRUE(templates) << templates.error();
  ASSERT_EQ(templates->size(), 2u) << templates->dump();
  EXPECT_EQ((*templates)[0]["id"], "bypass-cn");
  EXPECT_EQ((*templates)[1]["id"], "builtin.smart-routing");
  for (const auto& t : *templates) {
    // The list is meant for choosing a template, so the rules are left out while the default
    // outbound stays.
    EXPECT_FALSE(t.contains("rules"));
    EXPECT_TRUE(t.contains("defaultOutbound"));
  }
  routing::Template t{.DisplayName = "D", .Recommended = true, .ID = "x", .Name = "N", .DefaultOutbound = "direct"};
  t.DisplayFromCache = true;
  // Fixes the order of the keys, and shows that an empty description or icon is still written
  // rather than dropped.
  EXPECT_EQ(base::Dump(routingTemplateOutput(t)),
            R"({"displayName":"D","recommended":true,"displayFromCache":true,"id":"x","name":"N",)"
            R"("description":"","icon":"","defaultOutbound":"direct"})");
}

}  // namespace
}  // namespace ormel::desktop

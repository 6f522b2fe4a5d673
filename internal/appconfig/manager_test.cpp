/*
 * Runs the manager against a fake backend on a loopback listener, through a real client and
 * ServiceFetcher, and checks the returned snapshot, the client's base URLs and the cache file on
 * disk. The fixture gives each test its own directory, backend and fake clock. A restart is played
 * by building a second manager on the same cache path without a fetcher, so that what it knows can
 * only come from the file. One test refreshes from two threads at once to check that the saved
 * file stays whole.
 */
#include "internal/api/testing/loopback.h"
#include "internal/appconfig/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/api/service_config.h"
#include "internal/appconfig/config_fetcher.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::appconfig {
namespace {

namespace fs = std::filesystem;
using tools::FakeBackend;
using tools::Reply;

// Some values are odd on purpose of the assertions below: a switch that is a string must keep its
// default, the http domain must not reach the client, and the padded message must come back
// trimmed. wake_refresh_enabled is false against a default of true, so reading it is visible.
constexpr std::string_view kDocument = R"({
  "feature_flags": {"routing_enabled": true, "wake_refresh_enabled": false, "free_shared_nodes_enabled": "x"},
  "app_versions": {"windows": {"latest_version": "1.2.0", "min_supported_version": "1.0.0",
                               "update_url": "https://koravi.example/download"}},
  "client_reporting": {"analytics_sample": {"connect": 1}, "policy_version": 3, "analytics_uid": "uid-secret-7"},
  "diagnostics_request": {"id": "diag-1", "status": "pending", "expires_at": "2026-03-01T00:00:00Z"},
  "diagnostics_verbose_until": "2026-03-01T00:00:00Z",
  "api_domains": [{"url": "https://extra.koravi.example", "priority": 2},
                  {"url": "http://plain.koravi.example", "priority": 1}],
  "probe_targets": {"https": ["https://probe.koravi.example/"]},
  "geoasset_urls": {"geoip": "https://geo.koravi.example/geoip.dat"},
  "maintenance_message": " all good "
})";

// The permission bits alone, without the file type. A failed stat is reported with its path but
// does not stop the test.
mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Matches substrings, so a host name is found whatever scheme or path surrounds it in the base
// URL.
bool contains(const std::vector<std::string>& v, std::string_view s) {
  for (const auto& x : v) {
    if (x.find(s) != std::string::npos) return true;
  }
  return false;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MkdirTemp(fs::temp_directory_path(), "appconfig-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    // The data directory does not exist yet. The first save has to create it, so its mode can be
    // checked, and its absence shows that nothing was saved.
    cachePath_ = (dir_ / "data" / std::string(kCacheFileName)).string();
    auto url = fb_.AddListener();
    ASSERT_TRUE(url) << url.error();
    url_ = *url;
    fb_.On("GET", "/api/v1/ping", Reply::Json(200, "{}"));
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  std::shared_ptr<api::Client> client() {
    return api::NewClient(api::LoopbackOnlyForTests(), api::WithChannel("dev"), api::WithBaseURLCandidates({url_}));
  }

  // A manager over the real configuration service of a real client, which is also the merger.
  std::shared_ptr<Manager> manager(const std::shared_ptr<api::Client>& c, std::string version) {
    // The version goes both into the identity sent with the request and into the manager, which
    // decides updates against it.
    auto fetcher = std::make_shared<ServiceFetcher>(
        api::NewConfigService(c, api::ClientIdentity{"windows", "ormel", version}));
    return NewManager(fetcher, c, cachePath_, "ormel", "windows", version, "1100", clock_);
  }

  fs::path dir_;
  std::string cachePath_;
  std::string url_;
  FakeBackend fb_;
  // Stands still until advanced. A new one starts at 2026-01-01T00:00:00Z, so time stamps can be
  // compared exactly.
  base::FakeClock clock_;
};

TEST_F(ManagerTest, DefaultsWithoutCache) {
  // There is no cache file yet, so loading stops early and Current builds the defaults from the
  // version given here.
  auto m = NewManager(nullptr, nullptr, cachePath_, "ormel", "windows", "1.1.0", "1100", clock_);
  Snapshot s = m->Current();
  EXPECT_EQ(s.Update.Kind, "none");
  EXPECT_EQ(s.Update.CurrentVersion, "1.1.0");
  EXPECT_EQ(s.ProbeTargets, BuiltinProbeTargets());
  EXPECT_EQ(s.Flags, FeatureFlags{});
  EXPECT_TRUE(s.FetchedAt.IsZero());
  EXPECT_FALSE(s.FromCache);

  // Without a fetcher Refresh returns before it builds or saves anything, hence the defaults in
  // snap and no file.
  auto [snap, err] = m->Refresh(base::Background());
  EXPECT_EQ(err, ErrFetcherNotConfigured);
  EXPECT_EQ(err.Message(), "config fetcher not configured");
  EXPECT_EQ(snap.Update.CurrentVersion, "1.1.0");
  EXPECT_FALSE(base::Exists(cachePath_));
}

TEST_F(ManagerTest, RefreshCachesAndARestartReadsItBack) {
  fb_.On("GET", "/api/v1/client/config", Reply::Json(200, std::string(kDocument)));
  auto c1 = client();
  auto m1 = manager(c1, "1.1.0");
  auto [s, err] = m1->Refresh(base::Background());
  ASSERT_FALSE(err) << err;
  auto sent = fb_.RequestsFor("GET", "/api/v1/client/config");
  ASSERT_EQ(sent.size(), 1u);
  // The build number comes from the manager's own argument; the client identity has no field for
  // it.
  EXPECT_NE(sent[0].query.find("build=1100"), std::string::npos) << sent[0].query;

  EXPECT_TRUE(s.FetchedAt.Equal(clock_.Now()));
  EXPECT_TRUE(s.Flags.Present);
  EXPECT_TRUE(s.Flags.RoutingEnabled);
  EXPECT_FALSE(s.Flags.WakeRefreshEnabled);
  EXPECT_FALSE(s.Flags.FreeSharedNodesEnabled);
  // 1.1.0 lies between the minimum 1.0.0 and the latest 1.2.0, so the update is offered but not
  // forced.
  EXPECT_EQ(s.Update.Kind, "optional");
  EXPECT_EQ(s.Update.URL, "https://koravi.example/download");
  EXPECT_EQ(s.Policy.Source, "app_versions");
  EXPECT_EQ(s.MaintenanceMessage, "all good");
  EXPECT_EQ(s.ProbeTargets, std::vector<std::string>{"https://probe.koravi.example/"});
  ASSERT_TRUE(s.DiagnosticsRequest);
  EXPECT_TRUE(s.DiagnosticsVerboseUntil);
  ASSERT_TRUE(s.ClientReporting);
  EXPECT_EQ(s.ClientReporting->AnalyticsUID, "uid-secret-7") << "kept in memory";
  EXPECT_EQ(m1->Flags(), s.Flags);

  // The backend's extra domains reach the client: https only.
  EXPECT_TRUE(contains(c1->BaseURLs(), "extra.koravi.example"));
  EXPECT_FALSE(contains(c1->BaseURLs(), "plain.koravi.example"));

  // The cache file: owner-only, indented, without what must never be stored.
  ASSERT_TRUE(base::Exists(cachePath_));
  EXPECT_EQ(modeOf(cachePath_), 0600u);
  EXPECT_EQ(modeOf(fs::path(cachePath_).parent_path()), 0700u);
  auto text = base::ReadFile(cachePath_);
  ASSERT_TRUE(text);
  // saveCache blanks the identity on a copy, so the file lacks it while s still holds it. The key
  // has to be gone too, not just its value.
  EXPECT_EQ(text->find("uid-secret-7"), std::string::npos);
  EXPECT_EQ(text->find("analytics_uid"), std::string::npos);
  EXPECT_EQ(text->find("diag-1"), std::string::npos);
  // "erbose" lacks its first letter so that it matches both Verbose and verbose.
  for (std::string_view key : {"diagnosticsRequest", "diagnosticsVerboseUntil", "diagnostics_request", "erbose"}) {
    EXPECT_EQ(text->find(key), std::string::npos) << key;
  }
  EXPECT_NE(text->find("\n  \"fetchedAt\": \"2026-01-01T00:00:00Z\""), std::string::npos) << *text;
  auto doc = base::ParseOrdered(*text);
  ASSERT_TRUE(doc);
  const auto& flags = (*doc)["flags"];
  // One entry for each row of the key table, so a new switch changes this count. A row added at
  // either end also changes the key checks below.
  ASSERT_EQ(flags.size(), 28u);
  EXPECT_EQ(flags.begin().key(), "usage_analytics_enabled");
  EXPECT_EQ((--flags.end()).key(), "wake_refresh_enabled");
  EXPECT_FALSE(doc->contains("Present") || flags.contains("present"));

  // A restart after the update to 1.2.0: the cached configuration, decided anew.
  clock_.Advance(std::chrono::hours(5));
  auto c2 = client();
  // A new client and no fetcher: the extra domain can reach c2 only through the merge that loading
  // the cache performs.
  auto m2 = NewManager(nullptr, c2, cachePath_, "ormel", "windows", "1.2.0", "1200", clock_);
  Snapshot r = m2->Current();
  EXPECT_TRUE(r.FromCache);
  // The clock is five hours on, so an equal stamp shows that it was read from the file and not
  // taken at load.
  EXPECT_TRUE(r.FetchedAt.Equal(s.FetchedAt));
  EXPECT_EQ(r.Flags, s.Flags) << "recomputed from rawFlags, Present included";
  EXPECT_EQ(r.Policy.LatestVersion, "1.2.0");
  // The first run decided "optional" for 1.1.0. Loading decides again with 1.2.0, which already
  // equals the latest version.
  EXPECT_EQ(r.Update.Kind, "none") << "an update decided by the old version does not survive it";
  EXPECT_EQ(r.Update.CurrentVersion, "1.2.0");
  EXPECT_EQ(r.ProbeTargets, s.ProbeTargets);
  EXPECT_EQ(r.GeoAssetURLs.GeoIP, "https://geo.koravi.example/geoip.dat");
  EXPECT_EQ(r.MaintenanceMessage, "all good");
  ASSERT_TRUE(r.ClientReporting);
  EXPECT_EQ(r.ClientReporting->PolicyVersion, 3);
  EXPECT_EQ(r.ClientReporting->AnalyticsUID, "");
  EXPECT_FALSE(r.DiagnosticsRequest);
  EXPECT_FALSE(r.DiagnosticsVerboseUntil);
  EXPECT_TRUE(contains(c2->BaseURLs(), "extra.koravi.example")) << "cached domains are merged at start";
}

TEST_F(ManagerTest, FailedRefreshChangesNothing) {
  fb_.On("GET", "/api/v1/client/config", Reply::Json(200, std::string(kDocument)));
  auto c = client();
  auto m = manager(c, "1.1.0");
  // A base::Error tests true when it holds an error, so ASSERT_FALSE demands success here.
  ASSERT_FALSE(m->Refresh(base::Background()).second);
  auto before = base::ReadFile(cachePath_);
  ASSERT_TRUE(before);

  // A reply that is not an object is a decoding error of the fetch.
  fb_.On("GET", "/api/v1/client/config", Reply::Json(200, R"(["not", "an", "object"])"));
  // A snapshot wrongly stored by the failing refresh would carry a stamp one minute later and so
  // be noticed.
  clock_.Advance(std::chrono::minutes(1));
  auto [s, err] = m->Refresh(base::Background());
  EXPECT_TRUE(err);
  // A new FakeClock reads what clock_ read at the first refresh, before the advance.
  EXPECT_TRUE(s.FetchedAt.Equal(base::FakeClock().Now())) << "the current snapshot comes back";
  EXPECT_TRUE(s.Flags.RoutingEnabled);
  EXPECT_TRUE(m->Current().FetchedAt.Equal(s.FetchedAt));
  // A fetch error returns ahead of saveCache, so the file must match byte for byte.
  EXPECT_EQ(*base::ReadFile(cachePath_), *before);
}

TEST_F(ManagerTest, UnusableCacheFilesAreIgnored) {
  // The cases write the file themselves, so the directory that a save would create has to be there
  // first.
  ASSERT_FALSE(base::MkdirAll(fs::path(cachePath_).parent_path()));
  // These fail at successive steps of loading: the parse, the check for an object, then the strict
  // decoding, once for a number as a time and once for a string as a switch. ParseFeatureFlags
  // would merely skip that last value.
  const std::string bad[] = {
      "{not json",
      "[]",
      R"({"fetchedAt": 5})",
      R"({"flags": {"routing_enabled": "yes"}})",
  };
  for (const auto& content : bad) {
    ASSERT_FALSE(base::WriteFileInPlace(cachePath_, content));
    // Current returns a copy, so the temporary manager may go at the end of the statement.
    Snapshot s = NewManager(nullptr, nullptr, cachePath_, "ormel", "windows", "1.1.0", "1", clock_)->Current();
    EXPECT_FALSE(s.FromCache) << content;
    EXPECT_EQ(s.ProbeTargets, BuiltinProbeTargets()) << content;
  }

  // A cache without rawFlags keeps its switches as written (not Present); an empty probe list
  // falls back to the built-in addresses.
  ASSERT_FALSE(base::WriteFileInPlace(cachePath_, "\xEF\xBB\xBF" R"({"fetchedAt": "2025-12-31T10:00:00Z",
      "flags": {"routing_enabled": true}, "probeTargets": [],
      "policy": {"latest_version": "1.5.0", "force_update": true}})"));
  // The file starts with a byte order mark, which loading skips; left in place it could make the
  // parse fail.
  Snapshot s = NewManager(nullptr, nullptr, cachePath_, "ormel", "windows", "1.1.0", "1", clock_)->Current();
  EXPECT_TRUE(s.FromCache);
  EXPECT_TRUE(s.Flags.RoutingEnabled);
  // Absent from the file's flags, so the default of true stands.
  EXPECT_TRUE(s.Flags.WakeRefreshEnabled);
  EXPECT_FALSE(s.Flags.Present);
  EXPECT_EQ(s.ProbeTargets, BuiltinProbeTargets());
  // The file holds only the policy. The decision is made at load: 1.1.0 is behind 1.5.0 and
  // force_update is set.
  EXPECT_EQ(s.Update.Kind, "forced");
}

// Hands out documents of two sizes by turns, so that two saves at once overlap.
class TurnsFetcher : public Fetcher {
 public:
  base::Result<AppConfigResponse> FetchAppConfig(const base::Context&, std::string_view) override {
    AppConfigResponse doc;
    // Atomic because both threads call in. A round makes two calls with consecutive numbers, one
    // even and one odd, so one message has 20000 letters and the other 30000. A short file written
    // over a longer one would leave a tail that does not parse.
    const int n = calls_.fetch_add(1);
    doc.MaintenanceMessage = fmt::format("call-{}-{}", n, std::string(n % 2 ? 30000 : 20000, 'm'));
    return doc;
  }

 private:
  std::atomic<int> calls_{0};
};

TEST_F(ManagerTest, TwoRefreshesAtOnceLeaveOneWholeFile) {
  // "The one that stores last wins": one whole file, never one interleaved with the other.
  // Many rounds are needed to catch the overlap; on a memory file system (where a sync costs
  // nothing) they take a few seconds.
  std::string cache = cachePath_;
  // Stays empty when no directory can be made in /dev/shm; the cache then remains under dir_ and
  // the guard below has nothing to remove.
  fs::path shm;
  if (auto d = base::MkdirTemp("/dev/shm", "appconfig-test-")) {
    shm = *d;
    cache = (shm / std::string(kCacheFileName)).string();
  }
  // TearDown removes dir_ alone. A destructor also covers the early return of a failed ASSERT.
  struct RemoveOnExit {
    fs::path p;
    ~RemoveOnExit() {
      if (!p.empty()) (void)base::RemoveAll(p);
    }
  } removeOnExit{shm};
  auto m = NewManager(std::make_shared<TurnsFetcher>(), nullptr, cache, "ormel", "windows", "1.1.0", "1100", clock_);
  int broken = 0;
  for (int round = 0; round < 1000; ++round) {
    // Both start at the same instant, so that their saves overlap as often as they can.
    std::atomic<int> ready{0};
    auto refresh = [&] {
      ready.fetch_add(1);
      // Yield so that on a machine with fewer free cores than threads the spin does not hold
      // the core the other thread needs to arrive.
      while (ready.load() < 2) std::this_thread::yield();
      (void)m->Refresh(base::Background());
    };
    std::thread a(refresh);
    std::thread b(refresh);
    // Both saves are finished before the file is read, so a bad parse means lasting damage and not
    // a glimpse of a write under way. The threads also use ready and refresh by reference, which
    // end with the round.
    a.join();
    b.join();
    auto text = base::ReadFile(cache);
    ASSERT_TRUE(text) << text.error();
    auto doc = base::Parse(*text);
    // Counted instead of asserted, so that the final message can tell how many rounds went wrong.
    if (!doc) {
      ++broken;
      continue;
    }
    Snapshot s;
    // Parsing is not enough: the file must also decode strictly as a snapshot and carry the
    // message of one of the calls.
    EXPECT_FALSE(DecodeJson(*doc, s, std::string_view{}));
    EXPECT_TRUE(s.MaintenanceMessage.starts_with("call-"));
  }
  EXPECT_EQ(broken, 0) << "of 1000 rounds left a file that does not parse";
  // Loads the file of the last round the way a restart would.
  auto again = NewManager(nullptr, nullptr, cache, "ormel", "windows", "1.1.0", "1100", clock_);
  EXPECT_TRUE(again->Current().FromCache);
}

TEST_F(ManagerTest, EmptyCachePathNeverWrites) {
  fb_.On("GET", "/api/v1/client/config", Reply::Json(200, std::string(kDocument)));
  auto c = client();
  auto fetcher = std::make_shared<ServiceFetcher>(api::NewConfigService(c, api::ClientIdentity{"windows", "ormel", "1"}));
  auto m = NewManager(fetcher, c, "", "ormel", "windows", "1.1.0", "1", clock_);
  ASSERT_FALSE(m->Refresh(base::Background()).second);
  // The snapshot is stored in memory before saveCache finds that there is no path, so the refresh
  // still counts.
  EXPECT_TRUE(m->Current().Flags.RoutingEnabled);
  EXPECT_FALSE(base::Exists(fs::path(cachePath_).parent_path()));
}

}  // namespace
}  // namespace ormel::appconfig

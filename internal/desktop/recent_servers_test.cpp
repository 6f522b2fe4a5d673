// Recent servers: the list file on its own, and the App's operations against a loopback fake
// backend.
#include "internal/desktop/recent_servers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/desktop/app.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/testing/account_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/desktop/testing/server_list.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::desktop {
namespace {

using namespace std::chrono_literals;

using testing::kServersPath;

// The id also gives the name ("Name n1") and the short name ("S-n1"), which the expected rows
// further down spell out. A category other than free_shared goes under independent_nodes.
base::Json serverJson(const std::string& id, const std::string& category, const std::string& country,
                      bool locked = false) {
  return {{"id", id},
          {"name", "Name " + id},
          {"country_code", country},
          {"locked", locked},
          {"protocols", {{{"protocol", "vless"}, {"node_id", id}, {"port", 443}, {"status", "online"}}}},
          {"display",
           {{"schema_version", 1},
            {"category", category},
            {"section_key", category == "free_shared" ? "free_shared_nodes" : "independent_nodes"},
            {"naming", {{"short_name", "S-" + id}}}}}};
}

// Decodes the same JSON that the fake backend serves, so a server recorded by a test and the one
// in the catalogue agree in name and country. DecodeJson returns an error, so false means it
// worked.
api::GroupedServer server(const std::string& id, const std::string& category = "independent_free",
                          const std::string& country = "de") {
  api::GroupedServer s;
  EXPECT_FALSE(api::DecodeJson(serverJson(id, category, country), s, "server"));
  return s;
}

TEST(RecentServersTest, NewestFirstFiveAtMostOneEntryPerKey) {
  std::vector<RecentServer> list;
  // Adding a to f one at a time puts each in front: after e the list is e, d, c, b, a, and f
  // pushes a off the end.
  for (const char* id : {"a", "b", "c", "d", "e", "f"}) list = withRecent(recentEntryFor(server(id)), list);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list.front().key(), "node:f");
  EXPECT_EQ(list.back().key(), "node:b") << "the sixth drops the oldest";
  // The list is f, e, d, c, b here. Adding d again takes out the old entry by its key before the
  // new one goes in front, so the size stays at five and b is not dropped.
  list = withRecent(recentEntryFor(server("d")), list);
  std::vector<std::string> keys;
  for (const auto& r : list) keys.push_back(r.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"node:d", "node:f", "node:e", "node:c", "node:b"}));

  // Free shared servers are remembered by country only; " uk " is GB.
  auto jp1 = recentEntryFor(server("free-1", "free_shared", "JP"));
  auto jp2 = recentEntryFor(server("free-2", "free_shared", "jp"));
  // The node's id and name are left out, so free-1 and free-2 both have the key "country:JP" and
  // the second replaces the first. The country code is put in upper case before it is compared.
  EXPECT_EQ(jp1, (RecentServer{"", "", "JP"}));
  EXPECT_EQ(withRecent(jp2, withRecent(jp1, {})).size(), 1u);
  EXPECT_EQ(recentEntryFor(server("x", "independent_pro", " uk ")), (RecentServer{"x", "Name x", "GB"}));
}

// The literal digests pin the exact bytes that are hashed. A change to the order, the separator or
// the spelling of a URL would give existing accounts a new file name, and their stored lists would
// no longer be found.
TEST(RecentServersTest, DigestNamesAccountChannelAndBackend) {
  const std::vector<std::string> two = {"https://a.example/api/v1/", "https://b.example/api/v1/"};
  EXPECT_EQ(recentListDigest("ormel", "test", two, "u-1"),
            "1f41955516a4bb2c0f6f3d3fb06acf5fbf9fdd6993dc3f6b3169eadc916ae583");
  EXPECT_EQ(recentListDigest("ormel", "dev", two, "u-1"),
            "69e332ed24b378fcf27627f5f0c5278f792ca695b07b6958b8234f4e634bbef6");
  // The same account with one of the two base URLs taken away gets another file, because the whole
  // set of URLs goes into the digest.
  EXPECT_EQ(recentListDigest("ormel", "test", {"https://a.example/api/v1/"}, "u-1"),
            "63272af3ff9e6787aa5342d6902575b32d1bdff71cac13daaef93a6b88874c80");
}

TEST(RecentServersTest, ReadingAndWritingTheFile) {
  auth::testing::TempDir dir;
  const auto path = std::filesystem::path(dir.root()) / "recent-servers" / "x.json";
  EXPECT_TRUE(readRecentList(path).empty()) << "missing";
  // The recent-servers folder does not exist yet, so this write also has to create it; the modes
  // of folder and file are checked below.
  ASSERT_FALSE(writeRecentList(path, {{"n1", "One", "DE"}, {"", "", "JP"}}));
  // The country entry leaves out node_id and name instead of writing them as empty strings, and
  // the text has no spaces or closing newline.
  EXPECT_EQ(base::ReadFile(path).value_or(""), R"([{"node_id":"n1","name":"One","country_code":"DE"},{"country_code":"JP"}])");
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string seven = "[";
  // The ids run from n0 to n6, so the fifth and last entry that is read must be n4.
  for (int i = 0; i < 7; ++i) seven += std::string(i ? "," : "") + R"({"node_id":"n)" + std::to_string(i) + R"(","country_code":"DE"})";
  ASSERT_FALSE(base::WriteFileAtomic(path, "\xEF\xBB\xBF" + seven + "]"));
  auto read = readRecentList(path);
  ASSERT_EQ(read.size(), 5u) << "a byte-order mark is skipped, seven read as five";
  EXPECT_EQ(read[4].nodeID, "n4");

  // In turn: text that is not JSON, an object where the array should be, a node id that is a
  // number, and an array element that is not an object. Each reads as an empty list and raises no
  // error.
  for (const char* bad : {"{", R"({"node_id":"n"})", R"([{"node_id":5}])", R"(["n"])"}) {
    ASSERT_FALSE(base::WriteFileAtomic(path, bad));
    EXPECT_TRUE(readRecentList(path).empty()) << bad;
  }
  ASSERT_FALSE(writeRecentList(path, {}));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(writeRecentList(path, {})) << "removing a missing file is no error";
}

// Runs an App on a temporary data folder against a fake backend. The tests check both what the App
// returns and what it left in the list file.
class RecentOpsTest : public ::testing::Test {
 protected:
  // The replies are registered before the App is made, because RefreshAppConfig at the end asks
  // for the config at once.
  void SetUp() override {
    url_ = fb_.AddListener().value_or("");
    ASSERT_FALSE(url_.empty());
    testing::ServeAccounts(fb_, registered_);
    fb_.On("GET", "/api/v1/client/config",
           tools::Reply::Json(200, R"({"feature_flags":{"free_shared_nodes_enabled":true}})"));
    serveList({serverJson("n1", "independent_free", "DE"), serverJson("n2", "independent_pro", "US"),
               serverJson("free-jp", "free_shared", "JP")});
    app_ = newApp();
    app_->RefreshAppConfig(base::Background());
  }
  void TearDown() override { fb_.Stop(); }

  // Calls share the data folder, the key folder and the backend, so dropping app_ and calling this
  // again stands for a restart. The seam reads live_ when it is called, so a test changes the
  // current connection by assigning to live_.
  std::shared_ptr<App> newApp() {
    AppSeams seams;
    seams.currentConnection = [this] { return live_; };
    return testing::NewAppForTests(
        {.dataDir = dir_.data(), .baseURLs = {url_}, .keyDir = dir_.root() + "/keys", .seams = seams});
  }
  // Replaces the reply for later requests only. Tests call it midway to change the catalogue that
  // the next fetch returns.
  void serveList(std::vector<base::Json> servers) {
    base::Json body = {{"servers", servers},
                       {"network_access", {{"allowed", true}, {"mode", "full"}, {"shared_nodes_allowed", true}}}};
    fb_.On("GET", std::string(kServersPath), tools::Reply::Json(200, base::Dump(body)));
  }
  void signIn() { ASSERT_TRUE(app_->VerifyLoginCode(base::Background(), "ann@example.com", "123456")); }
  // Passes the session generation of this moment, so the record belongs to the present session. A
  // test of an outdated generation has to call recordRecentServer itself.
  void record(const api::GroupedServer& s) { app_->recordRecentServer(base::Background(), app_->sessionGeneration(), s); }
  // Reads the file and not the App's rows, so it shows what was stored, in stored order. A removed
  // file gives an empty vector.
  std::vector<std::string> keys(const std::string& user = "u-1") {
    std::vector<std::string> out;
    for (const auto& r : readRecentList(app_->recentListPath(user))) out.push_back(r.key());
    return out;
  }
  // Goes through Dispatch with JSON arguments, so the error is parsed back from its text form and
  // its Kind, NodeID and message are checked as they come out of the binding. An unexpected
  // success fails the test and gives an empty AppError.
  AppError connectError(const std::string& key) {
    auto r = Dispatch(*app_, base::Background(), BindingID("ConnectRecentServer"), base::Dump(base::Json::array({key})));
    EXPECT_FALSE(r);
    if (r) return {};
    return ParseAppError(r.error().Message()).value_or(AppError{});
  }

  tools::FakeBackend fb_;
  std::string url_;
  auth::testing::TempDir dir_;
  std::shared_ptr<App> app_;
  std::atomic<int> registered_{0};
  CurrentConnectionOutput live_;
};

TEST_F(RecentOpsTest, RowsResolveAgainstTheCatalogue) {
  signIn();
  // The backend's list has no server "gone", so this entry stays unresolved. The last one recorded
  // comes first, which makes the rows n1, JP, gone.
  record(server("gone"));
  record(server("free-jp", "free_shared", "JP"));
  record(server("n1"));
  live_.NodeID = "n1";
  const auto path = app_->recentListPath("u-1");
  EXPECT_EQ(path.parent_path(), std::filesystem::path(dir_.data()) / "recent-servers");
  // The name is the 64 hex digits of the digest followed by ".json".
  EXPECT_EQ(path.filename().string().size(), 64u + 5u);

  auto rows = app_->GetRecentServers();
  ASSERT_EQ(rows.size(), 3u);
  // shortName and primaryText appear only in this row, whose node was found in the catalogue;
  // connected is true because live_ names n1.
  EXPECT_EQ(base::Dump(rows[0]),
            R"({"key":"node:n1","nodeId":"n1","name":"Name n1","shortName":"S-n1","primaryText":"Name n1",)"
            R"("countryCode":"DE","category":"independent_free","sectionKey":"independent_nodes","shared":false,)"
            R"("locked":false,"offline":false,"connected":true})");
  // The entry resolves to free-jp, yet nodeId stays empty and the name is the country code, so the
  // row does not tie the entry to one node.
  EXPECT_EQ(base::Dump(rows[1]),
            R"({"key":"country:JP","nodeId":"","name":"JP","countryCode":"JP","category":"free_shared",)"
            R"("sectionKey":"free_shared_nodes","shared":true,"locked":false,"offline":false,"connected":false})");
  // With no server behind it, the row falls back on the stored name and country, leaves category
  // and section empty and reports offline.
  EXPECT_EQ(base::Dump(rows[2]),
            R"({"key":"node:gone","nodeId":"gone","name":"Name gone","countryCode":"DE","category":"",)"
            R"("sectionKey":"","shared":false,"locked":false,"offline":true,"connected":false})");

  // A free shared connection in the entry's country counts as connected to it.
  live_ = CurrentConnectionOutput{};
  live_.CountryCode = "JP";
  live_.Category = "free_shared";
  EXPECT_EQ(app_->GetRecentServers()[1]["connected"], true);
}

TEST_F(RecentOpsTest, ConnectingEntries) {
  signIn();
  record(server("gone"));
  record(server("free-kr", "free_shared", "KR"));
  record(server("n1"));
  // Counted after the sign-in and the records, so that requests made by those do not satisfy the
  // check at the end.
  const size_t before = fb_.CountFor("GET", kServersPath);

  // This key is not in the list at all, so the error carries no node id, unlike the listed but
  // vanished "gone" below.
  AppError unknown = connectError("node:nobody");
  EXPECT_EQ(unknown.Kind, "node_not_found");
  EXPECT_EQ(unknown.NodeID, "");
  EXPECT_EQ(unknown.MessageText, "节点已下线");

  AppError resolved = connectError("node:n1");
  // The entry resolved and got as far as the connect step, for which this fixture installs no
  // seam.
  EXPECT_EQ(resolved.Kind, "not_implemented");
  EXPECT_EQ(resolved.MessageText, "ConnectRecentServer is not available yet");

  AppError country = connectError("country:KR");
  EXPECT_EQ(country.Kind, "node_not_found");
  EXPECT_EQ(country.MessageText, "该地区暂无可用免费节点");
  EXPECT_EQ(keys(), (std::vector<std::string>{"node:n1", "country:KR", "node:gone"})) << "a country entry stays";

  // A transient empty answer proves nothing gone.
  serveList({});
  AppError pending = connectError("node:gone");
  EXPECT_EQ(pending.Kind, "node_not_found");
  EXPECT_EQ(keys(), (std::vector<std::string>{"node:n1", "country:KR", "node:gone"}));

  // This list is not empty and lacks "gone", which is enough to drop the entry; the empty list
  // before it was not.
  serveList({serverJson("n1", "independent_free", "DE")});
  AppError gone = connectError("node:gone");
  EXPECT_EQ(gone.Kind, "node_not_found");
  EXPECT_EQ(gone.NodeID, "gone");
  EXPECT_EQ(gone.MessageText, "节点已下线");
  EXPECT_EQ(keys(), (std::vector<std::string>{"node:n1", "country:KR"}));
  EXPECT_GT(fb_.CountFor("GET", kServersPath), before) << "a miss asks the backend once more";
}

// A resolved entry connects through the connection core when it exists.
TEST_F(RecentOpsTest, ResolvedEntryGoesToTheConnect) {
  std::string connected;
  AppSeams seams;
  seams.connectRecentServer = [&](App&, const base::Context&, const api::GroupedServer& s)
      -> base::Result<base::OrderedJson> {
    // The entry names only a country, so the id seen here can come only from resolving it against
    // the catalogue.
    connected = app::NodeID(s);
    return base::OrderedJson{{"status", "connected"}};
  };
  app_ = testing::NewAppForTests(
      {.dataDir = dir_.data(), .baseURLs = {url_}, .keyDir = dir_.root() + "/keys", .seams = seams});
  // This App replaces the one from SetUp, so it needs its own config refresh and sign-in.
  app_->RefreshAppConfig(base::Background());
  signIn();
  record(server("free-jp", "free_shared", "JP"));
  auto r = app_->ConnectRecentServer(base::Background(), "country:JP");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(connected, "free-jp");
}

TEST_F(RecentOpsTest, ListsFollowTheAccount) {
  ASSERT_FALSE(app_->EnsureSession(base::Background()).second);
  const std::string guest = app_->Session().Current().UserID;
  record(server("n1"));
  EXPECT_EQ(keys(guest), std::vector<std::string>{"node:n1"});

  // A connect that began before the sign-in records nothing for the new account.
  const uint64_t before = app_->sessionGeneration();
  // Moves from the guest to u-1, a different user id, which removes the guest's file and raises no
  // list for u-1.
  signIn();
  EXPECT_TRUE(keys(guest).empty()) << "a different account clears both lists";
  EXPECT_EQ(app_->GetRecentServers().size(), 0u);
  // The generation was taken before the sign-in, so this record is dropped; the next one uses the
  // current generation and is written.
  app_->recordRecentServer(base::Background(), before, server("n2"));
  EXPECT_TRUE(keys().empty());
  record(server("n2"));
  EXPECT_EQ(keys(), std::vector<std::string>{"node:n2"});

  // The same user restored at start keeps the list.
  app_.reset();
  // The old App is destroyed first, so two Apps do not work on the same data and key folders at
  // once.
  app_ = newApp();
  ASSERT_TRUE(app_->RestoreSession(base::Background()));
  EXPECT_EQ(app_->GetRecentServers().size(), 1u);

  // Signing out clears the list, and a record after it writes nothing.
  ASSERT_FALSE(app_->Logout(base::Background()).second);
  // The file itself has to be gone, not just hold an empty list.
  EXPECT_FALSE(std::filesystem::exists(app_->recentListPath("u-1")));
  record(server("n1"));
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(app_->GetRecentServers().size(), 0u);
  // Clearing with nobody signed in and nothing stored is no error.
  EXPECT_FALSE(app_->ClearRecentServers());
}

}  // namespace
}  // namespace ormel::desktop

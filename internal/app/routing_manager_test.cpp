/*
 * Runs RoutingManager over a real file store in a temporary folder and an API client that talks to
 * a fake backend on a loopback listener, so one call passes through fetch, decoding, merge, cache
 * and preferences file. A test sets the backend's answer, may plant preferences or a cache, calls
 * the manager and then compares both the result and the files left behind. The manager remembers
 * nothing between calls, so changing the answer or a file is enough to set up the next step.
 */
#include "internal/api/testing/loopback.h"
#include "internal/app/routing_manager.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/api/client.h"
#include "internal/base/files.h"
#include "internal/routing/templates.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::app {
namespace {

namespace fs = std::filesystem;
using base::Background;
using base::Context;
using routing::RoutingPreferences;
using routing::Template;
using tools::FakeBackend;
using tools::Reply;

constexpr const char* kRoutingTemplatesPath = "/api/v1/client/routing-templates";

// One remote template, "streaming-eu", as the backend sends it.
const std::string kStreamingReply =
    R"({"templates":[{"id":"streaming-eu","name":"Streaming",)"
    R"("description":"EU streaming","icon":"tv","default_outbound":"direct",)"
    R"("rules":[{"type":"field","domain":["geosite:netflix"],"outbound_tag":"proxy"}]}],)"
    R"("last_updated":"2024-05-01T00:00:00Z"})";

// A trailing "*" stands for the cache mark, and the order is kept, so one comparison covers the
// merge order and the origin of the entries: "bypass-cn*" came from the cache, "bypass-cn" did
// not.
std::vector<std::string> ids(const std::vector<Template>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.ID + (t.DisplayFromCache ? "*" : ""));
  return out;
}

class RoutingManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MkdirTemp(fs::temp_directory_path(), "routing-manager-test-");
    ASSERT_TRUE(dir) << dir.error().Message();
    root_ = *dir;
    auto url = fb_.AddListener();
    ASSERT_TRUE(url) << url.error().Message();
    fb_.On("GET", "/api/v1/ping", Reply::Json(200, "{}"));
    client_ = api::NewClient(api::LoopbackOnlyForTests(), api::WithChannel("dev"), api::WithBaseURLCandidates({*url}),
                             api::WithTokenProvider([](const Context&) -> base::Result<std::string> { return "tok"; }));
    // The test and the manager share this store, so files planted or read here are the ones the
    // manager uses. The template cache lies beside the preferences in root_, which already exists,
    // so tests can write either file directly.
    store_ = std::make_shared<FilePreferencesStore>((fs::path(root_) / kRoutingPreferencesFileName).string());
    manager_ = RoutingManager(api::RoutingService(client_), store_);
  }
  void TearDown() override { (void)base::RemoveAll(root_); }

  // Tests call this and backendFails() in turn and count on the latest reply for the route
  // replacing the earlier one.
  void backendOffers(const std::string& body) { fb_.On("GET", kRoutingTemplatesPath, Reply::Json(200, body)); }
  void backendFails() { fb_.On("GET", kRoutingTemplatesPath, Reply::Json(503, R"({"error":"maintenance"})")); }
  void storePrefs(const RoutingPreferences& p) { ASSERT_FALSE(store_->SaveRoutingPreferences(Background(), p)); }
  // The placeholder lets a before-and-after comparison notice a file that appeared or vanished,
  // without dereferencing a failed read.
  std::string prefsFile() const {
    auto t = base::ReadFile(store_->Path);
    return t ? *t : "<none>";
  }

  std::string root_;
  FakeBackend fb_;
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<FilePreferencesStore> store_;
  RoutingManager manager_;
};

TEST_F(RoutingManagerTest, NoPreferencesFileGivesDefaultsAndWritesNoPreferences) {
  backendOffers(kStreamingReply);
  auto r = manager_.BuildConfigWithPreferences(Background());
  ASSERT_TRUE(r) << r.error().Message();
  // "bypass-cn" is a built-in and so on offer, which is why no fallback reason is expected and
  // nothing is written back.
  EXPECT_EQ(r->Preferences, (RoutingPreferences{.Mode = "global", .SelectedTemplateID = "bypass-cn"}));
  EXPECT_FALSE(base::Exists(store_->Path));
  // Global: the control-plane rule and the catch-all to the proxy, no LAN rules.
  ASSERT_EQ(r->Config["rules"].size(), 2u) << r->Config.dump();
  EXPECT_EQ(r->Config["rules"][1]["outboundTag"], "proxy");
  // The fetched list, merged with the built-ins, went to the cache.
  auto cached = store_->LoadRoutingTemplates(Background());
  ASSERT_TRUE(cached);
  // The built-ins come first and the remote template after them. The cache is filled although the
  // mode is "global" and the config does not use the template.
  EXPECT_EQ(ids(*cached), (std::vector<std::string>{"bypass-cn", "builtin.smart-routing", "streaming-eu"}));
  EXPECT_EQ(fb_.CountFor("GET", kRoutingTemplatesPath), 1u);

  // Without a store or a service: the defaults and the built-ins.
  RoutingManager bare;
  // With no service there is no fetch, and with no store there is no cache, so this ends at the
  // built-ins, which hold the default choice.
  auto d = bare.ResolvePreferences(Background());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (RoutingPreferences{.Mode = "global", .SelectedTemplateID = "bypass-cn"}));
  EXPECT_EQ(ids(bare.Templates(Background())), (std::vector<std::string>{"bypass-cn", "builtin.smart-routing"}));
}

TEST_F(RoutingManagerTest, RulesModeUsesTheChosenRemoteTemplate) {
  backendOffers(kStreamingReply);
  const routing::Rule mine{.Type = "field", .Domain = {"domain:intranet.example"}, .OutboundTag = "direct"};
  storePrefs({.Mode = "rules", .SelectedTemplateID = "streaming-eu", .UserRules = {mine}});
  // Compared again after the build: a choice that is on offer must leave the stored text as it
  // was.
  const std::string before = prefsFile();

  auto r = manager_.BuildConfigWithPreferences(Background());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Preferences.SelectedTemplateID, "streaming-eu");
  EXPECT_EQ(r->Preferences.TemplateFallbackReason, "");
  EXPECT_EQ(prefsFile(), before);
  // Control plane, the user's rule, the template's rule, private ranges, the template's
  // own default outbound as the catch-all.
  const base::Json& rules = r->Config["rules"];
  // Indexes 1 and 2 pin the order, the user's rule ahead of the template's. The catch-all at index
  // 4 is "direct" because the reply's default_outbound says so, where global mode sends it to
  // "proxy".
  ASSERT_EQ(rules.size(), 5u) << r->Config.dump();
  EXPECT_EQ(rules[1]["domain"], base::Json::array({"domain:intranet.example"}));
  EXPECT_EQ(rules[2]["domain"], base::Json::array({"geosite:netflix"}));
  EXPECT_EQ(rules[2]["outboundTag"], "proxy");
  EXPECT_EQ(rules[4]["outboundTag"], "direct");
  // BuildConfig fetches and builds again from scratch, so this also shows that the same inputs
  // give the same section.
  EXPECT_EQ(manager_.BuildConfig(Background()).value(), r->Config);
}

TEST_F(RoutingManagerTest, VanishedTemplateIsReplacedAndRewrittenOnce) {
  // An empty list is a successful answer and therefore authoritative, which is what allows the
  // stored choice "gone" to be overwritten.
  backendOffers(R"({"templates":[]})");
  storePrefs({.Mode = "direct", .SelectedTemplateID = "gone"});

  auto first = manager_.ResolvePreferences(Background());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, (RoutingPreferences{.Mode = "direct", .SelectedTemplateID = "bypass-cn",
                                        .TemplateFallbackReason = "template_unavailable"}));
  EXPECT_NE(prefsFile().find("\"selectedTemplateId\": \"bypass-cn\""), std::string::npos) << prefsFile();
  // An empty list from the backend means the built-ins, and they are cached.
  auto cached = store_->LoadRoutingTemplates(Background());
  ASSERT_TRUE(cached);
  EXPECT_EQ(ids(*cached), (std::vector<std::string>{"bypass-cn", "builtin.smart-routing"}));

  // The file now names "bypass-cn", which is on offer, so the second call has nothing to replace
  // and its reason is empty.
  auto second = manager_.ResolvePreferences(Background());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (RoutingPreferences{.Mode = "direct", .SelectedTemplateID = "bypass-cn"}));
}

// The backend is briefly out of reach and nothing usable is cached: the connection falls back
// to "bypass-cn", but the user's choice stays stored and is used again once the backend answers.
TEST_F(RoutingManagerTest, FailedFetchWithoutUsableCacheKeepsTheStoredChoice) {
  const std::string bom = "\xEF\xBB\xBF";
  // The three states are no file, a file that does not decode and a valid but empty list. All of
  // them load as no templates, so the built-ins are used without authority and the preferences
  // stay untouched.
  for (std::optional<std::string> cache : {std::optional<std::string>(), std::optional<std::string>(bom + "[]"),
                                           std::optional<std::string>("[]")}) {
    SCOPED_TRACE(cache ? "cache: " + *cache : "no cache");
    // The round before ended with a working backend, whose fetch filled the cache, so both are
    // reset here. With the old cache left in place "streaming-eu" would be found and no fallback
    // would happen.
    backendFails();
    (void)base::Remove(store_->routingTemplatePath());
    if (cache) {
      ASSERT_FALSE(base::WriteFileInPlace(store_->routingTemplatePath(), *cache));
    }
    storePrefs({.Mode = "rules", .SelectedTemplateID = "streaming-eu"});
    // Both calls below work with the built-ins alone, yet the file must still name "streaming-eu"
    // afterwards.
    const std::string before = prefsFile();

    auto r = manager_.BuildConfigWithPreferences(Background());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Preferences.SelectedTemplateID, "bypass-cn");
    EXPECT_EQ(r->Preferences.TemplateFallbackReason, "template_unavailable");
    EXPECT_EQ(ids(manager_.Templates(Background())), (std::vector<std::string>{"bypass-cn", "builtin.smart-routing"}));
    EXPECT_EQ(prefsFile(), before);
    // A failed fetch never touches the cache.
    if (cache) {
      EXPECT_EQ(*base::ReadFile(store_->routingTemplatePath()), *cache);
    }

    backendOffers(kStreamingReply);
    auto back = manager_.ResolvePreferences(Background());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (RoutingPreferences{.Mode = "rules", .SelectedTemplateID = "streaming-eu"}));
  }
}

TEST_F(RoutingManagerTest, FailedFetchUsesTheCacheMarkedAsSuch) {
  backendOffers(kStreamingReply);
  // Called for its side effect: the successful fetch writes the cache that the rest of the test
  // works on.
  ASSERT_FALSE(manager_.Templates(Background()).empty());
  // A cache that lacks a built-in gets it put in front.
  std::vector<Template> cached = *store_->LoadRoutingTemplates(Background());
  // The cache keeps the merged order "bypass-cn", "builtin.smart-routing", "streaming-eu", so
  // index 1 is the built-in to drop.
  cached.erase(cached.begin() + 1);  // builtin.smart-routing
  ASSERT_FALSE(store_->SaveRoutingTemplates(Background(), cached));
  backendFails();

  // The entry the merge puts back has no star because it did not come from the cache.
  EXPECT_EQ(ids(manager_.Templates(Background())),
            (std::vector<std::string>{"builtin.smart-routing", "bypass-cn*", "streaming-eu*"}));
  storePrefs({.Mode = "rules", .SelectedTemplateID = "streaming-eu"});
  auto kept = manager_.BuildConfigWithPreferences(Background());
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->Preferences.SelectedTemplateID, "streaming-eu");
  // The template's rule is at index 1 here, not 2, since no user rules are stored and it directly
  // follows the control-plane rule.
  EXPECT_EQ(kept->Config["rules"][1]["domain"], base::Json::array({"geosite:netflix"}));

  // The cache is the backend's last word: a choice it lacks is replaced for good.
  storePrefs({.Mode = "rules", .SelectedTemplateID = "withdrawn"});
  // The backend is still failing, so the cached list alone decides. It counts as authoritative,
  // and the file is rewritten to "bypass-cn".
  auto replaced = manager_.ResolvePreferences(Background());
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->TemplateFallbackReason, "template_unavailable");
  EXPECT_NE(prefsFile().find("bypass-cn"), std::string::npos);
}

// A store that cannot write, to reach the rewrite's error path.
class ReadOnlyStore final : public RoutingPreferencesStore {
 public:
  // "gone" is neither a built-in nor in the streaming reply, so resolving it against a fetched
  // list has to reach the save.
  base::Result<RoutingPreferences> LoadRoutingPreferences(const Context&) const override {
    return RoutingPreferences{.Mode = "rules", .SelectedTemplateID = "gone"};
  }
  base::Error SaveRoutingPreferences(const Context&, const RoutingPreferences&) const override {
    return base::errors::New("disk full");
  }
};

TEST_F(RoutingManagerTest, OnlyPreferenceFileErrorsReachTheCaller) {
  backendOffers(kStreamingReply);
  // Planted directly, since the store would not write a byte-order mark itself. The JSON behind
  // the mark is valid, so the mark alone stops both calls below.
  ASSERT_FALSE(base::WriteFileInPlace(store_->Path, "\xEF\xBB\xBF{\"mode\":\"rules\"}"));
  auto broken = manager_.BuildConfigWithPreferences(Background());
  EXPECT_FALSE(broken.has_value());
  EXPECT_FALSE(manager_.ResolvePreferences(Background()).has_value());
  EXPECT_EQ(fb_.CountFor("GET", kRoutingTemplatesPath), 0u) << "a broken file stops before the backend is asked";

  RoutingManager readOnly(api::RoutingService(client_), std::make_shared<ReadOnlyStore>());
  // The fetch succeeds here, which makes the list authoritative and the save happen; its error
  // must come through unchanged. With a failing backend and no cache the save would be skipped and
  // the call would succeed with the fallback.
  auto r = readOnly.ResolvePreferences(Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "disk full");
  // Without a cache contract the fetched list is simply used.
  EXPECT_EQ(ids(readOnly.Templates(Background())),
            (std::vector<std::string>{"bypass-cn", "builtin.smart-routing", "streaming-eu"}));
}

}  // namespace
}  // namespace ormel::app

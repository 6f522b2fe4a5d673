/*
 * Drives a real manager on a scratch folder and checks it from two sides: what its methods return
 * and what reporting.json holds afterwards. A test either lets the manager create the file or
 * writes one by hand before opening it, then changes policy, preferences or identity and reads the
 * stored queue and preferences back. Only one manager should work on the folder at a time, so
 * tests that start a second one first drop both the fixture's reference and their own. Delivery to
 * the relay is hardly touched; the subjects are consent, the queue rule, the stored format,
 * listeners and closing.
 */
#include "internal/reporting/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "internal/base/errors.h"
#include "internal/ids/ids.h"
#include "internal/platform/region.h"
#include "internal/reporting/testing/fixture.h"

namespace ormel::reporting {
namespace {

using base::Json;
using testing::ReportingTest;

class ManagerTest : public ReportingTest {};

// The region alone decides the first preferences. " gb " must be trimmed and matched without
// regard to case, and a region that is empty or not recognised counts as needing consent, so of
// the six rows only "US" starts with reporting allowed.
TEST_F(ManagerTest, FirstStartDecidesConsentByRegion) {
  struct Row {
    const char* region;
    bool needs;
  };
  const Row rows[] = {{"DE", true}, {" gb ", true}, {"US", false}, {"", true}, {"XK", true}, {"EU", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.region);
    (void)base::RemoveAll(dir_);
    Options o = options();
    o.Region = r.region;
    // An empty option asks the system, here a system without a region.
    o.Regions = std::make_shared<platform::FakeRegionSource>("");
    auto m = open(o);
    ASSERT_TRUE(m);
    Json f = fileJson();
    // Both choices start as the opposite of needs_consent: "US" gives true and true with nothing
    // pending, "DE" gives false and false with consent pending. The version is 0 in both cases
    // because nobody has acknowledged anything yet.
    EXPECT_EQ(f["preferences"], Json({{"consent_version", 0}, {"crash_reports", !r.needs}, {"needs_consent", r.needs},
                                      {"usage_analytics", !r.needs}}));
    EXPECT_EQ(m->UserConsent(), !r.needs);
    // The install event is queued even while consent is pending. Without a known policy the queue
    // rule does not drop it, so it can still be sent if the user agrees later.
    ASSERT_EQ(queuedNames(), std::vector<std::string>{"app_install"});
    Json props = queue()[0]["properties"];
    EXPECT_EQ(props["src"], "direct");
    // "q" is the event's own sequence number. The first event gets 1, and the file's "sequence"
    // holds the last number given out.
    EXPECT_EQ(props["q"], 1);
    EXPECT_EQ(f["sequence"], 1);
    // Nothing is on before a policy is known.
    EXPECT_FALSE(m->CurrentState().AnalyticsEnabled);
    m->Close();
    managers_.clear();
  }
}

// The region is taken from the locale's territory part: "de_DE.UTF-8" gives DE and asks,
// "en_US.UTF-8" gives US and does not. "C" names no territory and so falls on the side that asks.
TEST_F(ManagerTest, RegionComesFromTheSystemWhenTheOptionIsEmpty) {
  const std::pair<const char*, bool> rows[] = {{"de_DE.UTF-8", true}, {"en_US.UTF-8", false}, {"C", true}};
  for (auto [lang, needs] : rows) {
    SCOPED_TRACE(lang);
    (void)base::RemoveAll(dir_);
    Options o = options();
    o.Region = "";
    std::string value = lang;
    // The lambda holds its own copy of the string, so the pointer it returns stays valid as long
    // as the lambda does. Every variable other than LANG reads as unset, which keeps the machine's
    // real locale out of the test.
    o.Regions = platform::NewLocaleRegionSource(
        [value](const char* name) -> const char* { return std::string_view(name) == "LANG" ? value.c_str() : nullptr; });
    auto m = open(o);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Preferences().NeedsConsent, needs);
    managers_.clear();
  }
  // The option wins over the system, which is then not asked.
  (void)base::RemoveAll(dir_);
  Options o = options();
  o.Region = "US";
  auto src = std::make_shared<platform::FakeRegionSource>("DE");
  o.Regions = src;
  auto m = open(o);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Preferences().NeedsConsent);
  // The source would have answered "DE" and made consent pending, so both this count and the
  // preference above show that the option was used.
  EXPECT_EQ(src->Calls(), 0);
}

// Pins the exact stored form: folder and file modes, one line of text, key order and key spelling,
// including the mixed case of "FailedCount" and "OpenCount". Renaming or moving a key in the
// encoder fails here, as files already on users' disks would no longer match.
TEST_F(ManagerTest, FileIsCompactWithTheKeysInOrder) {
  auto m = open();
  ASSERT_TRUE(m);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Config c = allowAll();
  c.AnalyticsEnabled = false;  // the queue rule empties the queue
  c.PolicyVersion = 3;
  c.UID = "0123456789abcdef";
  c.RegionTier = "t1";
  c.Member = "vip";
  m->ApplyConfig(c);
  // ApplyConfig writes under the manager's lock before it returns, so the file can be read at once
  // without WaitWritten.
  std::string text = fileText();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto ordered = base::ParseOrdered(text);
  ASSERT_TRUE(ordered);
  std::vector<std::string> keys;
  for (auto it = ordered->begin(); it != ordered->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"install_id", "sentry_install_id", "installed_at", "preferences", "config",
                                            "queue", "sequence", "first_connect", "limit_day", "FailedCount",
                                            "OpenCount", "last_open"}));
  std::vector<std::string> pref_keys;
  for (auto it = (*ordered)["preferences"].begin(); it != (*ordered)["preferences"].end(); ++it) {
    pref_keys.push_back(it.key());
  }
  EXPECT_EQ(pref_keys, (std::vector<std::string>{"usage_analytics", "crash_reports", "consent_version", "needs_consent"}));
  // The account identifier never reaches the file.
  EXPECT_EQ(base::Dump((*ordered)["config"]),
            R"({"Known":true,"AnalyticsEnabled":false,"CrashEnabled":true,"AnalyticsSample":null,)"
            R"("ErrorSampleRate":0.25,"PolicyVersion":3,"RegionTier":"t1","Member":"vip"})");
  // An empty queue is stored as null, not as an empty array.
  EXPECT_TRUE((*ordered)["queue"].is_null());
  EXPECT_EQ((*ordered)["installed_at"], "2026-01-01T00:00:00Z");
  // No app_open has been recorded, so the time still has its zero value, which is written as the
  // first day of year 1.
  EXPECT_EQ((*ordered)["last_open"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(ids::IsUUID((*ordered)["install_id"].get<std::string>()));
  EXPECT_NE((*ordered)["install_id"], (*ordered)["sentry_install_id"]);
  EXPECT_EQ(m->InstallID(), (*ordered)["install_id"]);
  EXPECT_EQ(m->SentryInstallID(), (*ordered)["sentry_install_id"]);
  EXPECT_EQ(m->ReportingDirectory(), dir_);

  // A second start reads the same record back and writes it unchanged.
  managers_.clear();
  // The fixture and this test each hold a reference; the manager ends only when both are gone, and
  // the next one must not share the file with it.
  m.reset();
  auto again = open();
  ASSERT_TRUE(again);
  // Equality of the whole text means that a restart makes no new identifiers, queues no second
  // app_install and leaves the sequence alone.
  EXPECT_EQ(fileText(), text);
}

// The rows are the same UUID used twice, a malformed first identifier and a missing second one.
// Each must fail without the file being replaced, so that a damaged identity is never silently
// exchanged for a new one.
TEST_F(ManagerTest, RefusesAFileWithoutTwoDifferentUUIDs) {
  const std::string a = "123e4567-e89b-42d3-a456-426614174000";
  const std::string b = "223e4567-e89b-42d3-a456-426614174000";
  const std::string rows[] = {
      R"({"install_id":")" + a + R"(","sentry_install_id":")" + a + R"("})",
      R"({"install_id":"not-a-uuid","sentry_install_id":")" + b + R"("})",
      R"({"install_id":")" + a + R"("})",
  };
  for (const std::string& text : rows) {
    writeFile(text);
    auto m = Manager::New(options());
    ASSERT_FALSE(m);
    EXPECT_TRUE(base::errors::Is(m.error(), ErrInvalidIdentifiers)) << m.error().Message();
    EXPECT_EQ(fileText(), text);
  }
  // A number where a string belongs fails in decoding, before the identifiers are compared, so
  // only the failure is checked and not which error it is.
  writeFile(R"({"install_id":5})");
  EXPECT_FALSE(Manager::New(options()));
  EXPECT_TRUE(base::errors::Is(Manager::New(Options{}).error(), ErrDirectoryRequired));
}

// A file with n queued "connect_failed" events and the given policy and preferences.
std::string fileWithQueue(int n, const std::string& config, const std::string& prefs) {
  std::string q;
  // Counting from 1 makes "q" equal to the event's place in the queue, so a test can tell from the
  // number which events survived.
  for (int i = 1; i <= n; ++i) {
    if (i > 1) q += ",";
    q += R"({"event":"connect_failed","properties":{"q":)" + std::to_string(i) +
         R"(},"timestamp":"2026-01-01T00:00:00Z"})";
  }
  // The counters, limit_day and last_open are left out on purpose: the decoder accepts a file
  // without them. "sequence" is n, as if the manager had queued all n events itself.
  return R"({"install_id":"123e4567-e89b-42d3-a456-426614174000",)"
         R"("sentry_install_id":"223e4567-e89b-42d3-a456-426614174000",)"
         R"("installed_at":"2025-12-01T00:00:00Z","preferences":)" +
         prefs + R"(,"config":)" + config + R"(,"queue":[)" + q + R"(],"sequence":)" + std::to_string(n) + "}";
}

// Preferences for the three situations the queue rule tells apart: allowed, declined after an
// answer, and not yet answered. In the last, usage_analytics is false too, but needs_consent marks
// it as a missing answer and not a refusal.
const std::string kAllowed = R"({"usage_analytics":true,"crash_reports":true,"consent_version":1,"needs_consent":false})";
const std::string kDeclined = R"({"usage_analytics":false,"crash_reports":true,"consent_version":1,"needs_consent":false})";
const std::string kPending = R"({"usage_analytics":false,"crash_reports":false,"consent_version":0,"needs_consent":true})";

// Of 700 events the oldest 200 go, so the first one left carries 201 and the last 700. The
// sequence stays at 700: events are not renumbered, and the next one continues the count.
TEST_F(ManagerTest, LoadKeepsTheNewestFiveHundred) {
  writeFile(fileWithQueue(700, R"({"Known":true,"AnalyticsEnabled":true})", kAllowed));
  auto m = open();
  ASSERT_TRUE(m);
  Json q = queue();
  ASSERT_EQ(q.size(), 500u);
  EXPECT_EQ(q[0]["properties"]["q"], 201);
  EXPECT_EQ(q[499]["properties"]["q"], 700);
  EXPECT_EQ(fileJson()["sequence"], 700);
}

// Together the rows give the rule: the queue is emptied only under a known policy, and then if
// that policy disallows analytics or the user has declined with no consent pending. An unknown
// policy keeps it even after a refusal.
TEST_F(ManagerTest, QueueRuleAtLoadAndOnApplyConfig) {
  struct Row {
    std::string config;
    std::string prefs;
    bool kept;
    const char* why;
  };
  const Row rows[] = {
      {R"({"Known":true,"AnalyticsEnabled":false})", kAllowed, false, "known policy disallows"},
      {R"({"Known":true,"AnalyticsEnabled":true})", kDeclined, false, "user declined"},
      {R"({"Known":true,"AnalyticsEnabled":true})", kPending, true, "consent pending"},
      {R"({"Known":true,"AnalyticsEnabled":false})", kPending, false, "pending, but the policy disallows"},
      {R"({"Known":false,"AnalyticsEnabled":false})", kDeclined, true, "no policy yet"},
      {R"({"Known":true,"AnalyticsEnabled":true})", kAllowed, true, "both allow"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    writeFile(fileWithQueue(3, r.config, r.prefs));
    auto m = open();
    ASSERT_TRUE(m);
    EXPECT_EQ(queuedNames().size(), r.kept ? 3u : 0u);
    managers_.clear();
  }
  // On ApplyConfig: an unknown policy keeps the queue, a known one that disallows empties it.
  writeFile(fileWithQueue(3, R"({"Known":false})", kAllowed));
  auto m = open();
  Config unknown;
  m->ApplyConfig(unknown);
  EXPECT_EQ(queuedNames().size(), 3u);
  Config off = allowAll();
  off.AnalyticsEnabled = false;
  m->ApplyConfig(off);
  EXPECT_EQ(queuedNames().size(), 0u);
}

TEST_F(ManagerTest, ApplyConfigSanitisesThePolicy) {
  auto m = open();
  Config c = allowAll();
  c.ErrorSampleRate = 1.5;
  // NaN needs its own row because it compares false with both bounds, so a test for "below 0 or
  // above 1" would let it pass. Of the four rates only 0.5 is inside the range and stays.
  c.AnalyticsSample = {{"connect_success", 2}, {"app_open", 0.5}, {"network_changed", std::nan("")},
                       {"connect_start", -0.1}};
  c.Member = "vip";
  m->ApplyConfig(c);
  EXPECT_EQ(m->CurrentState().ErrorSampleRate, 0.25);
  EXPECT_EQ(fileJson()["config"]["AnalyticsSample"], Json({{"app_open", 0.5}}));
  EXPECT_EQ(fileJson()["config"]["Member"], "vip");
  Config again = allowAll();
  again.ErrorSampleRate = 0.5;
  m->ApplyConfig(again);  // an empty Member keeps "vip"
  EXPECT_EQ(fileJson()["config"]["Member"], "vip");
  EXPECT_EQ(m->CurrentState().ErrorSampleRate, 0.5);
  again.ErrorSampleRate = std::nan("");
  m->ApplyConfig(again);
  EXPECT_EQ(m->CurrentState().ErrorSampleRate, 0.25);
}

TEST_F(ManagerTest, StateAndItsSwitches) {
  Options o = options();
  o.Channel = "test";
  o.BaseURL = [] { return std::string("https://api.example/api/v1/"); };
  o.APIIndex = [] { return 2; };
  o.ConnectionState = [] { return std::string("connected"); };
  auto m = open(o);
  State s = m->CurrentState();
  // The default preferences do not switch anything on by themselves; a policy has to be applied
  // first.
  EXPECT_FALSE(s.AnalyticsEnabled);
  EXPECT_FALSE(s.CrashEnabled);
  EXPECT_EQ(s.Version, "1.2.3");
  EXPECT_EQ(s.Build, "77");
  // The option's "test" shows up in Environment only; Channel in the state is a different thing
  // and does not follow the option.
  EXPECT_EQ(s.Channel, "direct");
  EXPECT_EQ(s.Environment, "test");
  EXPECT_EQ(s.BaseURL, "https://api.example/api/v1/");
  EXPECT_EQ(s.APIIndex, 2);
  EXPECT_EQ(s.ConnectionState, "connected");
  EXPECT_EQ(s.SentryInstallID, m->SentryInstallID());

  Config c = allowAll();
  c.CrashEnabled = false;
  m->ApplyConfig(c);
  EXPECT_TRUE(m->CurrentState().AnalyticsEnabled);
  EXPECT_FALSE(m->CurrentState().CrashEnabled);
  // Declining usage analytics keeps crash reports where the policy allows them.
  m->ApplyConfig(allowAll());
  // A base::Error converts to true when it holds an error, so ASSERT_FALSE here asserts success.
  ASSERT_FALSE(m->SetPreferences(false, true));
  EXPECT_FALSE(m->CurrentState().AnalyticsEnabled);
  EXPECT_TRUE(m->CurrentState().CrashEnabled);
  EXPECT_EQ(queuedNames().size(), 0u);

  // Without the functions: defaults.
  managers_.clear();
  m.reset();
  Options bare = options();
  auto plain = open(bare);
  EXPECT_EQ(plain->CurrentState().BaseURL, "");
  EXPECT_EQ(plain->CurrentState().APIIndex, 0);
  EXPECT_EQ(plain->CurrentState().ConnectionState, "disconnected");
  EXPECT_EQ(plain->CurrentState().Environment, "production");
}

TEST_F(ManagerTest, ConsentThenPreferences) {
  Options o = options();
  o.Region = "DE";
  auto m = open(o);
  m->ApplyConfig(allowAll());
  EXPECT_EQ(queuedNames(), std::vector<std::string>{"app_install"});  // pending consent keeps it
  // Acknowledging only raises the version from 0 to 1 and clears the pending mark. It does not
  // turn the two choices on, which is why both are still false in the next check.
  ASSERT_FALSE(m->AcknowledgeConsent());
  EXPECT_EQ(m->Preferences(), (Preferences{false, false, 1, false}));
  // Acknowledged but still declined: nothing on, and the queue goes.
  EXPECT_FALSE(m->CurrentState().AnalyticsEnabled);
  EXPECT_FALSE(m->CurrentState().CrashEnabled);

  // A consent-region install that allows before it acknowledges: consent_v follows.
  managers_.clear();
  m.reset();
  (void)base::RemoveAll(dir_);
  // The folder was removed, so this start creates a new file with consent pending again instead of
  // loading the acknowledged one.
  m = open(o);
  m->ApplyConfig(allowAll());
  ASSERT_FALSE(m->SetPreferences(true, true));
  EXPECT_FALSE(m->CurrentState().AnalyticsEnabled);  // still pending
  ASSERT_FALSE(m->AcknowledgeConsent());
  EXPECT_TRUE(m->CurrentState().AnalyticsEnabled);
  EXPECT_TRUE(m->CurrentState().CrashEnabled);
  // This is the app_install event queued at the start, before any consent. Its consent_v is 1 now,
  // so the acknowledgement also updates events already waiting.
  EXPECT_EQ(queue()[0]["properties"]["consent_v"], 1);
  EXPECT_TRUE(m->UserConsent());
}

TEST_F(ManagerTest, IdentityAndMembershipLeaveTheQueuedEvents) {
  auto m = open();
  Config c = allowAll();
  c.UID = "0123456789abcdef";
  c.RegionTier = "t1";
  c.Member = "trial";
  m->ApplyConfig(c);
  m->Track("feature_use", {{"key", "share"}});
  // Index 0 is the app_install event from the first start, so tracked events begin at 1.
  Json props = queue()[1]["properties"];
  EXPECT_EQ(props["uid_h"], "0123456789abcdef");
  EXPECT_EQ(props["region_tier"], "t1");
  EXPECT_EQ(props["member"], "trial");

  // An unknown word empties the stored membership and takes "member" out of waiting events. Events
  // tracked afterwards fall back to "free", as the next one shows.
  m->UpdateMembership("gold");
  EXPECT_EQ(fileJson()["config"]["Member"], "");
  EXPECT_FALSE(queue()[1]["properties"].contains("member"));
  m->Track("feature_use", {{"key", "boost"}});
  EXPECT_EQ(queue()[2]["properties"]["member"], "free");

  m->UpdateMembership("vip");
  m->Track("feature_use", {{"key", "recent_list"}});
  EXPECT_EQ(queue()[3]["properties"]["member"], "vip");
  EXPECT_EQ(queue()[3]["properties"]["uid_h"], "0123456789abcdef");

  m->ClearIdentity();
  for (const auto& e : queue()) {
    EXPECT_FALSE(e["properties"].contains("uid_h"));
    EXPECT_FALSE(e["properties"].contains("member"));
    EXPECT_FALSE(e["properties"].contains("region_tier"));
  }
  // ClearIdentity leaves "free" here, while an unknown word given to UpdateMembership leaves an
  // empty string.
  EXPECT_EQ(fileJson()["config"]["Member"], "free");
  EXPECT_EQ(fileJson()["config"]["RegionTier"], "");
  m->Track("feature_use", {{"key", "share"}});
  Json last = queue().back()["properties"];
  EXPECT_FALSE(last.contains("uid_h"));
  EXPECT_EQ(last["member"], "free");
}

TEST_F(ManagerTest, ListenersAreToldOfEveryDecisionChange) {
  auto m = open();
  std::mutex mu;
  std::vector<State> seen;
  auto unsubscribe = m->SubscribeState([&](const State& s) {
    // Called without the manager's lock: calling back in must not deadlock.
    (void)m->Preferences();
    std::lock_guard lk(mu);
    seen.push_back(s);
  });
  auto count = [&] {
    std::lock_guard lk(mu);
    return seen.size();
  };
  EXPECT_EQ(count(), 1u);
  m->ApplyConfig(allowAll());
  EXPECT_EQ(count(), 2u);
  EXPECT_TRUE(seen.back().AnalyticsEnabled);
  ASSERT_FALSE(m->SetPreferences(true, false));
  EXPECT_EQ(count(), 3u);
  ASSERT_FALSE(m->AcknowledgeConsent());
  EXPECT_EQ(count(), 4u);
  // These three change stored data but not whether reporting is on, so the count has to stay at 4.
  m->ClearIdentity();
  m->UpdateMembership("vip");
  m->Track("feature_use", {{"key", "share"}});
  EXPECT_EQ(count(), 4u);

  // The second listener outlives the first, so Close shows both sides: the removed one stays at 4
  // calls, the remaining one goes from 1 to 2.
  int other = 0;
  auto second = m->SubscribeState([&](const State&) { ++other; });
  unsubscribe();
  unsubscribe();  // again: nothing
  m->Close();
  EXPECT_EQ(count(), 4u);
  EXPECT_EQ(other, 2);  // at subscription and at Close
  second();
}

TEST_F(ManagerTest, CloseSwitchesOffForGood) {
  auto m = open();
  m->ApplyConfig(allowAll());
  ASSERT_TRUE(m->CurrentState().AnalyticsEnabled);
  std::vector<State> seen;
  auto unsub = m->SubscribeState([&](const State& s) { seen.push_back(s); });
  m->Close();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen.back().AnalyticsEnabled);
  EXPECT_FALSE(seen.back().CrashEnabled);
  EXPECT_FALSE(m->CurrentState().AnalyticsEnabled);
  m->Close();  // at once, nothing told
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(base::errors::Is(m->SetPreferences(true, true), ErrClosed));
  EXPECT_TRUE(base::errors::Is(m->AcknowledgeConsent(), ErrClosed));
  // Counted after Close, so whatever the last delivery did to the queue does not matter. Track and
  // ApplyConfig have no way to report an error and do nothing, unlike the two calls above, which
  // return ErrClosed.
  size_t before = queuedNames().size();
  m->Track("feature_use", {{"key", "share"}});
  m->ApplyConfig(allowAll());
  EXPECT_EQ(queuedNames().size(), before);
  EXPECT_EQ(seen.size(), 2u);
  // Flush succeeds after Close because analytics counts as off, and then there is nothing to
  // deliver.
  EXPECT_FALSE(m->Flush(base::Background()));
  unsub();
}

}  // namespace
}  // namespace ormel::reporting

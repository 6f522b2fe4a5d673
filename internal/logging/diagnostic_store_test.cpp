/*
 * Tests the store against real files in a temporary folder, with a fake clock that the tests move
 * by hand. SpyFiles stands between the store and the file system and counts calls, so a test can
 * tell an append (appends goes up) from a rewrite (opens and replaces go up). Many tests seed or
 * record lines, move the clock, then compare the events read back with the selection and order
 * expected. A base::Error converts to true when it holds an error, so EXPECT_FALSE around Record
 * means success, including a record that was silently dropped.
 */
#include "internal/logging/diagnostic_store.h"
#include "internal/logging/testing/secret_shapes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/logging/diagnostic_lines.h"
#include "internal/logging/redact.h"

namespace ormel::logging {
namespace {

namespace fs = std::filesystem;
using base::Time;

// Counts what the store asks of the file system and can refuse a replace; everything else
// goes to the real files.
class SpyFiles final : public DiagnosticFiles {
 public:
  int sizes = 0, appends = 0, opens = 0, temps = 0, replaces = 0, removes = 0;
  bool failReplace = false;

  base::Result<int64_t> Size(const std::string& path) override {
    ++sizes;
    return real_->Size(path);
  }
  base::Error Append(const std::string& path, std::string_view data) override {
    ++appends;
    return real_->Append(path, data);
  }
  base::Result<std::unique_ptr<DiagnosticReader>> OpenRead(const std::string& path) override {
    ++opens;
    return real_->OpenRead(path);
  }
  base::Error MkdirAll(const std::string& dir) override { return real_->MkdirAll(dir); }
  base::Result<std::unique_ptr<DiagnosticTempFile>> CreateTemp(const std::string& dir) override {
    ++temps;
    return real_->CreateTemp(dir);
  }
  base::Error Remove(const std::string& path) override {
    ++removes;
    return real_->Remove(path);
  }
  base::Error Replace(const std::string& temp, const std::string& target) override {
    ++replaces;
    // Refused before the real rename, so the finished temporary file is still there for the store
    // to clean up.
    if (failReplace) return base::errors::New("rename refused");
    return real_->Replace(temp, target);
  }

 private:
  std::shared_ptr<DiagnosticFiles> real_ = RealDiagnosticFiles();
};

class DiagnosticStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp(fs::temp_directory_path(), "diagstore-");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
    // The logs folder is not created here; the first rewrite has to make it unless seed already
    // did.
    path_ = dir_ + "/logs/diagnostics.jsonl";
  }
  void TearDown() override { base::RemoveAll(dir_); }

  std::unique_ptr<DiagnosticStore> open(int64_t maxBytes = kDiagnosticMaxBytes) {
    return std::make_unique<DiagnosticStore>(
        DiagnosticStore::Options{.path = path_, .clock = &clock_, .max_bytes = maxBytes, .files = spy_});
  }

  static logging::Record rec(std::string event, Time ts = Time()) {
    logging::Record r;
    r.Ts = ts;
    r.Level = "info";
    r.Cat = "app";
    r.Event = std::move(event);
    return r;
  }

  std::string content() {
    auto c = base::ReadFile(path_);
    return c ? *c : std::string();
  }
  std::vector<base::Json> lines() {
    std::vector<base::Json> out;
    for (const auto& l : base::Split(content(), "\n")) {
      if (l.empty()) continue;
      auto j = base::Parse(l);
      // Reports a line that is not JSON but goes on, so the other lines are still compared.
      EXPECT_TRUE(j.has_value()) << l;
      if (j) out.push_back(*j);
    }
    return out;
  }
  // Nothing but the log in its folder: no temporary file was left behind.
  void onlyTheLog() {
    auto entries = base::ListDir(fs::path(path_).parent_path());
    ASSERT_TRUE(entries.has_value());
    for (const auto& e : *entries) EXPECT_EQ(e.name, "diagnostics.jsonl");
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& j : lines()) out.push_back(j.value("event", ""));
    return out;
  }

  // A line as a store would have written it, at t.
  static std::string lineAt(const std::string& event, Time t, size_t pad = 0) {
    base::Json j = {{"ts", base::FormatRFC3339Milli(t.UTC())}, {"level", "info"}, {"cat", "app"}, {"event", event}};
    if (pad) j["fields"] = {{"pad", std::string(pad, 'p')}};
    return base::Dump(j);
  }
  void seed(const std::vector<std::string>& ls) {
    // Made here because the store's own MkdirAll has not run yet when a test seeds the file.
    ASSERT_FALSE(base::MkdirAll(fs::path(path_).parent_path()));
    std::string data;
    for (const auto& l : ls) data += l + "\n";
    ASSERT_FALSE(base::WriteFileAtomic(path_, data));
  }

  std::string dir_;
  std::string path_;
  // This is 2026-01-01T00:00:00Z, the time the expected lines below spell out.
  base::FakeClock clock_{Time::FromUnix(1767225600)};
  std::shared_ptr<SpyFiles> spy_ = std::make_shared<SpyFiles>();
};

TEST_F(DiagnosticStoreTest, DebugIsKeptOnlyInsideTheVerboseWindow) {
  auto store = open();
  logging::Record dbg = rec("probe_detail");
  dbg.Level = "debug";
  dbg.Cat = "no_such_category";
  EXPECT_FALSE(store->Record(dbg));  // dropped before validation
  EXPECT_FALSE(fs::exists(path_));

  dbg.Cat = "probe";
  store->SetVerboseUntil(clock_.Now().Add(base::minutes(10)));
  EXPECT_FALSE(store->Record(dbg));
  // Now exactly at the limit, which is already outside: debug is kept only while the clock is
  // before it.
  clock_.Advance(base::minutes(10));
  EXPECT_FALSE(store->Record(dbg));  // the window has closed
  EXPECT_EQ(events(), std::vector<std::string>{"probe_detail"});
}

TEST_F(DiagnosticStoreTest, RefusesInvalidLevelCategoryOrEvent) {
  auto store = open();
  struct Case {
    std::string level, cat, event;
  };
  // Covers unknown names, an empty event and characters outside 0-9, a-z and "_"; the upper-case
  // ones show that no case folding takes place.
  const Case bad[] = {{"trace", "app", "x"}, {"info", "net", "x"},     {"info", "app", ""},
                      {"info", "app", "Bad"}, {"info", "app", "a-b"},  {"info", "app", "a b"},
                      {"INFO", "app", "x"},   {"info", "App", "x"}};
  for (const auto& c : bad) {
    logging::Record r = rec(c.event);
    r.Level = c.level;
    r.Cat = c.cat;
    auto err = store->Record(r);
    EXPECT_TRUE(base::errors::Is(err, ErrInvalidDiagnosticRecord)) << c.level << "/" << c.cat << "/" << c.event;
  }
  EXPECT_FALSE(fs::exists(path_));
  for (const char* cat : {"ui", "api", "app", "probe", "tunnel", "update", "billing", "connect", "recovery", "policy"}) {
    logging::Record r = rec("ok_2_go");
    r.Cat = cat;
    r.Level = "warn";
    EXPECT_FALSE(store->Record(r)) << cat;
  }
  EXPECT_EQ(lines().size(), 10u);
}

TEST_F(DiagnosticStoreTest, LineFormTimesKeysAndRedaction) {
  auto store = open();
  logging::Record a = rec("first");  // zero time: now
  EXPECT_FALSE(store->Record(a));

  // The 123456789 nanoseconds must come out as .123, and the time with a two-hour zone offset must
  // be written in UTC.
  logging::Record b = rec("second", Time::FromUnix(1767225600, 123456789).In(2 * 3600));
  b.ConnID = "c-1";
  // 18446744073709551615 is the largest 64-bit unsigned value and would lose digits as a double.
  // In the expected line AuthToken is gone, key and value, the IP address has lost its last part,
  // and the e-mail address has become the first 12 hex digits of its SHA-256.
  b.Fields = {{"ratio", 1.5},
              {"big", uint64_t(18446744073709551615ULL)},
              {"neg", -3},
              {"AuthToken", "secret"},
              {"user", "bob@example.com"},
              {"nested", {{"z", 1}, {"a", "203.0.113.57"}}}};
  EXPECT_FALSE(store->Record(b));

  auto raw = base::Split(content(), "\n");
  ASSERT_EQ(raw.size(), 3u);  // two lines and the empty rest after the final line feed
  EXPECT_EQ(raw[0], R"({"cat":"app","event":"first","level":"info","ts":"2026-01-01T00:00:00.000Z"})");
  EXPECT_EQ(raw[1], R"({"cat":"app","conn_id":"c-1","event":"second","fields":{"big":18446744073709551615,)"
                    R"("neg":-3,"nested":{"a":"203.0.113.x","z":1},"ratio":1.5,"user":"email:)" +
                        base::Sha256Hex("bob@example.com").substr(0, 12) +
                        R"("},"level":"info","ts":"2026-01-01T00:00:00.123Z"})");
  EXPECT_EQ(raw[2], "");
}

// Secrets of the shapes this system writes do not reach the file, in a message or a field.
TEST_F(DiagnosticStoreTest, SecretShapesAreRedactedOnTheWayIn) {
  auto store = open();
  for (const auto& shape : testing::SecretShapes()) {
    logging::Record r = rec("shape");
    // Placed once directly in a field and once a level deeper, so redaction has to descend into
    // nested objects.
    r.Fields = {{"msg", shape.text}, {"nested", {{"detail", shape.text}}}};
    EXPECT_FALSE(store->Record(r));
  }
  std::string written = content();
  // One line per shape plus the empty last piece: without this the search below could pass because
  // nothing was written.
  EXPECT_EQ(base::Split(written, "\n").size(), testing::SecretShapes().size() + 1);
  for (const auto& shape : testing::SecretShapes()) {
    EXPECT_EQ(written.find(shape.secret), std::string::npos) << shape.text << "\n" << written;
  }
}

TEST_F(DiagnosticStoreTest, RedactionFailureWritesNothing) {
  auto store = open();
  logging::Record r = rec("deep");
  base::Json v = 1;
  // Sixteen arrays around the 1, on top of the record's object and its fields, go past the depth
  // the redactor accepts.
  for (int i = 0; i < 16; ++i) v = base::Json::array({v});
  r.Fields = {{"v", v}};
  auto err = store->Record(r);
  EXPECT_TRUE(base::errors::Is(err, ErrLineTooDeep)) << err.Message();
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(DiagnosticStoreTest, AppendsWithinTheHourAndRewritesAfterIt) {
  auto store = open();
  EXPECT_FALSE(store->Record(rec("one")));
  // The first record of a run always rewrites: it reads what is there and replaces the file.
  EXPECT_EQ(spy_->opens, 1);
  EXPECT_EQ(spy_->replaces, 1);
  EXPECT_EQ(spy_->appends, 0);

  // Five steps of ten minutes reach 50 minutes, still under the hour since the rewrite.
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(base::minutes(10));
    EXPECT_FALSE(store->Record(rec("more")));
  }
  // Appended without reading the file again.
  EXPECT_EQ(spy_->opens, 1);
  EXPECT_EQ(spy_->replaces, 1);
  EXPECT_EQ(spy_->appends, 5);

  clock_.Advance(base::minutes(10));  // an hour since the rewrite
  // Kept for reuse below, so that the later record has exactly the time of the newest line.
  const Time late = clock_.Now();
  EXPECT_FALSE(store->Record(rec("late", late)));
  EXPECT_EQ(spy_->opens, 2);
  EXPECT_EQ(spy_->replaces, 2);
  EXPECT_EQ(spy_->appends, 5);
  EXPECT_EQ(events(), (std::vector<std::string>{"one", "more", "more", "more", "more", "more", "late"}));

  // After the clock went back the expected state is not trusted either, even for a record
  // that keeps the time order.
  clock_.SetWall(late.Add(-base::minutes(5)));
  EXPECT_FALSE(store->Record(rec("same_time", late)));
  EXPECT_EQ(spy_->replaces, 3);
  EXPECT_EQ(spy_->appends, 5);
  onlyTheLog();
}

TEST_F(DiagnosticStoreTest, FirstRecordTrimsToTheWindow) {
  Time now = clock_.Now();
  // Times sit an hour or a second on either side of the limits: 169 and 167 hours back, 61 and 59
  // seconds ahead. Lines that are not JSON, empty or undated go as well, and the survivors are put
  // in time order although seeded out of it.
  seed({lineAt("too_old", now.Add(-base::hours(24 * 7 + 1))), lineAt("week_old", now.Add(-base::hours(24 * 7 - 1))),
        "not json", lineAt("future", now.Add(base::seconds(61))), "",
        lineAt("soon", now.Add(base::seconds(59))), R"({"event":"undated"})", lineAt("recent", now.Add(-base::hours(1)))});
  auto store = open();
  EXPECT_FALSE(store->Record(rec("new")));
  EXPECT_EQ(events(), (std::vector<std::string>{"week_old", "recent", "new", "soon"}));
}

TEST_F(DiagnosticStoreTest, RecordOlderThanTheNewestLineRewritesInOrder) {
  auto store = open();
  Time now = clock_.Now();
  EXPECT_FALSE(store->Record(rec("b", now)));
  // Two seconds later than b, so it is appended; c then falls between them and forces a rewrite.
  EXPECT_FALSE(store->Record(rec("d", now.Add(base::seconds(2)))));
  EXPECT_EQ(spy_->replaces, 1);
  EXPECT_FALSE(store->Record(rec("c", now.Add(base::seconds(1)))));
  EXPECT_EQ(spy_->replaces, 2);
  EXPECT_FALSE(store->Record(rec("a", now.Add(-base::seconds(1)))));
  EXPECT_EQ(spy_->replaces, 3);
  EXPECT_EQ(events(), (std::vector<std::string>{"a", "b", "c", "d"}));
  // A record older than the window is not added by the rewrite.
  EXPECT_FALSE(store->Record(rec("ancient", now.Add(-base::hours(24 * 8)))));
  EXPECT_EQ(events(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(DiagnosticStoreTest, ChangedFileIsRewrittenNotAppended) {
  auto store = open();
  EXPECT_FALSE(store->Record(rec("one")));
  // Written without the store knowing: the size on disk no longer matches the one it remembers.
  // The clock stands still, so the three lines have the same time and keep the order in which they
  // came.
  std::ofstream(path_, std::ios::app) << lineAt("other_writer", clock_.Now()) << "\n";
  EXPECT_FALSE(store->Record(rec("two")));
  EXPECT_EQ(spy_->appends, 0);
  EXPECT_EQ(spy_->replaces, 2);
  EXPECT_EQ(events(), (std::vector<std::string>{"one", "other_writer", "two"}));
}

TEST_F(DiagnosticStoreTest, CapKeepsTheNewestLines) {
  const int64_t cap = 1000;
  auto store = open(cap);
  for (int i = 10; i < 50; ++i) {  // two digits each, so every line has the same length
    logging::Record r = rec("n" + std::to_string(i));
    r.Fields = {{"i", i}};
    EXPECT_FALSE(store->Record(r));
    clock_.Advance(base::seconds(1));
    EXPECT_LE(static_cast<int64_t>(content().size()), cap);
  }
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  // Exactly as many of the newest as fit.
  const size_t perLine = content().size() / ev.size();
  // Each line is 93 bytes with its line feed, so 10 fit into 1000 (930 bytes), and the log ends up
  // holding n40 to n49.
  EXPECT_EQ(ev.size(), static_cast<size_t>(cap) / perLine);
  EXPECT_EQ(ev.back(), "n49");
  EXPECT_EQ(ev.front(), "n" + std::to_string(50 - ev.size()));
}

TEST_F(DiagnosticStoreTest, RealCapHoldsTheFileAtTwoAndAHalfMegabytes) {
  Time now = clock_.Now();
  std::vector<std::string> seeded;
  // Each line is a little over 1000 bytes, so 3000 of them exceed 3,000,000 and the rewrite must
  // drop the oldest. Their times run from 3000 seconds to 1 second ago.
  for (int i = 0; i < 3000; ++i) seeded.push_back(lineAt("old", now.Add(base::seconds(i - 3000)), 1000));
  seed(seeded);
  auto store = open();
  EXPECT_FALSE(store->Record(rec("new")));
  std::string c = content();
  EXPECT_LE(c.size(), 2'500'000u);
  // One seeded line takes 1095 bytes with its line feed; a gap of that size would have let another
  // one in.
  EXPECT_GT(c.size(), 2'500'000u - 1100);
  EXPECT_EQ(events().back(), "new");
}

TEST_F(DiagnosticStoreTest, LongLineInTheFileIsSkippedWhole) {
  Time now = clock_.Now();
  // The padding alone exceeds the 5,000,000-byte line limit and spans many read buffers.
  std::string huge = lineAt("huge", now, 5'000'001);
  seed({lineAt("before", now.Add(-base::seconds(2))), huge, lineAt("after", now.Add(-base::seconds(1)))});
  // Calls the reader directly, since the store's smaller cap would drop such a line anyway and
  // hide the effect.
  auto read = detail::readDiagnosticLines(*RealDiagnosticFiles(), path_, now);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_NE((*read)[0].line.find("before"), std::string::npos);
  EXPECT_NE((*read)[1].line.find("after"), std::string::npos);
}

// A line that could never fit under the cap used to send the store into a rewrite that
// kept nothing: the whole log was lost and the record reported as written.
TEST_F(DiagnosticStoreTest, LineLargerThanTheCapIsRefusedAndTheLogKept) {
  auto store = open(600);
  EXPECT_FALSE(store->Record(rec("kept")));
  const std::string before = content();
  logging::Record big = rec("big");
  // The blob alone is over the cap of 600, so the record is refused before either the file or the
  // remembered state is touched.
  big.Fields = {{"blob", std::string(700, 'x')}};
  auto err = store->Record(big);
  EXPECT_TRUE(base::errors::Is(err, ErrDiagnosticLineTooLarge)) << err.Message();
  EXPECT_EQ(content(), before);
  EXPECT_FALSE(store->Record(rec("after")));
  EXPECT_EQ(events(), (std::vector<std::string>{"kept", "after"}));
}

TEST_F(DiagnosticStoreTest, OversizedLineOnDiskDoesNotEmptyTheRewrite) {
  Time now = clock_.Now();
  // The 800 bytes of padding make the second line too long for the cap of 600. It must be passed
  // over, not end the walk, or "older" would be lost.
  seed({lineAt("older", now.Add(-base::seconds(3))), lineAt("oversized", now.Add(-base::seconds(1)), 800)});
  auto store = open(600);
  EXPECT_FALSE(store->Record(rec("new")));
  EXPECT_EQ(events(), (std::vector<std::string>{"older", "new"}));
}

TEST_F(DiagnosticStoreTest, FailedRewriteLeavesTheLogAndRetries) {
  auto store = open();
  EXPECT_FALSE(store->Record(rec("one")));
  const std::string before = content();
  // A full hour makes the next record rewrite, which is where the refused rename takes effect.
  clock_.Advance(base::hours(1));
  spy_->failReplace = true;
  // The caller gets the error; the store does not hold on to the record, which is why "two" is
  // missing below.
  EXPECT_TRUE(store->Record(rec("two")));
  EXPECT_EQ(content(), before);
  spy_->failReplace = false;
  EXPECT_FALSE(store->Record(rec("three")));  // state was forgotten: a rewrite, not an append
  EXPECT_EQ(spy_->appends, 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"one", "three"}));
  onlyTheLog();
}

TEST_F(DiagnosticStoreTest, ClosedStoreDropsRecords) {
  auto store = open();
  EXPECT_EQ(store->Path(), path_);
  store->Close();
  EXPECT_FALSE(store->Record(rec("x")));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(DiagnosticStoreTest, FolderAndFileAreOwnerOnly) {
  auto store = open();
  EXPECT_FALSE(store->Record(rec("x")));
  // The folder gets 0700 when made; the file's 0600 comes from the temporary file and survives the
  // rename.
  EXPECT_EQ(fs::status(fs::path(path_).parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace ormel::logging

/*
 * Checks the diagnostics archive from the outside, by unpacking the zip bytes, and its fitting
 * step directly. A fixture gives each test a temporary folder, a fixed clock and helpers that
 * write JSON lines and read event names back. The cases cover merge order, metadata filtering,
 * redaction, and dropping the fewest oldest lines to meet a limit. For the size cases, generated
 * text that compresses poorly keeps the zip size roughly in step with the number of lines.
 */
#include "internal/logging/diagnostic_archive.h"
#include "internal/logging/testing/secret_shapes.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"

namespace ormel::logging {
namespace {

namespace fs = std::filesystem;
using base::Time;

struct Member {
  std::string data;
  int32_t method = -1;
};

// The members of a zip, by name.
std::map<std::string, Member> unzip(const std::string& bytes) {
  std::map<std::string, Member> out;
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  // ZIP_CHECKCONS asks libzip for stricter consistency checks on opening, so a damaged archive
  // fails here rather than later. A null source skips the open and ends in the same failure
  // branch.
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze) : nullptr;
  zip_error_fini(&ze);
  if (!za) {
    // A failed open does not take over the source, so it is freed here.
    if (src) zip_source_free(src);
    ADD_FAILURE() << "not a zip";
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    Member m;
    m.method = st.comp_method;
    // st.size is the uncompressed size, so a single read can fill the whole buffer.
    m.data.resize(st.size);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (f) {
      zip_fread(f, m.data.data(), st.size);
      zip_fclose(f);
    }
    out[st.name] = std::move(m);
  }
  // Nothing was changed, so the archive is discarded rather than closed; this also releases the
  // source.
  zip_discard(za);
  return out;
}

class DiagnosticArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp(fs::temp_directory_path(), "diagarchive-");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
  }
  void TearDown() override { base::RemoveAll(dir_); }

  std::string write(const std::string& name, const std::vector<std::string>& lines) {
    std::string data;
    for (const auto& l : lines) data.append(l).push_back('\n');
    std::string path = dir_ + "/" + name;
    // The call returns an error object that tests true on failure, hence EXPECT_FALSE.
    EXPECT_FALSE(base::WriteFileAtomic(path, data));
    return path;
  }
  static std::string lineAt(const std::string& event, Time t, const std::string& pad = "") {
    base::Json j = {{"ts", base::FormatRFC3339Milli(t)}, {"level", "info"}, {"cat", "app"}, {"event", event}};
    if (!pad.empty()) j["fields"] = {{"pad", pad}};
    return base::Dump(j);
  }
  static std::vector<std::string> eventsOf(const std::string& logs) {
    std::vector<std::string> out;
    for (const auto& l : base::Split(logs, "\n")) {
      // Each line ends in a newline, so splitting leaves an empty last piece to skip.
      if (!l.empty()) out.push_back(base::Parse(l)->value("event", ""));
    }
    return out;
  }

  std::string dir_;
  // 1767225600 is 2026-01-01T00:00:00Z, the same instant as the literal timestamp of event "s2"
  // below.
  base::FakeClock clock_{Time::FromUnix(1767225600)};
};

TEST_F(DiagnosticArchiveTest, MergesFilesInTimeOrderWithFilteredMetadata) {
  Time now = clock_.Now().StripMonotonic();
  // The two files interleave: d1 is 30 s old, s1 20 s, d2 10 s and s2 0 s, so plain concatenation
  // would give the wrong order. The "stale" line, 8 days old, is expected to be left out.
  std::string desktop = write("desktop.jsonl", {lineAt("d1", now.Add(-base::seconds(30))),
                                                lineAt("d2", now.Add(-base::seconds(10))),
                                                lineAt("stale", now.Add(-base::hours(24 * 8)))});
  std::string service = write("service.jsonl", {lineAt("s1", now.Add(-base::seconds(20))),
                                                R"({"ts":"2026-01-01T00:00:00.000Z","event":"s2","token":"t"})"});
  // Mixes values to keep with an unknown key, an address inside an allowed key, a switch that is
  // not a boolean and an unknown switch.
  base::Json meta = {{"product", "Koravi VPN"},
                     {"version", "1.1.6"},
                     {"os_version", "10.0.19045"},
                     {"connection_state", "connected"},
                     {"user_email", "bob@example.com"},
                     {"device_model", "Box for bob@example.com"},
                     {"switches", {{"kill_switch", true}, {"allow_lan", "yes"}, {"debug_menu", true},
                                   {"crash_reports_enabled", false}}}};
  // The path in the middle has no file; it should add no lines and must not fail the archive.
  auto zip = BuildDiagnosticArchive({desktop, dir_ + "/missing.jsonl", service}, meta, clock_);
  ASSERT_TRUE(zip.has_value()) << zip.error().Message();

  // No modification time: the DOS epoch (local header fields at offsets 10-13), whatever the
  // clock or the zone says.
  ASSERT_GE(zip->size(), 14u);
  // Time comes first, then date, each two bytes with the low byte first. Month 1 shifted left by 5
  // plus day 1 is 33, or 0x21, and the year offset from 1980 is 0.
  EXPECT_EQ(zip->substr(10, 4), std::string("\0\0\x21\0", 4));

  auto members = unzip(*zip);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members["logs.jsonl"].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(members["meta.json"].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(eventsOf(members["logs.jsonl"].data), (std::vector<std::string>{"d1", "s1", "d2", "s2"}));
  EXPECT_EQ(members["logs.jsonl"].data.find("token"), std::string::npos);  // redacted again on the way

  const std::string& metaText = members["meta.json"].data;
  // Unlike the log lines, the metadata member ends without a newline.
  EXPECT_NE(metaText.back(), '\n');
  auto m = base::Parse(metaText);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->contains("user_email"));
  // "allow_lan" goes because "yes" is a string, "debug_menu" because its name is not on the list.
  // A false value is kept, so false and absent stay distinct.
  EXPECT_EQ((*m)["switches"], (base::Json{{"kill_switch", true}, {"crash_reports_enabled", false}}));
  EXPECT_EQ((*m)["product"], "Koravi VPN");
  EXPECT_EQ((*m)["os_version"], "10.0.19045");
  // An allowed key does not exempt its value from redaction.
  EXPECT_EQ((*m)["device_model"].get<std::string>().find("bob@"), std::string::npos);
}

// A file written before a rule existed, or by another writer, is redacted again: no secret
// of the shapes this system writes reaches the archive.
TEST_F(DiagnosticArchiveTest, SecretShapesAreRedactedOnTheWayOut) {
  Time now = clock_.Now().StripMonotonic();
  std::vector<std::string> lines;
  for (const auto& shape : testing::SecretShapes()) {
    // Every line carries the clock's current time, so none can be left out for its age.
    base::Json j = {{"ts", base::FormatRFC3339Milli(now)}, {"level", "info"}, {"cat", "app"}, {"event", "shape"},
                    {"fields", {{"msg", shape.text}}}};
    lines.push_back(base::Dump(j));
  }
  auto zip = BuildDiagnosticArchive({write("old.jsonl", lines)}, base::Json::object(), clock_);
  ASSERT_TRUE(zip.has_value()) << zip.error().Message();
  auto members = unzip(*zip);
  const std::string& logs = members["logs.jsonl"].data;
  // The counts must match, which shows that redaction rewrites a line and does not drop it;
  // otherwise the search for secrets below could pass on an empty log.
  EXPECT_EQ(eventsOf(logs).size(), lines.size());
  for (const auto& shape : testing::SecretShapes()) {
    EXPECT_EQ(logs.find(shape.secret), std::string::npos) << shape.text << "\n" << logs;
  }
}

TEST_F(DiagnosticArchiveTest, SwitchesOtherThanAnObjectAreEmpty) {
  // The array holds a valid switch name, yet it has no name-to-boolean pairs and so gives an empty
  // object as well.
  for (const base::Json& v : {base::Json(true), base::Json::array({"kill_switch"}), base::Json(nullptr)}) {
    EXPECT_EQ(detail::diagnosticSwitches(v), base::Json::object()) << v.dump();
  }
  EXPECT_EQ(*detail::diagnosticMetadataLine(base::Json("not an object")), "{}");
}

// Lines of nearly incompressible text, one second apart from start, oldest first.
std::vector<detail::DiagnosticLine> noisyLines(size_t n, size_t bytes, Time start = Time::FromUnix(1767225600)) {
  // These 62 characters need no JSON escaping and carry just under 6 bits each, so Deflate can
  // save only about a quarter of the text.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The fixed seed gives the same text on each run. It must not be zero, since xorshift never
  // leaves zero.
  uint64_t x = 0x9E3779B97F4A7C15ULL;  // xorshift: cheap enough for megabytes in a debug build
  std::vector<detail::DiagnosticLine> out;
  for (size_t i = 0; i < n; ++i) {
    Time t = start.Add(base::seconds(static_cast<int64_t>(i)));
    std::string line = R"({"cat":"app","event":"e)" + std::to_string(i) + R"(","fields":{"pad":")";
    const size_t head = line.size();
    line.resize(head + bytes);
    for (size_t k = head; k < line.size(); ++k) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      line[k] = kAlphabet[(x >> 32) % 62];
    }
    line += R"("},"level":"info","ts":")" + base::FormatRFC3339Milli(t) + "\"}";
    out.push_back({t, std::move(line)});
  }
  return out;
}

// The events of a logs member, read without decoding megabytes of JSON.
std::vector<std::string> eventNames(const std::string& logs) {
  std::vector<std::string> out;
  for (size_t pos = logs.find("\"event\":\""); pos != std::string::npos; pos = logs.find("\"event\":\"", pos)) {
    // The marker is 9 characters long, so pos now stands on the first character of the name, which
    // runs to the next quote. This works because the generated names contain no escapes.
    pos += 9;
    out.push_back(logs.substr(pos, logs.find('"', pos) - pos));
  }
  return out;
}

TEST_F(DiagnosticArchiveTest, DropsTheFewestOldestLinesNeeded) {
  auto lines = noisyLines(200, 500);
  const std::string meta = R"({"product":"Koravi VPN"})";
  auto full = detail::buildDiagnosticZip(lines, 0, meta);
  ASSERT_TRUE(full.has_value());
  // The limits run from an exact fit, where nothing may be dropped, through one byte less, where
  // at least one line must go, to cuts that remove many lines.
  for (size_t limit : {full->size(), full->size() - 1, full->size() * 2 / 3, full->size() / 7}) {
    auto zip = detail::fitDiagnosticArchive(lines, meta, limit);
    ASSERT_TRUE(zip.has_value()) << limit;
    EXPECT_LE(zip->size(), limit);
    auto events = eventNames(unzip(*zip)["logs.jsonl"].data);
    // Names count up from e0, so the number dropped is also the index of the first survivor: with
    // 60 of 200 gone, 140 remain and the first is e60.
    const size_t dropped = lines.size() - events.size();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "e" + std::to_string(dropped));  // the oldest went
    EXPECT_EQ(events.back(), "e199");
    if (dropped > 0) {
      // One line fewer dropped would not fit.
      EXPECT_GT(detail::buildDiagnosticZip(lines, dropped - 1, meta)->size(), limit) << limit;
    } else {
      // All lines may survive only when the limit equals the full size; the other limits are
      // smaller.
      EXPECT_EQ(limit, full->size());
    }
  }
}

TEST_F(DiagnosticArchiveTest, MetadataAloneOverTheLimitFails) {
  auto lines = noisyLines(3, 100);
  const std::string meta = R"({"product":"Koravi VPN"})";
  // Skipping all lines gives an archive with an empty log member, the smallest that fitting can
  // reach. One byte below its size, no choice of lines can succeed.
  auto empty = detail::buildDiagnosticZip(lines, lines.size(), meta);
  auto zip = detail::fitDiagnosticArchive(lines, meta, empty->size() - 1);
  ASSERT_FALSE(zip.has_value());
  EXPECT_EQ(zip.error().Message(), "diagnostic metadata exceeds archive limit");
  // With no lines at all the search has nothing to try, so this reaches the error by the separate
  // check for an empty vector.
  EXPECT_FALSE(detail::fitDiagnosticArchive({}, meta, 10).has_value());
}

TEST_F(DiagnosticArchiveTest, RealLimitIsFiveMillionBytes) {
  // About 7.5 MB of text that compresses to about three quarters of that: past the limit.
  // Few long lines keep the number of trial builds small.
  auto lines = noisyLines(75, 100'000, clock_.Now().StripMonotonic().Add(-base::minutes(5)));
  std::vector<std::string> text;
  for (auto& l : lines) text.push_back(std::move(l.line));
  auto zip = BuildDiagnosticArchive({write("big.jsonl", text)}, base::Json::object(), clock_);
  ASSERT_TRUE(zip.has_value()) << zip.error().Message();
  EXPECT_LE(zip->size(), kDiagnosticArchiveMaxBytes);
  EXPECT_GT(zip->size(), kDiagnosticArchiveMaxBytes - 100'000);  // one line fewer dropped would not fit
  auto events = eventNames(unzip(*zip)["logs.jsonl"].data);
  ASSERT_FALSE(events.empty());
  // Fewer than 75 events proves that the limit took effect, and e74 at the end shows that the
  // newest line was kept.
  EXPECT_LT(events.size(), 75u);
  EXPECT_EQ(events.back(), "e74");
}

}  // namespace
}  // namespace ormel::logging

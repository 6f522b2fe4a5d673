/*
 * Checks FilePreferencesStore against real files in a temporary folder made afresh for each test:
 * the exact bytes, permissions and inode a save leaves, and what a load makes of missing, partial
 * and broken content. Content the store would not write itself is planted through write(), past
 * its encoder; the rest goes through its own save. The last test runs several stores over one path
 * at once, so whatever keeps them apart cannot live in a single object.
 */
#include "internal/app/preferences_store.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/routing/templates.h"

namespace ormel::app {
namespace {

namespace fs = std::filesystem;
using base::Background;
using routing::RoutingPreferences;
using routing::Rule;
using routing::Template;

class PreferencesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an unset
    // store path.
    auto dir = base::MkdirTemp(fs::temp_directory_path(), "routing-prefs-test-");
    ASSERT_TRUE(dir) << dir.error().Message();
    root_ = *dir;
    // A folder that does not exist yet: saving creates it.
    store_.Path = (fs::path(root_) / "data" / kRoutingPreferencesFileName).string();
  }
  void TearDown() override { (void)base::RemoveAll(root_); }

  // The assertions leave this helper alone, not the calling test, which goes on after recording
  // the failure. An Error is true when it holds one, so ASSERT_FALSE here means success.
  void write(const std::string& path, std::string_view text) {
    ASSERT_FALSE(base::MkdirAll(fs::path(path).parent_path()));
    ASSERT_FALSE(base::WriteFileInPlace(path, text));
  }
  // The mask drops the file type and keeps the permission and special bits, so a regular file with
  // mode 0100600 compares as 0600. If stat fails, the zeroed struct gives 0.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string root_;
  FilePreferencesStore store_;
};

TEST_F(PreferencesStoreTest, SaveWritesNormalisedIndentedFileAndLoadsItBack) {
  // The fallback reason is set here so that its absence from the file below shows that the save
  // dropped it.
  RoutingPreferences p{
      .Mode = "rules",
      .SelectedTemplateID = "streaming-eu",
      .UserRules = {Rule{.Type = "field", .Domain = {"domain:intranet.example"}, .OutboundTag = "direct"},
                    Rule{.Type = "field", .IP = {"203.0.113.0/24"}, .Port = "25", .OutboundTag = "block"}},
      .TemplateFallbackReason = "template_unavailable",
  };
  ASSERT_FALSE(store_.SaveRoutingPreferences(Background(), p));

  // Key order, two-space indent, no fallback reason, no prefix.
  EXPECT_EQ(*base::ReadFile(store_.Path),
            "{\n"
            "  \"mode\": \"rules\",\n"
            "  \"selectedTemplateId\": \"streaming-eu\",\n"
            "  \"userRules\": [\n"
            "    {\n"
            "      \"type\": \"field\",\n"
            "      \"domain\": [\n"
            "        \"domain:intranet.example\"\n"
            "      ],\n"
            "      \"outboundTag\": \"direct\"\n"
            "    },\n"
            "    {\n"
            "      \"type\": \"field\",\n"
            "      \"ip\": [\n"
            "        \"203.0.113.0/24\"\n"
            "      ],\n"
            "      \"port\": \"25\",\n"
            "      \"outboundTag\": \"block\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // The save created the folder too, so both modes come from the store: owner-only access to the
  // file and to the folder around it.
  EXPECT_EQ(modeOf(store_.Path), 0600u);
  EXPECT_EQ(modeOf(fs::path(store_.Path).parent_path().string()), 0700u);

  auto back = store_.LoadRoutingPreferences(Background());
  ASSERT_TRUE(back) << back.error().Message();
  RoutingPreferences want = p;
  want.TemplateFallbackReason.clear();
  EXPECT_EQ(*back, want);

  // Replaced whole (a new file renamed over the old one), not rewritten in place: a reader
  // that opened the old file keeps reading the old content, whole.
  struct stat before {};
  // The old file still holds its inode while the new one is written beside it, so the numbers must
  // differ after a rename. A rewrite in place would keep the number.
  ASSERT_EQ(::stat(store_.Path.c_str(), &before), 0);
  ASSERT_FALSE(store_.SaveRoutingPreferences(Background(), RoutingPreferences{}));
  struct stat after {};
  ASSERT_EQ(::stat(store_.Path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  // Empty mode and template are stored normalised, no rules as null.
  EXPECT_EQ(*base::ReadFile(store_.Path),
            "{\n  \"mode\": \"global\",\n  \"selectedTemplateId\": \"bypass-cn\",\n  \"userRules\": null\n}");
}

TEST_F(PreferencesStoreTest, LoadFillsGapsAndKeepsWhatItDoesNotKnow) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    RoutingPreferences want;
  };
  // The gaps are filled field by field: a file with just a mode keeps it and gains "bypass-cn".
  // Absent and null user rules both load as an empty list, and the unknown key "extra" is ignored.
  const Case cases[] = {
      {"missing file", std::nullopt, {.Mode = "global", .SelectedTemplateID = "bypass-cn"}},
      {"mode only", R"({"mode": "rules"})", {.Mode = "rules", .SelectedTemplateID = "bypass-cn"}},
      {"empty values", R"({"mode": "", "selectedTemplateId": "", "userRules": null})",
       {.Mode = "global", .SelectedTemplateID = "bypass-cn"}},
      {"unknown mode kept", R"({"mode": "turbo", "selectedTemplateId": "x", "extra": 1})",
       {.Mode = "turbo", .SelectedTemplateID = "x"}},
  };
  // The file is removed first so that one case cannot feed the next. In the first case not even
  // the folder exists, and the load must still give the defaults.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::Remove(store_.Path);
    if (c.file) write(store_.Path, *c.file);
    auto got = store_.LoadRoutingPreferences(Background());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // Loading never writes.
    EXPECT_EQ(base::Exists(store_.Path), c.file.has_value());
  }
}

// Broken files are refused with the decoder's error, never read as defaults.
TEST_F(PreferencesStoreTest, BrokenFilesAreRefused) {
  // The JSON after these three bytes is valid, so the mark alone must cause the refusal.
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string text;
  };
  // An empty file is not a missing one: it fails to decode and gives an error, where a missing
  // file gives the defaults.
  const Case cases[] = {
      {"byte-order mark", bom + R"({"mode": "rules"})"},
      {"truncated", R"({"mode": "ru)"},
      {"empty", ""},
      {"wrong type", R"({"mode": 5})"},
      {"rules not a list", R"({"mode": "rules", "userRules": {"type": "field"}})"},
      {"not an object", R"(["rules"])"},
  };
  const std::string templates = store_.routingTemplatePath();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(store_.Path, c.text);
    auto got = store_.LoadRoutingPreferences(Background());
    EXPECT_FALSE(got.has_value());
    // The file is left as it was.
    EXPECT_EQ(*base::ReadFile(store_.Path), c.text);
  }
  // "{}" is valid JSON but not a list, and the numeric id is a wrong type inside an otherwise good
  // list; both refuse the whole file.
  for (const auto& text : {bom + "[]", std::string("[{\"id\": 3}]"), std::string("{}"), std::string("[")}) {
    SCOPED_TRACE(text);
    write(templates, text);
    EXPECT_FALSE(store_.LoadRoutingTemplates(Background()).has_value());
  }
  // A read error that is not a missing file is an error too.
  ASSERT_FALSE(base::Remove(store_.Path));
  // A folder under the file's name makes the read fail even for root, which a permission bit would
  // not.
  ASSERT_FALSE(base::MkdirAll(store_.Path));
  EXPECT_FALSE(store_.LoadRoutingPreferences(Background()).has_value());
}

TEST_F(PreferencesStoreTest, TemplateCacheRoundTripBesideThePreferences) {
  EXPECT_EQ(store_.routingTemplatePath(),
            (fs::path(store_.Path).parent_path() / kRoutingTemplatesFileName).string());
  auto none = store_.LoadRoutingTemplates(Background());
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // The last entry goes in with its cache mark set. The mark must not reach the file, so it is
  // cleared in the expected list before the comparison.
  std::vector<Template> list = routing::BuiltInTemplates();
  list.push_back(Template{.DisplayName = "Streaming",
                          .Recommended = true,
                          .ID = "streaming-eu",
                          .Name = "Streaming",
                          .Rules = {Rule{.Type = "field", .Domain = {"geosite:netflix"}, .OutboundTag = "proxy"}},
                          .DefaultOutbound = "direct",
                          .DisplayFromCache = true});
  ASSERT_FALSE(store_.SaveRoutingTemplates(Background(), list));
  EXPECT_EQ(modeOf(store_.routingTemplatePath()), 0600u);
  const std::string text = *base::ReadFile(store_.routingTemplatePath());
  EXPECT_TRUE(text.starts_with("[\n  {\n")) << text;
  EXPECT_EQ(text.find("FromCache"), std::string::npos) << "the cache mark is never stored";

  auto back = store_.LoadRoutingTemplates(Background());
  ASSERT_TRUE(back) << back.error().Message();
  list.back().DisplayFromCache = false;
  EXPECT_EQ(*back, list);

  // An explicit cache path is used as given.
  FilePreferencesStore other(store_.Path, (fs::path(root_) / "elsewhere" / "cache.json").string());
  // An empty template list is written as "[]", unlike empty user rules, which the preferences file
  // stores as null. The save also has to create the folder "elsewhere".
  ASSERT_FALSE(other.SaveRoutingTemplates(Background(), {}));
  EXPECT_EQ(*base::ReadFile(other.TemplatePath), "[]");
}

// Writers on several threads (and several stores over the same file) leave one complete
// write each time; readers never see a half-written file.
TEST_F(PreferencesStoreTest, ConcurrentSavesAndLoadsNeverMix) {
  ASSERT_FALSE(store_.SaveRoutingPreferences(Background(), {}));
  std::atomic<int> bad{0};
  std::vector<std::jthread> threads;
  for (int w = 0; w < 4; ++w) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, w] {
      FilePreferencesStore mine(store_.Path);
      // The letter of the id tells its length: writer 2 stores 600 times "c". A mix of two writes
      // would show as a wrong length or a foreign letter.
      RoutingPreferences p{.Mode = "rules", .SelectedTemplateID = std::string(size_t(200 * (w + 1)), char('a' + w))};
      for (int i = 0; i < 50; ++i) {
        if (mine.SaveRoutingPreferences(Background(), p)) ++bad;
        auto got = mine.LoadRoutingPreferences(Background());
        if (!got) {
          ++bad;
          continue;
        }
        // The id may be another writer's, so it is checked against itself and not against p. For
        // 600 times "c", 'c' - 'a' + 1 is 3, and 200 * 3 matches.
        const std::string& id = got->SelectedTemplateID;
        const bool whole = id == "bypass-cn" ||
                           (!id.empty() && id.size() == size_t(200 * (id[0] - 'a' + 1)) &&
                            id.find_first_not_of(id[0]) == std::string::npos);
        if (!whole) ++bad;
      }
    });
  }
  // Destroying a jthread joins it, so the count is final when it is read.
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace ormel::app

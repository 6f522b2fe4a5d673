/*
 * Checks how a program path is quoted for an Exec line, and then writes, reads back and removes an
 * autostart entry in a temporary folder, so the user's own autostart folder stays untouched.
 */
#include "internal/platform/login_item.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"

namespace ormel::platform {
namespace {

namespace fs = std::filesystem;

TEST(DesktopEntryExecArgumentTest, QuotesByTheDesktopEntryRules) {
  struct Row {
    const char* path;
    const char* want;
  };
  // The wanted texts are raw strings, so backslashes count as they stand. A double quote first
  // becomes \" by quoting, then \\" by the value's own escapes; a single backslash grows to two
  // and then four.
  const Row rows[] = {
      {"/opt/koravi/KoraviVPN", R"("/opt/koravi/KoraviVPN")"},
      {"/opt/ko ravi/KoraviVPN", R"("/opt/ko ravi/KoraviVPN")"},
      {"/opt/a\"b", R"("/opt/a\\"b")"},
      {"/opt/a`b", R"("/opt/a\\`b")"},
      {"/opt/$HOME/x", R"("/opt/\\$HOME/x")"},
      {"/opt/a\\b", R"("/opt/a\\\\b")"},
      {"/opt/100%/x %u", R"("/opt/100%%/x %%u")"},
      {"/opt/a\nb", R"("/opt/a\nb")"},
  };
  for (const Row& r : rows) EXPECT_EQ(DesktopEntryExecArgument(r.path), r.want) << r.path;
}

TEST(AutostartLoginItemTest, EnableWritesTheEntryDisableTwiceSucceeds) {
  auto tmp = base::MkdirTemp(fs::temp_directory_path(), "login-item-");
  ASSERT_TRUE(tmp);
  const fs::path dir = fs::path(*tmp) / "autostart";
  auto item = NewAutostartLoginItem(dir.string());
  // An Error that is set tests true, so ASSERT_FALSE asks for success. The "autostart" folder does
  // not exist yet, so Enable has to make it.
  ASSERT_FALSE(item->Enable("/opt/Koravi $1/KoraviVPN"));
  auto text = base::ReadFile(dir / kAutostartFileName);
  ASSERT_TRUE(text);
  // The newline in front pins Exec to the start of a line.
  EXPECT_NE(text->find("\nExec=\"/opt/Koravi \\\\$1/KoraviVPN\"\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("Name=Koravi VPN\n"), std::string::npos);
  EXPECT_EQ(fs::status(dir / kAutostartFileName).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(item->Disable());
  EXPECT_FALSE(fs::exists(dir / kAutostartFileName));
  EXPECT_FALSE(item->Disable());
  // Off without the folder at all.
  EXPECT_FALSE(NewAutostartLoginItem((fs::path(*tmp) / "none").string())->Disable());
  fs::remove_all(*tmp);
}

}  // namespace
}  // namespace ormel::platform

/*
 * Checks the address rule as a table of inputs and expected messages, then the App's use of it
 * with a fake opener that notes what it was given.
 */
#include "internal/desktop/external_url.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/desktop/testing/test_app.h"
#include "internal/auth/testing/temp_dir.h"

namespace ormel::desktop {
namespace {

TEST(CheckExternalURLTest, Table) {
  struct Row {
    const char* url;
    const char* want;  // "" when allowed
  };
  const Row rows[] = {
      {"https://pay.example/checkout", ""},
      {"HTTPS://PAY.EXAMPLE/checkout", ""},
      {"https:/pay.example/checkout", "refusing to open a non-HTTPS URL"},
      {"http://pay.example/", "refusing to open a non-HTTPS URL"},
      {"file:///etc/passwd", "refusing to open a non-HTTPS URL"},
      {"javascript:alert(1)", "refusing to open a non-HTTPS URL"},
      {"-https://x", "refusing to open a non-HTTPS URL"},
      {"http://www.msftconnecttest.com/connecttest.txt", ""},
      {"HTTP://www.msftconnecttest.com/connecttest.txt", ""},
      {"http://www.msftconnecttest.com/connecttest.txt?", "refusing to open a non-HTTPS URL"},
      {"http://www.msftconnecttest.com/connecttest.txt?a=1", "refusing to open a non-HTTPS URL"},
      {"http://www.msftconnecttest.com/connecttest.txt#", "refusing to open a non-HTTPS URL"},
      {"http://www.msftconnecttest.com/connecttest.txt#top", "refusing to open a non-HTTPS URL"},
      {"http://user@www.msftconnecttest.com/connecttest.txt", "refusing to open a non-HTTPS URL"},
      {"http://www.msftconnecttest.com:8080/connecttest.txt", "refusing to open a non-HTTPS URL"},
      {"http://www.msftconnecttest.com/other.txt", "refusing to open a non-HTTPS URL"},
      {"http://evil.example/connecttest.txt", "refusing to open a non-HTTPS URL"},
      {"", "missing URL"},
  };
  for (const Row& r : rows) {
    base::Error err = checkExternalURL(r.url);
    // An empty error is mapped to "", so Message() is called on real errors alone.
    EXPECT_EQ(err ? err.Message() : "", r.want) << r.url;
  }
}

// The App trims before it checks, and hands only what passed to the opener.
TEST(OpenExternalURLTest, TrimsChecksAndOpens) {
  auth::testing::TempDir dir;
  auto opener = std::make_shared<platform::FakeOpener>();
  auto app = testing::NewAppForTests({.dataDir = dir.data(), .keyDir = dir.root() + "/keys", .opener = opener});
  // Spaces and the newline are trimmed first, so the opener gets the bare address. Text of spaces
  // alone becomes empty and gives "missing URL".
  EXPECT_FALSE(app->openExternalURL("  https://pay.example/x \n"));
  EXPECT_EQ(app->openExternalURL("   ").Message(), "missing URL");
  EXPECT_TRUE(app->openExternalURL("http://pay.example/"));
  // A path goes to the opener's separate list and needs no HTTPS prefix.
  EXPECT_FALSE(app->revealPath("/tmp/logs"));
  // One entry proves that the two refused addresses never reached the opener.
  EXPECT_EQ(opener->URLs(), std::vector<std::string>{"https://pay.example/x"});
  EXPECT_EQ(opener->Paths(), std::vector<std::string>{"/tmp/logs"});
}

}  // namespace
}  // namespace ormel::desktop

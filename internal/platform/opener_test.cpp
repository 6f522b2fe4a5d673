#include "internal/platform/opener.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace ormel::platform {
namespace {

namespace fs = std::filesystem;

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp(::testing::TempDir(), "opener-");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
    // Writes its argument count and then each argument on a line of its own.
    stub_ = dir_ + "/stub-open";
    ASSERT_FALSE(base::WriteFileAtomic(stub_,
                                       "#!/bin/sh\n"
                                       "out=\"$(dirname \"$0\")/args.$$\"\n"
                                       "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$out.tmp\"\n"
                                       "mv \"$out.tmp\" \"$out\"\n",
                                       0700));
  }
  void TearDown() override { base::RemoveAll(dir_); }

  // The argument lists the stub recorded, one per run.
  std::vector<std::vector<std::string>> runs() {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name.rfind("args.", 0) != 0 || name.ends_with(".tmp")) continue;
      auto text = base::ReadFile(e.path());
      if (!text) continue;
      auto lines = base::Split(*text, "\n");
      if (!lines.empty() && lines.back().empty()) lines.pop_back();
      out.push_back(lines);
    }
    return out;
  }

  std::string dir_;
  std::string stub_;
};

// The address reaches the program whole, as its one argument, whatever it holds.
TEST_F(OpenerTest, HandsTheTargetAsOneArgument) {
  const std::string url = "https://pay.example/checkout?a=1&b=$(touch x) ; rm -rf \"/\" 'q'";
  {
    auto opener = NewProgramOpener(stub_);
    EXPECT_FALSE(opener->OpenURL(url));
  }  // destroying the opener waits for its children
  auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (std::vector<std::string>{"1", url}));
  EXPECT_FALSE(fs::exists(dir_ + "/x"));
}

// Nothing that starts with "-" reaches the program as an option; a relative path is made
// absolute first.
TEST_F(OpenerTest, NeverAnOption) {
  fs::path cwd = fs::current_path();
  {
    auto opener = NewProgramOpener(stub_);
    EXPECT_TRUE(base::errors::Is(opener->OpenURL("--help"), ErrOptionLikeArgument));
    EXPECT_TRUE(base::errors::Is(opener->OpenURL(""), ErrOptionLikeArgument));
    EXPECT_FALSE(opener->RevealPath("-logs"));
  }
  auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (std::vector<std::string>{"1", (cwd / "-logs").string()}));
}

TEST_F(OpenerTest, AMissingProgramIsTheStartError) {
  auto opener = NewProgramOpener(dir_ + "/no-such-opener");
  base::Error err = opener->OpenURL("https://example.test/");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no-such-opener"), std::string::npos) << err;
}

TEST(FakeOpenerTest, RecordsAndFails) {
  FakeOpener f;
  EXPECT_FALSE(f.OpenURL("https://a.test/"));
  EXPECT_FALSE(f.RevealPath("/tmp/logs"));
  base::Error boom = base::errors::New("boom");
  f.Fail(boom);
  EXPECT_EQ(f.OpenURL("https://b.test/"), boom);
  EXPECT_EQ(f.URLs(), std::vector<std::string>{"https://a.test/"});
  EXPECT_EQ(f.Paths(), std::vector<std::string>{"/tmp/logs"});
}

}  // namespace
}  // namespace ormel::platform

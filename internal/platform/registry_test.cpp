#include "internal/platform/registry.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/platform/winerror.h"

namespace ormel::platform {
namespace {

class RegistryTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      auto dir = base::MkdirTemp(::testing::TempDir(), "registry-");
      ASSERT_TRUE(dir);
      dir_ = *dir;
      reg_ = NewFileRegistry(dir_ + "/root");
    } else {
      reg_ = std::make_shared<FakeRegistry>();
    }
  }
  void TearDown() override {
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
  }
  std::string dir_;
  std::shared_ptr<Registry> reg_;
};

TEST_P(RegistryTest, KeysValuesAndSubkeys) {
  const std::string key = "HKLM\\Software\\Koravi VPN\\Network";
  EXPECT_TRUE(IsWinError(reg_->OpenKey(key), kErrorFileNotFound));
  EXPECT_TRUE(IsWinError(reg_->GetString(key, "CreatedRoutes").error(), kErrorFileNotFound));
  EXPECT_TRUE(IsWinError(reg_->SetString(key, "CreatedRoutes", "[]"), kErrorFileNotFound));
  ASSERT_FALSE(reg_->CreateKey(key));
  ASSERT_FALSE(reg_->CreateKey(key));  // existing: success, values kept below
  EXPECT_FALSE(reg_->OpenKey(key));
  EXPECT_TRUE(IsWinError(reg_->GetString(key, "CreatedRoutes").error(), kErrorFileNotFound));
  ASSERT_FALSE(reg_->SetString(key, "CreatedRoutes", "[{\"a\":1}]"));
  ASSERT_FALSE(reg_->CreateKey(key));
  EXPECT_EQ(reg_->GetString(key, "CreatedRoutes").value(), "[{\"a\":1}]");

  const std::string policy = "HKLM\\SYSTEM\\DnsPolicyConfig";
  ASSERT_FALSE(reg_->CreateKey(policy + "\\{B}"));
  ASSERT_FALSE(reg_->CreateKey(policy + "\\{A}\\Deep"));
  EXPECT_EQ(reg_->SubKeys(policy).value(), (std::vector<std::string>{"{A}", "{B}"}));
  ASSERT_FALSE(reg_->DeleteKey(policy + "\\{A}"));
  EXPECT_EQ(reg_->SubKeys(policy).value(), (std::vector<std::string>{"{B}"}));
  EXPECT_TRUE(IsWinError(reg_->DeleteKey(policy + "\\{A}"), kErrorFileNotFound));
  EXPECT_TRUE(IsWinError(reg_->SubKeys("HKLM\\Nothing").error(), kErrorFileNotFound));
}

TEST_P(RegistryTest, RefusesComponentsThatLeaveTheRoot) {
  for (const char* bad : {"HKLM\\..\\x", "HKLM\\.values.json", "HKLM\\a/b", "HKLM\\\\x", ""}) {
    EXPECT_TRUE(reg_->CreateKey(bad)) << bad;
  }
}

TEST_P(RegistryTest, TypedValuesKeepMissingAndWrongTypeApart) {
  const std::string key = "HKLM\\Software\\Koravi VPN\\KillSwitch";
  EXPECT_TRUE(IsWinError(reg_->GetDWORD(key, "Active").error(), kErrorFileNotFound));
  EXPECT_TRUE(IsWinError(reg_->SetDWORD(key, "Active", 1), kErrorFileNotFound));
  ASSERT_FALSE(reg_->CreateKey(key));
  EXPECT_TRUE(IsWinError(reg_->GetDWORD(key, "Active").error(), kErrorFileNotFound));
  ASSERT_FALSE(reg_->SetDWORD(key, "Active", 1));
  ASSERT_FALSE(reg_->SetDWORD(key, "Big", 0xFFFFFFFFu));
  ASSERT_FALSE(reg_->SetString(key, "PublicDefaultOutboundAction", "Block"));
  EXPECT_EQ(reg_->GetDWORD(key, "Active").value(), 1u);
  EXPECT_EQ(reg_->GetDWORD(key, "Big").value(), 0xFFFFFFFFu);
  EXPECT_TRUE(base::errors::Is(reg_->GetDWORD(key, "PublicDefaultOutboundAction").error(), ErrUnexpectedType));
  EXPECT_TRUE(base::errors::Is(reg_->GetString(key, "Active").error(), ErrUnexpectedType));
  EXPECT_FALSE(IsWinError(reg_->GetString(key, "Active").error(), kErrorFileNotFound));
  // Setting replaces a value of the other type.
  ASSERT_FALSE(reg_->SetString(key, "Active", "1"));
  EXPECT_TRUE(base::errors::Is(reg_->GetDWORD(key, "Active").error(), ErrUnexpectedType));
  ASSERT_FALSE(reg_->SetDWORD(key, "Active", 0));
  EXPECT_EQ(reg_->GetDWORD(key, "Active").value(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Forms, RegistryTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "File" : "Fake"; });

}  // namespace
}  // namespace ormel::platform

/*
 * Holds the file-backed and the in-memory registry to one contract by running the same
 * parameterised tests over both: missing keys, typed values, subkeys, deletion and refused names.
 * A separate test for the file form puts foreign objects where a key's values belong and expects
 * quick failure and a clean recovery. Throughout, a base::Error is true when it holds an error, so
 * ASSERT_FALSE around a call means that it succeeded, while a base::Result is true when it holds a
 * value.
 */
#include "internal/platform/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/platform/winerror.h"

namespace ormel::platform {
namespace {

// The parameter picks the form: true for the file store, false for the fake. Each test gets a new
// registry, so no key carries over from one to the next.
class RegistryTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      auto dir = base::MkdirTemp(::testing::TempDir(), "registry-");
      ASSERT_TRUE(dir);
      dir_ = *dir;
      // The store's root is a subfolder that does not exist yet, so the store has to make it on
      // the first write.
      reg_ = NewFileRegistry(dir_ + "/root");
    } else {
      reg_ = std::make_shared<FakeRegistry>();
    }
  }
  void TearDown() override {
    // Only the file form sets dir_; for the fake it stays empty and nothing is removed.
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
  // Creating "Deep" also makes its parent "{A}". The two keys are made in the order B, A, so the
  // listing below proves both the sorting and that "Deep", not being a direct subkey, is left out.
  ASSERT_FALSE(reg_->CreateKey(policy + "\\{A}\\Deep"));
  EXPECT_EQ(reg_->SubKeys(policy).value(), (std::vector<std::string>{"{A}", "{B}"}));
  ASSERT_FALSE(reg_->DeleteKey(policy + "\\{A}"));
  EXPECT_EQ(reg_->SubKeys(policy).value(), (std::vector<std::string>{"{B}"}));
  EXPECT_TRUE(IsWinError(reg_->DeleteKey(policy + "\\{A}"), kErrorFileNotFound));
  EXPECT_TRUE(IsWinError(reg_->SubKeys("HKLM\\Nothing").error(), kErrorFileNotFound));
}

TEST_P(RegistryTest, RefusesComponentsThatLeaveTheRoot) {
  // In turn: a parent step, the name of the store's own values file, a slash, an empty component
  // in the middle, and an empty path.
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
  // The largest DWORD, 4294967295, would come back changed from a store that kept it as a signed
  // 32-bit number.
  ASSERT_FALSE(reg_->SetDWORD(key, "Big", 0xFFFFFFFFu));
  ASSERT_FALSE(reg_->SetString(key, "PublicDefaultOutboundAction", "Block"));
  EXPECT_EQ(reg_->GetDWORD(key, "Active").value(), 1u);
  EXPECT_EQ(reg_->GetDWORD(key, "Big").value(), 0xFFFFFFFFu);
  EXPECT_TRUE(base::errors::Is(reg_->GetDWORD(key, "PublicDefaultOutboundAction").error(), ErrUnexpectedType));
  EXPECT_TRUE(base::errors::Is(reg_->GetString(key, "Active").error(), ErrUnexpectedType));
  // A caller that takes error 2 for "not set" must not get it for a value that exists with another
  // type.
  EXPECT_FALSE(IsWinError(reg_->GetString(key, "Active").error(), kErrorFileNotFound));
  // Setting replaces a value of the other type.
  ASSERT_FALSE(reg_->SetString(key, "Active", "1"));
  EXPECT_TRUE(base::errors::Is(reg_->GetDWORD(key, "Active").error(), ErrUnexpectedType));
  ASSERT_FALSE(reg_->SetDWORD(key, "Active", 0));
  EXPECT_EQ(reg_->GetDWORD(key, "Active").value(), 0u);
}

TEST_P(RegistryTest, DeletingOneValueKeepsTheOthers) {
  const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  EXPECT_TRUE(IsWinError(reg_->DeleteValue(key, "ProxyServer"), kErrorFileNotFound)) << "no key";
  ASSERT_FALSE(reg_->CreateKey(key));
  ASSERT_FALSE(reg_->SetString(key, "ProxyServer", "127.0.0.1:10809"));
  ASSERT_FALSE(reg_->SetDWORD(key, "ProxyEnable", 1));
  ASSERT_FALSE(reg_->DeleteValue(key, "ProxyServer"));
  EXPECT_TRUE(IsWinError(reg_->GetString(key, "ProxyServer").error(), kErrorFileNotFound));
  EXPECT_TRUE(IsWinError(reg_->DeleteValue(key, "ProxyServer"), kErrorFileNotFound)) << "already gone";
  // The neighbouring value must survive both the deletion and the failed second attempt.
  EXPECT_EQ(reg_->GetDWORD(key, "ProxyEnable").value(), 1u);
}

// What a neighbour may put in place of a key's values: a FIFO must not hang the store, a huge
// file must not be read, a link must not be followed. Each read fails at once and the key can
// be made anew.
TEST(FileRegistry, AFIFOAHugeFileOrALinkInPlaceOfTheValuesFailsAtOnce) {
  auto dir = base::MkdirTemp(::testing::TempDir(), "registry-");
  ASSERT_TRUE(dir);
  auto reg = NewFileRegistry(*dir + "/root");
  const std::string key = "HKLM\\Software\\Koravi VPN\\KillSwitch";
  // Spells out the file form's layout, one folder per key component, so it must change along with
  // that layout.
  const std::string values = *dir + "/root/HKLM/Software/Koravi VPN/KillSwitch/.values.json";
  ASSERT_FALSE(base::WriteFileAtomic(*dir + "/real.json", R"({"Active":1})"));
  const std::vector<std::pair<const char*, std::function<bool()>>> cases = {
      {"fifo", [&] { return ::mkfifo(values.c_str(), 0600) == 0; }},
      {"huge", [&] { return !base::WriteFileAtomic(values, "") && ::truncate(values.c_str(), int64_t(1) << 30) == 0; }},
      {"link", [&] { return ::symlink((*dir + "/real.json").c_str(), values.c_str()) == 0; }},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    // Makes the folder that the planted object goes into. No values file may be there yet, or
    // mkfifo and symlink would fail; the DeleteKey that ends each round sees to that.
    ASSERT_FALSE(reg->CreateKey(key));
    ASSERT_TRUE(plant());
    const base::Time from = base::RealClock().Now();
    auto v = reg->GetDWORD(key, "Active");
    EXPECT_FALSE(v);
    // The write has to fail as well, instead of replacing or following what was planted.
    EXPECT_TRUE(reg->SetDWORD(key, "Active", 0));
    // One limit for the read and the write together; a plain blocking open of a FIFO for reading
    // would wait for a writer that never comes.
    EXPECT_LT(base::RealClock().Since(from), std::chrono::seconds(2));
    // Deleting the key takes the planted object with it, so the same path works normally again.
    ASSERT_FALSE(reg->DeleteKey(key));
    ASSERT_FALSE(reg->CreateKey(key));
    ASSERT_FALSE(reg->SetDWORD(key, "Active", 0));
    EXPECT_EQ(reg->GetDWORD(key, "Active").value(), 0u);
    ASSERT_FALSE(reg->DeleteKey(key));
  }
  // The rounds wrote 0 to "Active", so a 1 still in the link's target shows that no write reached
  // it.
  EXPECT_EQ(base::ReadFile(*dir + "/real.json").value_or(""), R"({"Active":1})") << "written through the link";
  (void)base::RemoveAll(*dir);
}

// The suffix turns the parameter into a readable test name ending in "File" or "Fake".
INSTANTIATE_TEST_SUITE_P(Forms, RegistryTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "File" : "Fake"; });

}  // namespace
}  // namespace ormel::platform

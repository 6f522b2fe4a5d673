/*
 * Exercises protection and unprotection against real key files, with a new temporary root for each
 * fixture test. Protecting creates the key on first use, and the tests then inspect, damage, swap
 * or share that key and its blobs to check which combinations are refused. Every fixture test
 * passes its key folder through the options, so the user's own key folder stays out of play. The
 * last test needs no files; it changes process-wide environment variables and puts them back.
 */
#include "internal/platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/base/files.h"

namespace ormel::platform {
namespace {

namespace fs = std::filesystem;

class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A TMPDIR that is set but empty counts as unset.
    const char* t = std::getenv("TMPDIR");
    auto d = base::MkdirTemp(t && *t ? t : "/tmp", "dp_test-");
    ASSERT_TRUE(d) << d.error();
    root_ = *d;
    // Only the root exists at this point; the first protection has to create this folder itself,
    // which the mode checks rely on.
    opts_.key_dir = root_ + "/keys";
  }
  void TearDown() override { base::RemoveAll(root_); }
  std::string keyPath() const { return opts_.key_dir + "/" + std::string(kDataProtectionKeyFileName); }

  std::string root_;
  DataProtectionOptions opts_;
};

TEST_F(DataProtectionTest, RoundTripNeverHoldsThePlainTextAndMakesAPrivateKey) {
  const std::string secret = "tok-abcdef-0123456789";
  auto blob = ProtectData(secret, "Koravi VPN session token", opts_);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(blob->find(secret), std::string::npos);
  auto again = ProtectData(secret, "Koravi VPN session token", opts_);
  ASSERT_TRUE(again);
  EXPECT_NE(*blob, *again) << "a fresh nonce for every protection";

  auto plain = UnprotectData(*blob, opts_);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, secret);

  struct stat st{};
  ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(opts_.key_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DataProtectionTest, DamagedOrForeignBlobsFail) {
  auto blob = ProtectData("secret", "d", opts_);
  ASSERT_TRUE(blob);
  struct Case {
    const char* name;
    std::string blob;
  };
  std::string flipped = *blob;
  // The 16-byte tag ends the blob, so the six cipher bytes of "secret" lie 22 to 17 bytes from the
  // end; 20 from the end is the third of them.
  flipped[flipped.size() - 20] ^= 0x01;  // cipher text
  std::string desc = *blob;
  // Four bytes of "ODP1" and two of length come first, so offset 6 is the single description byte
  // "d".
  desc[6] = 'x';  // the authenticated description
  std::vector<Case> cases = {
      {"empty", ""},
      {"not ours", "plain text token"},
      {"truncated", blob->substr(0, blob->size() - 1)},
      {"flipped", flipped},
      {"description changed", desc},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(UnprotectData(c.blob, opts_)) << c.name;
  }

  DataProtectionOptions other{root_ + "/other-user"};
  // Gives the other folder a key of its own, so the failure below comes from a mismatch and not
  // from a missing key.
  ASSERT_TRUE(ProtectData("x", "d", other));
  auto res = UnprotectData(*blob, other);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("another key"), std::string::npos) << res.error();
}

TEST_F(DataProtectionTest, UnprotectWithoutAKeyFailsAndMakesNone) {
  // The explicit length 6 keeps the two zero bytes, where a plain C string would stop. They
  // announce an empty description, and the 40 bytes that follow cover a 12-byte nonce, 12 bytes of
  // cipher text and a 16-byte tag, so the layout is valid and the absent key decides the result.
  auto res = UnprotectData(std::string("ODP1\0\0", 6) + std::string(40, 'a'), opts_);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::IsNotExist(res.error())) << res.error();
  EXPECT_FALSE(base::Exists(keyPath()));
}

TEST_F(DataProtectionTest, RefusesAKeyFileOthersCouldReadOrThatIsALink) {
  ASSERT_TRUE(ProtectData("x", "d", opts_));
  ASSERT_EQ(::chmod(keyPath().c_str(), 0644), 0);
  auto res = ProtectData("x", "d", opts_);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("open to other users"), std::string::npos) << res.error();
  // Refused, not replaced.
  struct stat st{};
  ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  DataProtectionOptions linked{root_ + "/linked"};
  // MkdirAll returns an error, so false here means the folder was made.
  ASSERT_FALSE(base::MkdirAll(linked.key_dir));
  // Restores the owner-only mode, so the link's target is acceptable in itself and only the link
  // can be the ground for refusal.
  ASSERT_EQ(::chmod(keyPath().c_str(), 0600), 0);
  fs::create_symlink(keyPath(), linked.key_dir + "/" + std::string(kDataProtectionKeyFileName));
  res = ProtectData("x", "d", linked);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("symbolic link"), std::string::npos) << res.error();

  DataProtectionOptions shortKey{root_ + "/short"};
  ASSERT_FALSE(base::MkdirAll(shortKey.key_dir));
  ASSERT_FALSE(base::WriteFileAtomic(shortKey.key_dir + "/" + std::string(kDataProtectionKeyFileName), "abc", 0600));
  EXPECT_FALSE(ProtectData("x", "d", shortKey));
}

TEST_F(DataProtectionTest, ConcurrentFirstUseAgreesOnOneKey) {
  std::vector<std::string> blobs(8);
  {
    // The inner scope joins the threads when it ends, so the blobs are read only after the last
    // write. Each thread writes its own element, which needs no lock.
    std::vector<std::jthread> ts;
    for (size_t i = 0; i < blobs.size(); ++i) {
      ts.emplace_back([&, i] {
        auto b = ProtectData("same", "d", opts_);
        // A failed protection leaves its slot empty, and an empty blob does not unprotect, so the
        // failure shows up in the loop below.
        if (b) blobs[i] = *b;
      });
    }
  }
  for (const auto& b : blobs) {
    auto p = UnprotectData(b, opts_);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, "same");
  }
}

TEST(DataProtectionKeyDir, EnvironmentOverridesThenConfigFolder) {
  const char* oldKey = std::getenv("ORMEL_DATA_PROTECTION_KEY_DIR");
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv and unsetenv can invalidate what getenv returned; afterwards the old
  // pointers serve only as "was it set" flags.
  std::string savedKey = oldKey ? oldKey : "", savedXdg = oldXdg ? oldXdg : "";
  ::setenv("ORMEL_DATA_PROTECTION_KEY_DIR", "/srv/keys", 1);
  EXPECT_EQ(DataProtectionKeyDir(), "/srv/keys");
  ::unsetenv("ORMEL_DATA_PROTECTION_KEY_DIR");
  ::setenv("XDG_CONFIG_HOME", "/home/u/.cfg", 1);
  EXPECT_EQ(DataProtectionKeyDir(), "/home/u/.cfg/ormel-data-protection");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative folder is passed over, so the result must not be built from it.
  EXPECT_NE(DataProtectionKeyDir(), "relative/ormel-data-protection");
  // If it was unset at the start, the unsetenv above has already restored that.
  if (oldKey) ::setenv("ORMEL_DATA_PROTECTION_KEY_DIR", savedKey.c_str(), 1);
  if (oldXdg) {
    ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace ormel::platform

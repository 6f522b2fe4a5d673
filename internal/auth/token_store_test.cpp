/*
 * Checks ProtectedTokenStore on real files with the platform codec: saving, migration from
 * token.txt, clearing, and content that does not decrypt. Tests plant files directly to set up a
 * starting state, then look at both the token returned and which of the two files remain.
 * LoadToken and HasToken are checked separately because they can disagree: one needs readable
 * content, the other only a file.
 */
#include "internal/auth/token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"

namespace ormel::auth {
namespace {

using base::Background;

// Permission bits without the file type. A failed stat gives 0, which equals neither 0600 nor
// 0700, so a missing file fails the comparison.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    store_ = NewTokenStore(dir_.data(), dir_.keys());
  }
  std::string read(std::string_view name) {
    auto r = base::ReadFile(dir_.file(name));
    return r ? *r : "<missing>";
  }

  testing::TempDir dir_;
  std::shared_ptr<ProtectedTokenStore> store_;
};

TEST_F(TokenStoreTest, SavedTokenIsProtectedPrivateAndReadBackTrimmed) {
  EXPECT_EQ(store_->Codec->Name(), "dpapi");
  ASSERT_FALSE(base::MkdirAll(dir_.data()));
  // Planted before the save and never loaded, so its removal below is the work of SaveToken, not
  // of a migration.
  ASSERT_FALSE(base::WriteFileAtomic(dir_.file("token.txt"), "old-plain"));
  ASSERT_FALSE(store_->SaveToken(Background(), "  secret-token-123 \n"));

  std::string blob = read("token.bin");
  EXPECT_EQ(blob.find("secret-token-123"), std::string::npos) << "never the token in the clear";
  EXPECT_EQ(modeOf(dir_.file("token.bin")), 0600u);
  EXPECT_FALSE(base::Exists(dir_.file("token.txt"))) << "the plain file goes once the protected one is written";
  EXPECT_FALSE(base::Exists(dir_.file("token.bin.tmp")));

  auto tok = store_->LoadToken(Background());
  ASSERT_TRUE(tok) << tok.error();
  EXPECT_EQ(*tok, "secret-token-123");
  EXPECT_TRUE(store_->HasToken());
}

TEST_F(TokenStoreTest, CreatesAMissingDataFolderOwnerOnly) {
  // None of the parent folders exist yet, so SaveToken has to create the whole path.
  auto nested = NewTokenStore(dir_.data() + "/a/b", dir_.keys());
  ASSERT_FALSE(nested->SaveToken(Background(), "t"));
  EXPECT_EQ(modeOf(dir_.data() + "/a/b"), 0700u);
}

TEST_F(TokenStoreTest, LegacyPlainTokenIsMigrated) {
  ASSERT_FALSE(base::MkdirAll(dir_.data()));
  ASSERT_FALSE(base::WriteFileAtomic(dir_.file("token.txt"), "  legacy-tok\r\n"));
  auto tok = store_->LoadToken(Background());
  ASSERT_TRUE(tok) << tok.error();
  EXPECT_EQ(*tok, "legacy-tok");
  EXPECT_TRUE(base::Exists(dir_.file("token.bin")));
  EXPECT_FALSE(base::Exists(dir_.file("token.txt")));
  // With token.txt gone, this second load can only come from token.bin.
  EXPECT_EQ(*store_->LoadToken(Background()), "legacy-tok");
}

TEST_F(TokenStoreTest, BlankLegacyTokenIsDeleted) {
  ASSERT_FALSE(base::MkdirAll(dir_.data()));
  // SaveToken would refuse a blank token, so migrateLegacy deletes the file itself and no
  // token.bin appears.
  ASSERT_FALSE(base::WriteFileAtomic(dir_.file("token.txt"), " \n\t"));
  auto tok = store_->LoadToken(Background());
  ASSERT_TRUE(tok);
  EXPECT_EQ(*tok, "");
  EXPECT_FALSE(base::Exists(dir_.file("token.txt")));
  EXPECT_FALSE(base::Exists(dir_.file("token.bin")));
  EXPECT_FALSE(store_->HasToken());
}

TEST_F(TokenStoreTest, TokenThatDoesNotDecryptIsNoTokenButStillPresent) {
  ASSERT_FALSE(store_->SaveToken(Background(), "mine"));
  // The same folder read with another user's key, and a damaged file.
  platform::DataProtectionOptions otherKeys{dir_.root() + "/other-keys"};
  ASSERT_TRUE(platform::ProtectData("x", "d", otherKeys));  // that user has a key of their own
  auto foreign = NewTokenStore(dir_.data(), otherKeys);
  auto tok = foreign->LoadToken(Background());
  // A failed decryption is a successful Result holding "", so tok is true here and after the
  // damaged file below.
  ASSERT_TRUE(tok) << tok.error();
  EXPECT_EQ(*tok, "");

  ASSERT_FALSE(base::WriteFileAtomic(dir_.file("token.bin"), "garbage bytes"));
  tok = store_->LoadToken(Background());
  ASSERT_TRUE(tok) << tok.error();
  EXPECT_EQ(*tok, "");
  EXPECT_TRUE(store_->HasToken()) << "presence looks at the file, not its content";
}

TEST_F(TokenStoreTest, BlankTokenIsRefusedAndNothingChanges) {
  ASSERT_FALSE(store_->SaveToken(Background(), "keep"));
  std::string before = read("token.bin");
  // The blank check comes before encryption and writing, so the stored file must stay the same
  // byte for byte.
  base::Error e = store_->SaveToken(Background(), " \t\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "refusing to save an empty token");
  EXPECT_EQ(read("token.bin"), before);
}

TEST_F(TokenStoreTest, ClearRemovesBothFilesAndAMissingFileIsFine) {
  // Neither file exists yet, nor does the data folder.
  EXPECT_FALSE(store_->ClearToken(Background()));
  ASSERT_FALSE(store_->SaveToken(Background(), "t"));
  // Written after the save, because SaveToken would have removed it; this gives ClearToken both
  // files at once.
  ASSERT_FALSE(base::WriteFileAtomic(dir_.file("token.txt"), "plain"));
  EXPECT_FALSE(store_->ClearToken(Background()));
  EXPECT_FALSE(base::Exists(dir_.file("token.bin")));
  EXPECT_FALSE(base::Exists(dir_.file("token.txt")));
  EXPECT_FALSE(store_->HasToken());
  auto tok = store_->LoadToken(Background());
  ASSERT_TRUE(tok);
  EXPECT_EQ(*tok, "");
}

TEST_F(TokenStoreTest, CodecRefusesEmptyInput) {
  // The codec is called directly, since the store's own blank check would refuse the input before
  // Encrypt saw it.
  dpapiCodec c(dir_.keys());
  auto e = c.Encrypt("");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "nothing to encrypt");
  auto d = c.Decrypt("");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "nothing to decrypt");
}

}  // namespace
}  // namespace ormel::auth

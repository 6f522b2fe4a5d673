/*
 * Keeps one token in an encrypted file and moves an older plain-text copy into it. LoadToken turns
 * to migrateLegacy only when the encrypted file does not exist. Migration goes through SaveToken,
 * which writes the encrypted file before it removes the plain one, so a failed write does not lose
 * the token.
 */
#include "internal/auth/token_store.h"

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace ormel::auth {

namespace errors = base::errors;
namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Result;

Result<std::string> dpapiCodec::Encrypt(std::string_view data) const {
  if (data.empty()) return Fail(errors::New("nothing to encrypt"));
  return platform::ProtectData(data, kTokenDescription, opts_);
}

Result<std::string> dpapiCodec::Decrypt(std::string_view data) const {
  if (data.empty()) return Fail(errors::New("nothing to decrypt"));
  return platform::UnprotectData(data, opts_);
}

std::shared_ptr<ProtectedTokenStore> NewTokenStore(const std::string& folder, platform::DataProtectionOptions opts) {
  auto s = std::make_shared<ProtectedTokenStore>();
  s->Path = (fs::path(folder) / kTokenFileName).string();
  s->LegacyPath = (fs::path(folder) / kLegacyTokenFileName).string();
  s->Codec = std::make_shared<dpapiCodec>(std::move(opts));
  return s;
}

Result<std::string> ProtectedTokenStore::LoadToken(const base::Context& ctx) {
  auto raw = base::ReadStateFile(Path);
  if (!raw) {
    // Only absence leads to migration: a token.bin that cannot be read or decrypted does not bring
    // token.txt back into use.
    if (base::IsNotExist(raw.error())) return migrateLegacy(ctx);
    return Fail(raw.error());
  }
  if (!Codec) return std::string();
  auto plain = Codec->Decrypt(*raw);
  // The file is left in place, so HasToken still answers true after this.
  if (!plain) return std::string();
  return base::TrimSpace(*plain);
}

Result<std::string> ProtectedTokenStore::migrateLegacy(const base::Context& ctx) {
  if (LegacyPath.empty()) return std::string();
  auto raw = base::ReadStateFile(LegacyPath);
  if (!raw) {
    if (base::IsNotExist(raw.error())) return std::string();
    return Fail(raw.error());
  }
  std::string token = base::TrimSpace(*raw);
  if (token.empty()) {
    // Left in place, a blank file would keep HasToken true.
    base::Remove(LegacyPath);
    return std::string();
  }
  // A failed save leaves the plain file for the next try; the token still works now.
  (void)SaveToken(ctx, token);
  return token;
}

Error ProtectedTokenStore::SaveToken(const base::Context&, std::string_view token_in) {
  std::string token = base::TrimSpace(token_in);
  if (token.empty()) return errors::New("refusing to save an empty token");
  if (!Codec) return errors::New("token store has no codec");
  // Encrypted before the disk is touched, so a codec failure leaves the stored token as it was.
  auto blob = Codec->Encrypt(token);
  if (!blob) return blob.error();
  if (Error e = base::MkdirAll(fs::path(Path).parent_path(), 0700)) return e;
  if (Error e = base::WriteStateFile(Path, *blob, 0600)) return e;
  // The result is ignored because the new token is already in effect: LoadToken reads Path first.
  if (!LegacyPath.empty()) base::Remove(LegacyPath);
  return {};
}

Error ProtectedTokenStore::ClearToken(const base::Context&) {
  if (Error e = base::Remove(Path)) return e;
  if (!LegacyPath.empty()) base::Remove(LegacyPath);
  return {};
}

bool ProtectedTokenStore::HasToken() const {
  return base::Exists(Path) || (!LegacyPath.empty() && base::Exists(LegacyPath));
}

}  // namespace ormel::auth

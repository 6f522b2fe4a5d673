#pragma once
// The stored bearer token: protected for the current user in token.bin, with the plain
// token.txt of earlier versions migrated on first read and then removed.
//
// A token that cannot be unprotected (a data folder copied from another user or machine, a
// damaged file) counts as no token: the user is simply signed out, never shown an error.
// No lock and no state beyond the paths; the session coordinator serialises changes.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/platform/data_protection.h"

namespace ormel::auth {

inline constexpr std::string_view kTokenFileName = "token.bin";
inline constexpr std::string_view kLegacyTokenFileName = "token.txt";
inline constexpr std::string_view kTokenDescription = "Koravi VPN session token";

class TokenCodec {
 public:
  virtual ~TokenCodec() = default;
  virtual base::Result<std::string> Decrypt(std::string_view data) const = 0;
  virtual base::Result<std::string> Encrypt(std::string_view data) const = 0;
  virtual std::string Name() const = 0;
};

// The platform's data protection in the current user's scope.
class dpapiCodec final : public TokenCodec {
 public:
  // The options only move the key (tests); the programs use the defaults.
  explicit dpapiCodec(platform::DataProtectionOptions opts = {}) : opts_(std::move(opts)) {}
  base::Result<std::string> Decrypt(std::string_view data) const override;
  base::Result<std::string> Encrypt(std::string_view data) const override;
  std::string Name() const override { return "dpapi"; }

 private:
  platform::DataProtectionOptions opts_;
};

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual base::Error ClearToken(const base::Context& ctx) = 0;
  // The token with surrounding white space removed; "" when there is none.
  virtual base::Result<std::string> LoadToken(const base::Context& ctx) = 0;
  virtual base::Error SaveToken(const base::Context& ctx, std::string_view token) = 0;
};

// Answers whether a token is stored (the file exists; its content is not examined).
class TokenPresence {
 public:
  virtual ~TokenPresence() = default;
  virtual bool HasToken() const = 0;
};

class ProtectedTokenStore final : public TokenStore, public TokenPresence {
 public:
  std::string Path;
  std::string LegacyPath;  // empty: none
  std::shared_ptr<const TokenCodec> Codec;

  base::Error ClearToken(const base::Context& ctx) override;
  base::Result<std::string> LoadToken(const base::Context& ctx) override;
  base::Error SaveToken(const base::Context& ctx, std::string_view token) override;
  bool HasToken() const override;

 private:
  base::Result<std::string> migrateLegacy(const base::Context& ctx);
};

// token.bin and token.txt in folder, with the platform's data protection.
std::shared_ptr<ProtectedTokenStore> NewTokenStore(const std::string& folder,
                                                   platform::DataProtectionOptions opts = {});

}  // namespace ormel::auth

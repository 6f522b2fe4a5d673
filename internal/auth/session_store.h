#pragma once
// The stored session: session.json (indented by two spaces, no final line break), the token
// through its TokenStore, and last-login-email.txt beside the session file. Both files go
// through the state-file reader and writer of base/files.h: replaced whole by a rename rather
// than written in place as the Part says (same content), never through a link, and read
// only when they are small regular files.
//
// No lock and no state beyond the paths; the session coordinator serialises changes.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/records_account.h"
#include "internal/auth/session.h"
#include "internal/auth/token_store.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace ormel::auth {

inline constexpr std::string_view kSessionFileName = "session.json";
inline constexpr std::string_view kLastEmailFileName = "last-login-email.txt";

// The last e-mail file holds one address; anything longer than this is not one.
inline constexpr size_t kMaxEmailBytes = 320;
inline constexpr int64_t kMaxEmailFileBytes = 4096;

// One address on one line: valid UTF-8, no white space or control bytes inside, one "@" with
// text on both sides, at most kMaxEmailBytes.
bool IsPlausibleEmailLine(std::string_view email);

class SessionStore {
 public:
  // token_store may be null (no token is then stored or read). log gets the failures no
  // caller sees (the last e-mail's save); it may be empty.
  SessionStore(std::string path, std::shared_ptr<TokenStore> token_store,
               std::function<void(std::string_view)> log = {});

  const std::string& Path() const { return path_; }
  bool Exists() const;

  // A missing session file is no error: an empty session, Dirty when a token is stored.
  base::Result<Session> Load(const base::Context& ctx);
  // Stores the token and the session a login reply describes. When the session file cannot
  // be written, the token that was stored before is put back, so the token in effect always
  // belongs to the session on disk; the error is returned with the record.
  base::Result<Session> SaveLogin(const base::Context& ctx, const api::LoginResponse& resp,
                                  std::string_view device_id, bool guest);
  // The token of a signed-in guest (or payment-bound) session, else "".
  base::Result<std::string> GuestToken(const base::Context& ctx);
  base::Result<Session> MarkPaymentBound(const base::Context& ctx, std::string_view email);
  // The token and the session file; the last e-mail stays.
  base::Error Clear(const base::Context& ctx);

  // The stored address, "" when there is none or the file does not hold one plausible
  // address (IsPlausibleEmailLine).
  std::string LastEmail() const;
  base::Error ClearLastEmail() const;

 private:
  base::Error writeSession(const Session& s) const;
  void saveLastEmail(std::string_view email) const;

  std::string path_;
  std::string lastEmailPath_;
  std::shared_ptr<TokenStore> tokenStore_;
  std::function<void(std::string_view)> log_;
};

}  // namespace ormel::auth

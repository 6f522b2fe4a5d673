#include "internal/auth/session_store.h"

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace ormel::auth {

namespace errors = base::errors;
namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Result;

bool IsPlausibleEmailLine(std::string_view email) {
  if (email.empty() || email.size() > kMaxEmailBytes || !base::ValidUTF8(email)) return false;
  size_t at = email.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == email.size()) return false;
  if (email.find('@', at + 1) != std::string_view::npos) return false;
  for (unsigned char c : email) {
    // No control bytes and no white space inside: one address, one line.
    if (c < 0x21 || c == 0x7f) return false;
  }
  return true;
}

SessionStore::SessionStore(std::string path, std::shared_ptr<TokenStore> token_store,
                           std::function<void(std::string_view)> log)
    : path_(std::move(path)),
      lastEmailPath_((fs::path(path_).parent_path() / kLastEmailFileName).string()),
      tokenStore_(std::move(token_store)),
      log_(std::move(log)) {}

bool SessionStore::Exists() const { return base::Exists(path_); }

Result<Session> SessionStore::Load(const base::Context& ctx) {
  bool hasToken = false;
  if (tokenStore_) {
    auto tok = tokenStore_->LoadToken(ctx);
    if (!tok) return Fail(tok.error());
    hasToken = !base::TrimSpace(*tok).empty();
  }
  auto raw = base::ReadStateFile(path_);
  if (!raw) {
    if (base::IsNotExist(raw.error())) {
      Session s;
      s.Dirty = hasToken;
      return s;
    }
    return Fail(raw.error());
  }
  // Decoded as read: a byte-order mark makes the file fail to load.
  auto doc = base::Parse(*raw);
  if (!doc) return Fail(doc.error());
  Session s;
  if (Error e = DecodeJson(*doc, s, "")) return Fail(e);
  s.IsLoggedIn = hasToken;
  return s;
}

Error SessionStore::writeSession(const Session& s) const {
  if (Error e = base::MkdirAll(fs::path(path_).parent_path(), 0700)) return e;
  base::OrderedJson j = s;
  // Replaced whole (temporary file and rename), never written through a link; the Part's
  // "in place" would leave a torn file on a full disk or for a reader in another process.
  return base::WriteStateFile(path_, base::DumpIndent(j), 0600);
}

Result<Session> SessionStore::SaveLogin(const base::Context& ctx, const api::LoginResponse& resp,
                                        std::string_view device_id, bool guest) {
  const std::string token = base::TrimSpace(resp.Token);
  if (token.empty()) return Fail(errors::New("login response missing token"));

  std::string previous;
  if (tokenStore_) {
    // Kept to put back should the session file fail: a new account's token must never be in
    // effect under the old account's session record.
    if (auto old = tokenStore_->LoadToken(ctx)) previous = *old;
    if (Error e = tokenStore_->SaveToken(ctx, token)) return Fail(e);
  }

  Session s;
  s.IsLoggedIn = true;
  s.IsGuest = guest;
  if (resp.User) {
    if (resp.User->IsGuest) s.IsGuest = *resp.User->IsGuest;
    s.UserID = resp.User->ID;
    s.UserEmail = resp.User->Email;
  }
  s.DeviceID = std::string(device_id);
  if (resp.Device) {
    s.ServerDeviceID = resp.Device->ID;
    if (s.DeviceID.empty()) s.DeviceID = resp.Device->DeviceID;
  }
  s.MergeStatus = base::TrimSpace(resp.MergeStatus);

  if (Error e = writeSession(s)) {
    if (tokenStore_) {
      Error undo = previous.empty() ? tokenStore_->ClearToken(ctx) : tokenStore_->SaveToken(ctx, previous);
      if (undo) e = errors::Join(e, errors::Errorf("restore previous token: {}", undo));
    }
    return Fail(e);
  }
  if (s.HasVerifiedEmail()) saveLastEmail(s.UserEmail);
  return s;
}

Result<std::string> SessionStore::GuestToken(const base::Context& ctx) {
  if (!tokenStore_) return std::string();
  auto s = Load(ctx);
  if (!s) return Fail(s.error());
  if (s->IsLoggedIn && (s->PaymentBoundEmail || (s->IsGuest && !s->HasVerifiedEmail()))) {
    auto tok = tokenStore_->LoadToken(ctx);
    if (!tok) return Fail(tok.error());
    return base::TrimSpace(*tok);
  }
  return std::string();
}

Result<Session> SessionStore::MarkPaymentBound(const base::Context& ctx, std::string_view email_in) {
  std::string email = base::TrimSpace(email_in);
  if (email.empty() || IsGuestPlaceholderEmail(email)) return Fail(errors::New("payment bound email is required"));
  auto s = Load(ctx);
  if (!s) return Fail(s.error());
  if (!s->IsLoggedIn) return Fail(errors::New("no local session to update"));
  s->IsGuest = false;
  s->UserEmail = email;
  s->PaymentBoundEmail = true;
  if (Error e = writeSession(*s)) return Fail(e);
  saveLastEmail(email);
  return *s;
}

Error SessionStore::Clear(const base::Context& ctx) {
  if (tokenStore_) {
    if (Error e = tokenStore_->ClearToken(ctx)) return e;
  }
  return base::Remove(path_);
}

std::string SessionStore::LastEmail() const {
  auto raw = base::ReadStateFile(lastEmailPath_, {.max_bytes = kMaxEmailFileBytes});
  if (!raw) return {};
  std::string email = base::TrimSpace(*raw);
  // Anything but one plausible address on one line (binary bytes, several lines) is no e-mail.
  if (!IsPlausibleEmailLine(email)) return {};
  return email;
}

Error SessionStore::ClearLastEmail() const { return base::Remove(lastEmailPath_); }

void SessionStore::saveLastEmail(std::string_view email_in) const {
  std::string email = base::TrimSpace(email_in);
  if (!IsPlausibleEmailLine(email)) return;
  Error e = base::MkdirAll(fs::path(lastEmailPath_).parent_path(), 0700);
  if (!e) e = base::WriteStateFile(lastEmailPath_, email, 0600);
  // The error names the file, never the address.
  if (e && log_) log_("last login email save failed: " + e.Message());
}

}  // namespace ormel::auth

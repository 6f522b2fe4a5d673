// The front end's session operations around the session coordinator, and its two hooks.
#include <filesystem>

#include "internal/api/api_error.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/app.h"

namespace ormel::desktop {

namespace errors = base::errors;
using base::Error;

namespace {

// Removed from the data folder by both session hooks, so that one account's cached profile does
// not outlive its session.
constexpr std::string_view kProfileCacheFileName = "profile-cache.json";

}  // namespace

SessionOutput sessionOutput(const auth::Session& s) {
  return {s.IsLoggedIn, s.IsGuest,     s.UserID, s.UserEmail, s.DeviceID,
          s.ServerDeviceID, s.MergeStatus, s.HasVerifiedEmail()};
}

// The three flags are written even when false, while an empty text loses its key, so a reader has
// to take a missing key as empty.
void to_json(base::OrderedJson& j, const SessionOutput& s) {
  j = base::ObjectWriter()
          .Set("isLoggedIn", s.IsLoggedIn)
          .Set("isGuest", s.IsGuest)
          .SetOmitEmpty("userId", s.UserID)
          .SetOmitEmpty("userEmail", s.UserEmail)
          .SetOmitEmpty("deviceId", s.DeviceID)
          .SetOmitEmpty("serverDeviceId", s.ServerDeviceID)
          .SetOmitEmpty("mergeStatus", s.MergeStatus)
          .Set("hasEmail", s.HasEmail)
          .Take();
}

SessionStateOutput sessionStateOutput(const app::SessionState& s) {
  SessionStateOutput o;
  o.Phase = std::string(app::PhaseName(s.phase));
  o.Session = sessionOutput(s.session);
  o.Generation = s.generation;
  o.Failures = s.failures;
  // A zero time means that no retry is set; the text then stays empty and to_json drops the key.
  if (!s.nextRetryAt.IsZero()) o.NextRetryAt = base::FormatRFC3339(s.nextRetryAt.UTC());
  o.LastError = s.lastError;
  o.LoginReason = s.loginReason;
  o.LastEmail = s.lastEmail;
  return o;
}

void to_json(base::OrderedJson& j, const SessionStateOutput& s) {
  j = base::ObjectWriter()
          .Set("phase", s.Phase)
          .Set("session", s.Session)
          .Set("generation", s.Generation)
          .Set("failures", s.Failures)
          .SetOmitEmpty("nextRetryAt", s.NextRetryAt)
          .SetOmitEmpty("lastError", s.LastError)
          .SetOmitEmpty("loginReason", s.LoginReason)
          .SetOmitEmpty("lastEmail", s.LastEmail)
          .Take();
}

OTPCodeOutput otpCodeOutput(const api::OTPCodeResponse& r) {
  return {r.Message, r.ResendAfter, r.ExpiresAt, r.DeliveryTarget};
}

void to_json(base::OrderedJson& j, const OTPCodeOutput& o) {
  j = base::ObjectWriter()
          .SetOmitEmpty("message", o.Message)
          .SetOmitEmpty("resendAfter", o.ResendAfter)
          .SetOmitEmpty("expiresAt", o.ExpiresAt)
          .SetOmitEmpty("deliveryTarget", o.DeliveryTarget)
          .Take();
}

base::Result<SessionOutput> App::RestoreSession(const base::Context& ctx) {
  auto s = session_->Restore(ctx);
  if (!s) return base::Fail(s.error());
  // Without a user ID there is no account to attach the recent servers and the traffic state to,
  // so both are left alone.
  if (!s->UserID.empty()) {
    switchRecentAccount(false, *s);
    traffic_->SetAccount(s->UserID);
  }
  if (s->IsLoggedIn && seams_.reapplyReportingPolicy) seams_.reapplyReportingPolicy(*this);
  return sessionOutput(*s);
}

api::ActivityRequest App::activityRequest(std::string event, std::string trigger, std::string result,
                                          std::string variant) const {
  // A seam that is set builds the whole request. The fallback below carries just the four given
  // texts and states no analytics consent.
  if (seams_.activityRequest) return seams_.activityRequest(event, trigger, result, variant);
  api::ActivityRequest r;
  r.Event = std::move(event);
  r.Trigger = std::move(trigger);
  r.Result = std::move(result);
  r.Variant = std::move(variant);
  r.AnalyticsConsent = false;
  return r;
}

// An empty error stands for success. Without the seam the result is dropped.
void App::reportAuthResult(std::string_view event, std::string_view method, const Error& err) const {
  if (seams_.authResult) seams_.authResult(event, method, err);
}

std::pair<SessionOutput, Error> App::EnsureSession(const base::Context& ctx) {
  // Only a call that had no account to keep registers a guest.
  const bool registers = !session_->Current().IsLoggedIn;
  auto s = session_->EnsureSession(ctx);
  if (registers) reportAuthResult("register_result", "guest", s ? Error{} : s.error());
  // A failure still hands back the session now in force beside the error, so the caller can go on
  // showing it.
  if (!s) return {sessionOutput(session_->Current()), s.error()};
  return {sessionOutput(*s), {}};
}

// Reports a registration result on each call, whereas EnsureSession does so only when nobody was
// logged in beforehand.
std::pair<SessionOutput, Error> App::ContinueAsGuest(const base::Context& ctx) {
  auto s = session_->ContinueAsGuest(ctx);
  reportAuthResult("register_result", "guest", s ? Error{} : s.error());
  if (!s) return {sessionOutput(session_->Current()), s.error()};
  return {sessionOutput(*s), {}};
}

std::pair<SessionOutput, Error> App::RetrySessionRepair(const base::Context& ctx) {
  auto s = session_->RetryNow(ctx);
  if (!s) return {sessionOutput(session_->Current()), s.error()};
  return {sessionOutput(*s), {}};
}

SessionStateOutput App::GetSessionState() const { return sessionStateOutput(session_->State()); }

base::Result<OTPCodeOutput> App::RequestLoginCode(const base::Context& ctx, std::string_view email) {
  auto r = loginManager_->RequestCode(ctx, email);
  if (!r) return base::Fail(r.error());
  return otpCodeOutput(*r);
}

base::Result<OTPCodeOutput> App::ResendLoginCode(const base::Context& ctx, std::string_view email) {
  auto r = loginManager_->ResendCode(ctx, email);
  if (!r) return base::Fail(r.error());
  return otpCodeOutput(*r);
}

base::Result<SessionOutput> App::VerifyLoginCode(const base::Context& ctx, std::string_view email,
                                                 std::string_view code) {
  // Asked before the login, since the answer must describe the tunnel as it was under the previous
  // session.
  const bool wasActive = seams_.tunnelActive && seams_.tunnelActive(ctx);
  auto s = session_->Login(ctx, email, code);
  reportAuthResult("login_result", "email", s ? Error{} : s.error());
  if (!s) return base::Fail(s.error());
  // The tunnel is stopped only once the login has succeeded, so a wrong code leaves it running. A
  // failed stop goes to the support log and does not undo the sign-in.
  if (wasActive && seams_.stopTunnel) {
    if (Error e = seams_.stopTunnel(ctx, "account-switch", "user")) {
      writeSupportLog("account switch stop tunnel failed: " + e.Message());
    }
  }
  return sessionOutput(*s);
}

std::pair<SessionOutput, Error> App::Logout(const base::Context& ctx) {
  auto s = session_->Logout(ctx);
  if (!s) return {SessionOutput{}, s.error()};
  return {sessionOutput(*s), {}};
}

// The password is trimmed before it is sent. One that is blank after trimming, such as two spaces
// and a tab, returns no error and sends no request.
Error App::ChangePassword(const base::Context& ctx, std::string_view password) {
  std::string p = base::TrimSpace(password);
  if (p.empty()) return {};
  return authed(ctx, app::EndpointClass::Write,
                [this, &p](const base::Context& c) { return userService_->UpdatePassword(c, p); });
}

ipc::SetKeepConnectedParams App::keepConnectedParams(bool enabled) const {
  ipc::SetKeepConnectedParams p;
  p.enabled = enabled;
  // Wake refresh counts as on while there is no configuration object to ask.
  p.wakeRefreshEnabled = appConfig_ ? appConfig_->Flags().WakeRefreshEnabled : true;
  return p;
}

// Recovery is cancelled ahead of the stop, so that it does not work against it. The network block
// is released even if the stop failed, within three seconds of its own, and the two errors are
// joined so that neither hides the other.
Error App::stopBeforeSessionReset(const base::Context& ctx) {
  if (seams_.cancelRecovery) seams_.cancelRecovery();
  const std::string reason = takeSessionEndReason();
  Error stopErr;
  if (seams_.stopTunnel) stopErr = seams_.stopTunnel(ctx, "session-reset", reason);
  Error releaseErr;
  if (seams_.releaseNetworkBlock) {
    // The release must happen even when the caller has given up.
    auto [rctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(3));
    releaseErr = seams_.releaseNetworkBlock(rctx);
    cancel();
  }
  return errors::Join(stopErr, releaseErr);
}

// No step here ends the hook early: failures are logged or ignored, because the session is already
// gone and the rest of the account's state must still go. The follow-ups are stopped first, so
// that their late traffic reply cannot refill what is reset further down.
void App::onSessionCleared(const base::Context& ctx) {
  stopSessionFollowUps();
  if (Error e = ClearRecentServers()) writeDiagnosticLog("recent servers clear failed: " + e.Message());
  forgetRecentAccount();
  setRecoveryFreeUser(false);
  if (seams_.cancelRecovery) seams_.cancelRecovery();
  (void)ipcClient_->SetKeepConnected(ctx, keepConnectedParams(false));
  std::error_code ec;
  // The overload with an error code does not throw, and a file that was never written is not an
  // error.
  std::filesystem::remove(std::filesystem::path(dataDir_) / kProfileCacheFileName, ec);
  (void)stopBeforeSessionReset(ctx);
  traffic_->Reset();
  servers_->clear();
  if (seams_.onSessionCleared) seams_.onSessionCleared(*this, ctx);
  writeDiagnosticLog("session cleared");
}

// Drops what belonged to the previous account before the follow-ups start, as these fill the
// server list and the traffic state again. Starting them any earlier would let the clearing wipe
// fresh data.
void App::onSessionEstablished(const base::Context& ctx, const auth::Session& s) {
  // An earlier session's follow-ups end before this account's state replaces theirs.
  stopSessionFollowUps();
  switchRecentAccount(true, s);
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(dataDir_) / kProfileCacheFileName, ec);
  setRecoveryFreeUser(false);
  traffic_->SetAccount(s.UserID);
  servers_->clear();
  if (seams_.onSessionEstablished) seams_.onSessionEstablished(*this, ctx, s);
  startSessionFollowUps(ctx);
}

// Fetches the configuration, the server list and the traffic state in one background task, then
// holds the caller until the task ends, kSessionFollowUpWait passes or ctx ends, whichever comes
// first. Fetches that take longer carry on after the return and take effect later.
void App::startSessionFollowUps(const base::Context& ctx) {
  // The caller's values travel on (the coordinator's marks); its end does not, since a
  // sign-in's call ends soon after it answers.
  auto [fctx, cancel] = base::WithCancel(base::WithoutCancel(ctx));
  base::Signal done;
  bool started = false;
  {
    // Started under the lock that closing takes, so that a task started is one closing cancels.
    std::lock_guard lk(followUpMu_);
    if (!followUpsClosed_) {
      // Only one set of follow-ups stays current: a new start cancels the one before it and puts
      // its own cancel function in place.
      if (followUpCancel_) followUpCancel_();
      followUpCancel_ = cancel;
      started = followUps_.Go([this, fctx = fctx, done] {
        // The configuration is per account (its analytics identity among it): the hooks have
        // just dropped the last account's, and the new one's must not wait for a scheduled
        // refresh. First, so that the answer's short wait covers it too.
        if (AppConfigOutput o = RefreshAppConfig(fctx); !o.Error.empty())
          writeDiagnosticLog("post-session configuration refresh failed: " + o.Error);
        // Straight to the backend, not through authed: the coordinator may still be adopting this
        // session. A reply of an earlier session is refused by the backend client.
        if (Error e = servers_->fetchSnapshot(fctx, true).err)
          writeDiagnosticLog("post-session grouped refresh failed: " + e.Message());
        if (auto state = trafficService_->FetchTrafficState(fctx)) {
          // Under the lock the next session's change cancels under: a reply that arrives after
          // it is the earlier account's and never reaches the new one's traffic state.
          std::lock_guard lk(followUpMu_);
          if (!fctx.Err()) traffic_->Apply(*state);
        }
        // Reached whether or not the fetches succeeded, so a quick failure also ends the caller's
        // wait early.
        done.Fire();
      });
    }
  }
  // Nothing will fire the signal in this case, so the function returns at once instead of sitting
  // out the full wait.
  if (!started) {
    cancel();
    return;
  }
  // On the real clock, as the answer's delay is the person's: a fake clock of a test would
  // hold the answer until the fetches end (or be moved by the wait itself).
  auto [wctx, wcancel] = base::WithCancel(ctx);
  // Firing cancels only the waiting context, which cuts the sleep below short; the fetches run on
  // fctx and are not touched by it.
  const uint64_t sub = done.Subscribe([wcancel = wcancel] { wcancel(); });
  (void)base::RealClock().Sleep(wctx, kSessionFollowUpWait);
  done.Unsubscribe(sub);
  wcancel();
}

// Cancels without waiting for the task to finish. That is enough for the traffic state, because
// the task checks its context under this same lock before applying a reply.
void App::stopSessionFollowUps() {
  std::lock_guard lk(followUpMu_);
  if (followUpCancel_) followUpCancel_();
  followUpCancel_ = nullptr;
}

void App::closeSessionFollowUps() {
  {
    std::lock_guard lk(followUpMu_);
    // Set under the lock, so a start that comes later sees it and launches nothing.
    followUpsClosed_ = true;
    if (followUpCancel_) followUpCancel_();
    followUpCancel_ = nullptr;
  }
  // Called with the lock released: the task takes followUpMu_ for its traffic step, so waiting for
  // it here while holding the lock would deadlock.
  followUps_.Close();
}

// Only a 404 on the profile proves that the account is gone. A network error or another status
// answers false, so an unclear reply is not taken for a finished deletion.
bool App::deletedAccountGone(const base::Context& ctx) {
  auto p = userService_->FetchProfile(ctx);
  if (p) return false;
  const auto* e = errors::As<api::APIError>(p.error());
  return e && e->StatusCode == 404;
}

// Stops the tunnel, deletes the account, logs out and registers a guest, in that order, recording
// each stage. A failed stop, deletion or logout ends the sequence with its error.
std::pair<SessionOutput, Error> App::DeleteAccount(const base::Context& ctx) {
  const auth::Session start = session_->Current();
  // A guest or an empty session has no account to delete, so it comes back unchanged and no
  // request is made.
  if (start.UserID.empty() || start.IsGuest) return {sessionOutput(start), {}};

  const base::Time begun = clock_->Now();
  auto stage = [&](std::string_view name, const Error& err) {
    logging::Record r;
    r.Level = err ? "warn" : "info";
    r.Cat = "app";
    r.Event = "delete_stage";
    // The time runs from the start of the whole deletion, not of the stage: a stop of 200 ms
    // followed by a request of 300 ms is logged as 200 and then 500.
    r.Fields = {{"stage", std::string(name)}, {"ms", base::DurationMillis(clock_->Since(begun))}};
    if (err) r.Fields["error"] = err.Message();
    (void)diagnosticsStore_->Record(r);
  };
  auto clearLastEmail = [&] {
    if (Error e = loginManager_->ClearLastEmail()) writeSupportLog("clear last login email failed: " + e.Message());
  };

  Error stopErr = stopBeforeSessionReset(ctx);
  stage("stop_tunnel", stopErr);
  // Returns before the delete request, so a tunnel that would not stop leaves the account in
  // place.
  if (stopErr) return {SessionOutput{}, stopErr};

  Error delErr = authed(ctx, app::EndpointClass::Write,
                        [this](const base::Context& c) { return userService_->DeleteAccount(c); });
  stage("delete_request", delErr);
  // The session changed while the request was under way, so the error alone does not tell whether
  // the account was deleted. Either the error itself says that the request completed, or a profile
  // fetch has to show it.
  if (delErr && errors::Is(delErr, api::ErrStaleSession)) {
    bool done = false;
    if (errors::As<api::staleCompletedError>(delErr)) {
      stage("delete_superseded", {});
      done = true;
    } else if (deletedAccountGone(ctx)) {
      stage("delete_verified_gone", {});
      done = true;
    }
    if (done) {
      delErr = {};
      const auth::Session now = session_->Current();
      // Another account has taken over in the meantime: if the deletion began as u-1 and the
      // session is now u-2, going on would log out u-2. The new session is returned as it is; with
      // no user, or still u-1, the normal path continues.
      if (!now.UserID.empty() && now.UserID != start.UserID) {
        clearLastEmail();
        return {sessionOutput(now), {}};
      }
    }
  }
  if (delErr) return {SessionOutput{}, delErr};

  clearLastEmail();
  auto out = session_->Logout(ctx);
  stage("logout", out ? Error{} : out.error());
  if (!out) return {SessionOutput{}, out.error()};

  auto guest = session_->ContinueAsGuest(ctx);
  stage("register_guest", guest ? Error{} : guest.error());
  reportAuthResult("register_result", "guest", guest ? Error{} : guest.error());
  // The account is already deleted by now, so a failed guest registration is only logged and
  // reported, and the caller gets the logged-out session without an error.
  if (!guest) {
    writeSupportLog("guest registration after account deletion failed: " + guest.error().Message());
    return {sessionOutput(*out), {}};
  }
  return {sessionOutput(*guest), {}};
}

}  // namespace ormel::desktop

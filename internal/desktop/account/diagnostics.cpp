// The diagnostics of the App: status, uploads, request answers, feedback and the hooks that feed
// the diagnostics log.
#include <sys/utsname.h>

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "internal/api/api_error.h"
#include "internal/appconfig/config_fetcher.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/account/reporting.h"
#include "internal/desktop/app_error.h"
#include "internal/logging/diagnostic_archive.h"
#include "internal/service/diaglog/diaglog.h"
#include "internal/version/version.h"

namespace ormel::desktop::account {

using base::Error;
namespace errors = base::errors;

namespace {

// Shared builder for the errors below. A status of 0, as in errBusy, goes with a conflict found
// locally.
Error diagnosticsError(std::string kind, std::string code, int status, bool retryable, std::string message) {
  AppError a;
  a.Kind = std::move(kind);
  a.Code = std::move(code);
  a.Status = status;
  a.Retryable = retryable;
  a.MessageText = std::move(message);
  return a.Err();
}

Error errDisabled() {
  return diagnosticsError("not_implemented", "DIAGNOSTICS_DISABLED", 501, false, "diagnostics are not enabled");
}
// The only one of these four errors marked retryable: the same call can succeed once the running
// operation is released.
Error errBusy() {
  return diagnosticsError("conflict", "DIAGNOSTICS_BUSY", 0, true, "another diagnostics operation is running");
}
Error errFeedbackSession() {
  return diagnosticsError("conflict", "DIAGNOSTICS_FEEDBACK_SESSION", 409, false,
                          "the feedback item belongs to another session");
}
Error errRequestClosed() {
  return diagnosticsError("conflict", "DIAGNOSTICS_REQUEST_CLOSED", 409, false, "the diagnostics request is closed");
}

// False for errors that carry no API response, such as a failed connection, so callers treat only
// a real backend answer as a verdict.
bool backendStatus(const Error& err, std::initializer_list<int> statuses) {
  auto a = api::AsAPIError(err);
  if (!a) return false;
  for (int s : statuses) {
    if (a->StatusCode == s) return true;
  }
  return false;
}

// A zero time becomes an empty string, which SetOmitEmpty then leaves out.
std::string timeText(base::Time t) { return t.IsZero() ? "" : base::FormatRFC3339(t); }

bool knownTrigger(std::string_view t) { return t == "user" || t == "feedback" || t == "requested" || t == "error_page"; }

// Reads only the first line; a missing, unreadable or empty file gives an empty string.
std::string readTrimmedFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  return base::TrimSpace(line);
}

// The BIOS key over sysfs's DMI names: what the registry holds on a real machine.
std::shared_ptr<platform::Registry> dmiRegistry() {
  auto r = std::make_shared<platform::FakeRegistry>();
  const std::string maker = readTrimmedFile("/sys/class/dmi/id/sys_vendor");
  const std::string product = readTrimmedFile("/sys/class/dmi/id/product_name");
  // With neither name known the key is not created, so deviceModelFrom finds nothing to open and
  // uses its fallback.
  if (maker.empty() && product.empty()) return r;
  (void)r->CreateKey(kBIOSKey);
  if (!maker.empty()) (void)r->SetString(kBIOSKey, "SystemManufacturer", maker);
  if (!product.empty()) (void)r->SetString(kBIOSKey, "SystemProductName", product);
  return r;
}

OSVersion unameVersion() {
  OSVersion v;
  struct utsname u {};
  // Reads up to three leading numbers of the kernel release: "6.8.0-45-generic" gives 6, 8 and 0.
  // Numbers that are not found keep their defaults, as does the whole version if uname fails.
  if (uname(&u) == 0) (void)std::sscanf(u.release, "%d.%d.%d", &v.major, &v.minor, &v.build);
  return v;
}

// The first n characters (UTF-8 code points) of s.
std::string firstChars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte
    // counts as one character, so the loop moves forward on malformed text too.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // Clamped, because a sequence cut off at the end would otherwise push i past the string.
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

// The first match wins, so the order matters: "session checkout done" is a session_change, not a
// checkout_state. The space in the prefixes keeps "connected" from matching "connect ". A line
// that matches nothing is a plain state_change.
std::pair<std::string, std::string> classifySupportLine(std::string_view line) {
  if (line.starts_with("connect ")) return {"connect", "connect_step"};
  if (line.starts_with("recovery ")) return {"recovery", "recovery_step"};
  if (line.starts_with("network ")) return {"probe", "network_state"};
  if (line.find("config refresh") != std::string_view::npos) return {"api", "config_refresh"};
  if (line.starts_with("session ")) return {"app", "session_change"};
  if (line.find("checkout") != std::string_view::npos) return {"billing", "checkout_state"};
  return {"app", "state_change"};
}

std::string formatOSVersion(const OSVersion& v) { return fmt::format("Windows {}.{}.{}", v.major, v.minor, v.build); }

// Joins maker and product. OpenKey returns an error when the key is absent; that case, a null
// registry and two empty names all give "amd64".
std::string deviceModelFrom(platform::Registry* registry) {
  if (!registry || registry->OpenKey(kBIOSKey)) return "amd64";
  auto maker = registry->GetString(kBIOSKey, "SystemManufacturer");
  auto product = registry->GetString(kBIOSKey, "SystemProductName");
  // Trimming removes the joining space when one of the names is missing.
  const std::string joined = base::TrimSpace((maker ? *maker : "") + " " + (product ? *product : ""));
  if (joined.empty()) return "amd64";
  // Cuts at 128 characters, not bytes, so a multi-byte character is not split.
  return firstChars(joined, 128);
}

// Gives the local offset in force at t, so the result can differ between summer and winter. An
// offset of -12600 seconds becomes "-03:30".
std::string utcOffsetText(base::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.ToSys()));
  std::tm local{};
  localtime_r(&secs, &local);
  long off = local.tm_gmtoff;
  const char sign = off < 0 ? '-' : '+';
  // The sign is already taken; dividing a negative value would put a minus into the hours and
  // minutes as well.
  if (off < 0) off = -off;
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// The function in opts_ replaces the uname reading when set, just as opts_.bios replaces the DMI
// names below.
std::string Reporting::diagnosticsOSVersion() const {
  return formatOSVersion(opts_.osVersion ? opts_.osVersion() : unameVersion());
}

std::string Reporting::diagnosticsDeviceModel() const {
  auto r = opts_.bios ? opts_.bios : dmiRegistry();
  return deviceModelFrom(r.get());
}

// ---- state

void Reporting::setVerboseLocked(base::Time until) {
  // The local copy feeds the status output and the log's copy controls its detail, so both change
  // together here. The caller holds diagnosticsMu_, and a zero time ends verbose logging.
  diagnosticsVerboseUntil_ = until;
  app_.Diagnostics().SetVerboseUntil(until);
}

// Replaces the request and the verbose period with what the snapshot says. A caller that fetched
// the snapshot passes the generation it started with, so a reply that arrives after a session
// change is dropped.
void Reporting::applyDiagnosticsConfig(const appconfig::Snapshot& snap, std::optional<uint64_t> expected) {
  const uint64_t gen = app_.sessionGeneration();
  std::lock_guard lk(diagnosticsMu_);
  if (expected && *expected != gen) return;
  diagnosticsEnabled_ = snap.Flags.DiagnosticsUploadEnabled;
  diagnosticsGeneration_ = gen;
  // Cleared first, so a snapshot without a live request also removes the one held before.
  diagnosticsRequest_.reset();
  base::Time verbose{};
  if (diagnosticsOnLocked()) {
    const base::Time t = now();
    // Only an unexpired request that is pending or accepted is kept; one with another status
    // counts as absent.
    if (const auto& r = snap.DiagnosticsRequest;
        r && r->ExpiresAt.After(t) && (r->Status == "pending" || r->Status == "accepted")) {
      diagnosticsRequest_ = *r;
    }
    if (snap.DiagnosticsVerboseUntil && snap.DiagnosticsVerboseUntil->After(t)) verbose = *snap.DiagnosticsVerboseUntil;
  }
  // Runs in the disabled case too, with a zero time, so an earlier verbose period does not outlast
  // the setting.
  setVerboseLocked(verbose);
}

// Cancels a running operation but leaves diagnosticsBusy_ set, as the operation itself clears it
// through releaseDiagnosticsOperation. The caller holds diagnosticsMu_.
void Reporting::resetDiagnosticsLocked(bool keepFetchAt) {
  if (diagnosticsCancel_) diagnosticsCancel_();
  diagnosticsRequest_.reset();
  diagnosticsGeneration_ = app_.sessionGeneration();
  diagnosticsFeedback_.reset();
  diagnosticsDisabled_ = false;
  // Clearing the fetch time makes the next status call fetch at once; keeping it preserves the
  // interval.
  if (!keepFetchAt) diagnosticsFetchAt_ = base::Time{};
  setVerboseLocked(base::Time{});
}

void Reporting::clearDiagnosticsSession() {
  std::lock_guard lk(diagnosticsMu_);
  resetDiagnosticsLocked(false);
}

// Expiry is judged at the time of reading, so a lapsed request or verbose period vanishes from the
// output without anything clearing it. When disabled, the output holds only enabled. The caller
// holds diagnosticsMu_.
base::OrderedJson Reporting::diagnosticsStatusLocked() const {
  base::ObjectWriter w;
  const bool enabled = diagnosticsOnLocked();
  w.Set("enabled", enabled);
  if (!enabled) return w.Take();
  const base::Time t = now();
  if (diagnosticsRequest_ && diagnosticsRequest_->ExpiresAt.After(t)) {
    const auto& r = *diagnosticsRequest_;
    w.Set("request", base::ObjectWriter()
                         .Set("id", r.ID)
                         .Set("status", r.Status)
                         .SetOmitEmpty("verboseUntil", r.VerboseUntil ? timeText(*r.VerboseUntil) : std::string())
                         .Set("expiresAt", timeText(r.ExpiresAt))
                         .Take());
  }
  if (diagnosticsVerboseUntil_.After(t)) w.Set("verboseUntil", timeText(diagnosticsVerboseUntil_));
  return w.Take();
}

base::OrderedJson Reporting::diagnosticsStatus() const {
  std::lock_guard lk(diagnosticsMu_);
  return diagnosticsStatusLocked();
}

// Does nothing unless the generation and the ID still match, so a late answer cannot close a newer
// request. Closing also ends verbose logging.
void Reporting::closeRequestLocked(std::string_view requestID, uint64_t gen) {
  if (diagnosticsGeneration_ != gen || !diagnosticsRequest_ || diagnosticsRequest_->ID != requestID) return;
  diagnosticsRequest_.reset();
  setVerboseLocked(base::Time{});
}

// Fetches the config when a logged-in session has not done so within kDiagnosticsFetchInterval,
// then reports the stored state. The lock is not held during the fetch.
base::OrderedJson Reporting::GetDiagnosticsStatus(const base::Context& ctx) {
  const uint64_t gen = app_.sessionGeneration();
  bool due = false;
  {
    std::lock_guard lk(diagnosticsMu_);
    if (app_.Session().Current().IsLoggedIn &&
        (diagnosticsFetchAt_.IsZero() || app_.Clock().Since(diagnosticsFetchAt_) >= kDiagnosticsFetchInterval)) {
      due = true;
      // Stamped before the fetch, so parallel calls do not fetch too, and a failed fetch also
      // waits out the interval.
      diagnosticsFetchAt_ = now();
    }
  }
  if (due) {
    auto [fctx, cancel] =
        base::WithTimeout(api::WithExpectedGeneration(ctx, gen), kDiagnosticsFetchLimit, &app_.Clock());
    appconfig::ServiceFetcher fetcher(app_.ConfigAPI());
    auto doc = fetcher.FetchAppConfig(fctx, base::TrimSpace(version::BuildNumber()));
    cancel();
    // A failed fetch is not reported; the status then shows what was known before.
    if (doc) {
      const auto& id = app_.Identity();
      applyDiagnosticsConfig(appconfig::Build(id.Product, id.Platform, id.AppVersion, now(), *doc), gen);
    }
  }
  std::lock_guard lk(diagnosticsMu_);
  // The state belongs to an earlier session, so it is dropped before it can be shown. The fetch
  // time stays, or each session change seen here would bring another fetch.
  if (app_.sessionGeneration() != diagnosticsGeneration_) resetDiagnosticsLocked(true);
  return diagnosticsStatusLocked();
}

// Claims the single operation slot, with a time limit and the current generation tied to the
// context. Each success must be followed by one releaseDiagnosticsOperation, or later operations
// keep failing as busy.
base::Result<Reporting::Operation> Reporting::beginDiagnosticsOperation(const base::Context& ctx, bool requireEnabled) {
  std::lock_guard lk(diagnosticsMu_);
  if (requireEnabled && !diagnosticsOnLocked()) return base::Fail(errDisabled());
  if (diagnosticsBusy_) return base::Fail(errBusy());
  diagnosticsBusy_ = true;
  const uint64_t gen = app_.sessionGeneration();
  auto [octx, cancel] = base::WithTimeout(ctx, kDiagnosticsOperationLimit, &app_.Clock());
  // Kept in a member so that resetDiagnosticsLocked can stop the operation when the session ends.
  diagnosticsCancel_ = cancel;
  return Operation{api::WithExpectedGeneration(octx, gen), gen};
}

void Reporting::releaseDiagnosticsOperation() {
  std::lock_guard lk(diagnosticsMu_);
  if (diagnosticsCancel_) diagnosticsCancel_();
  diagnosticsBusy_ = false;
  diagnosticsCancel_ = nullptr;
}

// A 501 from the backend switches diagnostics off until the next reset clears
// diagnosticsDisabled_. An answer for an older generation is ignored.
void Reporting::handleDiagnosticsError(const Error& err, uint64_t gen) {
  if (!backendStatus(err, {501}) || app_.sessionGeneration() != gen) return;
  std::lock_guard lk(diagnosticsMu_);
  diagnosticsDisabled_ = true;
  diagnosticsRequest_.reset();
  setVerboseLocked(base::Time{});
}

void Reporting::handleDiagnosticsAuthError(const base::Context& ctx, const Error& err, uint64_t gen) {
  if (app_.sessionGeneration() != gen) return;
  // Only these three errors concern the login itself; others leave the session alone.
  if (!api::IsSessionInvalid(err) && !api::IsAuthHeaderRequired(err) && !errors::Is(err, api::ErrNoLocalToken)) return;
  // The operation's context may already be cancelled or near its limit, so the session handling
  // runs detached from it with 15 seconds of its own.
  auto [actx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(15), &app_.Clock());
  (void)app_.Session().HandleAuthError(actx, err, app::EndpointClass::Write);
  cancel();
}

// Settings that fail to load are replaced by defaults and an unknown connection state by an empty
// string, so neither prevents the archive. It combines the app's log with the service's.
base::Result<std::string> Reporting::buildArchive(const base::Context& ctx) {
  auto settings = app_.loadDesktopSettings();
  const DesktopSettingsOutput s = settings ? *settings : DesktopSettingsOutput{};
  auto state = app_.GetConnectionState(ctx);
  const auto& id = app_.Identity();
  nlohmann::json meta = {
      {"product", id.Product},
      {"platform", id.Platform},
      {"channel", "direct"},
      {"version", version::AppVersion()},
      {"build", base::TrimSpace(version::BuildNumber())},
      {"os_version", diagnosticsOSVersion()},
      {"device_model", diagnosticsDeviceModel()},
      {"language", s.Language},
      {"timezone", utcOffsetText(now())},
      {"connection_state", state ? *state : std::string()},
      {"switches",
       {{"kill_switch", s.KillSwitchEnabled}, {"allow_lan", s.AllowLANEnabled}, {"keep_connected", s.KeepConnectedEnabled}}},
  };
  const std::string serviceLog =
      opts_.serviceDiagnosticsLog.empty() ? service::diaglog::DiagnosticLogPath() : opts_.serviceDiagnosticsLog;
  return logging::BuildDiagnosticArchive({app_.Diagnostics().Path(), serviceLog}, meta, app_.Clock());
}

// Expects the caller to hold the operation slot. The order is permission checks, archive, upload,
// then closing the request; the generation is compared again after the slow steps.
base::Result<api::DiagnosticsUploadResponse> Reporting::uploadDiagnostics(const base::Context& ctx, uint64_t gen,
                                                                          std::string_view trigger,
                                                                          std::string_view feedbackID,
                                                                          std::string_view requestID) {
  bool enabled = false, feedbackKnown = false;
  {
    std::lock_guard lk(diagnosticsMu_);
    enabled = diagnosticsOnLocked();
    // A feedback ID counts only if SubmitFeedback stored it under this same generation. An empty
    // ID with the "feedback" trigger is therefore refused as well.
    if (trigger == "feedback" && !feedbackID.empty() && diagnosticsFeedback_) {
      auto it = diagnosticsFeedback_->find(std::string(feedbackID));
      feedbackKnown = it != diagnosticsFeedback_->end() && it->second == gen;
    }
  }
  if (!enabled) return base::Fail(errDisabled());
  if (trigger == "feedback" && !feedbackKnown) return base::Fail(errFeedbackSession());
  if (!knownTrigger(trigger)) return base::Fail(NewAppError("validation", "unknown diagnostics trigger"));
  // The request must have been accepted first, through RespondDiagnosticsRequest or in the config.
  // The "requested" trigger enters this check even without an ID, so it cannot skip it.
  if (!requestID.empty() || trigger == "requested") {
    std::lock_guard lk(diagnosticsMu_);
    const auto& r = diagnosticsRequest_;
    if (!r || r->ID != requestID || r->Status != "accepted" || !r->ExpiresAt.After(now()) || diagnosticsGeneration_ != gen) {
      return base::Fail(errRequestClosed());
    }
  }
  if (app_.sessionGeneration() != gen) return base::Fail(wrapError(api::ErrStaleSession));
  auto archive = buildArchive(ctx);
  if (!archive) return base::Fail(wrapError(archive.error()));
  // The session may have changed while the archive was built; stopping here keeps it from being
  // sent under another login.
  if (app_.sessionGeneration() != gen) return base::Fail(wrapError(api::ErrStaleSession));
  if (Error e = ctx.Err()) return base::Fail(wrapError(e));
  auto up = app_.DiagnosticsAPI().Upload(ctx, *archive, trigger, feedbackID, requestID);
  if (app_.sessionGeneration() != gen) return base::Fail(wrapError(api::ErrStaleSession));
  if (!up) {
    // A 404 or 409 means the backend no longer takes this request, so it is closed here too. After
    // other failures it stays open for another try.
    if (!requestID.empty() && backendStatus(up.error(), {404, 409})) {
      std::lock_guard lk(diagnosticsMu_);
      closeRequestLocked(requestID, gen);
    }
    handleDiagnosticsError(up.error(), gen);
    handleDiagnosticsAuthError(ctx, up.error(), gen);
    return base::Fail(wrapError(up.error()));
  }
  if (!requestID.empty()) {
    std::lock_guard lk(diagnosticsMu_);
    if (diagnosticsGeneration_ != gen || app_.sessionGeneration() != gen) {
      return base::Fail(wrapError(api::ErrStaleSession));
    }
    // A request is good for one upload; closing it also ends the verbose period.
    closeRequestLocked(requestID, gen);
  }
  // Written after the archive was built, so this record is not part of the upload it reports.
  logging::Record rec;
  rec.Level = "info";
  rec.Cat = "app";
  rec.Event = "diagnostics_uploaded";
  (void)app_.Diagnostics().Record(rec);
  return *up;
}

namespace {

base::OrderedJson uploadOutput(const api::DiagnosticsUploadResponse& r) {
  return base::ObjectWriter().Set("code", r.Code).Set("expiresAt", r.ExpiresAt).Take();
}

}  // namespace

base::Result<base::OrderedJson> Reporting::UploadDiagnostics(const base::Context& ctx, std::string_view trigger,
                                                             std::string_view feedbackID, std::string_view requestID) {
  auto op = beginDiagnosticsOperation(ctx, true);
  if (!op) return base::Fail(op.error());
  auto r = uploadDiagnostics(op->ctx, op->generation, trigger, feedbackID, requestID);
  // Released before the result is looked at, so success and failure both free the slot.
  releaseDiagnosticsOperation();
  if (!r) return base::Fail(r.error());
  return uploadOutput(*r);
}

// Sends the user's answer and brings the stored request in line with it. The request is checked
// before the call and again after it, because the lock is released in between.
base::Result<base::OrderedJson> Reporting::RespondDiagnosticsRequest(const base::Context& ctx,
                                                                     std::string_view requestID, bool accept) {
  auto op = beginDiagnosticsOperation(ctx, true);
  if (!op) return base::Fail(op.error());
  const uint64_t gen = op->generation;
  // Wrapped in a lambda so that each early return still passes the release below.
  auto answer = [&]() -> base::Result<base::OrderedJson> {
    {
      std::lock_guard lk(diagnosticsMu_);
      const auto& r = diagnosticsRequest_;
      if (!r || r->ID != requestID || !r->ExpiresAt.After(now()) || diagnosticsGeneration_ != gen) {
        return base::Fail(errRequestClosed());
      }
    }
    auto got = accept ? app_.DiagnosticsAPI().Accept(op->ctx, requestID) : app_.DiagnosticsAPI().Decline(op->ctx, requestID);
    if (app_.sessionGeneration() != gen) return base::Fail(wrapError(api::ErrStaleSession));
    bool closed = !accept;
    if (!got) {
      // A 404 or 409 is treated as a closed request, so the caller gets the updated status instead
      // of an error, even after accepting.
      if (!backendStatus(got.error(), {404, 409})) {
        handleDiagnosticsError(got.error(), gen);
        handleDiagnosticsAuthError(op->ctx, got.error(), gen);
        return base::Fail(wrapError(got.error()));
      }
      closed = true;
    }
    std::lock_guard lk(diagnosticsMu_);
    if (diagnosticsGeneration_ != gen || app_.sessionGeneration() != gen) {
      return base::Fail(wrapError(api::ErrStaleSession));
    }
    // A config applied during the call may have removed or replaced the request.
    if (!diagnosticsRequest_ || diagnosticsRequest_->ID != requestID) return base::Fail(errRequestClosed());
    if (closed) {
      diagnosticsRequest_.reset();
      setVerboseLocked(base::Time{});
    } else {
      diagnosticsRequest_->Status = "accepted";
      diagnosticsRequest_->VerboseUntil = got->VerboseUntil;
      // A period that is missing or already over leaves the current verbose setting as it was.
      if (got->VerboseUntil && got->VerboseUntil->After(now())) setVerboseLocked(*got->VerboseUntil);
    }
    return diagnosticsStatusLocked();
  }();
  releaseDiagnosticsOperation();
  return answer;
}

base::Result<base::OrderedJson> Reporting::SubmitFeedback(const base::Context& ctx, const base::Json& input) {
  // A missing key, a value that is not a string or an input that is not an object gives an empty
  // string.
  auto field = [&](const char* key) {
    return input.is_object() && input.contains(key) && input[key].is_string() ? base::TrimSpace(input[key].get<std::string>())
                                                                              : std::string();
  };
  const bool attach = input.is_object() && input.value("attachDiagnostics", false);
  // Diagnostics need to be enabled only when an attachment is wanted; plain feedback goes through
  // without them, but still takes the slot.
  auto op = beginDiagnosticsOperation(ctx, attach);
  if (!op) return base::Fail(op.error());
  const uint64_t gen = op->generation;
  auto run = [&]() -> base::Result<base::OrderedJson> {
    api::FeedbackRequest req;
    req.Type = field("type");
    req.Subject = field("subject");
    req.Message = field("message");
    req.Platform = app_.Identity().Platform;
    req.AppVersion = app_.Identity().AppVersion;
    req.DeviceInfo = "windows/amd64";
    auto created = app_.DiagnosticsAPI().CreateFeedback(op->ctx, req);
    if (app_.sessionGeneration() != gen) return base::Fail(wrapError(api::ErrStaleSession));
    if (!created) {
      // Only the login is handled here; a 501 for feedback does not switch diagnostics off.
      handleDiagnosticsAuthError(op->ctx, created.error(), gen);
      return base::Fail(wrapError(created.error()));
    }
    {
      std::lock_guard lk(diagnosticsMu_);
      if (diagnosticsGeneration_ != gen) return base::Fail(wrapError(api::ErrStaleSession));
      // Creates the map on first use and empties it once it holds kMaxFeedbackIDs entries, which
      // bounds its size. Earlier feedback then can no longer take an upload. The new ID is added
      // afterwards, in time for the upload below.
      if (!diagnosticsFeedback_ || diagnosticsFeedback_->size() >= kMaxFeedbackIDs) diagnosticsFeedback_.emplace();
      (*diagnosticsFeedback_)[created->FeedbackID] = gen;
    }
    base::ObjectWriter w;
    w.Set("feedbackId", created->FeedbackID);
    // The feedback already exists at this point, so a failed upload is reported in attachmentError
    // next to the ID rather than failing the whole call.
    if (attach) {
      auto up = uploadDiagnostics(op->ctx, gen, "feedback", created->FeedbackID, "");
      if (app_.sessionGeneration() != gen) return base::Fail(wrapError(api::ErrStaleSession));
      if (up) {
        w.Set("diagnostics", uploadOutput(*up));
      } else {
        w.Set("attachmentError", wrapError(up.error()).Message());
      }
    }
    return w.Take();
  }();
  releaseDiagnosticsOperation();
  return run;
}

// ---- hooks

void Reporting::observeDiagnosticRequest(const api::RequestObservation& o) {
  // Drops requests that belong to an earlier session.
  if (o.Generation != app_.sessionGeneration()) return;
  if (auto c = crashReporter()) {
    c->ObserveRequest(o.RequestID, o.Route, o.StatusCode, now());
    if (o.DecodeFailed) c->CaptureNonFatal("decode_error", errors::New("API response decode failed"));
  }
  // Integer division drops the remainder: a count of 1,999,999 gives 1.
  const int64_t ms = o.Elapsed.count() / 1'000'000;
  // Each request is logged twice: at debug level with its method, and at info level without it but
  // with the network trace if there is one.
  logging::Record detail;
  detail.Level = "debug";
  detail.Cat = "api";
  detail.Event = "request_detail";
  detail.ReqID = o.RequestID;
  detail.Fields = {{"method", o.Method}, {"status", o.StatusCode}, {"ms", ms}};
  (void)app_.Diagnostics().Record(detail);
  logging::Record done;
  done.Level = "info";
  done.Cat = "api";
  done.Event = "request_complete";
  done.ReqID = o.RequestID;
  done.Fields = {{"status", o.StatusCode}, {"ms", ms}};
  if (o.NetworkTrace) {
    done.Fields["network_trace"] = {
        {"stages", o.NetworkTrace->Stages}, {"reused", o.NetworkTrace->Reused}, {"result", o.NetworkTrace->Result}};
  }
  (void)app_.Diagnostics().Record(done);
}

// Logs only the category and event derived from the line; the text of the line does not enter the
// record.
void Reporting::recordSupportClassification(std::string_view line) {
  auto [cat, event] = classifySupportLine(line);
  logging::Record r;
  r.Level = "info";
  r.Cat = std::move(cat);
  r.Event = std::move(event);
  (void)app_.Diagnostics().Record(r);
}

// The result is discarded, so a failed log write does not reach the caller.
void Reporting::recordDiagnostic(logging::Record r) { (void)app_.Diagnostics().Record(r); }

}  // namespace ormel::desktop::account

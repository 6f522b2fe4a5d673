// The direct update's four operations of the front end over the App's updater.

#include "internal/base/errors.h"
#include "internal/desktop/app.h"
#include "internal/desktop/app_error.h"

namespace ormel::desktop {

using base::Error;

std::pair<selfupdate::Status, Error> App::StartDirectUpdate(const base::Context&) {
  appconfig::Snapshot snap = appConfig_->Current();
  if (!snap.Update.DirectDownload) {
    return {directUpdate_->Status(), base::errors::New("direct update unavailable")};
  }
  auto [st, err] = directUpdate_->Start(*snap.Update.DirectDownload, snap.Update.LatestVersion);
  recordDirectUpdate("start", err, st);
  return {st, {}};
}

selfupdate::Status App::GetDirectUpdateStatus() const { return directUpdate_->Status(); }

selfupdate::Status App::CancelDirectUpdate() {
  selfupdate::Status st = directUpdate_->Cancel();
  recordDirectUpdate("cancel", {}, st);
  return st;
}

std::pair<selfupdate::Status, Error> App::InstallDirectUpdate(const base::Context&) {
  Error err = directUpdate_->Install();
  selfupdate::Status st = directUpdate_->Status();
  recordDirectUpdate("install", err, st);
  return {st, err ? wrapError(err) : Error{}};
}

void App::recordDirectUpdate(std::string_view action, const Error& err, const selfupdate::Status& st) {
  // Built whole rather than assigned field by field: GCC 12 at -O3 takes the assignments into a
  // default-made record's strings for reads of uninitialized bytes.
  logging::Record r{.Ts = {},
                    .Level = "info",
                    .Cat = "ui",
                    .Event = "direct_update",
                    .ConnID = {},
                    .NodeID = {},
                    .ReqID = {},
                    .Fields = {{"action", std::string(action)}, {"state", st.State}, {"version", st.Version}}};
  if (err || !st.ErrorCode.empty()) {
    r.Fields["code"] = err ? selfupdate::CodeOf(err) : st.ErrorCode;
    r.Level = "warn";
  }
  writeDiagnosticLog("direct_update action=" + std::string(action) + " state=" + st.State + " version=" + st.Version +
                     " code=" + st.ErrorCode);
  (void)diagnosticsStore_->Record(r);
}

}  // namespace ormel::desktop

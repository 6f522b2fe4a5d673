/*
 * Connects the tray to the application through one narrow interface. The base class answers its
 * optional calls with a "not available" error or a neutral value, so a backend without those
 * features need not override them. The app-backed implementation sends some calls straight to the
 * application and others to its connection or reporting feature, which may be absent. On the way
 * it cuts results down to the few fields the tray uses and passes errors on.
 */
#include "internal/desktop/tray_backend.h"

#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/connection_feature.h"
#include "internal/desktop/reporting_feature.h"

namespace ormel::desktop {

base::Result<TrayRecoveryStatus> DesktopBackend::GetRecoveryStatus(const base::Context&) {
  return base::Fail(notAvailable("GetRecoveryStatus"));
}
base::Result<bool> DesktopBackend::GetDiagnosticsEnabled(const base::Context&) {
  // The error carries the name of the underlying status call, not of this method, and the
  // app-backed override reports the same name.
  return base::Fail(notAvailable("GetDiagnosticsStatus"));
}
base::Result<base::OrderedJson> DesktopBackend::GetRecentServers(const base::Context&) {
  return base::Fail(notAvailable("GetRecentServers"));
}
base::Result<base::OrderedJson> DesktopBackend::ConnectRecentServer(const base::Context&, std::string_view) {
  return base::Fail(notAvailable("ConnectRecentServer"));
}
base::Error DesktopBackend::ClearRecentServers(const base::Context&) { return notAvailable("ClearRecentServers"); }
// This default has no error to return, so a backend that doesn't override it simply reads as idle.
std::string DesktopBackend::DirectUpdateState(const base::Context&) { return "idle"; }

namespace {

// The feature pointers are fetched from the app and tested on each call rather than stored, so a
// feature that is missing gives an error result instead of a null dereference.
class AppBackend final : public DesktopBackend {
 public:
  explicit AppBackend(std::shared_ptr<App> app) : app_(std::move(app)) {}

  base::Error ConnectAuto(const base::Context& ctx, std::string_view trigger) override {
    ConnectionFeature* c = app_->Connection();
    if (!c) return notAvailable("ConnectAuto");
    auto r = c->ConnectAuto(ctx, trigger);
    // The tray needs only success or failure here, so the value of a successful connect is dropped
    // and an empty error stands for success.
    return r ? base::Error{} : r.error();
  }
  base::Result<base::OrderedJson> GetCachedServers(const base::Context&) override { return app_->GetCachedServers(); }
  base::Result<bool> GetConnectProgressAutoSelect(const base::Context&) override {
    ConnectionFeature* c = app_->Connection();
    if (!c) return base::Fail(notAvailable("GetConnectProgress"));
    // A progress record without the field counts as not auto-selecting, so the one error this
    // method returns is the missing feature.
    return c->GetConnectProgress().value("autoSelect", false);
  }
  base::Result<TrayConnectionMode> GetConnectionMode(const base::Context& ctx) override {
    ConnectionFeature* c = app_->Connection();
    if (!c) return base::Fail(notAvailable("GetConnectionMode"));
    // The feature's answer carries no error of its own, and just two of its fields are copied into
    // the tray's type.
    ConnectionModeOutput m = c->GetConnectionMode(ctx);
    return TrayConnectionMode{.mode = m.Mode, .autoSelectAvailable = m.AutoSelectAvailable};
  }
  base::Result<std::string> GetConnectionState(const base::Context& ctx) override {
    return app_->GetConnectionState(ctx);
  }
  base::Result<CurrentConnectionOutput> GetCurrentConnection(const base::Context&) override {
    return app_->GetCurrentConnection();
  }
  base::Error SetConnectionMode(const base::Context& ctx, std::string_view mode, std::string_view nodeID) override {
    ConnectionFeature* c = app_->Connection();
    if (!c) return notAvailable("SetConnectionMode");
    // This call already yields a plain error, so unlike ConnectAuto and StopTunnel it needs no
    // unwrapping.
    return c->SetConnectionMode(ctx, mode, nodeID);
  }
  base::Error StopTunnel(const base::Context& ctx, std::string_view reason) override {
    ConnectionFeature* c = app_->Connection();
    if (!c) return notAvailable("StopTunnel");
    auto r = c->StopTunnel(ctx, reason);
    return r ? base::Error{} : r.error();
  }
  base::Result<DesktopSettingsOutput> GetDesktopSettings(const base::Context& ctx) override {
    return app_->GetDesktopSettings(ctx);
  }
  bool HasRecoveryStatus() const override { return app_->hasRecoveryStatus(); }
  base::Result<TrayRecoveryStatus> GetRecoveryStatus(const base::Context& ctx) override {
    auto r = app_->GetRecoveryStatus(ctx);
    if (!r) return base::Fail(r.error());
    // Fields missing from the record read as false: one holding only "recovering": true gives
    // recovering true and killSwitchBlocking false. A failed call is returned as an error above,
    // so a caller can tell "not blocking" from "unknown".
    return TrayRecoveryStatus{.recovering = r->value("recovering", false),
                              .killSwitchBlocking = r->value("killSwitchBlocking", false)};
  }
  // Tests the same pointer that GetDiagnosticsEnabled needs, so the answer follows whether the
  // reporting feature exists at the time of the call.
  bool HasDiagnosticsStatus() const override { return app_->Reporting() != nullptr; }
  base::Result<bool> GetDiagnosticsEnabled(const base::Context& ctx) override {
    ReportingFeature* r = app_->Reporting();
    if (!r) return base::Fail(notAvailable("GetDiagnosticsStatus"));
    return r->GetDiagnosticsStatus(ctx).value("enabled", false);
  }
  bool HasRecentServers() const override { return true; }
  base::Result<base::OrderedJson> GetRecentServers(const base::Context&) override { return app_->GetRecentServers(); }
  base::Result<base::OrderedJson> ConnectRecentServer(const base::Context& ctx, std::string_view key) override {
    return app_->ConnectRecentServer(ctx, key);
  }
  base::Error ClearRecentServers(const base::Context&) override { return app_->ClearRecentServers(); }
  std::string DirectUpdateState(const base::Context&) override { return app_->GetDirectUpdateStatus().State; }

 private:
  // Shared ownership keeps the application alive for as long as anyone holds this backend.
  std::shared_ptr<App> app_;
};

}  // namespace

// The class is local to this source, so callers get it only through this function and see just the
// DesktopBackend interface.
std::shared_ptr<DesktopBackend> AppTrayBackend(std::shared_ptr<App> app) {
  return std::make_shared<AppBackend>(std::move(app));
}

}  // namespace ormel::desktop

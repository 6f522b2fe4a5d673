#pragma once
// What the tray asks of the program: the App through AppTrayBackend, or a test's stand-in.
// Abilities the App does not have yet answer "not available" (bindings.h's notAvailable); the
// optional ones (recovery status, the diagnostics pair, the recent servers) say through Has*
// whether they exist at all, and the tray leaves out what they would show.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/desktop/info_output.h"
#include "internal/desktop/settings.h"

namespace ormel::desktop {

class App;

struct TrayRecoveryStatus {
  bool recovering = false;
  bool killSwitchBlocking = false;
};

struct TrayConnectionMode {
  std::string mode;  // "auto" or "manual"
  bool autoSelectAvailable = false;
};

class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;

  virtual base::Error ConnectAuto(const base::Context& ctx, std::string_view trigger) = 0;
  // The front end's cached grouped list (server_catalogue.h's form).
  virtual base::Result<base::OrderedJson> GetCachedServers(const base::Context& ctx) = 0;
  // The `autoSelect` flag of the connect progress.
  virtual base::Result<bool> GetConnectProgressAutoSelect(const base::Context& ctx) = 0;
  virtual base::Result<TrayConnectionMode> GetConnectionMode(const base::Context& ctx) = 0;
  virtual base::Result<std::string> GetConnectionState(const base::Context& ctx) = 0;
  virtual base::Result<CurrentConnectionOutput> GetCurrentConnection(const base::Context& ctx) = 0;
  virtual base::Error SetConnectionMode(const base::Context& ctx, std::string_view mode, std::string_view nodeID) = 0;
  virtual base::Error StopTunnel(const base::Context& ctx, std::string_view reason) = 0;
  // Read for the quit question's language too; a failure means English.
  virtual base::Result<DesktopSettingsOutput> GetDesktopSettings(const base::Context& ctx) = 0;

  virtual bool HasRecoveryStatus() const { return false; }
  virtual base::Result<TrayRecoveryStatus> GetRecoveryStatus(const base::Context& ctx);
  // The diagnostics upload's `enabled`; with GetDesktopSettings it is the diagnostics pair.
  virtual bool HasDiagnosticsStatus() const { return false; }
  virtual base::Result<bool> GetDiagnosticsEnabled(const base::Context& ctx);
  virtual bool HasRecentServers() const { return false; }
  virtual base::Result<base::OrderedJson> GetRecentServers(const base::Context& ctx);
  virtual base::Result<base::OrderedJson> ConnectRecentServer(const base::Context& ctx, std::string_view key);
  virtual base::Error ClearRecentServers(const base::Context& ctx);
  // The direct update's state; "idle" while the program has no updater.
  virtual std::string DirectUpdateState(const base::Context& ctx);
};

std::shared_ptr<DesktopBackend> AppTrayBackend(std::shared_ptr<App> app);

}  // namespace ormel::desktop

#pragma once
// What the network control of the service stands on: the registry, the IP helper, the script
// host, the forwarder log and the clock. The service wires the machine's forms once; tests
// give fakes, a temporary key store and their own log.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/registry.h"

namespace ormel::service::network {

inline constexpr std::string_view kTunAdapterName = "KoraviTUN";
inline constexpr std::string_view kLANDNSComment = "Koravi LAN DNS";
// The record of created routes: key and value.
inline constexpr std::string_view kNetworkStateKey = "HKLM\\Software\\Koravi VPN\\Network";
inline constexpr std::string_view kCreatedRoutesValue = "CreatedRoutes";
// One subkey per name-resolution-policy rule.
inline constexpr std::string_view kNRPTKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";

struct Env {
  std::shared_ptr<platform::Registry> registry;
  std::shared_ptr<platform::IPHelper> iphelper;
  // Absolute path of the script host; the runner refuses anything else.
  std::string script_host;
  // The forwarder log koravi-tun2socks.log.
  std::string log_path;
  const base::Clock* clock = &base::RealClock();
};

// A script runner: the context bounds the run, stage names what the script is for.
using ScriptRunner = std::function<base::Error(const base::Context& ctx, const std::string& script, std::string_view stage)>;

}  // namespace ormel::service::network

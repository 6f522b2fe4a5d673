#pragma once
// The app configuration as the front end sees it.

#include <optional>
#include <string>
#include <vector>

#include "internal/appconfig/feature_flags.h"
#include "internal/appconfig/snapshot.h"
#include "internal/base/json.h"
#include "internal/desktop/session_output.h"

namespace ormel::desktop {

struct AppConfigOutput {
  std::string Channel;
  std::string Version;
  std::string FetchedAt;  // RFC 3339, whole seconds; empty when never fetched
  bool FromCache = false;
  bool Fetched = false;
  appconfig::FeatureFlags Flags;  // written by featureFlagsOutput's rules
  bool DirectDistribution = false;
  appconfig::UpdateDecision Update;
  bool MaintenanceActive = false;
  std::string MaintenanceMessage;
  std::vector<std::string> ProbeTargets;  // written as null when empty
  std::string Error;
};
void to_json(base::OrderedJson& j, const AppConfigOutput& o);

// The front end's flag record; the two payment flags of the direct distribution only there.
base::OrderedJson featureFlagsOutput(const appconfig::FeatureFlags& f, bool directDistribution);

struct ForegroundOutput {
  AppConfigOutput AppConfig;
  int64_t UnreadCount = 0;
  bool UnreadKnown = false;
  SessionStateOutput Session;
  std::optional<base::OrderedJson> Checkout;
};
void to_json(base::OrderedJson& j, const ForegroundOutput& o);

}  // namespace ormel::desktop

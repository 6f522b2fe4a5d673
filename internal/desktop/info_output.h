#pragma once
// The records of the front end's information, debug and deep-link operations.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace ormel::desktop {

struct AppInfoOutput {
  std::string Name;
  std::string Version;
  std::string Channel;
  std::string Build;
  std::string StorageScope;
  std::string APIBaseURL;
};
void to_json(base::OrderedJson& j, const AppInfoOutput& o);

struct CurrentConnectionOutput {
  bool AutoSelect = false;
  std::string AutoPool, NodeID, Name, Country, CountryCode, City, Protocol, Category, SectionKey;
};
void to_json(base::OrderedJson& j, const CurrentConnectionOutput& o);

struct DebugInfoOutput {
  std::string DataDir, Channel, SessionPath, RoutingPath, SettingsPath, DisconnectQueuePath;
  int PendingDisconnectCount = 0;
  std::string ConnectionState;
  std::string ProxyCoreVersion;
  std::string KillSwitchState;
  bool DiagnosticLogsEnabled = false;
  int LogFileCount = 0;
  int64_t LogTotalSizeBytes = 0;
  std::string LogDirectory, APIBaseURL;
  std::vector<std::string> APICandidates, Capabilities;
  std::string TokenProtection;
  int ProbeRecordCount = 0;
};
void to_json(base::OrderedJson& j, const DebugInfoOutput& o);

// "disabled", "armed" (on and connected or connecting) or "armed-disconnected".
std::string killSwitchState(bool enabled, std::string_view connectionState);

struct DeepLinkOutput {
  std::string Kind;
  std::string Result;
  std::string At;
  bool operator==(const DeepLinkOutput&) const = default;
};
void to_json(base::OrderedJson& j, const DeepLinkOutput& o);

struct ParsedDeepLink {
  std::string Kind;  // empty: not a link of the program
  std::string Result;
};
ParsedDeepLink parseDeepLink(std::string_view text);

// The DNS servers of a settings option.
std::vector<std::string> dnsServersForOption(std::string_view option);

// The debug-log sanitiser: node configurations left out, device identifiers redacted, every
// line through the diagnostics redactor. Each emitted line ends with a line feed.
std::string safeDebugLog(std::string_view bytes);
base::Json safeDebugValue(const base::Json& v, int depth);
std::string safeDebugString(std::string_view text, int depth);

}  // namespace ormel::desktop

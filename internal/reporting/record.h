#pragma once
// The records of the analytics manager and the content of reporting.json.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace ormel::reporting {

// The backend's reporting policy as the manager holds it.
struct Config {
  bool Known = false;  // a policy has been applied at least once
  bool AnalyticsEnabled = false;
  bool CrashEnabled = false;
  // Sampling rates that replace the built-in rates of a few events.
  std::map<std::string, double> AnalyticsSample;
  double ErrorSampleRate = 0.25;
  int64_t PolicyVersion = 0;
  // The signed-in account's analytics identifier; kept in memory only.
  std::string UID;
  std::string RegionTier;
  std::string Member;  // "free", "vip", "trial" or empty

  friend bool operator==(const Config&, const Config&) = default;
};

// The user's choices; the front end reads this record with the same JSON keys.
struct Preferences {
  bool UsageAnalytics = false;
  bool CrashReports = false;
  int64_t ConsentVersion = 0;  // 1 once the user has acknowledged the consent notice
  bool NeedsConsent = false;   // the user must be asked before anything is collected

  friend bool operator==(const Preferences&, const Preferences&) = default;
};
void to_json(base::OrderedJson& j, const Preferences& p);
base::Error DecodeJson(const base::Json& v, Preferences& p, std::string_view path);

// One queued event, as stored and as sent.
struct Event {
  std::string Event;
  base::Json Properties = base::Json::object();  // text keys; bool, number or text values
  base::Time Timestamp;                           // UTC, when it was queued
};

// The content of reporting.json.
struct persisted {
  std::string InstallID;
  std::string SentryInstallID;
  base::Time InstalledAt;
  struct Preferences Preferences;
  struct Config Config;
  // A deque: at the cap every event that comes in pushes one out near the front.
  std::deque<struct Event> Queue;
  uint64_t Sequence = 0;
  bool FirstConnect = false;
  std::string LimitDay;  // YYYY-MM-DD, the UTC day of the two counters
  int64_t FailedCount = 0;
  int64_t OpenCount = 0;
  base::Time LastOpen;  // zero before the first "app_open"
};

// One event as its JSON object ("event", "properties", "timestamp").
base::OrderedJson encodeEvent(const Event& e);
// The whole record as compact JSON, keys in the file's order; an empty queue and an empty
// sample table are null.
std::string encodePersisted(const persisted& p);
// Decodes the file: missing members keep their zero values, unknown ones are ignored, a
// member of the wrong type is an error.
base::Result<persisted> decodePersisted(std::string_view data);

}  // namespace ormel::reporting

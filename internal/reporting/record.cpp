/*
 * Turns the manager's stored record into the text of reporting.json and back. Encoding builds the
 * object from the top down with a fixed key order; decoding parses the text, reads the plain
 * members in one chain, then the policy and the queue, and gives up at the first part that fails.
 * It checks types only: whether the identifiers are usable and how many events are kept is decided
 * by the manager after decoding.
 */
#include "internal/reporting/record.h"

#include <optional>

namespace ormel::reporting {

namespace {

// The policy's UID is deliberately not among the keys, here or in encodeConfig: it lives in memory
// only and is absent after a restart until a policy is applied again.
base::Error decodeConfig(const base::Json& v, Config& c, std::string_view path) {
  return base::ObjectReader(v, path)
      .Get("Known", c.Known)
      .Get("AnalyticsEnabled", c.AnalyticsEnabled)
      .Get("CrashEnabled", c.CrashEnabled)
      .Get("AnalyticsSample", c.AnalyticsSample)
      .Get("ErrorSampleRate", c.ErrorSampleRate)
      .Get("PolicyVersion", c.PolicyVersion)
      .Get("RegionTier", c.RegionTier)
      .Get("Member", c.Member)
      .Err();
}

base::OrderedJson encodeConfig(const Config& c) {
  std::optional<std::map<std::string, double>> sample;
  // An empty map leaves the optional unset, which is stored as null instead of an empty object.
  if (!c.AnalyticsSample.empty()) sample = c.AnalyticsSample;
  return base::ObjectWriter()
      .Set("Known", c.Known)
      .Set("AnalyticsEnabled", c.AnalyticsEnabled)
      .Set("CrashEnabled", c.CrashEnabled)
      .Set("AnalyticsSample", sample)
      .Set("ErrorSampleRate", c.ErrorSampleRate)
      .Set("PolicyVersion", c.PolicyVersion)
      .Set("RegionTier", c.RegionTier)
      .Set("Member", c.Member)
      .Take();
}

base::Error decodeEvent(const base::Json& v, Event& e, std::string_view path) {
  base::ObjectReader r(v, path);
  r.Get("event", e.Event).Get("timestamp", e.Timestamp);
  if (base::Error err = r.Err()) return err;
  // A value the reader accepted without its being an object has no properties to look up; the
  // event keeps its defaults.
  if (!v.is_object()) return {};
  auto it = v.find("properties");
  if (it == v.end() || it->is_null()) return {};
  // The rest of the manager indexes the map by key: anything but an object is refused here.
  if (!it->is_object()) {
    return base::json_detail::typeError(*it, base::json_detail::member(path, "properties"), "map[string]any");
  }
  e.Properties = *it;
  return {};
}

}  // namespace

// encodePersisted passes the preferences to Set as one value and gets the nested object from here.
// The order of these calls is the key order in the file.
void to_json(base::OrderedJson& j, const Preferences& p) {
  j = base::ObjectWriter()
          .Set("usage_analytics", p.UsageAnalytics)
          .Set("crash_reports", p.CrashReports)
          .Set("consent_version", p.ConsentVersion)
          .Set("needs_consent", p.NeedsConsent)
          .Take();
}

base::Error DecodeJson(const base::Json& v, Preferences& p, std::string_view path) {
  return base::ObjectReader(v, path)
      .Get("usage_analytics", p.UsageAnalytics)
      .Get("crash_reports", p.CrashReports)
      .Get("consent_version", p.ConsentVersion)
      .Get("needs_consent", p.NeedsConsent)
      .Err();
}

// An event decoded without properties may hold something other than an object; it is written as an
// empty one, so the next load finds an object. Times are converted to UTC before they are stored.
base::OrderedJson encodeEvent(const Event& e) {
  return base::ObjectWriter()
      .Set("event", e.Event)
      .Set("properties", e.Properties.is_object() ? e.Properties : base::Json::object())
      .Set("timestamp", e.Timestamp.UTC())
      .Take();
}

std::string encodePersisted(const persisted& p) {
  // Stays null unless there are events, so an empty queue is written as null; decodePersisted
  // accepts that as no events.
  base::OrderedJson queue = nullptr;
  if (!p.Queue.empty()) {
    queue = base::OrderedJson::array();
    for (const Event& e : p.Queue) queue.push_back(encodeEvent(e));
  }
  return base::ObjectWriter()
      .Set("install_id", p.InstallID)
      .Set("sentry_install_id", p.SentryInstallID)
      .Set("installed_at", p.InstalledAt.UTC())
      .Set("preferences", p.Preferences)
      .Set("config", encodeConfig(p.Config))
      .Set("queue", queue)
      .Set("sequence", p.Sequence)
      .Set("first_connect", p.FirstConnect)
      .Set("limit_day", p.LimitDay)
      .Set("FailedCount", p.FailedCount)
      .Set("OpenCount", p.OpenCount)
      .Set("last_open", p.LastOpen.UTC())
      .Dump();
}

base::Result<persisted> decodePersisted(std::string_view data) {
  auto doc = base::Parse(data);
  if (!doc) return base::Fail(doc.error());
  const base::Json& v = *doc;
  persisted p;
  base::ObjectReader r(v);
  r.Get("install_id", p.InstallID)
      .Get("sentry_install_id", p.SentryInstallID)
      .Get("installed_at", p.InstalledAt)
      .Get("preferences", p.Preferences)
      .Get("sequence", p.Sequence)
      .Get("first_connect", p.FirstConnect)
      .Get("limit_day", p.LimitDay)
      .Get("FailedCount", p.FailedCount)
      .Get("OpenCount", p.OpenCount)
      .Get("last_open", p.LastOpen);
  if (base::Error e = r.Err()) return base::Fail(e);
  // The document is const, so indexing cannot add a missing key; its presence has to be checked
  // first. A file without a policy keeps the default one.
  if (v.contains("config")) {
    if (base::Error e = decodeConfig(v["config"], p.Config, "config")) return base::Fail(e);
  }
  if (v.contains("queue") && !v["queue"].is_null()) {
    const base::Json& q = v["queue"];
    if (!q.is_array()) return base::Fail(base::json_detail::typeError(q, "queue", "[]Event"));
    // One bad event fails the whole file instead of being skipped, and its index goes into the
    // error's path. File order is kept, oldest first, which the manager's cut to the newest 500
    // relies on.
    for (size_t i = 0; i < q.size(); ++i) {
      Event e;
      if (base::Error err = decodeEvent(q[i], e, base::json_detail::element("queue", i))) return base::Fail(err);
      p.Queue.push_back(std::move(e));
    }
  }
  return p;
}

}  // namespace ormel::reporting

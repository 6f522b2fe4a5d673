/*
 * Decides which reported events join the stored queue and stamps them with the common fields.
 * Track filters by name, cleans the properties, then under mu_ applies the daily caps, the
 * first-connect rule and sampling; enqueueLocked numbers the event, adds identity and build fields
 * and trims the queue at its cap. Both change disk_ in memory, and Track asks for a write at most
 * once, on the way out.
 */
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "internal/reporting/manager.h"

namespace ormel::reporting {

namespace {

constexpr int64_t kMaxFailedPerDay = 10;
constexpr int64_t kMaxOpensPerDay = 3;
constexpr auto kWarmOpenGap = std::chrono::minutes(30);

std::string utcDay(const base::Time& t) {
  base::CivilTime c = base::ToCivil(t.UTC());
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// Rate 0 keeps an event out until the policy's table gives it a higher one.
double builtInRate(std::string_view event) {
  if (event == "connect_start" || event == "network_changed") return 0;
  if (event == "connect_success") return 0.2;
  return 1;
}

// The policy's rate is ignored for other names: a table with login_result at 0 still lets it
// through.
bool policyMaySample(std::string_view event) {
  return event == "connect_start" || event == "connect_success" || event == "app_open" || event == "network_changed";
}

bool isLowerHex16(const std::string& s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

void Manager::Track(std::string_view event, const base::Json& properties) {
  if (!knownEvent(event)) return;
  base::Json props = sanitize(event, properties);
  // Checked after sanitize, so a key it removed counts as missing.
  if ((event == "feature_use" || event == "setting_change") && !props.contains("key")) return;

  std::lock_guard lk(mu_);
  if (!enabledLocked()) return;
  base::Time now = clock_->Now().UTC().StripMonotonic();
  std::string today = utcDay(now);
  // Whether anything the file holds changed: an event dropped at once at the cap, or one left
  // out of the sample that counts nothing, writes nothing.
  bool changed = false;
  if (today != disk_.LimitDay) {
    disk_.LimitDay = today;
    disk_.FailedCount = 0;
    disk_.OpenCount = 0;
    changed = true;
  }
  // Declared after the lock, so it is destroyed first: every return below requests the write with
  // mu_ still held.
  struct WriteOnExit {
    Manager& m;
    bool& changed;
    ~WriteOnExit() {
      if (changed) m.requestWriteLocked();
    }
  } writeOnExit{*this, changed};
  // Only the manager queues these two.
  if (event == "app_install" || event == "first_connect_success") return;
  // Runs before sampling, so the milestone is queued even when this connect_success is sampled
  // out.
  if (event == "connect_success" && !disk_.FirstConnect) {
    disk_.FirstConnect = true;
    (void)enqueueLocked("first_connect_success", sanitize("first_connect_success", properties));
    changed = true;
  }
  if (event == "connect_failed") {
    if (disk_.FailedCount >= kMaxFailedPerDay) return;
    ++disk_.FailedCount;
    changed = true;
  }
  if (event == "app_open") {
    bool cold = false;
    if (properties.is_object()) {
      auto it = properties.find("cold");
      cold = it != properties.end() && it->is_boolean() && it->get<bool>();
    }
    if (disk_.OpenCount >= kMaxOpensPerDay) return;
    // A last open in the future counts as recent.
    if (!cold && !disk_.LastOpen.IsZero() && now.Sub(disk_.LastOpen) < kWarmOpenGap) return;
    // Counted before sampling. LastOpen outlives the day's reset: an open at 23:40 still blocks a
    // warm one at 00:05.
    ++disk_.OpenCount;
    disk_.LastOpen = now;
    changed = true;
  }

  double rate = builtInRate(event);
  if (policyMaySample(event)) {
    auto it = disk_.Config.AnalyticsSample.find(std::string(event));
    if (it != disk_.Config.AnalyticsSample.end()) rate = it->second;
  }
  if (sample(rate, opts_.Random)) {
    if (event == "app_open") {
      // Both divisions truncate toward zero: 23 h gives day 0, 25 h day 1, -50 h day -2.
      int64_t hours = now.Sub(disk_.InstalledAt) / std::chrono::hours(1);
      props["d_inst"] = installDaysBucket(hours / 24);
    }
    if (enqueueLocked(event, std::move(props))) changed = true;
  }
}

// Needs mu_ held. Returns false when the new event is itself the one given up; its sequence number
// stays used, leaving a gap in "q".
bool Manager::enqueueLocked(std::string_view event, base::Json props) {
  if (!props.is_object()) props = base::Json::object();
  ++disk_.Sequence;
  const Config& cfg = disk_.Config;
  // Set after the caller's properties, so these values win over equal keys.
  props["product"] = "ormel";
  props["platform"] = "windows";
  props["distinct_id"] = disk_.InstallID;
  props["$process_person_profile"] = false;
  props["q"] = disk_.Sequence;
  props["consent_v"] = disk_.Preferences.ConsentVersion;
  props["channel"] = "direct";
  props["app_ver"] = opts_.Version;
  props["build"] = opts_.Build;
  props["env"] = environmentOf(opts_.Channel);
  if (isLowerHex16(cfg.UID)) props["uid_h"] = cfg.UID;
  if (!cfg.RegionTier.empty() && safeValue(base::Json(cfg.RegionTier))) props["region_tier"] = cfg.RegionTier;
  bool member = cfg.Member == "free" || cfg.Member == "vip" || cfg.Member == "trial";
  props["member"] = member ? cfg.Member : std::string("free");
  for (const char* key : {"channel", "app_ver", "build"}) {
    if (!safeValue(props[key])) props.erase(key);
  }
  disk_.Queue.push_back(Event{std::string(event), std::move(props), clock_->Now().UTC().StripMonotonic()});
  if (disk_.Queue.size() <= kMaxQueuedEvents) return true;
  // Give up the oldest event of the highest drop class present.
  int highest = -1;
  for (const Event& e : disk_.Queue) highest = std::max(highest, dropClass(e.Event));
  for (auto it = disk_.Queue.begin(); it != disk_.Queue.end(); ++it) {
    if (dropClass(it->Event) == highest) {
      // Compared before erase, which invalidates the iterator. With one class-0 event and 499 of
      // class 2, a newcomer pushes out the second entry; among 500 of class 0, a class-2 newcomer
      // goes itself.
      const bool newcomer = std::next(it) == disk_.Queue.end();
      disk_.Queue.erase(it);
      return !newcomer;
    }
  }
  return true;
}

}  // namespace ormel::reporting

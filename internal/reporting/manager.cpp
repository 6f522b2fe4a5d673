/*
 * Keeps the reporting state (two identifiers, preferences, config and event queue) in memory under
 * mu_ and saves it as one file. One task flushes the queue periodically, another writes the
 * changes announced through requestWriteLocked; changes of settings are written at once under the
 * lock, and write stamps keep an older snapshot from replacing a newer one. Changes that switch
 * analytics off also cancel the delivery under way. Log lines and listeners run after mu_ is
 * released. Close makes a last delivery before it marks the manager closed and waits for both
 * tasks.
 */
#include "internal/reporting/manager.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/ids/ids.h"
#include "internal/reporting/consent.h"

namespace ormel::reporting {

const base::Error ErrDirectoryRequired = base::errors::New("reporting directory required");
const base::Error ErrInvalidIdentifiers = base::errors::New("invalid reporting identifiers");
const base::Error ErrClosed = base::errors::New("reporting closed");

namespace {

constexpr auto kFlushPeriod = std::chrono::seconds(10);
constexpr auto kLoopFlushLimit = std::chrono::seconds(15);
// Shorter than the loop's limit because the caller of Close waits for this delivery.
constexpr auto kCloseFlushLimit = std::chrono::seconds(2);
constexpr auto kDefaultHTTPTimeout = std::chrono::seconds(15);
// At most four writes of Track's changes a second.
constexpr auto kWriteGap = std::chrono::milliseconds(250);

}  // namespace

// The clock is read from opts_, since the parameter has been moved from by then. This needs opts_
// to be declared ahead of clock_ in the class.
Manager::Manager(Options opts) : opts_(std::move(opts)), clock_(opts_.Clock ? opts_.Clock : &base::RealClock()) {
  platform::HTTPClientOptions ho;
  if (opts_.HTTPClient) {
    ho = opts_.HTTPClient->Options();
  } else {
    ho.timeout = kDefaultHTTPTimeout;
  }
  // The manager builds a client of its own; from the caller's client it takes just the options.
  client_ = std::make_shared<platform::HTTPClient>(std::move(ho));
  std::tie(stopCtx_, stop_) = base::WithCancel(base::Background());
}

// Makes no last delivery, unlike Close. The flags are set under mu_ so that the writer cannot miss
// them between its check and its wait. Both tasks use a raw pointer to this object and so must be
// finished before its members go.
Manager::~Manager() {
  {
    std::lock_guard lk(mu_);
    writerStop_ = true;
    if (gapCancel_) gapCancel_();
    writeCv_.notify_all();
    closed_ = true;
    cancelDeliveryLocked();
  }
  stop_();
  tasks_.Close();
}

base::Result<std::shared_ptr<Manager>> Manager::New(Options opts) {
  if (opts.Directory.empty()) return base::Fail(ErrDirectoryRequired);
  if (base::Error e = base::MkdirAll(opts.Directory, 0700)) return base::Fail(e);
  if (!opts.Random) opts.Random = [](void* buf, size_t n) { return base::RandomBytes(buf, n); };
  std::shared_ptr<Manager> m(new Manager(std::move(opts)));

  auto data = base::ReadStateFile(m->file(), {.skip_bom = true});
  // A missing file alone means a first start. Another read error is returned, because going on
  // would replace the stored identifiers with new ones.
  if (!data && !base::IsNotExist(data.error())) return base::Fail(data.error());
  // Declared after m, so an early return releases the lock before m is destroyed, whose destructor
  // takes it again. The tasks started below cannot enter the state until New is done.
  std::lock_guard lk(m->mu_);
  if (!data) {
    std::string region = m->opts_.Region;
    if (region.empty()) {
      auto source = m->opts_.Regions ? m->opts_.Regions : platform::SystemRegionSource();
      region = source->UserRegion();
    }
    bool needs = requiresConsent(region);
    persisted& p = m->disk_;
    p.InstallID = ids::NewUUID();
    p.SentryInstallID = ids::NewUUID();
    while (p.SentryInstallID == p.InstallID) p.SentryInstallID = ids::NewUUID();
    p.InstalledAt = m->clock_->Now().UTC().StripMonotonic();
    // Where the region asks for consent, both switches start off and NeedsConsent is set;
    // elsewhere both start on with nothing pending.
    p.Preferences = {.UsageAnalytics = !needs, .CrashReports = !needs, .ConsentVersion = 0, .NeedsConsent = needs};
    p.Config = {};
    p.Config.ErrorSampleRate = 0.25;
    m->enqueueLocked("app_install", base::Json{{"src", "direct"}});
  } else {
    auto decoded = decodePersisted(*data);
    if (!decoded) return base::Fail(decoded.error());
    persisted& p = m->disk_;
    p = std::move(*decoded);
    // The two identifiers must be valid and different, as the first start makes them. A file that
    // breaks this is refused, not repaired.
    if (!ids::IsUUID(p.InstallID) || !ids::IsUUID(p.SentryInstallID) || p.InstallID == p.SentryInstallID) {
      return base::Fail(ErrInvalidIdentifiers);
    }
    // Drops from the front: of 620 loaded events the first 120 go and the last 500 stay.
    if (p.Queue.size() > kMaxQueuedEvents) p.Queue.erase(p.Queue.begin(), p.Queue.end() - kMaxQueuedEvents);
  }
  if (m->shouldClearQueueLocked()) m->disk_.Queue.clear();
  // Saving before the tasks start makes New fail at once when the state cannot be written.
  if (base::Error e = m->persistLocked()) return base::Fail(e);
  // The tasks get a raw pointer: a shared_ptr held by a running task would keep the manager alive,
  // and its destructor would never run.
  Manager* raw = m.get();
  if (!m->tasks_.Go([raw] { raw->run(); })) return base::Fail(base::errors::New("reporting: cannot start the flush loop"));
  if (!m->tasks_.Go([raw] { raw->writeLoop(); })) return base::Fail(base::errors::New("reporting: cannot start the writer"));
  return m;
}

std::string Manager::file() const { return (std::filesystem::path(opts_.Directory) / "reporting.json").string(); }

// The context of each flush hangs off stopCtx_, so stop_ ends both the wait for the next tick and
// a flush under way. A FlushPeriod of zero or less means the default of 10 s.
void Manager::run() {
  auto ticker = clock_->NewTicker(opts_.FlushPeriod > base::Duration(0) ? opts_.FlushPeriod : kFlushPeriod);
  while (ticker->Next(stopCtx_)) {
    auto [ctx, cancel] = base::WithTimeout(stopCtx_, kLoopFlushLimit, clock_);
    (void)Flush(ctx);
    cancel();
  }
  ticker->Stop();
}

base::Error Manager::persistLocked() {
  // The whole state: a write the writer task has due or under way is covered by this one.
  writeDue_ = false;
  // Records that the state as of this stamp was written under the lock. If the writer took its
  // snapshot with stamp 7 and this write gets 8, the writer sees 8 >= 7 and throws its file away.
  lockedWriteStamp_ = ++writeStamp_;
  return base::WriteStateFile(file(), encodePersisted(disk_), 0600);
}

// Gives a line for the first failure of a run and an empty text otherwise: fail, fail, success,
// fail yields a line, nothing, nothing, a line. The text is returned, not logged, so that the
// caller can log it after releasing mu_.
std::string Manager::writeFailureLineLocked(const base::Error& e) {
  const bool first = e && !writeFailing_;
  writeFailing_ = static_cast<bool>(e);
  return first ? "reporting state save failed: " + e.Message() : std::string();
}

void Manager::Log(std::string_view line) const {
  if (!line.empty() && opts_.Log) opts_.Log(line);
}

// Needs mu_ held. The write itself happens later in writeLoop, so a caller that needs the writer
// to have finished calls WaitWritten.
void Manager::requestWriteLocked() {
  writeDue_ = true;
  writeCv_.notify_all();
}

void Manager::writeLoop() {
  // In the same directory as the real file, so that the rename stays within one file system and
  // replaces the file in one step.
  const std::string next = file() + ".next";
  // The gap is the disk's rest between two writes, not a time of the system's: on the real clock.
  const base::Clock& real = base::RealClock();
  base::Time lastWrite;
  std::unique_lock lk(mu_);
  for (;;) {
    writeCv_.wait(lk, [this] { return writeDue_ || writerStop_; });
    // Nothing due means the wait ended because of writerStop_. A change still due at the stop is
    // written first, and the next round ends the task.
    if (!writeDue_) return;
    // Changes that come in a burst share one write.
    if (!lastWrite.IsZero() && !writeNow_ && !writerStop_) {
      // With the last write 100 ms ago the rest is 150 ms. The first write, a waiting WaitWritten
      // and a stop all skip it.
      const base::Duration rest = kWriteGap - real.Since(lastWrite);
      if (rest > base::Duration::zero()) {
        auto [gap, cancel] = base::WithCancel(base::Background());
        // Published under the lock, so that WaitWritten, Close and the destructor can cut the
        // sleep short.
        gapCancel_ = cancel;
        lk.unlock();
        (void)real.Sleep(gap, rest);
        lk.lock();
        gapCancel_ = nullptr;
        cancel();
      }
      if (!writeDue_) continue;  // a write under the lock covered it meanwhile
    }
    // Cleared before the snapshot is taken: a change made while the lock is released sets it again
    // and gets a round of its own.
    writeDue_ = false;
    writeNow_ = false;
    writing_ = true;
    // A copy is cheaper than the text: the encoding runs outside the lock too.
    const persisted snapshot = disk_;
    // Taken under the same lock as the snapshot, so that a higher stamp means a newer state.
    const uint64_t stamp = ++writeStamp_;
    lk.unlock();
    const std::string text = encodePersisted(snapshot);
    // The slow part (write, sync) beside the file; only the rename into place, which must not
    // land after a newer write made under the lock, takes the lock.
    base::Error e = base::WriteStateFile(next, text, 0600);
    lk.lock();
    if (!e && lockedWriteStamp_ < stamp && ::rename(next.c_str(), file().c_str()) != 0) e = base::MakeOSError("rename", next, errno);
    // Removes the side file when its write or rename failed, or when a newer write under the lock
    // made it stale.
    if (e || lockedWriteStamp_ >= stamp) (void)::unlink(next.c_str());
    // A failed write is tried again with the next change, never in a loop on a full disk.
    writing_ = false;
    // Set after a failure too, so failed attempts keep the same gap.
    lastWrite = real.Now();
    writeCv_.notify_all();
    if (std::string line = writeFailureLineLocked(e); !line.empty()) {
      lk.unlock();
      Log(line);
      lk.lock();
    }
  }
}

// Returns once no write is due or under way. A failed write counts as done, so returning does not
// prove that the state is on disk. writeNow_ covers a writer that has not begun its rest,
// gapCancel_ one that is already sleeping.
void Manager::WaitWritten() {
  std::unique_lock lk(mu_);
  if (writeDue_) {
    writeNow_ = true;
    if (gapCancel_) gapCancel_();
  }
  writeCv_.wait(lk, [this] { return (!writeDue_ || writerStop_) && !writing_; });
}

bool Manager::enabledLocked() const {
  const auto& p = disk_.Preferences;
  const auto& c = disk_.Config;
  return !closed_ && c.Known && c.AnalyticsEnabled && p.UsageAnalytics && !p.NeedsConsent;
}

bool Manager::crashEnabledLocked() const {
  const auto& p = disk_.Preferences;
  const auto& c = disk_.Config;
  return !closed_ && c.Known && c.CrashEnabled && p.CrashReports && !p.NeedsConsent;
}

// Not the opposite of enabledLocked: while the config is unknown the queue is kept, and so it is
// while consent is pending, unless the config turns analytics off. Usage switched off with
// NeedsConsent set keeps the events; the same without NeedsConsent drops them.
bool Manager::shouldClearQueueLocked() const {
  const auto& p = disk_.Preferences;
  const auto& c = disk_.Config;
  return c.Known && (!c.AnalyticsEnabled || (!p.UsageAnalytics && !p.NeedsConsent));
}

// Raising generation_ declares the delivery under way stale; activeCancel_, when set, also ends
// its wait.
void Manager::cancelDeliveryLocked() {
  ++generation_;
  if (activeCancel_) activeCancel_();
}

// The word struct is needed because the method's name hides the type of the same name inside the
// class.
struct Preferences Manager::Preferences() const {
  std::lock_guard lk(mu_);
  return disk_.Preferences;
}

std::string Manager::InstallID() const {
  std::lock_guard lk(mu_);
  return disk_.InstallID;
}

// The user's answer alone; unlike enabledLocked it ignores the config and whether the manager is
// closed.
bool Manager::UserConsent() const {
  std::lock_guard lk(mu_);
  return disk_.Preferences.UsageAnalytics && !disk_.Preferences.NeedsConsent;
}

std::string Manager::SentryInstallID() const {
  std::lock_guard lk(mu_);
  return disk_.SentryInstallID;
}

std::string Manager::ReportingDirectory() const { return opts_.Directory; }

std::shared_ptr<const platform::HTTPClient> Manager::HTTPClient() const { return client_; }

// Takes mu_ itself, so callers must not hold it. The caller's callbacks run after the release and
// may call back into the manager; their values can therefore be slightly newer than the fields
// copied under the lock.
struct State Manager::CurrentState() const {
  struct State s;
  {
    std::lock_guard lk(mu_);
    s.AnalyticsEnabled = enabledLocked();
    s.CrashEnabled = crashEnabledLocked();
    s.ErrorSampleRate = disk_.Config.ErrorSampleRate;
    s.ConsentVersion = disk_.Preferences.ConsentVersion;
    s.SentryInstallID = disk_.SentryInstallID;
  }
  s.Version = opts_.Version;
  s.Build = opts_.Build;
  s.Channel = "direct";
  s.Environment = environmentOf(opts_.Channel);
  s.BaseURL = opts_.BaseURL ? opts_.BaseURL() : std::string();
  s.APIIndex = opts_.APIIndex ? opts_.APIIndex() : 0;
  s.ConnectionState = opts_.ConnectionState ? opts_.ConnectionState() : std::string("disconnected");
  return s;
}

// The listener is registered before its first call, so no change is lost in between, but notify
// may reach it from another thread before that call. The returned function holds a weak pointer:
// it does not keep the manager alive and does nothing once it is gone.
std::function<void()> Manager::SubscribeState(StateListener listener) {
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = ++listenerID_;
    listeners_[id] = listener;
  }
  listener(CurrentState());
  std::weak_ptr<Manager> weak = weak_from_this();
  return [weak, id] {
    if (auto m = weak.lock()) {
      std::lock_guard lk(m->mu_);
      m->listeners_.erase(id);
    }
  };
}

// Calls a copy of the list without the lock, so a listener may subscribe or unsubscribe. One
// removed meanwhile can still get this last call.
void Manager::notify() {
  std::vector<StateListener> copy;
  {
    std::lock_guard lk(mu_);
    copy.reserve(listeners_.size());
    for (const auto& [id, l] : listeners_) copy.push_back(l);
  }
  if (copy.empty()) return;
  struct State s = CurrentState();
  for (const auto& l : copy) l(s);
}

void Manager::ApplyConfig(struct Config cfg) {
  std::string failed;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    for (auto it = cfg.AnalyticsSample.begin(); it != cfg.AnalyticsSample.end();) {
      // NaN fails both comparisons and falls out too.
      if (it->second >= 0 && it->second <= 1) {
        ++it;
      } else {
        it = cfg.AnalyticsSample.erase(it);
      }
    }
    // Written as a negation to catch NaN, for which both comparisons are false.
    if (!(cfg.ErrorSampleRate >= 0 && cfg.ErrorSampleRate <= 1)) cfg.ErrorSampleRate = 0.25;
    // An empty Member means no news, so the earlier value is carried over before the old config is
    // overwritten.
    if (cfg.Member.empty()) cfg.Member = disk_.Config.Member;
    disk_.Config = std::move(cfg);
    if (shouldClearQueueLocked()) disk_.Queue.clear();
    if (!enabledLocked()) {
      cancelDeliveryLocked();
      retryAfter_ = {};
    }
    failed = writeFailureLineLocked(persistLocked());
  }
  Log(failed);
  notify();
}

// Changes the state in memory, saves it and puts the old state back when the save fails, queue and
// retry time included. A delivery cancelled on the way stays cancelled.
base::Error Manager::savePreferencesLocked(bool usage, bool crash, int64_t consent_version, bool needs_consent) {
  persisted kept = disk_;
  base::Time kept_retry = retryAfter_;
  disk_.Preferences = {.UsageAnalytics = usage,
                       .CrashReports = crash,
                       .ConsentVersion = consent_version,
                       .NeedsConsent = needs_consent};
  if (usage) {
    // Events queued before the answer go out with the consent version now in force.
    for (Event& e : disk_.Queue) e.Properties["consent_v"] = consent_version;
  } else {
    disk_.Queue.clear();
    cancelDeliveryLocked();
    retryAfter_ = {};
  }
  base::Error e = persistLocked();
  // The caller is told; only the state of the run of failures is kept.
  (void)writeFailureLineLocked(e);
  if (e) {
    disk_ = std::move(kept);
    retryAfter_ = kept_retry;
    return e;
  }
  return {};
}

// Leaves the pending consent as it is: where NeedsConsent is set, switching usage on here enables
// nothing until AcknowledgeConsent. Listeners are notified even when the save failed.
base::Error Manager::SetPreferences(bool usage_analytics, bool crash_reports) {
  base::Error err;
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosed;
    err = savePreferencesLocked(usage_analytics, crash_reports, disk_.Preferences.ConsentVersion,
                                disk_.Preferences.NeedsConsent);
  }
  notify();
  return err;
}

// Confirms the switches as they stand. After a first start that asks for consent both are off, so
// without a SetPreferences before it this keeps them off and empties the queue.
base::Error Manager::AcknowledgeConsent() {
  base::Error err;
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosed;
    err = savePreferencesLocked(disk_.Preferences.UsageAnalytics, disk_.Preferences.CrashReports, 1, false);
  }
  notify();
  return err;
}

void Manager::ClearIdentity() {
  std::string failed;
  {
    std::lock_guard lk(mu_);
    cancelDeliveryLocked();
    disk_.Config.UID.clear();
    disk_.Config.RegionTier.clear();
    // Set to "free", not to empty, although ApplyConfig treats an empty Member as no news.
    disk_.Config.Member = "free";
    // The queued events stay, without the properties that tie them to the account.
    for (Event& e : disk_.Queue) {
      e.Properties.erase("uid_h");
      e.Properties.erase("member");
      e.Properties.erase("region_tier");
    }
    failed = writeFailureLineLocked(persistLocked());
  }
  Log(failed);
}

void Manager::UpdateMembership(std::string_view member) {
  std::string failed;
  {
    std::lock_guard lk(mu_);
    // An unknown word is stored as empty. Queued events lose their member property and are not
    // given the new one.
    bool known = member == "free" || member == "vip" || member == "trial";
    disk_.Config.Member = known ? std::string(member) : std::string();
    for (Event& e : disk_.Queue) e.Properties.erase("member");
    failed = writeFailureLineLocked(persistLocked());
  }
  Log(failed);
}

void Manager::Open(bool cold) { Track("app_open", base::Json{{"cold", cold}}); }

void Manager::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // The loop's delivery may hold the delivery lock for its whole 15 s: it is cancelled (and
    // declared stale, so its events stay queued without a backoff) for the last delivery.
    cancelDeliveryLocked();
  }
  {
    // Runs before closed_ is set, since enabledLocked is false from then on, and on a context of
    // its own, not on stopCtx_.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kCloseFlushLimit, clock_);
    (void)Flush(ctx);
    cancel();
  }
  {
    std::lock_guard lk(mu_);
    // Checked again because the lock was released for the delivery: of two concurrent calls, one
    // does the closing.
    if (closed_) return;
    closed_ = true;
    cancelDeliveryLocked();
    // The writer ends once the last change is on disk.
    writerStop_ = true;
    if (gapCancel_) gapCancel_();
    writeCv_.notify_all();
  }
  stop_();
  notify();
  // Waits for both tasks, so Close must not be called from one of them or with mu_ held.
  tasks_.Wait();
}

}  // namespace ormel::reporting

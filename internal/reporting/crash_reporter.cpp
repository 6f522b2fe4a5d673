/*
 * Turns exceptions, non-fatal errors and earlier crashed runs into crash events, scrubs them and
 * sends them through crashRoundTripper. applyState follows the manager's state: it builds the
 * client and begins a run record when crash reports are on, and drops both when they go off.
 * Events go through captureID to the client, which calls beforeSend to filter and rewrite them;
 * the transport later reports an event id as delivered or refused, which settles a pending replay
 * and deletes its files. mu_ guards this shared state: methods ending in Locked expect it held,
 * while captures, flushes and transport closes run without it because their callbacks take it.
 */
#include "internal/reporting/crash_reporter.h"

#include <filesystem>
#include <sstream>

#include "internal/api/url.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/timefmt.h"
#include "internal/ids/ids.h"
#include "internal/logging/redact.h"
#include "internal/reporting/crash_relay.h"
#include "internal/servicecrash/frame_names.h"

namespace ormel::reporting {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxRecent = 5;
// Bounds the delivered and the refused id lists separately.
constexpr size_t kMaxDelivered = 30;
constexpr int64_t kMaxFingerprintsPerDay = 10;
constexpr int kErrorDepth = 5;
// Only this much of an envelope is searched for its event id, so a large body is not parsed.
constexpr size_t kEnvelopeHeaderRead = 4096;
constexpr auto kRecoverFlush = std::chrono::seconds(2);
constexpr auto kClientTimeout = std::chrono::seconds(5);
constexpr size_t kTransportQueue = 30;
constexpr std::string_view kMetadataFile = "metadata.json";
// Beside a crashed run whose replay is not yet confirmed: the release it ran.
constexpr std::string_view kReplayMetadataSuffix = ".metadata.json";
// Kept beside a crashed run's record while its places are named: found at a later start, the
// naming killed that start, and the replay goes with its raw places.
constexpr std::string_view kNamingSuffix = ".naming";

// An empty list is written as null, which decodeRecent reads back as empty.
base::OrderedJson encodeRecent(const std::vector<recentRequest>& recent) {
  if (recent.empty()) return nullptr;
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& r : recent) {
    list.push_back(base::ObjectWriter().Set("rid", r.RID).Set("route", r.Route).Set("status", r.Status).Set("t", r.T).Take());
  }
  return list;
}

// On an error, out may already hold the items before the bad one, so the caller must discard it,
// as readMetadata does.
base::Error decodeRecent(const base::Json& v, std::vector<recentRequest>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return base::errors::New("Recent: not a list");
  for (const auto& item : v) {
    recentRequest r;
    if (base::Error e = base::ObjectReader(item, "Recent").Get("rid", r.RID).Get("route", r.Route).Get("status", r.Status).Get("t", r.T).Err()) {
      return e;
    }
    out.push_back(std::move(r));
  }
  return {};
}

std::string encodeMetadata(const uiRuntimeMetadata& m) {
  return base::ObjectWriter()
      .Set("Release", m.Release)
      .Set("Dist", m.Dist)
      .Set("Environment", m.Environment)
      .Set("Recent", encodeRecent(m.Recent))
      .Dump();
}

// All or nothing: a file that cannot be read or parsed, or a field that does not decode, gives
// nullopt, so callers never mix fields of a damaged file with defaults.
std::optional<uiRuntimeMetadata> readMetadata(const std::string& path) {
  auto text = base::ReadStateFile(path);
  if (!text) return std::nullopt;
  auto doc = base::Parse(*text);
  if (!doc) return std::nullopt;
  uiRuntimeMetadata m;
  base::Json recent;
  if (base::ObjectReader(*doc).Get("Release", m.Release).Get("Dist", m.Dist).Get("Environment", m.Environment).Get("Recent", recent).Err()) {
    return std::nullopt;
  }
  if (decodeRecent(recent, m.Recent)) return std::nullopt;
  return m;
}

std::string releaseOf(const State& st) { return "ormel-windows@" + st.Version + "+" + st.Build; }

// Cuts by length without comparing the text, so it relies on markers ending in .run.json:
// a.run.json gives a. A name of nine characters or fewer comes back whole.
std::string stemOf(const std::string& marker) {
  constexpr std::string_view suffix = ".run.json";
  return marker.size() > suffix.size() ? marker.substr(0, marker.size() - suffix.size()) : marker;
}

// A file kept beside the record of exit in dir.
fs::path besideRun(const std::string& dir, const servicecrash::Exit& exit, std::string_view suffix) {
  return fs::path(dir) / (stemOf(exit.Marker) + std::string(suffix));
}

}  // namespace

std::shared_ptr<CrashReporter> CrashReporter::New(std::shared_ptr<Manager> manager, CrashReporterOptions opts) {
  if (!opts.Random) opts.Random = [](void* buf, size_t n) { return base::RandomBytes(buf, n); };
  if (!opts.NameFrames) opts.NameFrames = [](std::string_view record) { return servicecrash::NameFrames(record); };
  std::shared_ptr<CrashReporter> r(new CrashReporter(std::move(manager), std::move(opts)));
  // Without a manager there is no subscription, so no client is ever built and captures return
  // false.
  if (!r->manager_) return r;
  // The day's budget carries over a restart, so starting again does not renew it. It is loaded
  // before the subscription, as a state change may start captures that spend it. A damaged file
  // leaves an empty budget.
  if (auto text = base::ReadStateFile(r->limitsFile())) {
    if (auto doc = base::Parse(*text)) {
      crashLimits l;
      if (!base::ObjectReader(*doc).Get("day", l.Day).Get("count", l.Count).Get("fingerprints", l.Fingerprints).Err()) {
        r->limits_ = std::move(l);
      }
    }
  }
  // Weak, so that the subscription does not keep the reporter alive. The shared pointer must exist
  // by now, since applyState calls weak_from_this.
  std::weak_ptr<CrashReporter> weak = r;
  r->unsubscribe_ = r->manager_->SubscribeState([weak](const State&) {
    if (auto self = weak.lock()) self->applyState();
  });
  return r;
}

CrashReporter::CrashReporter(std::shared_ptr<Manager> manager, CrashReporterOptions opts)
    : manager_(std::move(manager)), opts_(std::move(opts)) {}

CrashReporter::~CrashReporter() { Close(); }

std::string CrashReporter::limitsFile() const { return (fs::path(manager_->ReportingDirectory()) / "crash-limits.json").string(); }

std::string CrashReporter::uiRuntimeDirectory() const {
  return manager_ ? (fs::path(manager_->ReportingDirectory()) / "ui-crashes").string() : std::string();
}

bool CrashReporter::hasClient() const {
  std::lock_guard lk(mu_);
  return client_ != nullptr;
}

// Cancels first, which ends round trips and their retry waits. The transport is handed back, not
// closed, because its callbacks take mu_: the caller closes it after unlocking. The move leaves
// transport_ null, so a later Flush has nothing to wait for.
std::shared_ptr<crashevent::Transport> CrashReporter::dropClientLocked() {
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  client_.reset();
  return std::move(transport_);
}

void CrashReporter::applyState() {
  std::vector<uiReplay> replay;
  std::shared_ptr<crashevent::Transport> closing;
  std::shared_ptr<crashevent::Client> client;
  {
    std::lock_guard lk(mu_);
    // A state callback already under way can get here after Close; it must not build a new client.
    if (closed_) return;
    State st = manager_->CurrentState();
    if (!st.CrashEnabled) {
      // Crash reports were turned off, so replays still pending are dropped too, not kept for a
      // later start.
      stopUIRuntimeLocked(false);
      closing = dropClientLocked();
    } else if (!client_) {
      // Reached only without a client. One that exists is kept through later state changes, since
      // crashRoundTripper reads the base URL for each envelope and beforeSend reads the state for
      // each event.
      auto u = api::ParseURL(st.BaseURL);
      if (u && !u->Host.empty()) {
        // The client needs a DSN to be built, but its host does not decide where envelopes go:
        // crashRoundTripper replaces the URL of each request.
        const std::string dsn = fmt::format("https://{}@{}/api/r/e/31", crashRelayKey(), u->Host);
        auto [ctx, cancel] = base::WithCancel(base::Background());
        // The client, owned by this object, holds these callbacks; a strong pointer in them would
        // be a cycle that keeps both alive.
        std::weak_ptr<CrashReporter> weak = weak_from_this();
        auto rt = std::make_shared<crashRoundTripper>(
            manager_, manager_->HTTPClient(), ctx,
            [weak](const crashevent::HTTPRequest& req) {
              if (auto self = weak.lock()) self->recordDelivery(req);
            },
            [weak](const crashevent::HTTPRequest& req) {
              if (auto self = weak.lock()) self->recordRefusal(req);
            });
        auto http = std::make_shared<crashevent::HTTPClient>();
        http->transport = rt;
        http->timeout = kClientTimeout;
        http->clock = &manager_->Clock();
        http->check_redirect = [](const crashevent::HTTPResponse&) { return ErrCrashRelayRedirect; };
        crashevent::ClientOptions o;
        o.DSN = dsn;
        o.AttachStacktrace = true;
        o.SampleRate = 1.0;
        o.MaxBreadcrumbs = 50;
        o.BeforeSend = [weak](crashevent::Event e, const crashevent::Hint& hint) -> std::optional<crashevent::Event> {
          auto self = weak.lock();
          if (!self) return std::nullopt;
          return self->beforeSend(std::move(e), hint);
        };
        o.Release = releaseOf(st);
        o.Dist = st.Build;
        o.Environment = st.Environment;
        o.HTTP = http;
        o.Transport = std::make_shared<crashevent::BufferedTransport>(kTransportQueue, kClientTimeout);
        o.Clock = &manager_->Clock();
        auto built = crashevent::Client::New(std::move(o));
        // client_ stays null and no run is begun, so the next state change tries again.
        if (!built) {
          cancel();
        } else {
          client_ = *built;
          transport_ = client_->Transport();
          cancel_ = cancel;
          replay = startUIRuntimeLocked(st);
          client = client_;
        }
      }
    }
  }
  if (closing) closing->Close();
  for (auto& r : replay) {
    // The record holds raw places; the binaries name them here, off the crashed process, and
    // outside the lock and after this run's record began: a crash while reading a damaged
    // module is then this run's, on record, and the next start sends this replay unnamed
    // rather than crash again.
    std::string tail = r.exit.Tail;
    if (!r.raw) {
      const fs::path naming = besideRun(uiRuntimeDirectory(), r.exit, kNamingSuffix);
      // Written before NameFrames and removed after it, so a marker found at a later start means
      // the process ended in between. A failed write is only logged and the naming goes on.
      if (base::Error e = base::WriteStateFile(naming, "", 0600)) {
        manager_->Log("crash replay naming marker save failed: " + e.Message());
      }
      tail = opts_.NameFrames(tail);
      (void)base::Remove(naming);
    }
    crashevent::Event e = runtimeFatalEvent(tail);
    // beforeSend keeps the crashed run's release, set below, only for a fatal event with this tag;
    // without it the event would get the release of the current run.
    e.Tags = {{"runtime_replay", "true"}};
    e.Release = r.release.Release;
    e.Dist = r.release.Dist;
    e.Environment = r.release.Environment;
    // Called without mu_, which beforeSend takes. The relay's answer can therefore be recorded
    // before the lock below is held, when no pending entry exists to settle; settledLocked catches
    // that case. Without an id the crashed run's files stay for a later start.
    auto id = captureID(std::move(e));
    std::lock_guard lk(mu_);
    if (!id) continue;
    if (settledLocked(*id)) {
      forgetReplayLocked(r.exit);
    } else {
      pending_.push_back({r.exit, *id});
    }
  }
}

std::optional<std::string> CrashReporter::captureID(crashevent::Event e) {
  std::shared_ptr<crashevent::Client> client;
  {
    std::lock_guard lk(mu_);
    client = client_;
  }
  if (!client) return std::nullopt;
  return client->CaptureEvent(std::move(e));
}

bool CrashReporter::capture(crashevent::Event e) { return captureID(std::move(e)).has_value(); }

// Meant for a catch block: with no exception in flight it returns, otherwise it ends by
// rethrowing, whether or not the report got out.
void CrashReporter::UIRecover() {
  std::exception_ptr failure = std::current_exception();
  if (!failure) return;
  const void* caller = __builtin_return_address(0);
  std::shared_ptr<crashevent::Client> client;
  {
    std::lock_guard lk(mu_);
    client = client_;
  }
  if (client) {
    auto id = client->Recover(failure, caller);
    // Refused, its replay would be refused too: the relay has had its chance.
    if (Flush(kRecoverFlush) && id && (didDeliver(*id) || didRefuse(*id))) {
      // The relay has decided on this event, so the run is closed and the next start will not
      // report the same crash again. If the flush times out, the record stays and the crash is
      // replayed. Passing true spares older crashed runs that still await an answer.
      std::lock_guard lk(mu_);
      stopUIRuntimeLocked(true);
    }
  }
  std::rethrow_exception(failure);
}

// True means the client took the event and gave it an id, not that the relay has it. An empty
// error or a category outside the known set is not captured.
bool CrashReporter::CaptureNonFatal(std::string_view category, const base::Error& err) {
  if (!err || !nonFatalCategory(category)) return false;
  const void* caller = __builtin_return_address(0);
  crashevent::Event e;
  e.Level = "error";
  e.Tags["category"] = std::string(category);
  e.Exceptions = crashevent::ExceptionsFromError(err, kErrorDepth, crashevent::CurrentStack(caller));
  return capture(std::move(e));
}

void CrashReporter::ObserveRequest(std::string_view request_id, std::string_view route, int status, base::Time at) {
  // Takes a UUID and a bare path only: /api/v1/items is noted, while /api/v1/items?q=a is dropped,
  // which keeps query values out of events and out of the metadata file. A rejected request is
  // ignored silently.
  if (!ids::IsUUID(request_id) || route.empty() || route[0] != '/' || route.find_first_of("?#") != std::string_view::npos ||
      route.find("://") != std::string_view::npos) {
    return;
  }
  std::lock_guard lk(mu_);
  recent_.push_back({std::string(request_id), std::string(route), status, base::FormatRFC3339Nano(at.UTC())});
  if (recent_.size() > kMaxRecent) recent_.erase(recent_.begin(), recent_.end() - kMaxRecent);
  // Written at each request, since a crash leaves no later chance to save the list for its replay.
  persistUIRecentLocked();
}

std::string CrashReporter::LastRequestID() const {
  std::lock_guard lk(mu_);
  return recent_.empty() ? std::string() : recent_.back().RID;
}

bool CrashReporter::Flush(base::Duration limit) {
  std::shared_ptr<crashevent::Transport> transport;
  {
    std::lock_guard lk(mu_);
    transport = transport_;
  }
  // With no transport there is nothing to wait for, which counts as flushed.
  return !transport || transport->Flush(limit);
}

void CrashReporter::Close() {
  // Unsubscribing comes first so that no new state change starts; closed_ stops one already
  // running and makes a second Close return early.
  if (unsubscribe_) unsubscribe_();
  std::shared_ptr<crashevent::Transport> closing;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    stopUIRuntimeLocked(true);
    closing = dropClientLocked();
  }
  if (closing) closing->Close();
}

base::Error CrashReporter::ConsumeServiceExit(const std::string& folder) {
  if (!manager_) return {};
  auto res = servicecrash::Consume(folder, (fs::path(manager_->ReportingDirectory()) / "service-exit-claims").string());
  for (auto& exit : res.exits) {
    // Tracked for each exit even when no crash client exists; the capture below then simply drops
    // its event. An error of Consume is returned only after the exits it did yield are handled.
    manager_->Track("tunnel_abnormal_exit", base::Json{{"proc", "service"}, {"reason", exit.Reason}});
    crashevent::Event e;
    e.Level = "error";
    e.Message = "Service exited abnormally";
    e.Tags["category"] = "tunnel_abnormal_exit";
    if (!exit.Tail.empty()) e.Attachments.push_back({"tunnel_tail.log", "text/plain", opts_.NameFrames(exit.Tail)});
    (void)capture(std::move(e));
  }
  return res.err;
}

std::optional<crashevent::Event> CrashReporter::beforeSend(crashevent::Event e, const crashevent::Hint&) {
  if (!manager_) return std::nullopt;
  State st = manager_->CurrentState();
  if (!st.CrashEnabled) return std::nullopt;

  // The category and replay tags, and the release fields, are read now because the tags are
  // cleared and the release is overwritten further down.
  std::string category;
  if (auto it = e.Tags.find("category"); it != e.Tags.end()) category = it->second;
  auto replayTag = e.Tags.find("runtime_replay");
  const bool replay = replayTag != e.Tags.end() && replayTag->second == "true" && e.Level == "fatal";
  const std::string notedRelease = e.Release, notedDist = e.Dist, notedEnvironment = e.Environment;

  const bool fatal = e.Level == "fatal";
  if (!fatal) {
    if (!nonFatalCategory(category)) return std::nullopt;
    // Fatal events skip both sampling and the daily budget. Sampling comes before allowFingerprint
    // so that an error sampled out does not use up budget.
    if (!crashSample(st.ErrorSampleRate, opts_.Random)) return std::nullopt;
  }
  std::string fingerprint = crashFingerprint(e);
  if (!fatal && !allowFingerprint(fingerprint)) return std::nullopt;

  // Set aside so that the logs skip the JSON redaction below; they go through redactCrashTail at
  // the end.
  std::vector<crashevent::Attachment> attachments = std::move(e.Attachments);
  e.Attachments.clear();
  e.Request.reset();
  e.ServerName.clear();
  e.User = {};
  e.DebugMeta = nullptr;
  e.Transaction.clear();
  e.Modules.clear();
  e.Tags.clear();
  e.Fingerprint.clear();
  for (auto& x : e.Exceptions) {
    if (x.Stack) scrubStack(*x.Stack);
  }
  for (auto& t : e.Threads) {
    if (t.Stack) scrubStack(*t.Stack);
  }

  const std::string eventID = e.EventID;
  // Types, functions, modules and file names are the program's own code identifiers, not
  // data; the line redactor would read "std::" or "::C" as IPv6 addresses and rewrite them.
  std::vector<std::string> code;
  // Visits the same fields in the same order on the event before and after redaction, because the
  // saved strings are put back by position. One exception with two frames gives 2 + 2 * 3 = 8
  // strings. A field added here is covered in all three passes.
  auto codeOf = [&](auto& ev, auto visit) {
    for (auto& x : ev.Exceptions) {
      visit(x.Type);
      visit(x.Module);
      if (x.Stack) {
        for (auto& f : x.Stack->Frames) {
          visit(f.Function);
          visit(f.Module);
          visit(f.Filename);
        }
      }
    }
    for (auto& t : ev.Threads) {
      if (t.Stack) {
        for (auto& f : t.Stack->Frames) {
          visit(f.Function);
          visit(f.Module);
          visit(f.Filename);
        }
      }
    }
  };
  codeOf(e, [&](std::string& v) { code.push_back(v); });
  // The whole event is encoded, redacted as one log line and decoded again. If either step fails
  // the event is dropped, not sent unredacted.
  auto redacted = logging::RedactJSONLine(crashevent::EncodeEventText(e));
  if (!redacted) return std::nullopt;
  auto back = crashevent::DecodeEvent(*redacted);
  if (!back) return std::nullopt;
  crashevent::Event out = std::move(*back);
  // The id is the client's own, not the user's: the delivery record matches on it.
  out.EventID = eventID;
  size_t n = 0;
  codeOf(out, [&](std::string&) { ++n; });
  // A different count means positions no longer match, and restoring would put names in the wrong
  // fields, so the event is dropped.
  if (n != code.size()) return std::nullopt;
  size_t i = 0;
  codeOf(out, [&](std::string& v) { v = code[i++]; });

  // A second pass over free text and nested values, after the general redactor. Exception types
  // and frame names are left as restored.
  out.Message = scrubCrashText(out.Message);
  for (auto& x : out.Exceptions) x.Value = scrubCrashText(x.Value);
  for (auto& b : out.Breadcrumbs) {
    b.Message = scrubCrashText(b.Message);
    scrubCrashValue(b.Data);
  }
  scrubCrashValue(out.Extra);
  for (auto& [name, ctx] : out.Contexts) scrubCrashValue(ctx);

  out.User = {};
  out.User.ID = st.SentryInstallID;
  out.Release = releaseOf(st);
  out.Dist = st.Build;
  out.Environment = st.Environment;
  // A replay whose metadata was lost has no noted release and falls back to this run's values.
  if (replay && !notedRelease.empty()) {
    out.Release = notedRelease;
    out.Dist = notedDist;
    out.Environment = notedEnvironment;
  }

  // The event's own tags were cleared, so what goes out is this fixed set plus the category; the
  // replay tag is not sent.
  out.Tags = {{"product", "ormel"},
              {"platform", "windows"},
              {"proc", "ui"},
              {"channel", st.Channel},
              {"api_idx", std::to_string(st.APIIndex)},
              {"conn_state", st.ConnectionState},
              {"consent_v", std::to_string(st.ConsentVersion)}};
  if (!category.empty()) out.Tags["category"] = category;

  std::vector<recentRequest> recent;
  {
    std::lock_guard lk(mu_);
    recent = recent_;
  }
  if (!recent.empty()) {
    // recent_ runs from oldest to newest. After a crash, startUIRuntimeLocked fills it from the
    // crashed run's metadata, so a replay carries the requests that led up to that crash.
    out.Tags["last_rid"] = recent.back().RID;
    base::Json list = base::Json::array();
    for (const auto& r : recent) list.push_back({{"rid", r.RID}, {"route", r.Route}, {"status", r.Status}, {"t", r.T}});
    out.Contexts["recent_requests"] = base::Json{{"requests", std::move(list)}};
  }

  for (const auto& a : attachments) {
    // Attachments under other names are dropped, and so is a log with nothing left after
    // redaction.
    if (a.Filename != "app_tail.log" && a.Filename != "tunnel_tail.log") continue;
    std::string payload = redactCrashTail(a.Payload);
    if (!payload.empty()) out.Attachments.push_back({a.Filename, "text/plain", std::move(payload)});
  }
  return out;
}

// Allows each fingerprint once a day, up to ten different ones: a repeat of the first is turned
// down at once, and so is an eleventh new one. The budget is spent here, before sending, whether
// or not the event arrives.
bool CrashReporter::allowFingerprint(const std::string& fingerprint) {
  std::lock_guard lk(mu_);
  const std::string today = crashLimitDay(manager_->Clock().Now());
  if (limits_.Day != today) limits_ = {today, 0, {}};
  if (limits_.Count >= kMaxFingerprintsPerDay || limits_.Fingerprints.contains(fingerprint)) return false;
  ++limits_.Count;
  limits_.Fingerprints[fingerprint] = true;
  const base::Error e = base::WriteStateFile(
      limitsFile(),
      base::ObjectWriter().Set("day", limits_.Day).Set("count", limits_.Count).Set("fingerprints", limits_.Fingerprints).Dump(),
      0600);
  // The budget in memory still holds for this run.
  if (e) manager_->Log("crash limits save failed: " + e.Message());
  return true;
}

namespace {

// The event id in an envelope's header line (its first JSON value); empty when the request
// cannot reopen its body or the header names none.
std::string envelopeEventID(const crashevent::HTTPRequest& req) {
  if (!req.reopen) return {};
  auto body = req.reopen();
  if (!body || !*body) return {};
  // A view into the string that body owns, so body must outlive it.
  std::string_view head = **body;
  head = head.substr(0, kEnvelopeHeaderRead);
  try {
    // Extraction reads one JSON value. Without a newline the whole 4096-byte head is tried; a
    // header cut off at that limit fails to parse, throws and ends as an empty id.
    std::istringstream in{std::string(head.substr(0, head.find('\n')))};
    base::Json doc;
    in >> doc;
    if (doc.is_object() && doc.contains("event_id") && doc["event_id"].is_string()) return doc["event_id"].get<std::string>();
  } catch (const std::exception&) {
  }
  return {};
}

void remember(std::vector<std::string>& ids, std::string id) {
  ids.push_back(std::move(id));
  // Drops the oldest ids first; one that has aged out no longer counts as settled.
  if (ids.size() > kMaxDelivered) ids.erase(ids.begin(), ids.end() - kMaxDelivered);
}

}  // namespace

void CrashReporter::recordDelivery(const crashevent::HTTPRequest& req) {
  std::string id = envelopeEventID(req);
  if (id.empty()) return;
  std::lock_guard lk(mu_);
  remember(delivered_, id);
  settleReplayLocked(id);
}

// A refusal settles a replay just as a delivery does: the relay would refuse the same envelope
// again, so keeping the record would repeat the send at each start.
void CrashReporter::recordRefusal(const crashevent::HTTPRequest& req) {
  std::string id = envelopeEventID(req);
  if (id.empty()) return;
  std::lock_guard lk(mu_);
  remember(refused_, id);
  settleReplayLocked(id);
}

void CrashReporter::settleReplayLocked(const std::string& event_id) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->event_id == event_id) {
      // Copied because erase destroys the entry, and the loop must stop there as the iterator is
      // no longer valid. Ids of ordinary events match nothing and change nothing.
      servicecrash::Exit exit = it->exit;
      pending_.erase(it);
      forgetReplayLocked(exit);
      break;
    }
  }
}

// For callers that hold mu_; didDeliver and didRefuse lock it themselves and must not be called
// under it.
bool CrashReporter::settledLocked(const std::string& event_id) const {
  return std::find(delivered_.begin(), delivered_.end(), event_id) != delivered_.end() ||
         std::find(refused_.begin(), refused_.end(), event_id) != refused_.end();
}

bool CrashReporter::didRefuse(const std::string& event_id) const {
  std::lock_guard lk(mu_);
  return std::find(refused_.begin(), refused_.end(), event_id) != refused_.end();
}

bool CrashReporter::didDeliver(const std::string& event_id) const {
  std::lock_guard lk(mu_);
  return std::find(delivered_.begin(), delivered_.end(), event_id) != delivered_.end();
}

void CrashReporter::forgetReplayLocked(const servicecrash::Exit& exit) {
  const std::string dir = uiRuntimeDirectory();
  (void)servicecrash::RemoveRun(dir, exit);
  (void)base::Remove(besideRun(dir, exit, kReplayMetadataSuffix));
  (void)base::Remove(besideRun(dir, exit, kNamingSuffix));
}

std::vector<CrashReporter::uiReplay> CrashReporter::startUIRuntimeLocked(const State& st) {
  const std::string dir = uiRuntimeDirectory();
  const std::string claims = (fs::path(manager_->ReportingDirectory()) / "ui-exit-claims").string();
  uiRuntimeMetadata noted;
  // Read before this run begins, because persistUIRecentLocked below overwrites the file with this
  // run's metadata.
  if (auto m = readMetadata((fs::path(dir) / kMetadataFile).string())) {
    if (m->Recent.size() <= kMaxRecent) recent_ = m->Recent;
    noted = std::move(*m);
  }

  std::vector<uiReplay> replay;
  auto res = servicecrash::Consume(dir, claims);
  for (auto& exit : res.exits) {
    // A run is collected for this start only: until the relay confirms its replay it stays,
    // unclaimed, for the next one.
    (void)servicecrash::ReleaseClaim(claims, exit);
    if (exit.Reason != "crash") {
      (void)servicecrash::RemoveRun(dir, exit);
      continue;
    }
    // Turning reports off and on again runs this twice in one process; a crashed run is replayed
    // once per process, and one that got no id waits for a later start.
    if (replayed_.contains(exit.Marker)) continue;
    replayed_.insert(exit.Marker);
    // The release a replay names is the crashed run's: kept beside it for a later start, as
    // metadata.json will by then describe another run.
    const fs::path sidecar = besideRun(dir, exit, kReplayMetadataSuffix);
    // The last run's metadata is the first choice only until a sidecar exists. The sidecar wins,
    // since by a later start metadata.json may describe a run after the crashed one.
    uiRuntimeMetadata release = noted;
    if (auto kept = readMetadata(sidecar.string())) {
      release = std::move(*kept);
      // A later start: metadata.json is gone, the crashed run's requests are kept here.
      if (recent_.empty() && release.Recent.size() <= kMaxRecent) recent_ = release.Recent;
    } else {
      if (base::Error e = base::WriteStateFile(sidecar, encodeMetadata(noted), 0600)) {
        manager_->Log("crash replay metadata save failed: " + e.Message());
      }
    }
    replay.push_back({exit, std::move(release), base::Exists(besideRun(dir, exit, kNamingSuffix))});
  }
  // Must come before Begin, or it would delete the new run's record. The directory stays while a
  // replay is waiting or another run is live in it.
  if (!res.exits.empty() && replay.empty() && pending_.empty() && !servicecrash::HasLiveRun(dir)) (void)base::RemoveAll(dir);

  // If no record can be begun, the replays are still returned, and persistUIRecentLocked does
  // nothing for the rest of this run.
  auto run = servicecrash::Begin(dir, manager_->Clock());
  if (run) {
    uiRun_ = std::move(*run);
    uiMetadata_ = {releaseOf(st), st.Build, st.Environment, {}};
    persistUIRecentLocked();
  }
  return replay;
}

void CrashReporter::persistUIRecentLocked() {
  if (!uiRun_) return;
  uiMetadata_.Recent = recent_;
  const base::Error e =
      base::WriteStateFile(fs::path(uiRuntimeDirectory()) / kMetadataFile, encodeMetadata(uiMetadata_), 0600);
  // Logs only the first of a row of failures, as this runs for each observed request; a successful
  // write arms the message again.
  if (e && !metadataFailing_) manager_->Log("crash run metadata save failed: " + e.Message());
  metadataFailing_ = static_cast<bool>(e);
}

// Close and UIRecover pass true, which leaves crashed runs without an answer on disk with their
// sidecars. Turning reports off passes false, which forgets them and deletes both directories
// unless another run is live.
void CrashReporter::stopUIRuntimeLocked(bool keep_pending) {
  if (!manager_) return;
  const std::string dir = uiRuntimeDirectory();
  if (uiRun_) {
    (void)uiRun_->Stop();
    uiRun_.reset();
  }
  if (keep_pending && !pending_.empty()) {
    // The crashed runs wait for the next start; this run leaves nothing.
    (void)base::Remove(fs::path(dir) / kMetadataFile);
    return;
  }
  pending_.clear();
  if (!servicecrash::HasLiveRun(dir)) {
    (void)base::RemoveAll(dir);
    (void)base::RemoveAll(fs::path(manager_->ReportingDirectory()) / "ui-exit-claims");
  }
}

}  // namespace ormel::reporting

/*
 * Keeps disconnect reports in a JSON file until the backend has taken them or they are given up.
 * Every change loads the whole list, edits it and writes it back under queueMu_, which is not held
 * while a report is being sent, so new reports can be queued meanwhile. Sending is serialized by a
 * separate replay lock, taken by replay, reportWithQueue and settle. The event ID identifies a
 * report throughout: it prevents double entries and finds the entry to update or remove.
 */
#include "internal/desktop/connection/disconnect_queue.h"

#include <algorithm>
#include <filesystem>

#include "internal/api/api_error.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/app_error.h"

namespace ormel::desktop::connection {

namespace fs = std::filesystem;
namespace errors = base::errors;
using base::Error;

// The time is written in UTC, and lastError is left out while empty, as it is for a report queued
// before its first send.
void to_json(base::OrderedJson& j, const PendingDisconnect& p) {
  j = base::ObjectWriter()
          .Set("request", p.Request)
          .Set("createdAt", base::FormatRFC3339Nano(p.CreatedAt.UTC()))
          .Set("attempts", p.Attempts)
          .SetOmitEmpty("lastError", p.LastError)
          .Take();
}

Error DecodeJson(const base::Json& v, PendingDisconnect& p, std::string_view path) {
  return base::DecodeFresh(v, p, path, [](base::ObjectReader& r, PendingDisconnect& f) {
    r.Get("request", f.Request).Get("createdAt", f.CreatedAt).Get("attempts", f.Attempts).Get("lastError", f.LastError);
  });
}

// Decides whether a failed report is worth another try. An error that did not come from the API,
// such as a broken connection, is retried; an invalid session is not. Among API answers 429 and
// 503 are retried, while 404 is final. No error gives false.
bool shouldRetryDisconnect(const Error& err) {
  if (!err || api::IsSessionInvalid(err)) return false;
  const auto a = api::AsAPIError(err);
  if (!a) return true;
  if (a->StatusCode == 500 && a->IsSettlementPersistenceFailed()) return true;
  return a->StatusCode == 429 || a->StatusCode >= 500;
}

namespace {

// The last failure a replay met is the one it reports; a later success does not clear it.
void keepLastFailure(Error& kept, const Error& err) {
  if (err) kept = err;
}

// A time for a file name: no separators a file system may refuse.
std::string fileStamp(const base::Time& t) {
  // For example, 2024-01-02T03:04:05Z becomes 20240102T030405Z.
  std::string s = base::FormatRFC3339(t.UTC());
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '-' || c == ':'; }), s.end());
  return s;
}

// The response of a replay or send: the newest one, with the newest traffic state any of them
// carried.
void takeResponse(std::optional<api::DisconnectResponse>& kept, api::DisconnectResponse got) {
  // A newer response without a traffic state inherits the earlier one, so a replay whose second
  // answer lacks it still returns the state from the first.
  if (!got.TrafficState && kept && kept->TrafficState) got.TrafficState = kept->TrafficState;
  kept = std::move(got);
}

}  // namespace

DisconnectQueue::DisconnectQueue(DisconnectQueueDeps deps) : deps_(std::move(deps)) {}

void DisconnectQueue::log(std::string_view line) const {
  if (deps_.log) deps_.log(line);
}

base::Result<std::vector<PendingDisconnect>> DisconnectQueue::load() const {
  std::lock_guard lk(queueMu_);
  return loadLocked();
}

// The caller must hold queueMu_, because loading can also rewrite the file or move it aside. A
// missing file and an empty path both count as an empty queue.
base::Result<std::vector<PendingDisconnect>> DisconnectQueue::loadLocked() const {
  std::vector<PendingDisconnect> out;
  if (deps_.path.empty()) return out;
  auto data = base::ReadStateFile(deps_.path, {.skip_bom = true, .max_bytes = kMaxQueueFileBytes});
  Error bad;
  if (!data) {
    if (base::IsNotExist(data.error())) return out;
    // A folder or a link in the file's place would refuse every later report just the same.
    if (!errors::Is(data.error(), base::ErrFileTooLarge) && !errors::Is(data.error(), base::ErrNotRegularFile)) {
      // Any other read error is handed back with the file left in place, since its content may be
      // perfectly good and readable later.
      return base::Fail(data.error());
    }
    bad = data.error();
  } else {
    auto j = base::Parse(*data);
    if (!j) {
      bad = j.error();
    } else if (!j->is_array()) {
      bad = errors::New("pending disconnects are not a JSON array");
    } else {
      // One entry that does not decode costs only itself: the others still end their
      // connections at the backend.
      size_t skipped = 0;
      for (size_t i = 0; i < j->size(); ++i) {
        PendingDisconnect p;
        // The index goes in as the path, so the logged error names the entry, such as [2].
        if (Error e = DecodeJson((*j)[i], p, "[" + std::to_string(i) + "]")) {
          ++skipped;
          log("pending disconnect skipped: " + e.Message() + ": " + base::TruncateRunes((*j)[i].dump(), 300));
          continue;
        }
        // A count from outside the range (negative, or near the integer's end) would give the
        // entry more than its tries, or overflow the next one.
        p.Attempts = std::clamp<int64_t>(p.Attempts, 0, kMaxDisconnectAttempts);
        out.push_back(std::move(p));
      }
      // Written back without them at once, so each is logged once.
      if (skipped > 0) {
        if (Error e = saveLocked(out)) log("pending disconnects not rewritten: " + e.Message());
      }
    }
  }
  if (!bad) return out;
  // A torn or foreign file would otherwise refuse every later addition and replay for good:
  // it is kept aside for a look and the queue starts again.
  const base::Time now = deps_.clock ? deps_.clock->Now() : base::Time::FromSys(std::chrono::system_clock::now());
  const std::string aside = deps_.path + ".corrupt-" + fileStamp(now);
  std::error_code ec;
  fs::rename(deps_.path, aside, ec);
  // With the unreadable file still in place the load has to fail: an empty list would let the next
  // save overwrite it.
  if (ec) return base::Fail(errors::Errorf("pending disconnects unreadable ({}) and not moved aside: {}", bad,
                                           ec.message()));
  log("pending disconnects unreadable, moved to " + aside + ": " + bad.Message());
  return std::vector<PendingDisconnect>{};
}

Error DisconnectQueue::saveLocked(const std::vector<PendingDisconnect>& list) const {
  // An empty queue is stored as no file at all, and a file that is already gone counts as success.
  if (list.empty()) {
    if (Error e = base::Remove(deps_.path); e && !base::IsNotExist(e)) return e;
    return {};
  }
  if (Error e = base::MkdirAll(fs::path(deps_.path).parent_path(), 0700)) return e;
  base::OrderedJson j = base::OrderedJson::array();
  for (const auto& p : list) j.push_back(p);
  return base::WriteStateFile(deps_.path, j.dump(2), 0600);
}

// Adds a report, with the failure that brought it here or an empty cause when it was never sent. A
// storage error is returned, and then the report is not in the file.
Error DisconnectQueue::enqueueFailed(const Error& cause, const api::DisconnectRequest& req) {
  std::lock_guard lk(queueMu_);
  auto list = loadLocked();
  if (!list) return list.error();
  for (const auto& p : *list) {
    // Queuing the same event twice is a success that keeps the first entry with its count and
    // time.
    if (p.Request.DisconnectEventID == req.DisconnectEventID) return {};
  }
  PendingDisconnect p;
  p.Request = req;
  p.CreatedAt = deps_.clock ? deps_.clock->Now().UTC() : base::Time::FromSys(std::chrono::system_clock::now());
  // Starts at 1 even for a report not sent yet, so that one gets a try less than the maximum.
  p.Attempts = 1;
  if (cause) p.LastError = cause.Message();
  list->push_back(std::move(p));
  // New entries go to the end, so this drops the oldest ones beyond the limit.
  if (list->size() > kMaxPendingDisconnects) list->erase(list->begin(), list->end() - kMaxPendingDisconnects);
  return saveLocked(*list);
}

void DisconnectQueue::enqueue(const api::DisconnectRequest& req) {
  if (Error e = enqueueFailed({}, req)) log("disconnect enqueue failed: " + e.Message());
}

// Records the result of one delivery. The value is true when the entry was removed, whether
// delivered, refused for good or out of tries, and false when it stays or was no longer there.
base::Result<bool> DisconnectQueue::update(const std::string& eventID, const Error& deliveryErr) {
  std::lock_guard lk(queueMu_);
  auto list = loadLocked();
  if (!list) return base::Fail(list.error());
  auto it = std::find_if(list->begin(), list->end(),
                         [&](const PendingDisconnect& p) { return p.Request.DisconnectEventID == eventID; });
  if (it == list->end()) return false;
  // The count is tested as it would be after this failure: an entry one below the maximum is
  // removed instead of being raised to it.
  if (deliveryErr && shouldRetryDisconnect(deliveryErr) && it->Attempts + 1 < kMaxDisconnectAttempts) {
    it->Attempts += 1;
    it->LastError = deliveryErr.Message();
    if (Error e = saveLocked(*list)) return base::Fail(e);
    return false;
  }
  list->erase(it);
  if (Error e = saveLocked(*list)) return base::Fail(e);
  return true;
}

void DisconnectQueue::remove(const std::string& eventID) {
  std::lock_guard lk(queueMu_);
  auto list = loadLocked();
  if (!list) return;
  const size_t before = list->size();
  std::erase_if(*list, [&](const PendingDisconnect& p) { return p.Request.DisconnectEventID == eventID; });
  if (list->size() != before) (void)saveLocked(*list);
}

// Waits until no other sender is active and takes the replay lock; on success the caller must call
// unlockReplay. A free lock is taken even if ctx has already ended, so callers still check ctx
// themselves.
Error DisconnectQueue::lockReplay(const base::Context& ctx) {
  // Woken when the caller's context ends, so a control task or the shutdown never waits
  // behind a long settlement.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const uint64_t sub = ctx.Done().Subscribe([this, ended] {
    ended->store(true);
    // Taking the mutex before notifying closes the gap between the waiter's check and its sleep,
    // in which the wake-up would otherwise be lost.
    std::lock_guard lk(replayMu_);
    replayCv_.notify_all();
  });
  Error err;
  {
    std::unique_lock lk(replayMu_);
    replayCv_.wait(lk, [&] { return !replayHeld_ || ended->load(); });
    if (!replayHeld_) {
      replayHeld_ = true;
    } else {
      err = ctx.Err() ? ctx.Err() : base::Canceled;
    }
  }
  // Done after replayMu_ is released, because the callback takes that mutex too.
  if (sub) (void)ctx.Done().Unsubscribe(sub);
  return err;
}

void DisconnectQueue::unlockReplay() {
  {
    std::lock_guard lk(replayMu_);
    replayHeld_ = false;
  }
  replayCv_.notify_all();
}

DeliveryOutcome DisconnectQueue::replay(const base::Context& ctx) {
  if (Error e = lockReplay(ctx)) return {std::nullopt, e};
  DeliveryOutcome out = replayLocked(ctx);
  unlockReplay();
  return out;
}

DeliveryOutcome DisconnectQueue::replayLocked(const base::Context& ctx) {
  DeliveryOutcome out;
  // A snapshot: reports queued while this loop is sending wait for the next replay.
  auto list = load();
  if (!list) return {std::nullopt, list.error()};
  for (const auto& entry : *list) {
    if (Error e = ctx.Err()) {
      out.err = e;
      return out;
    }
    auto got = deps_.deliver(ctx, entry.Request);
    const Error deliveryErr = got ? Error{} : got.error();
    // Saved after each entry and not at the end, so a replay cut short does not send the finished
    // ones again.
    auto removed = update(entry.Request.DisconnectEventID, deliveryErr);
    if (!removed) {
      out.err = removed.error();
      return out;
    }
    if (deliveryErr) {
      keepLastFailure(out.err, deliveryErr);
      if (*removed) log("queued disconnect report dropped: " + deliveryErr.Message());
      // One failed report does not hold up those behind it.
      continue;
    }
    takeResponse(out.response, std::move(*got));
  }
  return out;
}

// Sends older reports first and then this one, all under one hold of the replay lock. The new
// report enters the file only if its own delivery fails in a way worth retrying.
DeliveryOutcome DisconnectQueue::reportWithQueue(const base::Context& ctx, const api::DisconnectRequest& req) {
  if (Error e = lockReplay(ctx)) {
    // Not sent, and not lost: it waits for the next replay.
    if (Error qe = enqueueFailed(e, req)) return {std::nullopt, qe};
    return {std::nullopt, e};
  }
  DeliveryOutcome replayed = replayLocked(ctx);
  // Sent even when the replay failed, since an old entry's error says nothing about this report.
  auto got = deps_.deliver(ctx, req);
  DeliveryOutcome out;
  if (got) {
    // The replay's response goes in first, so that the new one replaces it but can keep its
    // traffic state. An error from the replay is not passed on here.
    out.response = replayed.response;
    takeResponse(out.response, std::move(*got));
    unlockReplay();
    return out;
  }
  const Error deliveryErr = got.error();
  if (shouldRetryDisconnect(deliveryErr)) {
    if (Error e = enqueueFailed(deliveryErr, req)) {
      unlockReplay();
      return {replayed.response, e};
    }
  } else {
    log("disconnect report dropped (permanent error): " + deliveryErr.Message());
  }
  unlockReplay();
  return {replayed.response, replayed.err ? replayed.err : deliveryErr};
}

// Sends one report until it is accepted, refused for good, or ctx ends. The replay lock is held
// through the waits as well, so no replay can send the same queued report in between. It never
// adds to the queue: a copy already there is removed on a final answer and stays on any other
// exit.
Error DisconnectQueue::settle(const base::Context& ctx, const api::DisconnectRequest& req) {
  if (Error e = lockReplay(ctx)) return e;
  // Releases the lock on each of the returns below.
  struct Unlock {
    DisconnectQueue* q;
    ~Unlock() { q->unlockReplay(); }
  } unlock{this};
  base::Duration backoff = kSettleFirstBackoff;
  for (;;) {
    if (Error e = ctx.Err()) return e;
    auto got = deps_.deliver(ctx, req);
    if (got) {
      remove(req.DisconnectEventID);
      return {};
    }
    const Error deliveryErr = got.error();
    if (!shouldRetryDisconnect(deliveryErr)) {
      remove(req.DisconnectEventID);
      log("disconnect report dropped (permanent error): " + deliveryErr.Message());
      return deliveryErr;
    }
    // Without a network further tries are pointless, so the caller gets the network error at once
    // instead of waiting out the backoff.
    if (deps_.networkDown && deps_.networkDown()) return networkAppError("N1").Err();
    if (Error e = deps_.clock->Sleep(ctx, backoff)) return errors::Join(deliveryErr, e);
    // The wait doubles after each failure until it reaches the maximum and then stays there.
    backoff = std::min(backoff * 2, kSettleMaxBackoff);
  }
}

}  // namespace ormel::desktop::connection

/*
 * Holds the live connection in memory and mirrors it to disk, so that it can be read back after a
 * restart. A change is made under the lock; the file work and the hooks follow outside it, on a
 * copy. A "free_shared" connection is not saved in full: a small orphan candidate in the same
 * folder takes its place, and writing one kind of record removes the other. Failed writes and
 * removals are logged and do not reach the caller. With an empty path nothing is stored.
 */
#include "internal/desktop/connection/live_record.h"

#include <filesystem>

#include "internal/base/files.h"

namespace ormel::desktop::connection {

namespace fs = std::filesystem;
using base::Error;

namespace {

// Both records are a few hundred bytes; anything far larger is not one of ours.
constexpr int64_t kMaxRecordBytes = 64 << 10;

// Replaced atomically, never through a link in its place: a full disk keeps the old record.
Error writeOwnerOnly(const std::string& path, std::string_view data) {
  // No path means no storage, which counts as success.
  if (path.empty()) return {};
  if (Error e = base::MkdirAll(fs::path(path).parent_path(), 0700)) return e;
  return base::WriteStateFile(path, data, 0600);
}

// The record's text; empty when there is none. A FIFO, a link, a folder or an oversized file
// in its place is refused without waiting on it or reading it whole, and logged.
std::optional<std::string> readRecord(const std::string& path, const std::function<void(std::string_view)>& log) {
  auto data = base::ReadStateFile(path, {.skip_bom = true, .max_bytes = kMaxRecordBytes});
  if (data) return std::move(*data);
  // A missing file is the normal case and is not logged.
  if (!base::IsNotExist(data.error()) && log) log("connection record unreadable: " + data.error().Message());
  return std::nullopt;
}

}  // namespace

// Empty optional texts are left out, but the node, start time, probe result and generation are
// written even when empty or zero.
void to_json(base::OrderedJson& j, const ActiveConnection& c) {
  j = base::ObjectWriter()
          .SetOmitEmpty("autoPool", c.AutoPool)
          .Set("nodeId", c.NodeID)
          .SetOmitEmpty("name", c.Name)
          .SetOmitEmpty("country", c.Country)
          .SetOmitEmpty("countryCode", c.CountryCode)
          .SetOmitEmpty("city", c.City)
          .SetOmitEmpty("protocol", c.Protocol)
          .SetOmitEmpty("category", c.Category)
          .SetOmitEmpty("sectionKey", c.SectionKey)
          .SetOmitEmpty("connectionId", c.ConnectionID)
          .SetOmitEmpty("requestId", c.RequestID)
          .SetOmitEmpty("deviceId", c.DeviceID)
          .Set("startedAt", c.StartedAt)
          .Set("probeSuccess", c.ProbeSuccess)
          .Set("generation", c.Generation)
          .SetOmitEmpty("endReason", c.EndReason)
          .Take();
}

// The names must stay those that to_json writes, or a field is lost when the record is restored.
Error DecodeJson(const base::Json& v, ActiveConnection& c, std::string_view path) {
  return base::DecodeFresh(v, c, path, [](base::ObjectReader& r, ActiveConnection& f) {
    r.Get("autoPool", f.AutoPool)
        .Get("nodeId", f.NodeID)
        .Get("name", f.Name)
        .Get("country", f.Country)
        .Get("countryCode", f.CountryCode)
        .Get("city", f.City)
        .Get("protocol", f.Protocol)
        .Get("category", f.Category)
        .Get("sectionKey", f.SectionKey)
        .Get("connectionId", f.ConnectionID)
        .Get("requestId", f.RequestID)
        .Get("deviceId", f.DeviceID)
        .Get("startedAt", f.StartedAt)
        .Get("probeSuccess", f.ProbeSuccess)
        .Get("generation", f.Generation)
        .Get("endReason", f.EndReason);
  });
}

// The node and user are required, and one of the two ids is enough: a request id without a
// connection id passes.
bool OrphanCandidate::valid() const {
  return !NodeID.empty() && !UserID.empty() && (!ConnectionID.empty() || !RequestID.empty());
}

void to_json(base::OrderedJson& j, const OrphanCandidate& c) {
  j = base::ObjectWriter()
          .SetOmitEmpty("connectionId", c.ConnectionID)
          .SetOmitEmpty("requestId", c.RequestID)
          .Set("nodeId", c.NodeID)
          .SetOmitEmpty("deviceId", c.DeviceID)
          .Set("userId", c.UserID)
          .Set("startedAt", c.StartedAt)
          .Take();
}

Error DecodeJson(const base::Json& v, OrphanCandidate& c, std::string_view path) {
  return base::DecodeFresh(v, c, path, [](base::ObjectReader& r, OrphanCandidate& f) {
    r.Get("connectionId", f.ConnectionID)
        .Get("requestId", f.RequestID)
        .Get("nodeId", f.NodeID)
        .Get("deviceId", f.DeviceID)
        .Get("userId", f.UserID)
        .Get("startedAt", f.StartedAt);
  });
}

LiveRecord::LiveRecord(std::string activePath, LiveRecordHooks hooks)
    : activePath_(std::move(activePath)), hooks_(std::move(hooks)) {}

void LiveRecord::set(const ActiveConnection& c) {
  std::optional<ActiveConnection> previous;
  {
    std::lock_guard lk(mu_);
    // Read and replaced under one lock, so two overlapping calls cannot both report the same
    // predecessor.
    previous = live_;
    live_ = c;
  }
  persist(c);
  if (hooks_.published) hooks_.published(c);
  // A new value with the same three ids is the same connection with other details, and is not
  // reported as replaced.
  if (previous && (previous->ConnectionID != c.ConnectionID || previous->RequestID != c.RequestID ||
                   previous->NodeID != c.NodeID)) {
    // A reason already recorded by an earlier update is kept.
    if (previous->EndReason.empty()) previous->EndReason = "other";
    if (hooks_.replaced) hooks_.replaced(*previous);
  }
}

// change runs under the lock, so it must not call back into this record. When nothing is live it
// is not called, and neither the disk nor the hook is touched.
void LiveRecord::update(const std::function<void(ActiveConnection&)>& change) {
  std::optional<ActiveConnection> copy;
  {
    std::lock_guard lk(mu_);
    if (!live_) return;
    change(*live_);
    copy = live_;
  }
  persist(copy);
  if (hooks_.published) hooks_.published(*copy);
}

// The swap empties the record, so of two callers only one gets the connection. The files are
// removed even when nothing was live, and the published hook is not called.
std::optional<ActiveConnection> LiveRecord::take() {
  std::optional<ActiveConnection> out;
  {
    std::lock_guard lk(mu_);
    out.swap(live_);
  }
  persist(std::nullopt);
  return out;
}

std::optional<ActiveConnection> LiveRecord::current() const {
  std::lock_guard lk(mu_);
  return live_;
}

void LiveRecord::log(std::string_view line) const {
  if (hooks_.log) hooks_.log(line);
}

void LiveRecord::remove(const std::string& path) const {
  if (path.empty()) return;
  if (Error e = base::Remove(path)) log("connection record not removed: " + e.Message());
}

void LiveRecord::write(const std::string& path, std::string_view data) const {
  if (Error e = writeOwnerOnly(path, data)) log("connection record not saved: " + e.Message());
}

// A file that cannot be read stays where it is; one that reads but does not decode, names no node
// or is "free_shared" is removed. A restored connection is neither written again nor published.
void LiveRecord::restore() {
  auto data = readRecord(activePath_, hooks_.log);
  if (!data) return;
  auto j = base::Parse(*data);
  ActiveConnection c;
  if (!j || DecodeJson(*j, c, {}) || c.NodeID.empty() || c.Category == "free_shared") {
    remove(activePath_);
    return;
  }
  std::lock_guard lk(mu_);
  live_ = std::move(c);
}

std::string LiveRecord::orphanCandidatePath() const {
  if (activePath_.empty()) return {};
  return (fs::path(activePath_).parent_path() / kOrphanCandidateFileName).string();
}

// Going from a "free_shared" connection to another kind clears the candidate and writes the full
// record; going the other way removes the full record first.
void LiveRecord::persist(const std::optional<ActiveConnection>& c) const {
  if (activePath_.empty()) return;
  if (!c) {
    remove(activePath_);
    clearOrphanCandidate();
    return;
  }
  if (c->Category == "free_shared") {
    remove(activePath_);
    saveOrphanCandidate(*c);
    return;
  }
  clearOrphanCandidate();
  base::OrderedJson j = *c;
  write(activePath_, j.dump(2));
}

void LiveRecord::saveOrphanCandidate(const ActiveConnection& c) const {
  // The user is asked for at the time of saving. Without the hook the id is empty, the candidate
  // is not valid, and none is kept.
  OrphanCandidate o{.ConnectionID = c.ConnectionID,
                    .RequestID = c.RequestID,
                    .NodeID = c.NodeID,
                    .DeviceID = c.DeviceID,
                    .UserID = hooks_.userID ? hooks_.userID() : std::string(),
                    .StartedAt = c.StartedAt};
  if (!o.valid()) {
    // Otherwise the candidate of an earlier connection would stay on disk and pass for this one.
    clearOrphanCandidate();
    return;
  }
  writeOrphanCandidate(o);
}

void LiveRecord::writeOrphanCandidate(const OrphanCandidate& c) const {
  base::OrderedJson j = c;
  write(orphanCandidatePath(), base::Dump(j));
}

// A valid candidate stays on disk after loading; one that does not decode or lacks a required id
// is removed, so it is not met again.
std::optional<OrphanCandidate> LiveRecord::loadOrphanCandidate() const {
  const std::string path = orphanCandidatePath();
  if (path.empty()) return std::nullopt;
  auto data = readRecord(path, hooks_.log);
  if (!data) return std::nullopt;
  auto j = base::Parse(*data);
  OrphanCandidate c;
  if (!j || DecodeJson(*j, c, {}) || !c.valid()) {
    clearOrphanCandidate();
    return std::nullopt;
  }
  return c;
}

void LiveRecord::clearOrphanCandidate() const { remove(orphanCandidatePath()); }

}  // namespace ormel::desktop::connection

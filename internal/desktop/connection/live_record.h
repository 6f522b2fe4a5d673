#pragma once
// The one record of the live connection, once the backend accepted a connect: which node,
// under which connection and request identifiers, since when. It is written to
// active-connection.json so that a restarted program still knows which connection to report
// as ended; connections to free shared servers are never written there, only the smaller
// orphan candidate, so that their end can still be reported after a crash.
//
// mu_ guards only the record; the files are written outside it, so two quick publications may
// reach the disk in either order. Both files are read as state files (regular, no link, capped)
// and replaced atomically; what fails reaches the hooks' log.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace ormel::desktop::connection {

inline constexpr std::string_view kOrphanCandidateFileName = "orphan-candidate.json";

struct ActiveConnection {
  std::string AutoPool, NodeID, Name, Country, CountryCode, City, Protocol, Category, SectionKey, ConnectionID,
      RequestID, DeviceID;
  base::Time StartedAt;
  int64_t ProbeSuccess = 0;
  uint64_t Generation = 0;
  std::string EndReason;
  std::string Endpoint;  // never written
};
void to_json(base::OrderedJson& j, const ActiveConnection& c);
base::Error DecodeJson(const base::Json& v, ActiveConnection& c, std::string_view path);

struct OrphanCandidate {
  std::string ConnectionID, RequestID, NodeID, DeviceID, UserID;
  base::Time StartedAt;
  bool valid() const;
};
void to_json(base::OrderedJson& j, const OrphanCandidate& c);
base::Error DecodeJson(const base::Json& v, OrphanCandidate& c, std::string_view path);

struct LiveRecordHooks {
  // The signed-in user's id for the orphan candidate.
  std::function<std::string()> userID{};
  // A live connection was replaced by another: its disconnect report is due.
  std::function<void(const ActiveConnection& replaced)> replaced{};
  // The record was published or changed; called outside the lock.
  std::function<void(const ActiveConnection&)> published{};
  // A record that could not be read, saved or removed.
  std::function<void(std::string_view line)> log{};
};

class LiveRecord {
 public:
  LiveRecord(std::string activePath, LiveRecordHooks hooks);

  void set(const ActiveConnection& c);
  void update(const std::function<void(ActiveConnection&)>& change);
  std::optional<ActiveConnection> take();
  std::optional<ActiveConnection> current() const;
  // Takes up the record of an earlier run; an unusable file is removed.
  void restore();

  const std::string& activePath() const { return activePath_; }
  std::string orphanCandidatePath() const;
  std::optional<OrphanCandidate> loadOrphanCandidate() const;
  // Writes the candidate back (a failed orphan clean-up keeps it for the next try).
  void writeOrphanCandidate(const OrphanCandidate& c) const;
  void clearOrphanCandidate() const;

 private:
  void persist(const std::optional<ActiveConnection>& c) const;
  void saveOrphanCandidate(const ActiveConnection& c) const;
  void log(std::string_view line) const;
  void remove(const std::string& path) const;
  void write(const std::string& path, std::string_view data) const;

  const std::string activePath_;
  const LiveRecordHooks hooks_;
  mutable std::mutex mu_;                  // connectionMu
  std::optional<ActiveConnection> live_;   // guarded by mu_
};

}  // namespace ormel::desktop::connection

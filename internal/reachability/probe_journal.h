#pragma once
// The last connect probes with their full results, for debug information and exports.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/reachability/prober.h"

namespace ormel::reachability {

inline constexpr size_t kProbeJournalSize = 20;

// One connect probe.
struct ProbeRecord {
  base::Time At;
  std::string NodeID;
  std::string NodeName;
  std::string NetworkType;  // omitted when empty
  reachability::Result Result;
  std::string Verdict;
};

// One line of a debug-log export: keys in field order, `at` in RFC 3339 with fractional seconds.
void to_json(base::OrderedJson& j, const ProbeRecord& r);

class ProbeJournal {
 public:
  // Keeps a copy; only the newest kProbeJournalSize records stay.
  void Add(const ProbeRecord& r);
  // A copy, oldest first.
  std::vector<ProbeRecord> Records() const;

 private:
  mutable std::mutex mu_;
  std::deque<ProbeRecord> records_;
};

}  // namespace ormel::reachability

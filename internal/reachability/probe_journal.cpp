/*
 * Holds the latest connect probes in a bounded queue behind a mutex and writes a record as JSON.
 * New records enter at the back and surplus ones leave at the front, which keeps them oldest
 * first.
 */
#include "internal/reachability/probe_journal.h"

namespace ormel::reachability {

void to_json(base::OrderedJson& j, const ProbeRecord& r) {
  j = base::ObjectWriter()
          .Set("at", r.At)
          .Set("nodeId", r.NodeID)
          .Set("nodeName", r.NodeName)
          .SetOmitEmpty("networkType", r.NetworkType)
          .Set("result", r.Result)
          .Set("verdict", r.Verdict)
          .Take();
}

void ProbeJournal::Add(const ProbeRecord& r) {
  std::lock_guard lock(mu_);
  records_.push_back(r);
  while (records_.size() > kProbeJournalSize) records_.pop_front();
}

std::vector<ProbeRecord> ProbeJournal::Records() const {
  std::lock_guard lock(mu_);
  return {records_.begin(), records_.end()};
}

}  // namespace ormel::reachability

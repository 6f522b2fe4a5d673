/*
 * Hands out shared traffic counters by name and builds the names they go by. One mutex guards the
 * name map, while the counters are atomic, so their holders add to them without taking it.
 */
#include "internal/proxycore/stats.h"

#include <fmt/format.h>

namespace ormel::proxycore {

std::shared_ptr<Counter> NewCounter() { return std::make_shared<Counter>(); }

std::shared_ptr<Counter> StatsManager::RegisterCounter(std::string_view name) {
  std::lock_guard lk(mu_);
  auto it = counters_.find(name);
  if (it != counters_.end()) return it->second;
  auto c = NewCounter();
  counters_.emplace(std::string(name), c);
  return c;
}

std::shared_ptr<Counter> StatsManager::GetCounter(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = counters_.find(name);
  return it == counters_.end() ? nullptr : it->second;
}

std::map<std::string, int64_t> StatsManager::Snapshot() const {
  std::lock_guard lk(mu_);
  std::map<std::string, int64_t> out;
  // Holders may add while this loop runs, so the values need not all belong to one instant.
  for (const auto& [k, v] : counters_) out[k] = v->Value();
  return out;
}

std::string OutboundCounterName(std::string_view tag, bool uplink) {
  return fmt::format("outbound>>>{}>>>traffic>>>{}", tag, uplink ? "uplink" : "downlink");
}
std::string InboundCounterName(std::string_view tag, bool uplink) {
  return fmt::format("inbound>>>{}>>>traffic>>>{}", tag, uplink ? "uplink" : "downlink");
}

}  // namespace ormel::proxycore

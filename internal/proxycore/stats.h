#pragma once
// Named traffic counters ("outbound>>>TAG>>>traffic>>>uplink") and standalone ones.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ormel::proxycore {

class Counter {
 public:
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }
  // Returns the new value.
  int64_t Add(int64_t d) { return v_.fetch_add(d, std::memory_order_relaxed) + d; }
  // Returns the old value.
  int64_t Set(int64_t v) { return v_.exchange(v, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

std::shared_ptr<Counter> NewCounter();

class StatsManager {
 public:
  // The existing counter of that name, or a new one.
  std::shared_ptr<Counter> RegisterCounter(std::string_view name);
  // nullptr when no counter has that name.
  std::shared_ptr<Counter> GetCounter(std::string_view name) const;
  std::map<std::string, int64_t> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Counter>, std::less<>> counters_;
};

std::string OutboundCounterName(std::string_view tag, bool uplink);
std::string InboundCounterName(std::string_view tag, bool uplink);

}  // namespace ormel::proxycore

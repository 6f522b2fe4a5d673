#pragma once
// Servers that failed recently, so that server choices can pass over them for a while.

#include <map>
#include <mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/time.h"

namespace ormel::reachability {

inline constexpr base::Duration kDefaultFailureTTL = std::chrono::minutes(10);

class FailureMemory {
 public:
  // How long a failure stays recent; zero or negative: 10 minutes.
  base::Duration TTL{0};
  // Source of the current time; the real clock when absent.
  const base::Clock* Now = nullptr;

  // Remembers now as the server's last failure; an empty identifier is ignored.
  void Record(const std::string& serverID);
  // Failed within the TTL (bound included). An entry past it is forgotten.
  bool IsRecent(const std::string& serverID);
  void Clear();

 private:
  base::Time now() const;
  base::Duration ttl() const { return TTL > base::Duration::zero() ? TTL : kDefaultFailureTTL; }

  std::mutex mu_;
  std::map<std::string, base::Time> entries_;
};

}  // namespace ormel::reachability

#pragma once
// What served pipe connections run on: the server's event loop, its handler threads and its
// counters. Internal to the pipe server and the line server.

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <map>

#include "internal/ipc/handler_pool.h"
#include "internal/ipc/named_pipe_server.h"

namespace ormel::ipc {

class PipeServing {
 public:
  explicit PipeServing(PipeServerStats* stats) : stats(stats) {}

  // The connections being served, each by the function that closes it; on the loop only.
  uint64_t track(std::function<void(base::Error)> close) {
    live_.emplace(++next_, std::move(close));
    return next_;
  }
  void untrack(uint64_t id) { live_.erase(id); }
  void closeAll(const base::Error& why) {
    auto live = std::move(live_);
    live_.clear();
    for (auto& [id, close] : live) close(why);
  }

  asio::io_context io{1};
  HandlerPool pool;
  PipeServerStats* stats;  // null when nobody watches

 private:
  std::map<uint64_t, std::function<void(base::Error)>> live_;
  uint64_t next_ = 0;
};

}  // namespace ormel::ipc

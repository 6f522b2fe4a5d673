#pragma once
// A loopback HTTP server's accept loop on a thread of its own, for tests and test tools.

#include <chrono>
#include <thread>

namespace ormel::base::testing {

// Starts server.listen_after_bind() on a new thread and returns once the loop runs (or after
// 10 s): the server ignores a stop() that comes before its loop has started, and the thread
// would then never end.
template <class Server>
std::thread ListenInBackground(Server& server) {
  std::thread t([&server] { server.listen_after_bind(); });
  for (int i = 0; i < 10000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return t;
}

}  // namespace ormel::base::testing

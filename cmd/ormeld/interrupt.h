#pragma once
// A context that ends on an interrupt (Ctrl+C) or a termination request.

#include <thread>

#include "internal/base/context.h"

namespace ormel::ormeld {

class InterruptContext {
 public:
  // Call before any other thread starts: the signals are blocked in every thread and taken
  // by one watcher from a descriptor instead.
  InterruptContext();
  // Stops the watcher; the signals stay blocked.
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const base::Context& Get() const { return ctx_; }
  // Non-empty when the signals could not be watched (the context then never ends by them).
  const base::Error& Err() const { return err_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Error err_;
  int sigfd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace ormel::ormeld

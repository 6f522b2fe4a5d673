#pragma once
// A descriptor that becomes readable when a context ends, for waits on descriptors (poll)
// that must also end with the context. Linux: a pipe written by the context's end.

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "internal/base/context.h"

namespace ormel::platform {

class ContextWake {
 public:
  explicit ContextWake(const base::Context& ctx) : done_(ctx.Done()), pipe_(std::make_shared<Pipe>()) {
    if (::pipe2(pipe_->fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // The callback may still run after it was withdrawn, so it holds the pipe as long as it does.
    sub_ = done_.Subscribe([p = pipe_] {
      char b = 1;
      (void)!::write(p->fds[1], &b, 1);
    });
  }
  ~ContextWake() { done_.Unsubscribe(sub_); }
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;

  // The read end; -1 when no pipe could be made (then only the context's Err tells).
  int fd() const { return pipe_->fds[0]; }

 private:
  struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe() {
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    }
  };
  base::Signal done_;
  std::shared_ptr<Pipe> pipe_;
  uint64_t sub_ = 0;
};

}  // namespace ormel::platform

// An eventfd that wakes a poll from another thread; closed with its owner. The HTTPS dialer and
// the name lookup share it.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

namespace ormel::platform::detail {

struct WakeFD {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  WakeFD() = default;
  WakeFD(const WakeFD&) = delete;
  WakeFD& operator=(const WakeFD&) = delete;
  ~WakeFD() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace ormel::platform::detail

#pragma once
// The check that the pipe's GetStatus line, written from the bytes kept for the status, is the
// line the dispatcher's response encodes to, at a moment the status holds still.

#include <gtest/gtest.h>

#include <string>

#include "internal/base/context.h"
#include "internal/ipc/protocol.h"
#include "internal/service/handler.h"

namespace ormel::service::testing {

// The line h answers a GetStatus with; a failure unless it is the one built from Handle's
// response. A status that moves on between the reads (a start running on its own thread) is
// read again until two prepared lines around the built one agree.
inline std::string preparedAsBuilt(TunnelHandler& h, const char* where) {
  const ipc::Request req = ipc::NewRequest("poll-1", ipc::method::GetStatus);
  for (int i = 0; i < 100; ++i) {
    const std::string before = h.RespondLine(base::Background(), req);
    auto resp = h.Handle(base::Background(), req);
    const std::string after = h.RespondLine(base::Background(), req);
    if (before != after) continue;
    EXPECT_TRUE(resp) << where;
    if (resp) {
      EXPECT_EQ(before, ipc::EncodeResponseLine(*resp)) << where;
    }
    return before;
  }
  ADD_FAILURE() << where << ": the status never held still";
  return "";
}

}  // namespace ormel::service::testing

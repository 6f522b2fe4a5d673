/*
 * Writes a status as JSON, encoding it again only when it differs from the last one this thread
 * wrote, and wraps those bytes, or the encoding error, in a response line.
 */
#include "internal/service/status_answer.h"

#include <optional>

#include "internal/base/json.h"
#include "internal/ipc/line_server.h"

namespace ormel::service {

namespace {

struct kept {
  std::optional<ipc::StatusResult> status;
  std::string json;
};

}  // namespace

base::Result<std::string_view> PreparedStatusJSON(const ipc::StatusResult& s) {
  // One per thread: the pipe's loop threads answer side by side and share nothing here.
  thread_local kept k;
  if (k.status && *k.status == s) return std::string_view(k.json);
  auto j = ipc::EncodeRecord(s);
  // Forget the old status before any outcome is stored, so a failed encoding leaves nothing that a
  // later call could match.
  k.status.reset();
  if (!j) return base::Fail(j.error());
  k.json = base::Dump(*j);
  k.status = s;
  return std::string_view(k.json);
}

std::string StatusResponseLine(std::string_view id, const ipc::StatusResult& s) {
  auto json = PreparedStatusJSON(s);
  if (!json) return ipc::EncodeResponseLine(ipc::Failure(std::string(id), ipc::code::HandlerError, json.error()));
  return ipc::JSONLineServer::successLine(id, *json);
}

}  // namespace ormel::service

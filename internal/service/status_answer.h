#pragma once
// The GetStatus answer kept ready for the pipe. A client polls the status many times a second
// and it seldom changes, while writing it as JSON costs more than reading it: each thread keeps
// the bytes of the last status it wrote and answers them again while the status it reads is
// the same in every field. Kept by the whole value, the bytes are never those of another
// status, whatever changed in between and whoever changed it.

#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/ipc/protocol.h"
#include "internal/ipc/records.h"

namespace ormel::service {

// The compact JSON of s, as ipc::EncodeRecord writes it, or its error (a number JSON cannot
// carry). The view holds until this thread's next call.
base::Result<std::string_view> PreparedStatusJSON(const ipc::StatusResult& s);

// The GetStatus response line to the request id for s: what the dispatcher's answer encodes
// to, "handler_error" when s cannot be written.
std::string StatusResponseLine(std::string_view id, const ipc::StatusResult& s);

}  // namespace ormel::service

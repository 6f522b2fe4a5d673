#pragma once
// The forwarder log koravi-tun2socks.log in the logs folder beside the service: every
// network-control step writes its failures and timings here, one line each.

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/service/network/env.h"

namespace ormel::service::network {

// <folder of the running executable>/logs/koravi-tun2socks.log.
base::Result<std::string> wintunLogPath();

// Appends "<local RFC 3339 time> <text>\n"; the folder is created when missing and the file
// is opened anew for each line without following a symbolic link at its place. Every
// failure is ignored.
void appendWintunLog(const Env& env, std::string_view text);

// "context deadline exceeded" once the deadline has passed, else "context canceled" when the
// context was cancelled, else "context active".
std::string startupContextDiagnostic(const base::Context& ctx);

}  // namespace ormel::service::network

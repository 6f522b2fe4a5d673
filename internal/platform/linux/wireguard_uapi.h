#pragma once
// Our client of wireguard-go's control socket: one request per connection, "set=1" with the
// configuration or "get=1", each ended by a blank line; the answer ends with "errno=<n>" and
// a blank line. Keys travel as 64 hex digits. No error text ever carries a key.

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/platform/wireguard.h"

namespace ormel::platform::uapi {

// The "set=1" request for a block, blank line included.
std::string SetRequest(const WireGuardInterfaceBlock& block);
// The block of a "get=1" answer (through its "errno=0" line): the flags say which fields it
// held; a peer begins at each public_key.
base::Result<WireGuardInterfaceBlock> ParseGet(std::string_view answer);

// Sends request on a new connection to the socket and reads the answer to its closing blank
// line, each step bounded by timeout. A non-zero errno answers "uapi errno <n>".
base::Result<std::string> Exchange(const std::filesystem::path& socket, std::string_view request,
                                   base::Duration timeout);

base::Error Set(const std::filesystem::path& socket, const WireGuardInterfaceBlock& block, base::Duration timeout);
base::Result<WireGuardInterfaceBlock> Get(const std::filesystem::path& socket, base::Duration timeout);

// True when something accepts connections on the socket.
bool Listening(const std::filesystem::path& socket);

}  // namespace ormel::platform::uapi

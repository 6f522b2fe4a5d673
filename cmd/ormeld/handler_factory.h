#pragma once
// The handler the pipe and standard-input modes serve.

#include <memory>
#include <string>

#include "internal/base/errors.h"
#include "internal/ipc/handler.h"

namespace ormel::ormeld {

// A loopback asset host for the geo-file update of a test mode: every download connects to
// dial ("HOST:PORT", no name looked up) and trusts only the certificates of caFile, while the
// addresses and the hosts they may name stay the service's own. Empty: the hosts themselves.
struct AssetHostOverride {
  std::string dial;
  std::string caFile;
};

// The tunnel handler of the test modes: the mock engine behind a runtime that needs no
// network, and a kill switch that leaves the firewall alone. Fails on an override whose
// address does not parse or whose file cannot be read.
base::Result<std::shared_ptr<ipc::Handler>> NewModeHandler(const AssetHostOverride& assets = {});

}  // namespace ormel::ormeld

/*
 * Defines the diagnosis hooks so that they keep nothing and decide nothing: a failed request's
 * error comes back as it went in, and the empty state object just gives the client a non-null
 * pointer.
 */
#include "internal/api/netdiag_seam.h"

#include "internal/api/client.h"

namespace ormel::api {

struct NetDiagState {};

std::shared_ptr<NetDiagState> newNetDiagState(const NetDiagOptions&) { return std::make_shared<NetDiagState>(); }

base::Error Client::CheckNetwork(const base::Context& ctx) { return ctx.Err(); }

base::Error Client::ClassifyFailure(const base::Context&, const base::Error& err) { return err; }

void Client::recordAPISuccess() {}

void Client::recordServerDate(std::string_view, const platform::HTTPHeaders&) {}

void Client::clearClockFailure() {}

base::Error Client::withRequestElapsed(base::Error classified, base::Duration) { return classified; }

}  // namespace ormel::api

#pragma once
// The seam between the backend client's request path and the network diagnosis.
//
// The request path calls, in order: CheckNetwork before anything is sent; recordServerDate
// and clearClockFailure whenever a reply arrived; recordAPISuccess after a success; and
// ClassifyFailure with the last error of a failed request, whose verdict then gets the
// request's elapsed time (withRequestElapsed). These are Client members defined in
// netdiag_seam.cpp. For now they pass everything through: the pre-check stops only a request
// whose context has ended, classification returns the error unchanged, and nothing is
// recorded. The diagnosis replaces netdiag_seam.cpp, fills NetDiagState and adds its options
// (network status source, VPN and tunnel-transition tests, event observer, probe logger) to
// NetDiagOptions.

#include <memory>

namespace ormel::api {

// What NewClient's diagnosis options set.
struct NetDiagOptions {};

// The diagnosis state a Client holds (probe results, clock samples); defined with the
// diagnosis.
struct NetDiagState;
std::shared_ptr<NetDiagState> newNetDiagState(const NetDiagOptions& opts);

}  // namespace ormel::api

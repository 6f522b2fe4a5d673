#pragma once
// The rule that refuses to start a connection when the traffic allowance is used up.

#include "internal/api/records_traffic.h"
#include "internal/base/errors.h"

namespace ormel::app {

inline const base::Error ErrTrafficAllowanceExhausted = base::errors::New("traffic allowance exhausted");

// Limited (not unlimited) and exhausted.
bool IsExhausted(const api::TrafficState& state);

// Nil unless enforce is on and the state says the allowance is used up: network access with
// allowed false, or an exhausted state with no access record or an access mode that is empty
// or "denied" (any letter case, surrounding white space ignored).
base::Error ConnectionGate(bool enforce, const api::TrafficState& state);

}  // namespace ormel::app

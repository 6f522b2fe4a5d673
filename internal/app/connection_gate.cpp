#include "internal/app/connection_gate.h"

#include <string>

#include "internal/base/text.h"

namespace ormel::app {

bool IsExhausted(const api::TrafficState& state) { return !state.IsUnlimited && state.IsExhausted; }

base::Error ConnectionGate(bool enforce, const api::TrafficState& state) {
  if (!enforce) return {};
  const auto& na = state.NetworkAccess;
  if (na && na->Allowed.has_value() && !*na->Allowed) return ErrTrafficAllowanceExhausted;
  if (!IsExhausted(state)) return {};
  if (!na) return ErrTrafficAllowanceExhausted;
  // The mode is compared trimmed, as everywhere else: " denied" must not let an exhausted
  // account through.
  std::string mode = base::TrimSpace(na->Mode);
  if (mode.empty() || base::EqualFold(mode, "denied")) return ErrTrafficAllowanceExhausted;
  return {};
}

}  // namespace ormel::app

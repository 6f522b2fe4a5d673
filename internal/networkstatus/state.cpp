/*
 * Writes a reading as JSON in a fixed key order and hands a verdict's cause to code that unwraps
 * errors.
 */
#include "internal/networkstatus/state.h"

namespace ormel::networkstatus {

void to_json(base::OrderedJson& j, const State& s) {
  j = base::ObjectWriter()
          .Set("known", s.Known)
          .Set("available", s.Available)
          .Set("internet", s.Internet)
          .SetOmitEmpty("interface", s.Interface)
          .SetOmitEmpty("type", s.Type)
          .Take();
}

std::vector<base::Error> Failure::Unwrap() const {
  // Without a cause the list is empty rather than holding a nil error.
  if (!cause) return {};
  return {cause};
}

}  // namespace ormel::networkstatus

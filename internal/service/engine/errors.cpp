/*
 * Joins code and cause into one text, such as "candidate_invalid: bad rule", wrapping the code.
 */
#include "internal/service/engine/engine.h"

#include <fmt/format.h>

namespace ormel::service::engine {

base::Error wrapCode(const base::Error& code, const base::Error& cause) {
  return base::errors::Wrap(fmt::format("{}: {}", code.Message(), cause.Message()), {code});
}

}  // namespace ormel::service::engine

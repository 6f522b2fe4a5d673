/*
 * Instantiates the sorted-key document type; the insertion-ordered one is instantiated separately.
 */
#include "internal/base/json_instances.h"

template class nlohmann::basic_json<>;

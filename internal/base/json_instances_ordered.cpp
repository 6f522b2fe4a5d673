// Apart from json_instances.cpp so that the two large instantiations build in parallel.
#include "internal/base/json_instances.h"

template class nlohmann::basic_json<nlohmann::ordered_map>;

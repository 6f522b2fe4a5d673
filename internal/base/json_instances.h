// The two JSON document types every package uses are instantiated once, in json_instances.cpp,
// instead of in every file that touches JSON: that work was a large share of each file's build.
// Member templates (get<T>, value, the converting constructors) are still made where they are used.
#pragma once

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

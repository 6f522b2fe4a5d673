#pragma once
// The analytics events: which names exist, which properties each may carry, the rules every
// value must pass, the sampling draw and the order in which a full queue gives events up.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace ormel::reporting {

// The most events the queue holds.
inline constexpr size_t kMaxQueuedEvents = 500;

// Fills buf with n random bytes; false when the source fails.
using RandomSource = std::function<bool(void* buf, size_t n)>;

// The property keys the event may carry, in the table's order; empty for an unknown event.
std::span<const std::string_view> eventProperties(std::string_view event);
bool knownEvent(std::string_view event);
// 0 for the events kept longest in a full queue, 2 for those given up first.
int dropClass(std::string_view event);

// A bool, a number that is neither NaN nor infinite, or a text of at most 200 bytes that holds
// nothing that looks like an address, an identifier or a credential.
bool safeValue(const base::Json& v);
// True when v is a text equal to one of the space-separated words.
bool oneOf(const base::Json& v, std::string_view words);
// The properties of the table that pass its rules, judged from the caller's map (which is only
// read); a fresh object.
base::Json sanitize(std::string_view event, const base::Json& props);

// The sampling draw: false for rate <= 0, true for rate >= 1; otherwise 8 random bytes read as
// a big-endian number whose upper 53 bits give r in [0, 1), true when rate > r. A failing
// source gives false.
bool sample(double rate, const RandomSource& random);

// The environment word of a build channel: "production", "test" or "dev".
std::string environmentOf(std::string_view channel);

// The bucket of whole days since installation that "app_open" carries as "d_inst".
std::string installDaysBucket(int64_t days);

}  // namespace ormel::reporting

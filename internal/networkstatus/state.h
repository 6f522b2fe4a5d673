#pragma once
// What the operating system thinks of the device's network, one reading at a time, and the
// coded network verdict that the backend client's diagnosis makes from it.

#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace ormel::networkstatus {

struct State {
  bool Known = false;      // the reading succeeded; when false every other field is empty
  bool Available = false;  // a network is connected
  bool Internet = false;   // and reaches the internet
  std::string Interface;   // "12;7;": indexes of the physical adapters that are up, in order
  std::string Type;        // "ethernet", "wifi" or "cellular": the first of them; "" when none

  bool operator==(const State&) const = default;
};

// {"known","available","internet","interface","type"}, the last two omitted when empty.
void to_json(base::OrderedJson& j, const State& s);

using Code = std::string;

inline const Code CodeNoNetwork = "N1";       // no network (and no tunnel of ours up)
inline const Code CodeNoInternet = "N2";      // a network without internet access
inline const Code CodeAPIUnreachable = "N3";  // the internet works, the provider does not
inline const Code CodeTimeout = "N4";         // the request timed out
inline const Code CodeTunnelNoNetwork = "V2"; // no network while our tunnel is up
inline const Code CodeServerError = "S2";     // a server error without a business code
inline const Code CodeClockWrong = "T1";      // the system clock is wrong

// A coded verdict: its text is its code alone; it unwraps to its cause.
class Failure : public base::ErrorNode {
 public:
  Code code;
  State state;
  std::string entry;         // the active base URL when the verdict was made
  base::Duration elapsed{};  // time since the request began; zero outside a request
  base::Error cause;         // absent on a verdict of the pre-check alone
  std::string evidence;      // only on T1: how the clock fault was seen

  std::string Message() const override { return code; }
  std::vector<base::Error> Unwrap() const override;
};

}  // namespace ormel::networkstatus

#pragma once
// The diagnosis state a Client holds; shared by netdiag.cpp, own_domain.cpp and
// clock_failure.cpp only.

#include <mutex>
#include <optional>

#include "internal/api/netdiag.h"
#include "internal/base/sync.h"

namespace ormel::api {

struct serverClock {
  base::Time date;  // the server's time, moved on by the reply's age
  base::Time at;    // local time of the sample, with its monotonic reading
  std::string source;
};

struct NetDiagState {
  NetDiagOptions opts;
  std::shared_ptr<networkstatus::Source> source;

  // probeMu guards the neutral-probe fields down to evidence.
  mutable std::mutex probeMu;
  base::Time neutralAt;
  bool neutralOK = false;
  bool neutralConfirmed = false;
  base::Time neutralOKAt;
  base::Time apiOKAt;
  NetworkEvidence evidence;

  // ownMu guards the own-domain probe fields.
  std::mutex ownMu;
  base::Time ownAt;
  bool ownOK = false;
  std::optional<base::Signal> ownInflight;
  ownProbeOutcome ownLast;

  // The clock lock: taken after probeMu, never before it.
  std::mutex clockMu;
  serverClock server;
  base::Time failedAt;
  std::string clockEvidence;
};

}  // namespace ormel::api

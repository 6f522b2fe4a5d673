/*
 * Starts a command line built for elevation in one of two ways: detached through spawnDaemon with
 * a copy of the current environment, or run to its end with its output discarded.
 */
#include <unistd.h>

#include "internal/base/process.h"
#include "internal/platform/elevation.h"
#include "internal/platform/linux/daemon_linux.h"

extern char** environ;

namespace ormel::platform {

namespace {

class systemElevation final : public Elevation {
 public:
  base::Result<int> Start(const base::Context& ctx, const ElevatedStart& s) override {
    std::vector<std::string> argv = ElevatedArgv(s, ::geteuid() == 0);
    if (!s.wait) {
      std::vector<std::string> env;
      for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
      auto pid = spawnDaemon(argv, env, {});
      if (!pid) return base::Fail(pid.error());
      // Nothing has exited yet on this path; 0 means only that the spawn worked.
      return 0;
    }
    base::ProcessOptions o;
    o.std_out = base::Output::Discard();
    o.std_err = base::Output::Discard();
    auto r = base::Run(ctx, argv, o);
    if (!r) return base::Fail(r.error());
    // A child killed by a signal has no exit code, so it becomes an error, while a nonzero exit is
    // still returned as a value.
    if (r->signaled) return base::Fail(base::errors::Errorf("{} ended by signal {}", s.program, r->signal));
    return r->exit_code;
  }
};

}  // namespace

std::shared_ptr<Elevation> SystemElevation() { return std::make_shared<systemElevation>(); }

}  // namespace ormel::platform

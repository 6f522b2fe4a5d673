#pragma once
// One candidate's connect as a run of its own: the state a connect of one server gathers (what
// the backend holds, whether the tunnel was started and published, how it is to be stopped) and
// its steps in the order they run, each a function of the run, with the one clean-up that every
// failure from the report before the start on goes through.
//
// A run lives on the connect's thread and is never shared; it holds no lock of the core.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/app/connection_preparer.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/connection/fast_switch.h"

namespace ormel::desktop::connection {

// The analytics connect record a context carries, null without one; and its stage.
std::shared_ptr<ReportingConnect> reportingOf(const base::Context& ctx);
void reportingStage(const base::Context& ctx, std::string_view stage);
bool isNetworkFailure(const base::Error& err);
// The support-log line of one preparation step: its time since start and what is left of the
// context's deadline (-1 without one).
void recordPreparationBudget(App& app, const base::Context& ctx, std::string_view step, base::Time start);

class Core::CandidateRun {
 public:
  // budget: the whole run's limit, clean-up excluded; zero or less for none.
  CandidateRun(Core& core, const base::Context& ctx, const ServerSnapshot& snap, bool switched, base::Duration budget,
               const api::GroupedServer& server, const SessionFacts& facts);
  ~CandidateRun();
  CandidateRun(const CandidateRun&) = delete;
  CandidateRun& operator=(const CandidateRun&) = delete;

  std::pair<ConnectResult, base::Error> run();

 private:
  using Outcome = std::pair<ConnectResult, base::Error>;

  // Writes "connect_ok" or "connect_failed"; the result only without an error.
  Outcome finish(ConnectResult r, base::Error e);
  // The candidate's proxy-core builder over freshly loaded settings.
  app::ConnectionPreparer preparer();
  // The connection settings from the backend; an error is returned as the run's.
  base::Error configure(const app::ConnectionPreparer& preparer);
  // A free shared or WireGuard server is reported before its start.
  base::Error reportBeforeStart();
  base::Error startTunnel(const app::ConnectionPreparer& preparer);
  void publish();
  void probe();
  Outcome verdict();
  Outcome succeed();
  Outcome failProbe();
  // Whatever failed from the report before the start on: the tunnel goes down, and a connect
  // the backend holds or may hold is reported as ended (else the queue is replayed once the
  // backend took a report). Detached from the run's cancellation, so that a user's disconnect
  // still lets both finish.
  base::Error cleanup(base::Error err);
  int64_t budgetMs() const;

  Core& core_;
  App& app_;
  const base::Clock& clock_;
  base::Context ctx_;
  base::CancelFunc cancelBudget_{};
  const ServerSnapshot& snap_;
  const bool switched_;
  const base::Duration budget_;
  const api::GroupedServer& server_;
  const SessionFacts& facts_;

  const std::string nodeID_;
  const app::NodeCategory category_;
  const uint64_t generation_;
  const base::Time start_;
  std::string connAtStart_;
  DesktopSettingsOutput settings_{};
  bool autoSelect_ = false;
  uint64_t index_ = 0;

  std::optional<app::ConnectionPreparation> prep_;
  bool ownership_ = false;
  bool reported_ = false, published_ = false, tunnelStarted_ = false;
  std::string trigger_ = "connect-failed", reason_ = "probe_failed";
  api::ConnectResponse resp_;
  bool wireguard_ = false;
  base::Time startSent_;
  ActiveConnection live_;
  FastProbe fast_;
};

}  // namespace ormel::desktop::connection

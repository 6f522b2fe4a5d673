/*
 * The App's entry points for the server list, each a thin layer over the catalogue in servers_,
 * which holds the list and does the fetching. Lookups that return a snapshot check its error
 * before using it, then shape it into JSON.
 */
#include <array>

#include "internal/api/netdiag.h"
#include "internal/base/text.h"
#include "internal/desktop/app.h"

namespace ormel::desktop {

namespace {

// The size must equal the number of names: spare elements would be empty strings, and a blank
// trigger would then match one.
constexpr std::array<std::string_view, 10> kLoadTriggers = {
    "user_connect",   "bootstrap",          "retry",    "pull_refresh",  "network_restored",
    "page_navigation", "background_refresh", "prefetch", "latency_probe", "network_path_change",
};

}  // namespace

base::Result<base::OrderedJson> App::GetGroupedServers(const base::Context& ctx) {
  auto [snap, err] = servers_->snapshot(ctx, true);
  if (err) return base::Fail(err);
  return servers_->output(*snap);
}

base::Result<base::OrderedJson> App::LoadServers(const base::Context& ctx, bool force, bool background) {
  return servers_->load(ctx, force, background);
}

// The trimmed trigger is attached to the context only if it is in the list; an unknown one still
// loads, just untagged.
base::Result<base::OrderedJson> App::LoadServersFrom(const base::Context& ctx, bool force, bool background,
                                                     std::string_view trigger) {
  const std::string t = base::TrimSpace(trigger);
  for (auto known : kLoadTriggers)
    if (t == known) return servers_->load(api::WithNetworkTrigger(ctx, t), force, background);
  return servers_->load(ctx, force, background);
}

base::OrderedJson App::GetCachedServers() const { return servers_->cached(); }

base::Result<base::OrderedJson> App::QuickConnectTarget(const base::Context& ctx) {
  auto [snap, err] = servers_->snapshot(ctx, false);
  if (err) return base::Fail(err);
  return quickConnectOutput(app::QuickConnect(snap->response.Servers, snap->access, snap->response.AutoConnect));
}

void App::SetSelectedNode(std::string_view nodeID) { servers_->setSelectedNode(nodeID); }

}  // namespace ormel::desktop

#pragma once
// Server lists and a server's connection settings, the traffic state, the routing templates.

#include <memory>
#include <string_view>
#include <vector>

#include "internal/api/client.h"
#include "internal/api/records_servers.h"
#include "internal/api/records_traffic.h"
#include "internal/api/server_info.h"

namespace ormel::api {

// The per-attempt limit of a server's connection settings.
inline constexpr base::Duration kServerConfigTimeout = std::chrono::seconds(15);

class ServerService {
 public:
  explicit ServerService(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  base::Result<std::vector<ServerInfo>> FetchServers(const base::Context& ctx) const;
  base::Result<GroupedServersResponse> FetchGroupedServers(const base::Context& ctx) const;
  // One server's record with its connection settings, within 15 s per attempt.
  base::Result<ServerInfo> FetchConfig(const base::Context& ctx, std::string_view server_id) const;

 private:
  std::shared_ptr<Client> client_;
};

class TrafficService {
 public:
  explicit TrafficService(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  // The backend sends the state wrapped ({"traffic_state": ..., "network_access": ...}) or
  // bare. A wrapped state without network access of its own takes the one beside it.
  base::Result<TrafficState> FetchTrafficState(const base::Context& ctx) const;

 private:
  std::shared_ptr<Client> client_;
};

class RoutingService {
 public:
  explicit RoutingService(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  base::Result<RoutingTemplatesResponse> FetchTemplatesResponse(const base::Context& ctx) const;
  base::Result<std::vector<RoutingTemplateDTO>> FetchTemplates(const base::Context& ctx) const;

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace ormel::api

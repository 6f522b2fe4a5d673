#pragma once
// The fake backend's connect endpoints as the connection tests use them, on top of the
// account endpoints: a grouped list of VLESS servers (independent, one section), each one's
// connection settings at client/config/<id>, the connect report (connection ids "conn-<n>")
// and the disconnect report.

#include <atomic>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/desktop/testing/account_backend.h"
#include "internal/desktop/testing/server_list.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::desktop::testing {

inline constexpr std::string_view kConnectPath = "/api/v1/client/connect";
inline constexpr std::string_view kDisconnectPath = "/api/v1/client/disconnect";

inline std::string configPathOf(std::string_view id) { return "/api/v1/client/config/" + std::string(id); }

// One server's connection settings: a VLESS server over REALITY with the test key pair, on the
// loopback address unless another is given.
inline std::string connectConfigBody(std::string_view id, std::string_view host = "127.0.0.1", int port = 443) {
  return base::Dump(base::Json{{"id", id},
                               {"name", id},
                               {"country_code", "DE"},
                               {"city", "Berlin"},
                               {"host", host},
                               {"port", port},
                               {"protocol", "vless"},
                               {"status", "online"},
                               {"config",
                                {{"uuid", "6f1c0d4e-2b7a-4c61-9a3e-5d8f2e7b1c90"},
                                 {"security", "reality"},
                                 {"sni", "www.cdn-front.example"},
                                 {"public_key", "SlVga3aBjJeirbjDztnk7_oFEBsmMTxHUl1oc36JlJ8"},
                                 {"short_id", "a1b2c3d4"}}}});
}

inline void ServeConnect(tools::FakeBackend& fb, std::atomic<int>& registered, std::atomic<int>& connects,
                         const std::vector<std::string>& ids, std::string_view host = "127.0.0.1", int port = 443) {
  ServeAccounts(fb, registered);
  fb.On("GET", std::string(kServersPath), tools::Reply::Json(200, serversBody(ids)));
  fb.On("GET", "/api/v1/client/routing-templates", tools::Reply::Json(200, R"({"templates":[]})"));
  for (const auto& id : ids) fb.On("GET", configPathOf(id), tools::Reply::Json(200, connectConfigBody(id, host, port)));
  fb.OnRequest("POST", std::string(kConnectPath), [&connects](const tools::LoggedRequest&) {
    int n = ++connects;
    return tools::Reply::Json(200, base::Dump(base::Json{{"connection_id", "conn-" + std::to_string(n)},
                                                         {"status", "connected"}}));
  });
  fb.On("POST", std::string(kDisconnectPath), tools::Reply::Json(200, R"({"message":"ok"})"));
}

}  // namespace ormel::desktop::testing

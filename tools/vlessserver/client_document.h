#pragma once
// The client side of these tools' VLESS server: the proxy core's document that sends all
// traffic to one server over REALITY with the test key pair.

#include <string>

#include "internal/base/errors.h"
#include "internal/config/proxycore.h"
#include "internal/routing/policy.h"

namespace ormel::tools {

inline base::Result<std::string> GlobalClientDocument(std::string address, int port, std::string user) {
  config::ProxyCoreConnectionConfig conn;
  conn.ServerAddress = std::move(address);
  conn.ServerPort = port;
  conn.UUID = std::move(user);
  conn.Security = "reality";
  conn.SNI = "www.cdn-front.example";
  conn.PublicKey = "SlVga3aBjJeirbjDztnk7_oFEBsmMTxHUl1oc36JlJ8";
  conn.ShortID = "a1b2c3d4";
  conn.Fingerprint = "chrome";
  routing::ConfigBuilder rb;
  rb.Mode = "global";
  return config::ProxyCoreBuilder{}.Build(conn, rb.Build());
}

}  // namespace ormel::tools

#pragma once
// The connection settings of one VLESS/REALITY server that the benchmarks build documents for.

#include "internal/config/proxycore.h"

namespace ormel::bench {

inline config::ProxyCoreConnectionConfig vlessConnection() {
  config::ProxyCoreConnectionConfig c;
  c.ServerAddress = "ams1.nodes.example";
  c.ServerPort = 443;
  c.UUID = "6f1c0d4e-2b7a-4c61-9a3e-5d8f2e7b1c90";
  c.Flow = "xtls-rprx-vision";
  c.Security = "reality";
  c.SNI = "www.cdn-front.example";
  c.PublicKey = "SlVga3aBjJeirbjDztnk7_oFEBsmMTxHUl1oc36JlJ8";
  c.ShortID = "a1b2c3d4";
  c.Fingerprint = "chrome";
  return c;
}

}  // namespace ormel::bench

/*
 * Builds the JSON text of a tunnel record from a struct whose fields all start with usable
 * defaults except the preshared key, so a caller changes just the fields its case is about and
 * then calls JSON().
 */
#pragma once
// Tunnel records for the engine's tests and benchmark.

#include <string>
#include <vector>

#include "internal/base/json.h"

namespace ormel::service::wgengine::testing {

inline constexpr const char* kPrivateKey = "JTE5CxOuZ7E4lRPqlxG/fsNh9/WDHEuqNYkZItthq0e=";
inline constexpr const char* kPublicKey = "SlVga3aBjJeirbjDztnk7/oFEBsmMTxHUl1oc36JlJ8=";
inline constexpr const char* kPresharedKey = "b3qFkJumsbzH0t3o8/4JFB8qNUBLVmFsd4KNmKOuucQ=";

struct Record {
  std::string private_key = kPrivateKey;
  std::string public_key = kPublicKey;
  std::string preshared_key;
  std::string endpoint = "198.51.100.7:51820";
  std::vector<std::string> addresses = {"10.77.0.2/32", "fd77::2/128"};
  std::vector<std::string> dns = {"10.77.0.1", "fd77::1"};
  std::vector<std::string> allowed = {"0.0.0.0/0", "::/0"};
  int64_t mtu = 1380;
  int64_t keepalive = 25;

  std::string JSON() const {
    base::Json peer = {{"public_key", public_key}, {"endpoint", endpoint}, {"allowed_ips", allowed},
                       {"persistent_keepalive", keepalive}};
    // The member is left out, not written as an empty string, when no preshared key is set. That
    // is the default, so a case that needs one assigns kPresharedKey first.
    if (!preshared_key.empty()) peer["preshared_key"] = preshared_key;
    base::Json j = {{"private_key", private_key}, {"addresses", addresses}, {"dns", dns}, {"mtu", mtu}, {"peer", peer}};
    return base::Dump(j);
  }
};

}  // namespace ormel::service::wgengine::testing

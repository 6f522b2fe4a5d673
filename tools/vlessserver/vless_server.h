#pragma once
// A VLESS test server: checks the user id, relays each request to its target, and can be told
// to refuse, stall or drop connections, so that tests can make a tunnel's server fail on cue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/errors.h"

namespace ormel::tools {

enum class VlessMode {
  kNormal,  // relay
  kRefuse,  // close every new connection at once, before reading anything
  kStall,   // keep connections open but move no bytes (new and live ones)
  kDrop,    // close a connection once it has sent dropAfter bytes to the client
};

struct VlessServerOptions {
  std::string listen = "127.0.0.1";
  uint16_t port = 0;  // 0: an ephemeral port
  std::vector<std::string> users;  // accepted UUIDs
  int threads = 2;
  // Answers names before the system resolver does (tests keep their names on loopback):
  // an IP address text, or empty to ask the system.
  std::function<std::string(const std::string&)> resolve;
};

class VlessServer {
 public:
  static base::Result<std::unique_ptr<VlessServer>> Start(const VlessServerOptions& opts);
  ~VlessServer();

  uint16_t Port() const;
  // Applies to new connections and, for stall and drop, to live ones.
  void SetMode(VlessMode mode, uint64_t dropAfter = 0);
  // Closes every live connection now (the server is lost mid-stream).
  void DropAll();
  // Connections whose header named a known user, and connections refused for any reason.
  uint64_t Accepted() const;
  uint64_t Rejected() const;
  void Close();

  struct Impl;

 private:
  explicit VlessServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// "normal", "refuse", "stall", "drop N", "dropall"; false for anything else.
bool ApplyVlessCommand(VlessServer& s, const std::string& line);

}  // namespace ormel::tools

#pragma once
// A loopback SOCKS5 server for tests, scriptable: it can refuse no-auth, answer with any
// reply code, version and bound address type, stall the handshake at either step, or
// connect to the requested target and relay bytes. It resolves host names only through the
// test's own map and connects only to loopback addresses, so nothing leaves 127.0.0.1.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/time.h"

namespace ormel::reachability::testing {

struct SOCKS5Script {
  // Sent in answer to the greeting.
  std::string method_reply = std::string("\x05\x00", 2);
  // Never answers the greeting, or the CONNECT request; the connection is held until the
  // client closes it or the server stops.
  bool stall_greeting = false;
  bool stall_request = false;
  uint8_t reply_version = 0x05;
  // The scripted reply code. With 0 and relay on, the code is the outcome of connecting to
  // the target: 0 on success, 4 for a name not in the map, 2 for a non-loopback address,
  // 5 when the connection was refused.
  uint8_t reply_code = 0x00;
  uint8_t bound_type = 0x01;
  // The bytes after the type, the port excepted (for type 03: the length byte and the name).
  std::string bound_addr = std::string(4, '\0');
  uint16_t bound_port = 0;
  // Connects to the target and relays. Off: sends the scripted reply, then after_reply (as
  // if from the target), and holds the connection.
  bool relay = true;
  std::string after_reply;
};

// What one connection sent.
struct SOCKS5Request {
  std::string greeting;     // the bytes of the greeting
  bool got_request = false;  // a complete CONNECT request arrived
  std::string raw_request;  // its bytes (what arrived, when incomplete)
  uint8_t command = 0;
  uint8_t addr_type = 0;
  std::string host;  // an address in text form, or the name as sent
  uint16_t port = 0;
};

class SOCKS5Server {
 public:
  SOCKS5Server();
  // Stops the server.
  ~SOCKS5Server();
  SOCKS5Server(const SOCKS5Server&) = delete;
  SOCKS5Server& operator=(const SOCKS5Server&) = delete;

  // Listens on 127.0.0.1 at an ephemeral port.
  base::Error Start();
  // "127.0.0.1:PORT"
  std::string Address() const;
  int Port() const;
  // Closes every connection and joins every thread. Idempotent.
  void Stop();

  // Applies to connections accepted from then on.
  void SetScript(SOCKS5Script script);
  // A host name the relay resolves to an IP address text (no DNS is ever asked).
  void MapHost(std::string name, std::string ip);

  // One entry per connection, once its request was read or it ended before that.
  std::vector<SOCKS5Request> Requests() const;
  // Waits, at most timeout of real time, until n entries are logged.
  bool WaitForRequests(size_t n, base::Duration timeout) const;
  size_t Accepted() const;
  bool WaitForAccepted(size_t n, base::Duration timeout) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace ormel::reachability::testing

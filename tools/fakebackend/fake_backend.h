#pragma once
// A loopback stand-in for the provider's backend: several listeners (base URLs) served at
// once, replies scripted per listener, method and path, and a log of every request received.
//
// Rules. A rule matches a request by listener (one index, or every listener), method (exact,
// or "*") and path: "*" matches every path; a path with a "?" is compared with the request
// target as sent (path and raw query); otherwise with the path alone, whatever the query.
// Paths are the full paths the server sees ("/api/v1/ping"); a missing leading "/" is added.
// When several rules match, the most specific wins: a rule for the listener before one for
// every listener, then path+query before path before "*", then an exact method before "*";
// among equals the latest added. Adding a rule with the same listener, method and path
// replaces the earlier one. Requests no rule matches get the default reply (404 with a JSON
// error body unless SetDefaultReply changed it).
//
// Paths and queries are matched and logged as sent, without percent-decoding.
//
// Waiting replies. A reply may wait at a gate (a base::Signal the test fires) or for a delay
// on the backend's clock (with a FakeClock it waits for Advance); Stop releases every wait,
// so tests never need long wall-clock sleeps.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"

namespace ormel::tools {

// Orders header names without regard to ASCII letter case, as HTTP compares them.
struct HeaderNameLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
// Header names as sent, in a case-insensitive multimap; values of one name keep their order.
using Headers = std::multimap<std::string, std::string, HeaderNameLess>;

struct Reply {
  int status = 200;
  // Sent in this order; a name may repeat. Without a Content-Type header a non-empty body
  // goes out as "application/json".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waits before replying: first for the gate to fire, then for the delay on the clock.
  std::optional<base::Signal> hold;
  base::Duration delay{0};
  // Closes the connection after reading the request, without sending anything.
  bool drop = false;
  // Streams the body in place of `body` (large or slow bodies): called on the serving thread,
  // each call putting the next piece into `piece`; an empty piece ends the body, false drops
  // the connection there. It may wait, and must return once ctx (ended by Stop) ends. With
  // stream_length of 0 or more the reply announces that length, else it goes out chunked.
  // Without a Content-Type header the body goes out as "application/octet-stream".
  std::function<bool(const base::Context& ctx, std::string& piece)> stream;
  int64_t stream_length = -1;

  static Reply Json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply Drop() {
    Reply r;
    r.drop = true;
    return r;
  }
};

struct LoggedRequest {
  size_t listener = 0;   // index, in the order of AddListener
  std::string base_url;  // of that listener
  bool tls = false;
  std::string remote_addr;  // the peer's address, without port
  std::string method;
  std::string path;   // as sent, up to the "?"
  std::string query;  // as sent, after the "?" ("" when none)
  Headers headers;    // as received
  std::string body;   // as received (after transfer decoding)
  base::Time received;

  // First value of the header, "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Path and, when there is one, "?" and the query.
  std::string Target() const;
};

// Makes a reply for a request; called without the backend's lock, on the serving thread, so
// it may script the backend but must not stop it. An exception it throws becomes a 500 reply.
using Handler = std::function<Reply(const LoggedRequest&)>;

inline constexpr size_t kAllListeners = static_cast<size_t>(-1);

struct ListenerOptions {
  // Address to bind; 127.0.0.1 unless a test needs another loopback address.
  std::string bind_host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port
  // Host written in the base URL (default: bind_host), for tests that map a name to the
  // loopback address themselves.
  std::string url_host;
  std::string base_path = "/api/v1/";
  // TLS when both are set: the server certificate followed by any intermediates, and its
  // private key, in PEM.
  std::string cert_chain_pem;
  std::string key_pem;
};

class FakeBackend {
 public:
  // The clock times the log and the reply delays; it must outlive the backend.
  explicit FakeBackend(const base::Clock& clock = base::RealClock());
  // Stops every listener.
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // Starts serving a new listener; returns its base URL, "http://127.0.0.1:PORT/api/v1/".
  base::Result<std::string> AddListener(const ListenerOptions& opts = {});
  std::vector<std::string> BaseURLs() const;
  // Base URL of listener i ("" when there is none).
  std::string BaseURL(size_t i) const;
  int Port(size_t i) const;
  // Stops one listener: its port is released and connections to it are refused from then
  // on. Its index and base URL stay.
  void StopListener(size_t i);
  // Stops every listener and releases every waiting reply. Idempotent.
  void Stop();

  // Scripting; see the rules at the top of this file.
  void On(std::string method, std::string path, Reply reply, size_t listener = kAllListeners);
  // Replies in order, one per request, the last one repeated for ever after.
  void OnSequence(std::string method, std::string path, std::vector<Reply> replies,
                  size_t listener = kAllListeners);
  void OnRequest(std::string method, std::string path, Handler handler,
                 size_t listener = kAllListeners);
  void SetDefaultReply(Reply reply);
  // Removes every rule and restores the default reply.
  void ClearRules();

  // The request log, in order of arrival. Every request is logged when it has been read,
  // before its reply waits, whether a rule matched or not.
  std::vector<LoggedRequest> Requests() const;
  // Logged requests that a rule of this method and path would match (on any listener).
  std::vector<LoggedRequest> RequestsFor(std::string_view method, std::string_view path) const;
  size_t CountFor(std::string_view method, std::string_view path) const;
  // Waits (at most timeout of real time) until the log holds at least n requests.
  bool WaitForRequests(size_t n, base::Duration timeout) const;
  void ClearLog();

  // The 404 reply used before SetDefaultReply.
  static Reply NotFoundReply();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace ormel::tools

#pragma once
// The crash-event client: it turns a failure into an event, passes it through the program's
// before-send hook and hands what survives to a buffered transport that sends envelopes from
// a thread of its own through an HTTP client whose transport the program supplies.
//
// No scope exists: an event leaves with what its caller put into it, plus the event id, the
// time, the platform and the client's release, dist and environment where it has none.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/sync.h"
#include "internal/platform/http_client.h"
#include "internal/reporting/crash_event.h"

namespace ormel::reporting::crashevent {

// One envelope on its way out. The body is shared, so a transport that retries reopens it
// with Reopen; a request without Reopen can be sent once only.
struct HTTPRequest {
  base::Context ctx;
  std::string method = "POST";
  std::string url;
  platform::HTTPHeaders headers;
  std::shared_ptr<const std::string> body;
  // The declared length; -1 when unknown.
  int64_t content_length = -1;
  std::function<base::Result<std::shared_ptr<const std::string>>()> reopen;
};

struct HTTPResponse {
  int status = 0;
  platform::HTTPHeaders headers;
  std::string body;
};

// What really sends a request: one exchange, its answer or an error.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual base::Result<HTTPResponse> RoundTrip(const HTTPRequest& req) = 0;
};

// A RoundTripper over the platform's HTTPS client, redirects not followed.
class PlatformRoundTripper final : public RoundTripper {
 public:
  explicit PlatformRoundTripper(std::shared_ptr<const platform::HTTPClient> client);
  base::Result<HTTPResponse> RoundTrip(const HTTPRequest& req) override;

 private:
  std::shared_ptr<const platform::HTTPClient> client_;
};

// The client's HTTP client: one limit for the whole exchange and a redirect rule.
struct HTTPClient {
  std::shared_ptr<RoundTripper> transport;  // absent: the platform's default client
  base::Duration timeout{0};                // 0: none beyond the request's context
  const base::Clock* clock = nullptr;       // of the limit; absent: the real clock
  // Judges a 3xx answer; its error fails the exchange. Absent: the answer is returned.
  std::function<base::Error(const HTTPResponse&)> check_redirect;

  base::Result<HTTPResponse> Do(HTTPRequest req) const;
};

// Where captured events wait to be sent.
class Transport {
 public:
  virtual ~Transport() = default;
  // Called once by the client it is given to.
  virtual void Configure(const DSN& dsn, std::shared_ptr<const HTTPClient> http, const base::Clock* clock) = 0;
  // Queues an event; false when it was dropped (full queue, closed).
  virtual bool Send(Event e) = 0;
  // Waits until every queued event has been sent or the limit passes; true when emptied.
  virtual bool Flush(base::Duration limit) = 0;
  // Drops what is queued and ends the sending thread; a request in flight ends with its
  // context or its limit.
  virtual void Close() = 0;
};

// Sends envelopes one after another from a thread of its own, each under `timeout`.
class BufferedTransport final : public Transport {
 public:
  BufferedTransport(size_t queue_size = 30, base::Duration timeout = std::chrono::seconds(5));
  ~BufferedTransport() override;

  void Configure(const DSN& dsn, std::shared_ptr<const HTTPClient> http, const base::Clock* clock) override;
  bool Send(Event e) override;
  bool Flush(base::Duration limit) override;
  void Close() override;

 private:
  void run();

  const size_t queueSize_;
  const base::Duration timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  bool sending_ = false;
  bool closed_ = false;
  DSN dsn_;
  std::shared_ptr<const HTTPClient> http_;
  const base::Clock* clock_ = &base::RealClock();
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
};

// What the before-send hook learns beside the event.
struct Hint {
  std::exception_ptr OriginalException;
  base::Error OriginalError;
};

using BeforeSendFunc = std::function<std::optional<Event>(Event, const Hint&)>;

struct ClientOptions {
  std::string DSN;
  bool AttachStacktrace = false;
  double SampleRate = 1.0;
  int MaxBreadcrumbs = 50;
  // Names of default integrations to run; this client has none, so an empty list.
  std::vector<std::string> Integrations;
  BeforeSendFunc BeforeSend;
  std::string Release;
  std::string Dist;
  std::string Environment;
  std::shared_ptr<const HTTPClient> HTTP;
  std::shared_ptr<crashevent::Transport> Transport;  // absent: a BufferedTransport
  const base::Clock* Clock = nullptr;    // absent: the real clock
  std::function<bool(void*, size_t)> Random;  // the sampling draw; absent: the system's
};

class Client {
 public:
  // Fails with ErrInvalidDSN.
  static base::Result<std::shared_ptr<Client>> New(ClientOptions opts);

  // Processes one event without any scope: the id it left with, or none when the sample
  // rate, the hook or the transport dropped it.
  std::optional<std::string> CaptureEvent(Event e, const Hint& hint = {});
  // Turns the exception into a fatal event and processes it like CaptureEvent. `skip_until`
  // is a return address inside the caller's caller: the stack starts there.
  std::optional<std::string> Recover(std::exception_ptr e, const void* skip_until = nullptr);

  const std::shared_ptr<crashevent::Transport>& Transport() const { return opts_.Transport; }
  const ClientOptions& Options() const { return opts_; }

 private:
  explicit Client(ClientOptions opts) : opts_(std::move(opts)) {}
  ClientOptions opts_;
};

// The calling thread's stack, outermost call first, starting at the frame whose return
// address is `skip_until` (every frame when it is absent or not found, this function's own
// excluded). Each frame is named from its module's symbol and line tables at the call (the
// byte before the return address), with the source file and line when they are known.
Stacktrace CurrentStack(const void* skip_until = nullptr);

// The exception entries of an error and its first causes, at most `depth` of them, the
// outermost last; that one carries the stack when one is given.
std::vector<Exception> ExceptionsFromError(const base::Error& err, int depth, std::optional<Stacktrace> stack = {});

// The exception entry of a thrown value: its type and what() when it is a std::exception.
Exception ExceptionFromThrown(std::exception_ptr e);

// A demangled symbol name; the name itself when it is not a mangled one ("_Z...").
std::string Demangle(const std::string& name);

}  // namespace ormel::reporting::crashevent

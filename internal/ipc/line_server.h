#pragma once
// The service's end of the JSON-line protocol: each request line read becomes one call of a
// Handler, and exactly one response line is written for it, in the order of the lines. Used
// over standard input and output by the service's test mode, and per pipe connection by
// NamedPipeServer (named_pipe_server.h).

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/ipc/handler.h"
#include "internal/ipc/protocol.h"
#include "internal/platform/pipe.h"

namespace ormel::ipc {

// "missing handler"
extern const base::Error ErrMissingHandler;

// A byte stream the server reads: up to buf.size() bytes, 0 at its end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

// A byte stream the server writes: all of data, or an error.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual base::Error Write(std::string_view data) = 0;
};

// A descriptor the caller owns (standard input). A read waiting for data returns ctx's error
// once ctx ends, so an interrupt ends the test mode without another line.
class FdReader : public ByteReader {
 public:
  FdReader(int fd, base::Context ctx) : fd_(fd), ctx_(std::move(ctx)) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
  base::Context ctx_;
};

// A descriptor the caller owns (standard output).
class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Error Write(std::string_view data) override;

 private:
  int fd_;
};

class PipeServing;

class JSONLineServer {
 public:
  // Serves the lines of in until its end (success; a last line without a line feed is served
  // too). Stops with: ErrMissingHandler without a handler; ctx's error when a line arrives
  // after ctx ended (that line unhandled); ErrLineTooLong when a line does not fit in
  // kMaxLineBytes with its line feed (unanswered); a read error; a write error. A line that is
  // not a request is answered "bad_json" with an empty id and serving goes on.
  base::Error Serve(Handler* handler, const base::Context& ctx, ByteReader& in, ByteWriter& out) const;

  // Serves one pipe connection with the same rules, on on's event loop; no thread waits for
  // the client meanwhile. The handler's context is a child of ctx that
  // also ends when the client closes its end completely (a client that only shuts down its
  // sending side still gets its answers). done runs once, on the event loop, with the result
  // when the connection is closed. Called on the accepting loop thread with here set, it
  // serves a first line that has already arrived before it returns; without, the connection's
  // own loop reads it.
  void serveConnection(Handler* handler, const base::Context& ctx, std::shared_ptr<platform::PipeConn> conn,
                       PipeServing& on, std::function<void(base::Error)> done, bool here = true) const;

  // The response line to a decoded request (handler_error for a handler's error).
  static std::string respond(Handler* handler, const base::Context& ctx, const Request& req);
  // The line EncodeResponseLine writes for a success with id whose result, as compact JSON,
  // is result_json.
  static std::string successLine(std::string_view id, std::string_view result_json);
  // The response line to a line that is not a request.
  static std::string badJSON(const base::Error& err);
};

}  // namespace ormel::ipc

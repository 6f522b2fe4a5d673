/*
 * Turns a stream of request lines into response lines, one request at a time. Serve feeds chunks
 * from a ByteReader to a LineReader, decodes each line it yields and hands the request through
 * respond to the handler's RespondLine. The answer is written to the ByteWriter before the next
 * line is taken, which keeps responses in request order. FdReader and FdWriter put plain
 * descriptors behind those two interfaces and leave closing them to the caller.
 */
#include "internal/ipc/line_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "internal/base/files.h"
#include "internal/platform/context_wake.h"

namespace ormel::ipc {

namespace errors = base::errors;

const base::Error ErrMissingHandler = errors::New("missing handler");

base::Result<size_t> FdReader::Read(std::span<char> buf) {
  platform::ContextWake wake(ctx_);
  while (true) {
    if (base::Error e = ctx_.Err()) return base::Fail(e);
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    int n = poll(p, wake.fd() >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::MakeOSError("poll", "", errno));
    }
    // A hang-up or error on fd_ sets revents too, so read runs and reports it; a wake alone goes
    // back to the Err check above.
    if (p[0].revents == 0) continue;  // the wake: ctx ended
    ssize_t r = ::read(fd_, buf.data(), buf.size());
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR || errno == EAGAIN) continue;
    return base::Fail(base::MakeOSError("read", "", errno));
  }
}

base::Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::MakeOSError("write", "", errno);
    }
    // write may take only part of data: if 4 of 10 bytes went out, the last 6 are tried next.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string Handler::RespondLine(const base::Context& ctx, const Request& req) {
  auto r = Handle(ctx, req);
  if (!r) return EncodeResponseLine(Failure(req.id, code::HandlerError, r.error()));
  return EncodeResponseLine(*r);
}

std::string JSONLineServer::respond(Handler* handler, const base::Context& ctx, const Request& req) {
  return handler->RespondLine(ctx, req);
}

std::string JSONLineServer::successLine(std::string_view id, std::string_view result_json) {
  // An id with nothing to escape stands as it is; any other is written by the encoder.
  const bool plain = std::ranges::all_of(id, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
  });
  constexpr std::string_view kOpen = R"({"id":)", kOk = R"(,"ok":true,"result":)", kClose = "}\n";
  std::string line;
  line.reserve(kOpen.size() + id.size() + 2 + kOk.size() + result_json.size() + kClose.size());
  line.append(kOpen);
  if (plain) {
    line.push_back('"');
    line.append(id);
    line.push_back('"');
  } else {
    line.append(base::Dump(JSON(std::string(id))));
  }
  // result_json is copied as it stands, so a raw line feed inside it would split the response in
  // two.
  line.append(kOk).append(result_json).append(kClose);
  return line;
}

std::string JSONLineServer::badJSON(const base::Error& err) {
  return EncodeResponseLine(Failure("", code::BadJSON, err));
}

base::Error JSONLineServer::Serve(Handler* handler, const base::Context& ctx, ByteReader& in, ByteWriter& out) const {
  if (handler == nullptr) return ErrMissingHandler;
  LineReader lines;
  std::array<char, 16384> chunk;
  bool more = true;
  while (true) {
    auto line = lines.Next();
    if (!line) return line.error();
    // One chunk can complete several lines, so Read, which may block, is called only when Next has
    // none left.
    if (!*line) {
      // Finish comes before this return, so a last line without a line feed is still yielded and
      // answered first.
      if (!more) return {};
      auto n = in.Read(chunk);
      if (!n) return n.error();
      if (*n == 0) {
        more = false;
        lines.Finish();
      } else {
        lines.Append(std::string_view(chunk.data(), *n));
      }
      continue;
    }
    if (base::Error e = ctx.Err()) return e;
    auto req = DecodeRequestLine(**line);
    if (!req) {
      (void)out.Write(badJSON(req.error()));  // the next line is served all the same
      continue;
    }
    if (base::Error e = out.Write(respond(handler, ctx, *req))) return e;
  }
}

}  // namespace ormel::ipc

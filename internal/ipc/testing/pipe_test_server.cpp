#include "internal/ipc/testing/pipe_test_server.h"

#include <array>

namespace ormel::ipc::testing {

base::Result<std::unique_ptr<PipeTestServer>> PipeTestServer::Start(std::string name, HandlerFunc handler,
                                                                    platform::ListenOptions opts) {
  auto l = platform::PipeListener::Listen(name, std::move(opts));
  if (!l) return base::Fail(l.error());
  std::unique_ptr<PipeTestServer> s(new PipeTestServer(std::move(name), std::move(handler), std::move(*l)));
  s->tasks_.Go([p = s.get()] { p->acceptLoop(); });
  return s;
}

PipeTestServer::PipeTestServer(std::string name, HandlerFunc handler, std::unique_ptr<platform::PipeListener> listener)
    : name_(std::move(name)), handler_(std::move(handler)), listener_(std::move(listener)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

PipeTestServer::~PipeTestServer() { Close(); }

void PipeTestServer::Close() {
  std::call_once(closed_, [this] {
    cancel_();
    listener_->Close();
    {
      std::lock_guard lk(mu_);
      for (const auto& c : open_) c->Interrupt();
    }
    tasks_.Close();
  });
}

void PipeTestServer::acceptLoop() {
  while (true) {
    auto conn = listener_->Accept();
    if (!conn) return;
    connections_.fetch_add(1);
    {
      std::lock_guard lk(mu_);
      if (ctx_.Err()) return;
      open_.insert(*conn);
    }
    if (!tasks_.Go([this, c = *conn] { serve(c); })) return;
  }
}

void PipeTestServer::serve(const std::shared_ptr<platform::PipeConn>& conn) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  LineReader lines;
  std::array<char, 4096> chunk;
  bool more = true;
  while (more) {
    auto n = conn->Read(chunk);
    if (!n || *n == 0) {
      lines.Finish();
      more = false;
    } else {
      received_.fetch_add(*n);
      lines.Append(std::string_view(chunk.data(), *n));
    }
    bool stop = false;
    while (!stop) {
      auto line = lines.Next();
      if (!line) {  // too long: no answer, the connection ends
        more = false;
        break;
      }
      if (!*line) break;
      if (ctx.Err()) {
        more = false;
        break;
      }
      Response resp;
      auto req = DecodeRequestLine(**line);
      if (!req) {
        resp = Failure("", code::BadJSON, req.error());
      } else {
        auto r = handler_(ctx, *req);
        resp = r ? std::move(*r) : Failure(req->id, code::HandlerError, r.error());
      }
      if (conn->Write(EncodeResponseLine(resp))) {
        more = false;
        stop = true;
      }
    }
  }
  cancel();
  conn->Close();
  std::lock_guard lk(mu_);
  open_.erase(conn);
}

}  // namespace ormel::ipc::testing

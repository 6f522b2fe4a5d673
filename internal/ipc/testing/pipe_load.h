#pragma once
// Load on a pipe server as a busy service sees it: many clients at once, each opening a
// connection per request as the desktop program does, where one request in three is a call
// that blocks (a stop waiting for its clean-up) and the others are quick status reads.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/ipc/client.h"
#include "internal/ipc/handler.h"
#include "internal/ipc/records.h"
#include "internal/platform/pipe.h"

namespace ormel::ipc::testing {

// Holds each "Hold" call for hold (or until its context ends) and answers everything else at
// once.
class HoldingHandler : public Handler {
 public:
  explicit HoldingHandler(base::Duration hold) : hold_(hold) {}
  base::Result<Response> Handle(const base::Context& ctx, const Request& req) override {
    if (req.method == "Hold") {
      held.fetch_add(1);
      (void)ctx.Done().WaitFor(hold_);
    }
    return Success(req.id, JSON{{"status", "disconnected"}});
  }
  std::atomic<size_t> held{0};

 private:
  base::Duration hold_;
};

// One request on a connection that stays open for the next one (a refusal is an answer too);
// the connection is shut down only when no answer came within the limit.
inline base::Result<Response> AskKeepingOpen(const std::shared_ptr<platform::PipeConn>& conn, std::string_view id,
                                             base::Duration limit = std::chrono::seconds(10)) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  auto stop = base::AfterDone(ctx, [conn] { conn->Interrupt(); });
  struct Withdraw {
    std::function<bool()>& stop;
    base::CancelFunc& cancel;
    ~Withdraw() {
      stop();
      cancel();
    }
  } withdraw{stop, cancel};
  if (base::Error e = conn->Write(*EncodeRequestLine(NewRequest(std::string(id), method::GetStatus)))) {
    return base::Fail(e);
  }
  std::string got;
  std::array<char, 4096> chunk;
  while (got.find('\n') == std::string::npos) {
    auto n = conn->Read(chunk);
    if (!n) return base::Fail(ctx.Err() ? ctx.Err() : n.error());
    if (*n == 0) return base::Fail(base::errors::New("the server closed the connection without an answer"));
    got.append(chunk.data(), *n);
  }
  return DecodeResponse(got.substr(0, got.find('\n')));
}

struct PipeLoadResult {
  size_t quick = 0;  // quick calls answered
  size_t held = 0;   // blocking calls answered
  size_t failed = 0;
  base::Duration slowestQuick{0};
  std::string firstError;
};

// clients callers for the given time, each asking "Hold" on every third call and GetStatus
// otherwise, every call under a limit of 10 s.
inline PipeLoadResult RunPipeLoad(const std::string& pipe, int clients, base::Duration duration) {
  PipeLoadResult out;
  std::mutex mu;
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < clients; ++i) {
    callers.emplace_back([&, i] {
      NamedPipeTransport t(pipe);
      PipeLoadResult mine;
      for (int n = i; !stop.load(); ++n) {
        const bool hold = n % 3 == 2;
        const Request req = NewRequest(std::to_string(n), hold ? "Hold" : "GetStatus");
        auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
        const auto t0 = std::chrono::steady_clock::now();
        auto r = t.RoundTrip(ctx, req);
        const base::Duration took = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - t0);
        cancel();
        if (!r || !r->ok) {
          ++mine.failed;
          if (mine.firstError.empty()) mine.firstError = r ? ResponseError(*r).Message() : r.error().Message();
        } else if (hold) {
          ++mine.held;
        } else {
          ++mine.quick;
          mine.slowestQuick = std::max(mine.slowestQuick, took);
        }
      }
      std::lock_guard l(mu);
      out.quick += mine.quick;
      out.held += mine.held;
      out.failed += mine.failed;
      out.slowestQuick = std::max(out.slowestQuick, mine.slowestQuick);
      if (out.firstError.empty()) out.firstError = mine.firstError;
    });
  }
  (void)base::RealClock().Sleep(base::Background(), duration);
  stop.store(true);
  for (auto& c : callers) c.join();
  return out;
}

}  // namespace ormel::ipc::testing

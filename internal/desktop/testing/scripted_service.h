#pragma once
// A tunnel service on a private pipe whose answers the test scripts per method, for what the
// real service cannot be made to do (time out, change its attempt, fail its clean-up). Unset
// methods answer as an idle service: GetStatus "disconnected", StopTunnel "disconnected",
// ApplyKillSwitch off.
//
// Also a pump for a FakeClock that moves time on while the code under test waits on it.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/ipc/testing/pipe_test_server.h"

namespace ormel::desktop::testing {

struct ServiceReply {
  ipc::JSON result = ipc::JSON::object();
  std::string errorCode{};  // a failure response when not empty
  std::string errorMessage{};

  static ServiceReply Fail(std::string code, std::string message) {
    return {ipc::JSON(nullptr), std::move(code), std::move(message)};
  }
};

using ServiceAnswer = std::function<ServiceReply(const base::Context& ctx, const ipc::JSON& params)>;

class ScriptedService {
 public:
  explicit ScriptedService(std::string sock) : sock_(std::move(sock)) {}

  bool Start() {
    auto s = ipc::testing::PipeTestServer::Start(sock_, [this](const base::Context& ctx, const ipc::Request& req) {
      ServiceAnswer answer;
      {
        std::lock_guard lk(mu_);
        calls_[req.method].push_back(req.params.value_or(ipc::JSON::object()));
        if (auto it = answers_.find(req.method); it != answers_.end()) answer = it->second;
      }
      ServiceReply reply = answer ? answer(ctx, req.params.value_or(ipc::JSON::object())) : idle(req.method);
      ipc::Response r;
      r.id = req.id;
      r.ok = reply.errorCode.empty();
      if (r.ok) {
        r.result = reply.result;
      } else {
        r.error = ipc::Error{reply.errorCode, reply.errorMessage};
      }
      ++answered_;
      return base::Result<ipc::Response>(r);
    });
    if (!s) return false;
    server_ = std::move(*s);
    return true;
  }
  void Close() {
    if (server_) server_->Close();
  }

  const std::string& Sock() const { return sock_; }
  void On(const std::string& method, ServiceAnswer a) {
    std::lock_guard lk(mu_);
    answers_[method] = std::move(a);
  }
  // Answers the method with result, always.
  void Always(const std::string& method, ipc::JSON result) {
    On(method, [result](const base::Context&, const ipc::JSON&) { return ServiceReply{result}; });
  }
  size_t Count(const std::string& method) const {
    std::lock_guard lk(mu_);
    auto it = calls_.find(method);
    return it == calls_.end() ? 0 : it->second.size();
  }
  std::vector<ipc::JSON> Params(const std::string& method) const {
    std::lock_guard lk(mu_);
    auto it = calls_.find(method);
    return it == calls_.end() ? std::vector<ipc::JSON>{} : it->second;
  }
  // Requests answered so far.
  uint64_t Answered() const { return answered_.load(); }

 private:
  static ServiceReply idle(const std::string& method) {
    if (method == "ApplyKillSwitch") return {ipc::JSON{{"enabled", false}, {"mode", "disconnected"}}};
    return {ipc::JSON{{"status", "disconnected"}}};
  }

  const std::string sock_;
  std::unique_ptr<ipc::testing::PipeTestServer> server_;
  mutable std::mutex mu_;
  std::map<std::string, ServiceAnswer> answers_;
  std::map<std::string, std::vector<ipc::JSON>> calls_;
  std::atomic<uint64_t> answered_{0};
};

// Moves the clock on by step while at least parked waiters sit on it, until done (bounded by
// real time): at once after the service answered something (the code goes on to wait), else
// after 50 ms of real time without an answer (the code waits on a silent call or a pause).
inline bool PumpClock(base::FakeClock& clock, const std::function<bool()>& done, base::Duration step,
                      size_t parked, const ScriptedService* service = nullptr,
                      std::chrono::seconds bound = std::chrono::seconds(60)) {
  using steady = std::chrono::steady_clock;
  const auto until = steady::now() + bound;
  uint64_t seen = service ? service->Answered() : 0;
  auto idleSince = steady::now();
  while (!done()) {
    if (steady::now() > until) return false;
    const uint64_t answered = service ? service->Answered() : 0;
    if (clock.Waiters() >= parked &&
        (answered != seen || steady::now() - idleSince > std::chrono::milliseconds(50))) {
      clock.Advance(step);
      seen = answered;
      idleSince = steady::now();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  return true;
}

}  // namespace ormel::desktop::testing

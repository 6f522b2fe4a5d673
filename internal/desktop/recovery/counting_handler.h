#pragma once
// The service's handler behind a test's pipe, keeping every method it is asked with its
// parameters, so that a test can prove what the desktop asked of the service and what not.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ipc/handler.h"

namespace ormel::desktop::recovery::testing {

class CountingHandler final : public ipc::Handler {
 public:
  explicit CountingHandler(ipc::Handler& inner) : inner_(inner) {}
  base::Result<ipc::Response> Handle(const base::Context& ctx, const ipc::Request& req) override {
    {
      std::lock_guard lk(mu_);
      calls_.push_back({req.method, req.params.value_or(nlohmann::json::object())});
    }
    return inner_.Handle(ctx, req);
  }
  // Every method but the status polls, one a line, for a failure's message.
  std::string methods() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& [m, p] : calls_) {
      if (m != "GetStatus") out += m + " " + p.dump().substr(0, 160) + "\n";
    }
    return out;
  }
  std::vector<nlohmann::json> params(std::string_view method) {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [m, p] : calls_) {
      if (m == method) out.push_back(p);
    }
    return out;
  }

 private:
  ipc::Handler& inner_;
  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> calls_;
};

}  // namespace ormel::desktop::recovery::testing

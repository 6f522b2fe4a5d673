#pragma once
// Test fixtures of the network package: an Env over the fakes (or a temporary key store) and
// the real script host with a plan of its answers and the record of what it ran.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/registry.h"
#include "internal/service/network/env.h"

namespace ormel::service::network::testing {

// Runs argv; its standard output, or an error with its standard error when it exits non-zero.
inline base::Result<std::string> run(std::vector<std::string> argv) {
  auto r = base::Run(base::Background(), argv);
  if (!r) return base::Fail(r.error());
  if (r->exit_code != 0) return base::Fail(base::errors::New(base::Join(argv, " ") + ": " + r->std_err));
  return r->std_out;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct HostRule {
  std::string match;
  std::string std_out, std_err;
  int exit = 0;
  int64_t delay_ms = 0;
};

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MkdirTemp(::testing::TempDir(), "network-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    registry = std::make_shared<platform::FakeRegistry>();
    iphelper = std::make_shared<platform::FakeIPHelper>();
    env.registry = registry;
    env.iphelper = iphelper;
    env.script_host = ORMEL_SCRIPTHOST_BIN;
    env.log_path = dir_ + "/logs/koravi-tun2socks.log";
    Plan({});
  }
  void TearDown() override {
    ::unsetenv("ORMEL_SCRIPTHOST_PLAN");
    (void)base::RemoveAll(dir_);
  }

  // The host's answers from now on.
  void Plan(const std::vector<HostRule>& rules) {
    base::Json plan = {{"record", dir_ + "/record.jsonl"}, {"rules", base::Json::array()}};
    for (const auto& r : rules) {
      plan["rules"].push_back({{"match", r.match}, {"stdout", r.std_out}, {"stderr", r.std_err}, {"exit", r.exit},
                               {"delay_ms", r.delay_ms}});
    }
    ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/plan.json", base::Dump(plan)));
    ::setenv("ORMEL_SCRIPTHOST_PLAN", (dir_ + "/plan.json").c_str(), 1);
  }

  // The scripts the host ran, in order.
  std::vector<std::string> Ran() const {
    std::vector<std::string> out;
    for (const auto& line : base::Split(readText(dir_ + "/record.jsonl"), "\n")) {
      if (line.empty()) continue;
      auto j = base::Parse(line);
      if (j) out.push_back((*j)["script"].get<std::string>());
    }
    return out;
  }

  // The forwarder log's texts without their time stamps.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> out;
    for (const auto& line : base::Split(readText(env.log_path), "\n")) {
      if (line.empty()) continue;
      auto sp = line.find(' ');
      out.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
    }
    return out;
  }

  std::string dir_;
  std::shared_ptr<platform::FakeRegistry> registry;
  std::shared_ptr<platform::FakeIPHelper> iphelper;
  Env env;
};

}  // namespace ormel::service::network::testing

/*
 * Gives tests a KillSwitchPolicy whose hooks work on the fixture's own members. A test fills dns
 * and seeds the registry values, drives the policy, then reads the outcome through Records. The
 * hooks and Records share dns and records under mu.
 */
#pragma once
// The policy over the real runner and script host, a fake key store, a fake clock, a table
// resolver (no real DNS) and a record of its diagnostics.

#include <map>
#include <memory>
#include <mutex>

#include "internal/base/clock.h"
#include "internal/service/firewall/policy.h"
#include "internal/service/network/test_support.h"

namespace ormel::service::firewall::testing {

class PolicyFixture : public network::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // Must precede the assignment to p.net, which takes env as it stands then.
    env.clock = &clock;
    ASSERT_FALSE(registry->CreateKey(kKillSwitchKey));
    PolicyEnv p;
    p.net = env;
    p.resolve = [this](const base::Context&, const std::vector<std::string>& hosts) {
      std::vector<std::string> out;
      std::lock_guard lock(mu);
      for (const auto& h : hosts) {
        auto it = dns.find(h);
        // A host missing from dns adds no address and raises no error.
        if (it != dns.end()) out.insert(out.end(), it->second.begin(), it->second.end());
      }
      return out;
    };
    // One entry has host bits set and the other is no prefix, so the policy meets both kinds of
    // input.
    p.local_network_prefixes = [] { return std::vector<std::string>{"192.168.1.7/24", "junk"}; };
    p.executable_dir = [this]() -> base::Result<std::string> { return dir_; };
    p.record = [this](const ipc::RecoveryDiagnostic& d) {
      std::lock_guard lock(mu);
      records.push_back(d.step + " " + d.result);
    };
    policy = std::make_unique<KillSwitchPolicy>(std::move(p));
  }
  void seed(uint32_t active, uint32_t applied) {
    ASSERT_FALSE(registry->SetDWORD(kKillSwitchKey, "Active", active));
    ASSERT_FALSE(registry->SetDWORD(kKillSwitchKey, "BlockApplied", applied));
  }
  std::vector<std::string> Records() {
    std::lock_guard lock(mu);
    return records;
  }

  base::FakeClock clock;
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> dns;
  std::vector<std::string> records;
  // Declared last and so destroyed first, while the members its hooks use still exist.
  std::unique_ptr<KillSwitchPolicy> policy;
};

}  // namespace ormel::service::firewall::testing

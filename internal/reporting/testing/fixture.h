#pragma once
// What the reporting suites share: a manager over a fresh folder on a FakeClock with a
// scripted random draw, the file read back, and a loopback HTTPS relay signed by a test CA.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/platform/folders.h"
#include "internal/platform/http_client.h"
#include "internal/reporting/manager.h"
#include "tools/fakebackend/fake_backend.h"
#include "tools/testcerts/testcerts.h"

namespace ormel::reporting::testing {

inline constexpr const char* kBatchPath = "/api/r/a/batch/";

class ReportingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp(platform::TempDir(), "ormel-reporting-");
    ASSERT_TRUE(d) << d.error().Message();
    root_ = *d;
    dir_ = root_ + "/reporting";
  }
  void TearDown() override {
    managers_.clear();
    (void)base::RemoveAll(root_);
  }

  // Outside the consent regions, on the fake clock, with the draw taken from draw_; the flush
  // loop ticks only in a test that asks for it.
  Options options() {
    Options o;
    o.Directory = dir_;
    o.Version = "1.2.3";
    o.Build = "77";
    o.Channel = "release";
    o.Region = "US";
    o.Clock = &clock_;
    o.FlushPeriod = std::chrono::hours(100000);
    o.Random = [this](void* buf, size_t n) {
      if (random_fails_) return false;
      uint64_t v = draw_.load();
      auto* b = static_cast<uint8_t*>(buf);
      for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (7 - (i % 8))));
      return true;
    };
    return o;
  }

  std::shared_ptr<Manager> open(Options o) {
    auto m = Manager::New(std::move(o));
    EXPECT_TRUE(m) << m.error().Message();
    if (!m) return nullptr;
    managers_.push_back(*m);
    return *m;
  }
  std::shared_ptr<Manager> open() { return open(options()); }

  // A policy that allows both switches.
  static Config allowAll() {
    Config c;
    c.Known = true;
    c.AnalyticsEnabled = true;
    c.CrashEnabled = true;
    return c;
  }

  std::string file() const { return dir_ + "/reporting.json"; }
  std::string fileText() const {
    // Track's changes reach the disk through the managers' writers.
    for (const auto& m : managers_) m->WaitWritten();
    auto t = base::ReadFile(file());
    EXPECT_TRUE(t) << t.error().Message();
    return t.value_or("");
  }
  base::Json fileJson() const {
    auto j = base::Parse(fileText());
    EXPECT_TRUE(j) << j.error().Message();
    return j.value_or(base::Json());
  }
  base::Json queue() const { return fileJson()["queue"]; }
  // The queued events' names, oldest first.
  std::vector<std::string> queuedNames() const {
    std::vector<std::string> out;
    base::Json q = queue();
    if (q.is_array()) {
      for (const auto& e : q) out.push_back(e["event"].get<std::string>());
    }
    return out;
  }
  void writeFile(const std::string& text) {
    ASSERT_FALSE(base::MkdirAll(dir_, 0700));
    ASSERT_FALSE(base::WriteFileAtomic(file(), text, 0600));
  }

  base::FakeClock clock_{base::Time::FromUnix(1767225600)};  // 2026-01-01T00:00:00Z
  // Big-endian draw: 0 gives r = 0 (every rate above 0 passes), ~0 gives r just below 1.
  std::atomic<uint64_t> draw_{0};
  std::atomic<bool> random_fails_{false};
  std::string root_;
  std::string dir_;
  std::vector<std::shared_ptr<Manager>> managers_;
};

// A loopback HTTPS relay: a FakeBackend listener whose certificate the test CA signed, and a
// client model that trusts that CA.
class Relay {
 public:
  Relay() : backend_(base::RealClock()) {
    auto ca = tools::TestCA::New();
    EXPECT_TRUE(ca) << ca.error().Message();
    ca_ = std::make_unique<tools::TestCA>(std::move(*ca));
    tools::CertOptions co;
    co.ip_addresses = {"127.0.0.1"};
    auto leaf = ca_->Issue(co);
    EXPECT_TRUE(leaf) << leaf.error().Message();
    tools::ListenerOptions lo;
    lo.cert_chain_pem = leaf->cert_pem;
    lo.key_pem = leaf->key_pem;
    auto url = backend_.AddListener(lo);
    EXPECT_TRUE(url) << url.error().Message();
    base_url_ = url.value_or("");
    platform::HTTPClientOptions ho;
    ho.ca_pem = ca_->CertPEM();
    ho.timeout = std::chrono::seconds(15);
    client_ = std::make_shared<platform::HTTPClient>(ho);
  }
  ~Relay() { backend_.Stop(); }

  // Points the options at this relay.
  void Use(Options& o) const {
    o.HTTPClient = client_;
    std::string url = base_url_;
    o.BaseURL = [url] { return url; };
  }

  tools::FakeBackend& Backend() { return backend_; }
  const std::string& BaseURL() const { return base_url_; }
  std::vector<tools::LoggedRequest> Batches() const { return backend_.RequestsFor("POST", kBatchPath); }
  size_t BatchCount() const { return backend_.CountFor("POST", kBatchPath); }
  void Reply(tools::Reply r) { backend_.On("POST", kBatchPath, std::move(r)); }

 private:
  tools::FakeBackend backend_;
  std::unique_ptr<tools::TestCA> ca_;
  std::string base_url_;
  std::shared_ptr<platform::HTTPClient> client_;
};

// The events of one batch body.
inline base::Json BatchEvents(const tools::LoggedRequest& r) {
  auto j = base::Parse(r.body);
  EXPECT_TRUE(j) << r.body;
  return j ? (*j)["batch"] : base::Json();
}

}  // namespace ormel::reporting::testing

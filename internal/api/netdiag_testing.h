/*
 * Gives reachability tests a client whose network inputs are all scripted, and records what that
 * client reports. SetUp has to run before client(), because it fills in the neutral URL that
 * client() passes on. A test then sets answers and system state, runs a check, and reads the
 * recorded events, log lines and switches as copies taken under mu_. The client's callbacks
 * capture the fixture itself, so a client must not report after the fixture is gone.
 */
#pragma once
// Shared fixture of the diagnosis tests: backend listeners, a neutral page on loopback, a
// scripted operating system behind the real network status source, and a FakeClock.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/api/client.h"
#include "internal/platform/netstatus.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::api::diagtest {

using namespace std::chrono_literals;
using tools::FakeBackend;
using tools::Reply;

inline Reply textReply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  // Appended after the caller's headers, so a Content-Type passed in stays in the list ahead of
  // this one.
  r.headers.emplace_back("Content-Type", "text/plain");
  return r;
}

struct SwitchSeen {
  int from, to;
  std::string reason;
  bool operator==(const SwitchSeen&) const = default;
};

// Loopback ports that refuse every connection and stay reserved while the test runs: a
// bound socket that never listens (a stopped listener's port could be taken by another test).
class RefusingPorts {
 public:
  // Binds to port 0, which lets the kernel pick a free port, and reads the chosen number back with
  // getsockname. A failure marks the test as failed but the loop goes on, so there may then be
  // fewer than n URLs.
  explicit RefusingPorts(int n) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ADD_FAILURE() << "reserve a loopback port";
        if (fd >= 0) ::close(fd);
        continue;
      }
      fds_.push_back(fd);
      urls_.push_back("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/v1/");
    }
  }
  ~RefusingPorts() {
    for (int fd : fds_) ::close(fd);
  }
  RefusingPorts(const RefusingPorts&) = delete;
  RefusingPorts& operator=(const RefusingPorts&) = delete;
  const std::vector<std::string>& BaseURLs() const { return urls_; }
  // Bounds-checked: after a failed reservation a missing index throws instead of reading past the
  // end.
  std::string BaseURL(size_t i) const { return urls_.at(i); }

 private:
  std::vector<int> fds_;
  std::vector<std::string> urls_;
};

class DiagFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fb_.AddListener());
    // Registered without a listener index, unlike a test that holds back one listener alone by
    // passing its index.
    fb_.On("GET", "/api/v1/ping", Reply::Json(200, "{}"));
    tools::ListenerOptions lo;
    // With the root as base path, the URL built below requests exactly "/connecttest.txt", the
    // path that setNeutral scripts and neutralHits counts.
    lo.base_path = "/";
    ASSERT_TRUE(neutral_.AddListener(lo));
    neutralURL_ = neutral_.BaseURL(0) + "connecttest.txt";
    setNeutral(textReply(200, "Microsoft Connect Test"));
    os_->SetConnectivity({true, true});
  }

  void setNeutral(Reply r) { neutral_.On("GET", "/connecttest.txt", std::move(r)); }
  size_t neutralHits() const { return neutral_.CountFor("GET", "/connecttest.txt"); }
  size_t pings() const { return fb_.CountFor("GET", "/api/v1/ping"); }

  // Changes what the system reports and lets the cached reading expire.
  void setState(platform::Connectivity c) {
    // The new state goes in before the clock moves, so the first reading taken after expiry
    // already sees it. Only the fake clock advances; the test does not sleep.
    os_->SetConnectivity(c);
    clock_.Advance(250ms);
  }

  // Builds a client wired to the fixture, with the extra options placed after the fixture's own.
  // The VPN and transition flags are read at each call, so a test can flip them after the client
  // exists.
  std::shared_ptr<Client> client(std::vector<std::string> urls, std::vector<Option> extra = {}) {
    std::vector<Option> opts{
        WithChannel("dev"),
        WithBaseURLCandidates(std::move(urls)),
        WithClock(clock_),
        WithNetworkStatus(source_),
        WithNeutralProbeURL(neutralURL_),
        WithVPNConnected([this] { return vpn_.load(); }),
        WithTunnelTransition([this] { return transition_.load(); }),
        WithNetworkEventObserver([this](const NetworkEvent& e) {
          // The callbacks may run on a client thread while the test thread reads, hence the lock
          // around each append.
          std::lock_guard lock(mu_);
          events_.push_back(e);
        }),
        WithNetworkProbeLogger([this](const std::string& line) {
          std::lock_guard lock(mu_);
          lines_.push_back(line);
        }),
        WithDomainSwitchObserver([this](int f, int t, const std::string& r) {
          std::lock_guard lock(mu_);
          switches_.push_back({f, t, r});
        }),
    };
    for (auto& o : extra) opts.push_back(std::move(o));
    return NewClient(std::move(opts));
  }

  // Flattens each event to its code, a space and its reason, so that a test can compare whole
  // sequences as strings.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.Code + " " + e.Reason);
    return out;
  }
  std::vector<NetworkEvent> rawEvents() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<SwitchSeen> switches() {
    std::lock_guard lock(mu_);
    return switches_;
  }

  static Endpoint ep(std::string path) {
    Endpoint e;
    e.Path = std::move(path);
    return e;
  }

  // A real refused connection, as the transport reports it.
  base::Error refused() {
    // Goes through a real HTTP client to a reserved port, so the error has the shape the transport
    // really gives it. Should the request succeed, the expectation fails and an empty error is
    // returned.
    platform::HTTPClient http;
    platform::HTTPRequest req;
    req.url = dead_.BaseURL(0) + "x";
    auto r = http.Do(base::Background(), req);
    EXPECT_FALSE(r);
    return r ? base::Error() : r.error();
  }

  // Builds the error directly, without any request; the method and URL are fixed filler, and only
  // the kind and errno vary.
  static base::Error transportError(platform::TransportErrorKind kind, int os_errno = 0) {
    platform::TransportError::Fields f;
    f.kind = kind;
    f.method = "GET";
    f.url = "https://api.example.test/api/v1/x";
    f.os_errno = os_errno;
    return base::errors::Make<platform::TransportError>(f);
  }

  base::FakeClock clock_;
  FakeBackend fb_;
  RefusingPorts dead_{3};
  FakeBackend neutral_;
  std::string neutralURL_;
  // Declared before source_, whose initialiser uses both os_ and clock_; members are initialised
  // in declaration order.
  std::shared_ptr<platform::FakeNetworkStatusOS> os_ = std::make_shared<platform::FakeNetworkStatusOS>();
  std::shared_ptr<networkstatus::SystemSource> source_ = std::make_shared<networkstatus::SystemSource>(os_, clock_);
  std::atomic<bool> vpn_{false};
  std::atomic<bool> transition_{false};
  // Guards the three recording vectors below.
  std::mutex mu_;
  std::vector<NetworkEvent> events_;
  std::vector<std::string> lines_;
  std::vector<SwitchSeen> switches_;
};

// Gives null when the error's node is of another type. The pointer is borrowed from the error, so
// keep the error alive while using it.
inline const networkstatus::Failure* failureOf(const base::Error& e) {
  return dynamic_cast<const networkstatus::Failure*>(e.Node());
}

}  // namespace ormel::api::diagtest

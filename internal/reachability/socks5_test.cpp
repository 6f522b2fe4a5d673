/*
 * Runs the SOCKS5 dialer against a scripted server in the same process and checks both ends: the
 * socket or error the caller gets, and the bytes the server logged. The fixture starts a fresh
 * server for each test. Most tests then go through script(), which turns relaying off so that the
 * outcome depends on the script alone; the relay test keeps the default script and talks to an
 * HTTP backend through the proxy. The server works on its own threads, so a test waits for a log
 * entry or an accepted connection before it looks at one.
 */
#include "internal/reachability/socks5.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/platform/http_client.h"
#include "internal/reachability/testing/socks5_server.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::reachability {
namespace {

namespace errors = base::errors;
using testing::SOCKS5Request;
using testing::SOCKS5Script;
using testing::SOCKS5Server;
using namespace std::chrono_literals;

// Takes integers so that zero bytes and values above 127 can be listed directly; a plain string
// literal converted to std::string would end at its first zero byte.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The end of the stream and a receive error both end the loop, so this returns only once the peer
// closes or the connection fails.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

class SOCKS5DialerTest : public ::testing::Test {
 protected:
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the server
  // is listening.
  void SetUp() override { ASSERT_FALSE(srv_.Start()); }

  // A scripted reply with nothing relayed: the dialer sees exactly what the script says.
  void script(SOCKS5Script s) {
    // With relaying left on and reply code 0, the server would try to reach the target itself, and
    // an unmapped name such as probe.test would come back as code 4 instead of the scripted reply.
    s.relay = false;
    srv_.SetScript(std::move(s));
  }
  base::Result<int> dial(std::string_view network, std::string_view address,
                         const base::Context& ctx = base::Background()) {
    return SOCKS5Dialer(srv_.Address())(ctx, network, address);
  }

  SOCKS5Server srv_;
};

TEST_F(SOCKS5DialerTest, RefusesNetworksAndPortsBeforeConnecting) {
  struct Case {
    std::string network, address, want;
  } cases[] = {
      {"udp", "example.test:53", R"(socks5: unsupported network "udp")"},
      {"unix", "/tmp/x:1", R"(socks5: unsupported network "unix")"},
      {"tcp", "example.test:0", R"(socks5: invalid port "0")"},
      {"tcp", "example.test:70000", R"(socks5: invalid port "70000")"},
      {"tcp", "example.test:https", R"(socks5: invalid port "https")"},
      {"tcp", "example.test:+443", R"(socks5: invalid port "+443")"},
  };
  // The port must be plain decimal digits from 1 to 65535: 0 and 70000 fall outside the range, and
  // "+443" fails for its sign although its value would fit.
  for (const auto& c : cases) {
    auto r = dial(c.network, c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto r = dial("tcp", "no-port.test");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Message().empty());
  // No case above may reach the proxy, so the count of accepted connections stays at zero.
  EXPECT_EQ(srv_.Accepted(), 0u);
}

TEST_F(SOCKS5DialerTest, SendsTheTargetInItsAddressForm) {
  // 255 is the longest name whose length fits the single length byte of the request.
  const std::string name255(255, 'a');
  // Each expected request is version 5, command 1, a zero, the address type, the address and the
  // port with its high byte first: 443 is 0x01bb and 8080 is 0x1f90. Type 1 is IPv4, 3 a name with
  // its length in front, 4 IPv6. An IPv4-mapped IPv6 address must go out as type 1 with four
  // bytes.
  struct Case {
    std::string network, address, want;
  } cases[] = {
      {"tcp", "192.0.2.1:443", bytes({5, 1, 0, 1, 192, 0, 2, 1, 0x01, 0xbb})},
      {"tcp4", "[::ffff:192.0.2.1]:80", bytes({5, 1, 0, 1, 192, 0, 2, 1, 0, 80})},
      {"tcp6", "[2001:db8::1]:8080",
       bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90})},
      {"tcp", "probe.test:65535", bytes({5, 1, 0, 3, 10}) + "probe.test" + bytes({0xff, 0xff})},
      {"tcp", name255 + ":1", bytes({5, 1, 0, 3, 255}) + name255 + bytes({0, 1})},
  };
  script({});
  size_t n = 0;
  for (const auto& c : cases) {
    auto fd = dial(c.network, c.address);
    ASSERT_TRUE(fd) << c.address << ": " << fd.error().Message();
    ::close(*fd);
    // The log keeps the entries of earlier cases, so the awaited count grows by one per dial.
    // Dials run one after another, which makes the last entry the one of this case.
    ASSERT_TRUE(srv_.WaitForRequests(++n, 5s));
    SOCKS5Request got = srv_.Requests().back();
    EXPECT_EQ(got.greeting, bytes({5, 1, 0}));
    EXPECT_TRUE(got.got_request);
    EXPECT_EQ(got.raw_request, c.want) << c.address;
  }
}

TEST_F(SOCKS5DialerTest, NameOf256BytesFailsWithNothingSentAfterTheGreeting) {
  script({});
  auto r = dial("tcp", std::string(256, 'a') + ":443");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "socks5: hostname too long");
  // The entry appears only when the server's read of the request ends, so this also shows that the
  // dialer closed its socket after the failure.
  ASSERT_TRUE(srv_.WaitForRequests(1, 5s));
  SOCKS5Request got = srv_.Requests()[0];
  EXPECT_EQ(got.greeting, bytes({5, 1, 0}));
  EXPECT_FALSE(got.got_request);
  EXPECT_EQ(got.raw_request, "");
}

TEST_F(SOCKS5DialerTest, ReadsTheReplyAndNothingOfTheStreamAfterIt) {
  struct Case {
    std::string name;
    SOCKS5Script s;
    std::string want_err;  // "" for a connection
  };
  // Every case starts from the default script plus the same trailing bytes and changes only what
  // it is about. The trailing bytes stand for target data that arrives right behind the reply.
  auto with = [](auto edit) {
    SOCKS5Script s;
    s.after_reply = "first bytes of the target";
    edit(s);
    return s;
  };
  std::vector<Case> cases = {
      {"ipv4 bound address", with([](SOCKS5Script&) {}), ""},
      {"ipv6 bound address", with([](SOCKS5Script& s) {
         s.bound_type = 4;
         s.bound_addr = std::string(16, '\x01');
       }),
       ""},
      {"empty bound name", with([](SOCKS5Script& s) {
         s.bound_type = 3;
         s.bound_addr = bytes({0});
       }),
       ""},
      {"bound name", with([](SOCKS5Script& s) {
         s.bound_type = 3;
         s.bound_addr = bytes({3}) + "abc";
       }),
       ""},
      {"no-auth refused", with([](SOCKS5Script& s) { s.method_reply = bytes({5, 0xff}); }),
       "socks5: proxy rejected no-auth method"},
      {"method reply of another version", with([](SOCKS5Script& s) { s.method_reply = bytes({4, 0}); }),
       "socks5: proxy rejected no-auth method"},
      {"reply version", with([](SOCKS5Script& s) { s.reply_version = 4; }), "socks5: bad reply version"},
      {"connection refused", with([](SOCKS5Script& s) { s.reply_code = 5; }), "socks5: connect failed (code 5)"},
      {"general failure", with([](SOCKS5Script& s) { s.reply_code = 1; }), "socks5: connect failed (code 1)"},
      {"unknown address type", with([](SOCKS5Script& s) { s.bound_type = 7; }), "socks5: bad address type in reply"},
  };
  for (const auto& c : cases) {
    script(c.s);
    auto fd = dial("tcp", "probe.test:443");
    if (!c.want_err.empty()) {
      ASSERT_FALSE(fd) << c.name;
      EXPECT_EQ(fd.error().Message(), c.want_err) << c.name;
      continue;
    }
    ASSERT_TRUE(fd) << c.name << ": " << fd.error().Message();
    // Reads exactly the expected count, because the server holds the connection open and a read to
    // the end of the stream would never finish. Bytes of the bound address left unread by the
    // handshake would show up at the front of this buffer.
    std::string got(c.s.after_reply.size(), '\0');
    auto [n, err] = detail::readFull(*fd, got.data(), got.size());
    ::close(*fd);
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(got, c.s.after_reply) << c.name;
  }
}

TEST_F(SOCKS5DialerTest, RelaysAndTheConnectionOutlivesTheDialContext) {
  tools::FakeBackend fb;
  auto base = fb.AddListener();
  ASSERT_TRUE(base);
  fb.On("GET", "/api/v1/hello", tools::Reply::Json(200, R"({"hello":"through"})"));
  srv_.MapHost("backend.test", "127.0.0.1");
  // Covers both ways the server finds a target: an address taken from the request itself, and a
  // name looked up in the map filled above.
  for (std::string host : {"127.0.0.1", "backend.test"}) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto fd = dial("tcp", host + ":" + std::to_string(fb.Port(0)), ctx);
    ASSERT_TRUE(fd) << host << ": " << fd.error().Message();
    cancel();  // ends the dial's context: the established connection stays usable
    // "Connection: close" asks the backend to end the stream after its reply, which is what lets
    // readAll return.
    std::string req = "GET /api/v1/hello HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(*fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string reply = readAll(*fd);
    ::close(*fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << host << ": " << reply;
    EXPECT_NE(reply.find(R"({"hello":"through"})"), std::string::npos) << host;
  }
  // A name the proxy cannot resolve comes back as its reply code.
  auto r = dial("tcp", "unknown.test:80");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "socks5: connect failed (code 4)");
}

TEST_F(SOCKS5DialerTest, ProxyThatIsNotListeningFails) {
  std::string addr = srv_.Address();
  // Stop closes the listening socket, so the connect to this port is refused and no handshake
  // starts.
  srv_.Stop();
  auto r = SOCKS5Dialer(addr)(base::Background(), "tcp", "probe.test:443");
  ASSERT_FALSE(r);
  EXPECT_TRUE(platform::IsConnectionRefused(r.error())) << r.error().Message();
}

TEST_F(SOCKS5DialerTest, StalledHandshakeEndsWithTheContext) {
  for (bool at_greeting : {true, false}) {
    SCOPED_TRACE(at_greeting ? "stalled greeting" : "stalled request");
    SOCKS5Script s;
    s.stall_greeting = at_greeting;
    s.stall_request = !at_greeting;
    script(s);

    // By the deadline applied to the connection.
    auto [dctx, dcancel] = base::WithTimeout(base::Background(), 200ms);
    // The lower bound sits a little under the 200 ms deadline to allow for timer slack. The upper
    // bound stays under the 5 s connect limit, so a pass shows that the context's deadline ended
    // the wait.
    base::Time start = base::RealClock().Now();
    auto r = dial("tcp", "probe.test:443", dctx);
    base::Duration took = base::RealClock().Since(start);
    dcancel();
    ASSERT_FALSE(r);
    // The deadline can surface as the context's own error or as a timeout of the socket operation;
    // either is accepted.
    EXPECT_TRUE(errors::Is(r.error(), base::DeadlineExceeded) ||
                r.error().Message().find("i/o timeout") != std::string::npos)
        << r.error().Message();
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 3s);

    // By cancellation, with no deadline at all: the context's end shuts the connection.
    size_t before = srv_.Accepted();
    auto [cctx, ccancel] = base::WithCancel(base::Background());
    // Starts as an error so that a thread that never assigned it could not pass for a connection.
    // The thread writes it and this one reads it only after join, so it needs no lock.
    base::Result<int> cr = base::Fail(errors::New("not run"));
    std::thread t([&, ctx = cctx] { cr = dial("tcp", "probe.test:443", ctx); });
    // Waits for the accept and not for a log entry, because a connection stalled at the greeting
    // is logged only once it ends.
    ASSERT_TRUE(srv_.WaitForAccepted(before + 1, 5s));
    base::RealClock().Sleep(base::Background(), 50ms);  // let the dialer block in the handshake
    ccancel();
    t.join();
    ASSERT_FALSE(cr);
    EXPECT_TRUE(errors::Is(cr.error(), base::Canceled)) << cr.error().Message();
  }
}

}  // namespace
}  // namespace ormel::reachability

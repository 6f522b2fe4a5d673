/*
 * Tests control-plane DNS pinning at two levels. One fixture sends HTTPS requests through a whole
 * client to a local listener, and the other drives a ControlPlaneDNS directly on a fake clock. In
 * both, Prepare resolves names through an injected resolver and records host:port pins; a later
 * dial then connects to a pinned address or falls through to UnpinnedDial, whose counter shows
 * which path ran. A generation counter ties pins to a session, so changing it after Prepare
 * invalidates them. Tests with threads order them by signals and clock waits, not by sleeping.
 */
#include "internal/api/pinning.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "internal/api/client.h"
#include "tools/fakebackend/fake_backend.h"
#include "tools/testcerts/testcerts.h"

namespace ormel::api {
namespace {

namespace errors = base::errors;
using base::Background;
using base::Context;
using base::Error;
using base::Result;
using tools::FakeBackend;
using tools::ListenerOptions;
using tools::Reply;
using namespace std::chrono_literals;

using Pins = std::map<std::string, std::vector<std::string>>;

// A resolver answering from a table; counts its lookups. Nothing reaches a real resolver.
class TableResolver {
 public:
  // Replaces the host's whole list, even after Func() has been handed out: the lookup reads the
  // table on each call, so a test can build its state first and add names later. Keys are compared
  // exactly, so the host must be spelled as it will be looked up.
  void Set(std::string host, std::vector<std::string> ips) {
    std::lock_guard lock(mu_);
    table_[std::move(host)] = std::move(ips);
  }
  int Lookups() const { return lookups_.load(); }
  // The returned function holds a bare this pointer, so the resolver has to outlive whatever it is
  // given to. The fixtures keep it as a member, while the states and clients using it are locals
  // of the test body and are destroyed first.
  HostResolver Func() {
    return [this](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
      // Counted before the table is searched, so failed lookups count too: three calls add 3 even
      // if only one host is in the table.
      lookups_++;
      std::lock_guard lock(mu_);
      auto it = table_.find(host);
      if (it == table_.end()) return base::Fail(errors::New("lookup " + host + ": no such host"));
      // The list is copied into the result before the lock is released, so a concurrent Set cannot
      // change it under the caller.
      return it->second;
    };
  }

 private:
  // Guards table_ alone. lookups_ is atomic and read without the lock, which lets Lookups() be
  // const although the mutex is not mutable.
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> table_;
  std::atomic<int> lookups_{0};
};

// The dial of an unpinned connection: counted, and failing as an unknown name would, so a
// test can tell it from a pinned dial without touching DNS.
struct UnpinnedDial {
  std::atomic<int> calls{0};
  platform::DialFunc Func() {
    return [this](const Context&, const platform::DialTarget& t) -> Result<int> {
      calls++;
      platform::TransportError::Fields f;
      // IsDNSError is checked against this error in the TLS test; another kind would make the
      // unpinned request look like a different failure.
      f.kind = platform::TransportErrorKind::kDNS;
      f.detail = "dial tcp " + t.host + ": no such host (test)";
      return base::Fail(errors::Make<platform::TransportError>(std::move(f)));
    };
  }
};

// A URL yields an authority only for https on the default port, without a user part and with a
// host. The host is lower-cased and the port written out: API.Koravi.example becomes
// api.koravi.example:443, while port 8443 gives none. IPv6 literals keep their brackets, which
// keeps the port separable from the address.
TEST(ControlDNSAuthority, OnlyHTTPSOnTheHTTPSPort) {
  struct Case {
    const char* url;
    const char* want;  // "" for none
  };
  const Case cases[] = {
      {"https://API.Koravi.example/api/v1/", "api.koravi.example:443"},
      {"https://api.koravi.example:443/api/v1/", "api.koravi.example:443"},
      {"https://[2001:DB8::1]/api/v1/", "[2001:db8::1]:443"},
      {"https://api.koravi.example:8443/api/v1/", ""},
      {"http://api.koravi.example/api/v1/", ""},
      {"https://user@api.koravi.example/api/v1/", ""},
      {"https:///api/v1/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    // A URL that does not parse is passed as null and so also has to count as having no authority.
    auto a = controlDNSAuthority(u ? &*u : nullptr);
    EXPECT_EQ(a.value_or(""), c.want);
  }
  EXPECT_FALSE(controlDNSAuthority(nullptr));

  // Of the five URLs below, other.example is not built in, b.example is plain http and the second
  // c.example repeats an authority already taken, which leaves c and then a. The path plays no
  // part: /v2/ on a.example still qualifies.
  const std::vector<std::string> builtin = {"https://a.example/api/v1", "https://b.example/api/v1",
                                            "https://c.example/api/v1"};
  // Only base URLs on a built-in host, in list order; merged or overridden hosts never.
  EXPECT_EQ(controlDNSAuthorities({"https://c.example/api/v1/", "https://other.example/api/v1/",
                                   "https://a.example/v2/", "http://b.example/api/v1/", "https://c.example/x/"},
                                  builtin, "release"),
            (std::vector<std::string>{"c.example:443", "a.example:443"}));
  EXPECT_TRUE(controlDNSAuthorities({"https://a.example/api/v1/"}, builtin, "test").empty());
}

// A client whose transport pins, over a given HTTPS client configuration.
struct PinnedClient {
  // Kept beside the client so that a test can reach controlDNS to prepare and inspect pins; the
  // client itself sends through transport.http.
  PinnedTransport transport;
  std::shared_ptr<Client> client;
};

// End-to-end fixture. A new CA for each test signs the listener's certificate and is also the CA
// the client is configured with, so the name in the certificate is what a test varies. The host
// names are known only to resolver_, so a direct request can reach the listener only by way of a
// pin.
class PinningTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = tools::TestCA::New();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::make_unique<tools::TestCA>(std::move(*ca));
  }

  // A TLS listener reached as https://<url_host>:PORT whose certificate names cert_name.
  std::string listen(const std::string& url_host, const std::string& cert_name) {
    tools::CertOptions co;
    co.dns_names = {cert_name};
    auto leaf = ca_->Issue(co);
    EXPECT_TRUE(leaf) << leaf.error().Message();
    ListenerOptions lo;
    // The URL's host and the certificate's name are set separately, which lets a test serve a
    // certificate for elsewhere.test under api.pin.test.
    lo.url_host = url_host;
    lo.cert_chain_pem = leaf->cert_pem;
    lo.key_pem = leaf->key_pem;
    auto url = fb_.AddListener(lo);
    EXPECT_TRUE(url) << url.error().Message();
    return url.value_or("");
  }

  // Builds transport and client around one URL, which is both the built-in list and the sole base
  // URL, because a host outside the built-in list is not pinned. The port argument takes the place
  // of 443 as the port that qualifies, since the listener has a port of its own. Whatever a proxy
  // function captures must stay alive as long as the client.
  PinnedClient pinned(const std::string& url, int port, platform::ProxyFunc proxy = nullptr) {
    platform::HTTPClientOptions ho;
    ho.ca_pem = ca_->CertPEM();
    ho.proxy = proxy ? proxy : [](const std::string&) -> Result<std::string> { return std::string(); };
    ho.dial = unpinned_.Func();
    ControlDNSOptions opts{.lookup = resolver_.Func(), .clock = nullptr, .builtin = std::vector{url}, .port = port};
    PinnedClient pc;
    // The transport here and the client below both read gen_, so they agree on the current
    // session.
    pc.transport = installControlPlaneDNS(
        std::make_shared<platform::HTTPClient>(ho), opts, [this] { return gen_.load(); }, "release");
    // No network state and no neutral page: the diagnosis's probes would add dials.
    pc.client = NewClient(WithChannel("release"), WithBaseURLCandidates({url}), WithHTTPClient(pc.transport.http),
                          WithGenerationProvider([this] { return gen_.load(); }), WithNetworkStatus(nullptr),
                          WithNeutralProbeURL(""));
    return pc;
  }

  // Turns a successful call with the wrong body into an error, so that an empty Error means the
  // scripted reply really arrived.
  Error hello(Client& c) {
    Endpoint ep;
    ep.Path = "/hello";
    base::Json reply;
    Error e = c.Do(Background(), ep, MethodGet, {}, ReplyTarget::Into(reply));
    if (!e && reply.value("hello", "") != "pinned") return errors::New("unexpected reply " + base::Dump(reply));
    return e;
  }

  std::unique_ptr<tools::TestCA> ca_;
  FakeBackend fb_;
  TableResolver resolver_;
  UnpinnedDial unpinned_;
  // Stays at 1 throughout the TLS tests, so no pin is lost there to a change of session.
  std::atomic<uint64_t> gen_{1};
};

// Sends the same request before and after Prepare. The unpinned counter reaches 1 with the first
// and must stay there for the second, which shows that the second connected through the pin.
TEST_F(PinningTLSTest, HostNameVerifiedThroughThePinnedAddress) {
  std::string url = listen("api.pin.test", "api.pin.test");
  int port = fb_.Port(0);
  fb_.On("GET", "/api/v1/hello", Reply::Json(200, R"({"hello":"pinned"})"));
  resolver_.Set("api.pin.test", {"127.0.0.1"});
  PinnedClient pc = pinned(url, port);

  // Unpinned, the name goes to the ordinary dial (which cannot resolve it here).
  Error before = hello(*pc.client);
  EXPECT_TRUE(platform::IsDNSError(before)) << before.Message();
  EXPECT_EQ(unpinned_.calls.load(), 1);

  pc.transport.controlDNS->Prepare(Background(), pc.client->BaseURLs());
  const std::string authority = "api.pin.test:" + std::to_string(port);
  EXPECT_EQ(pc.transport.controlDNS->Pins(), (Pins{{authority, {"127.0.0.1"}}}));

  Error after = hello(*pc.client);
  ASSERT_FALSE(after) << after.Message();
  EXPECT_EQ(unpinned_.calls.load(), 1);
  auto log = fb_.RequestsFor("GET", "/api/v1/hello");
  // One logged request although two were sent: the first failed at its dial and never reached the
  // backend.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].tls);
  // The header carries the name and its non-default port, not the address that was dialled.
  EXPECT_EQ(log[0].Header("Host"), authority);
}

// A pin decides where the connection goes, not which name is verified. The listener at the pinned
// address presents a certificate for elsewhere.test, so the handshake must fail on the host name.
TEST_F(PinningTLSTest, CertificateForAnotherNameIsRefused) {
  std::string url = listen("api.pin.test", "elsewhere.test");
  int port = fb_.Port(0);
  fb_.On("GET", "/api/v1/hello", Reply::Json(200, R"({"hello":"pinned"})"));
  resolver_.Set("api.pin.test", {"127.0.0.1"});
  PinnedClient pc = pinned(url, port);
  pc.transport.controlDNS->Prepare(Background(), pc.client->BaseURLs());

  Error err = hello(*pc.client);
  ASSERT_TRUE(err);
  EXPECT_TRUE(platform::IsCertificateError(err)) << err.Message();
  const platform::TransportError* te = platform::AsTransportError(err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Certificate(), platform::CertificateProblem::kHostname);
  // A refused certificate does not lead to a second attempt over the ordinary dial.
  EXPECT_EQ(unpinned_.calls.load(), 0);
  EXPECT_TRUE(fb_.RequestsFor("GET", "/api/v1/hello").empty());
}

// Listener 0 is the TLS target and listener 1 the plain proxy. The pin is in place before the
// request, so a transport that used it would show up at listener 0; the request has to fail at
// listener 1 instead.
TEST_F(PinningTLSTest, ProxiedRequestsNeverUseAPin) {
  std::string url = listen("api.pin.test", "api.pin.test");
  int port = fb_.Port(0);
  auto proxy = fb_.AddListener();  // plain HTTP; it cannot tunnel, so the request fails there
  ASSERT_TRUE(proxy);
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(fb_.Port(1));
  resolver_.Set("api.pin.test", {"127.0.0.1"});
  // The lambda refers to proxy_url, which is declared before pc and therefore outlives the client
  // that calls it.
  PinnedClient pc = pinned(url, port, [&](const std::string&) -> Result<std::string> { return proxy_url; });
  pc.transport.controlDNS->Prepare(Background(), pc.client->BaseURLs());
  Pins pins = pc.transport.controlDNS->Pins();
  ASSERT_EQ(pins.size(), 1u);

  EXPECT_TRUE(hello(*pc.client));
  EXPECT_EQ(unpinned_.calls.load(), 0);
  for (const auto& r : fb_.Requests()) EXPECT_EQ(r.listener, 1u) << r.method << " " << r.path;
  // A failure at the proxy says nothing about the pinned address, so the pins must come out
  // unchanged.
  EXPECT_EQ(pc.transport.controlDNS->Pins(), pins);
}

// The pinning state alone, dialled directly.
class ControlDNSTest : public ::testing::Test {
 protected:
  // Builds a state on the fake clock and gen_, with the table resolver when lookup is null. A
  // lookup that captures locals of the test needs them declared before the state, so that they are
  // destroyed after it.
  std::unique_ptr<ControlPlaneDNS> state(std::vector<std::string> builtin, std::string channel = "release",
                                         int port = 443, HostResolver lookup = nullptr) {
    ControlDNSOptions opts{
        .lookup = lookup ? lookup : resolver_.Func(), .clock = &clock_, .builtin = builtin, .port = port};
    return std::make_unique<ControlPlaneDNS>(
        opts, [this] { return gen_.load(); }, channel);
  }
  // Closes the descriptor at once so that no test leaks one. The number returned is then stale and
  // serves only to tell success from failure.
  Result<int> dial(ControlPlaneDNS& s, const std::string& host, int port) {
    auto fd = s.Dial(Background(), {host, port}, unpinned_.Func());
    if (fd) ::close(*fd);
    return fd;
  }

  base::FakeClock clock_;
  TableResolver resolver_;
  UnpinnedDial unpinned_;
  std::atomic<uint64_t> gen_{7};
};

const std::vector<std::string> kBuiltin = {"https://a.example/api/v1", "https://b.example/api/v1",
                                           "https://c.example/api/v1"};
// The same hosts as kBuiltin but with a trailing slash; the match goes by host, so the difference
// does not matter.
const std::vector<std::string> kBaseURLs = {"https://a.example/api/v1/", "https://b.example/api/v1/",
                                            "https://c.example/api/v1/"};

// The second Prepare finds all three pins valid, so it neither resolves anything nor starts a new
// epoch.
TEST_F(ControlDNSTest, ValidPinsMakeAPreparationFree) {
  resolver_.Set("a.example", {"10.0.0.1"});
  resolver_.Set("b.example", {"10.0.0.2"});
  resolver_.Set("c.example", {"10.0.0.3"});
  auto s = state(kBuiltin);
  s->Prepare(Background(), kBaseURLs);
  EXPECT_EQ(s->Pins(),
            (Pins{{"a.example:443", {"10.0.0.1"}}, {"b.example:443", {"10.0.0.2"}}, {"c.example:443", {"10.0.0.3"}}}));
  EXPECT_EQ(s->Epoch(), 1u);
  EXPECT_EQ(resolver_.Lookups(), 3);

  s->Prepare(Background(), kBaseURLs);
  EXPECT_EQ(s->Epoch(), 1u);
  EXPECT_EQ(resolver_.Lookups(), 3);

  // After a day they are resolved again; only the missing one is looked up.
  clock_.Advance(kControlDNSLifetime - 1s);
  s->Prepare(Background(), kBaseURLs);
  EXPECT_EQ(resolver_.Lookups(), 3);
  // One second earlier the pins still held. Now their age is exactly the lifetime, which already
  // counts as expired, so all three are looked up again and the count goes from 3 to 6.
  clock_.Advance(1s);
  s->Prepare(Background(), kBaseURLs);
  EXPECT_EQ(s->Epoch(), 2u);
  EXPECT_EQ(resolver_.Lookups(), 6);
}

TEST_F(ControlDNSTest, AddressesFitToDial) {
  resolver_.Set("a.example", {"224.0.0.1", "10.0.0.1", "0.0.0.0", "fe80::1%eth0", "10.0.0.1", "::", "ff02::1",
                              "not-an-ip", "10.0.0.2", "::ffff:10.0.0.3", "2001:DB8::1", "10.0.0.4"});
  resolver_.Set("b.example", {"239.1.1.1", "::"});
  auto s = state(kBuiltin);
  s->Prepare(Background(), kBaseURLs);
  // b.example had nothing fit to dial and c.example did not resolve: neither is pinned.
  EXPECT_EQ(s->Pins(), (Pins{{"a.example:443", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "2001:db8::1"}}}));
}

TEST_F(ControlDNSTest, NothingOnTheTestChannelOrForOtherHosts) {
  resolver_.Set("a.example", {"10.0.0.1"});
  auto test = state(kBuiltin, "test");
  test->Prepare(Background(), kBaseURLs);
  auto other = state(kBuiltin);
  other->Prepare(Background(), {"https://override.example/api/v1/", "https://a.example:8443/api/v1/"});
  // Zero lookups shows that these URLs are turned away before resolving, not merely left unpinned
  // afterwards. For the second state, one host is not built in and the other is, but on port 8443
  // instead of 443.
  EXPECT_EQ(resolver_.Lookups(), 0);
  EXPECT_TRUE(test->Pins().empty());
  EXPECT_TRUE(other->Pins().empty());
}

TEST_F(ControlDNSTest, PinsBelongToTheirSessionGeneration) {
  resolver_.Set("a.example", {"10.0.0.1"});
  auto s = state(kBuiltin);
  s->Prepare(Background(), kBaseURLs);
  ASSERT_EQ(s->Pins().size(), 1u);

  // A dial on another port, or of another host, leaves the pin alone.
  EXPECT_FALSE(dial(*s, "a.example", 8443));
  EXPECT_FALSE(dial(*s, "b.example", 443));
  EXPECT_EQ(unpinned_.calls.load(), 2);
  EXPECT_EQ(s->Pins().size(), 1u);

  gen_ = 8;  // signed in again
  // The upper-case host names the same authority as the pin. The pin was made under generation 7,
  // so under 8 the dial takes the ordinary path and the pin is gone afterwards.
  EXPECT_FALSE(dial(*s, "A.example", 443));
  EXPECT_EQ(unpinned_.calls.load(), 3);
  EXPECT_TRUE(s->Pins().empty());

  // A preparation whose generation changes while it resolves installs nothing.
  auto flip =
      state(kBuiltin, "release", 443, [&](const Context&, const std::string&) -> Result<std::vector<std::string>> {
        // The lookup succeeds, but it moves the generation from 8 to 9 on the way, so its answer
        // belongs to a session that is over before it could be installed.
        gen_ = 9;
        return std::vector<std::string>{"10.0.0.1"};
      });
  flip->Prepare(Background(), kBaseURLs);
  EXPECT_TRUE(flip->Pins().empty());
}

// No Prepare runs after the clock moves, so the dial itself has to notice the expiry, drop the pin
// and go the ordinary way.
TEST_F(ControlDNSTest, ExpiredPinIsDroppedAtItsDial) {
  resolver_.Set("a.example", {"10.0.0.1"});
  auto s = state(kBuiltin);
  s->Prepare(Background(), kBaseURLs);
  clock_.Advance(kControlDNSLifetime);
  EXPECT_FALSE(dial(*s, "a.example", 443));
  EXPECT_EQ(unpinned_.calls.load(), 1);
  EXPECT_TRUE(s->Pins().empty());
}

TEST_F(ControlDNSTest, DialTriesThePinsInOrder) {
  FakeBackend fb;
  ASSERT_TRUE(fb.AddListener());
  const int live = fb.Port(0);
  ASSERT_TRUE(fb.AddListener());
  const int dead = fb.Port(1);
  // Starting a listener and stopping it again gives a loopback port that refuses connections.
  fb.StopListener(1);
  const std::vector<std::string> builtin = {"https://a.example:" + std::to_string(live) + "/api/v1",
                                            "https://b.example:" + std::to_string(dead) + "/api/v1"};

  // Nothing listens on ::1 at that port: the second pin is the one that answers.
  resolver_.Set("a.example", {"::1", "127.0.0.1"});
  // The live port is passed as the qualifying one; with the default of 443 this base URL would not
  // be pinned.
  auto ok = state(builtin, "release", live);
  ok->Prepare(Background(), {builtin[0]});
  auto fd = dial(*ok, "a.example", live);
  EXPECT_TRUE(fd) << fd.error().Message();
  EXPECT_EQ(unpinned_.calls.load(), 0);
  EXPECT_EQ(ok->Pins().size(), 1u);

  // All pins refuse: the dial fails with the last error, the pin goes, the name is resolved
  // normally next time.
  resolver_.Set("b.example", {"127.0.0.1"});
  auto bad = state(builtin, "release", dead);
  bad->Prepare(Background(), {builtin[1]});
  ASSERT_EQ(bad->Pins().size(), 1u);
  auto refused = dial(*bad, "b.example", dead);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(platform::IsConnectionRefused(refused.error())) << refused.error().Message();
  // The failed dial does not fall back by itself. The first unpinned call comes with the next
  // dial, once the pin is gone.
  EXPECT_EQ(unpinned_.calls.load(), 0);
  EXPECT_TRUE(bad->Pins().empty());
  EXPECT_FALSE(dial(*bad, "b.example", dead));
  EXPECT_EQ(unpinned_.calls.load(), 1);

  // A request given up meanwhile is no failure of the pins.
  bad->Prepare(Background(), {builtin[1]});
  // Cancelled before the dial starts. The port still refuses, but a dial that was given up must
  // leave the newly made pin in place.
  auto [ctx, cancel] = base::WithCancel(Background());
  cancel();
  EXPECT_FALSE(bad->Dial(ctx, {"b.example", dead}, unpinned_.Func()));
  EXPECT_EQ(bad->Pins().size(), 1u);
}

// Pins from before an abandoned preparation survive it, while answers obtained during it are
// thrown away. The abandoned attempt still takes an epoch, hence 2 at the end.
TEST_F(ControlDNSTest, EndedContextDiscardsItsPinsButKeepsTheOthers) {
  base::Context ctx;
  base::CancelFunc cancel;
  std::tie(ctx, cancel) = base::WithCancel(Background());
  // The caller gives up while b.example and c.example are being resolved.
  auto s = state(kBuiltin, "release", 443, [&, lookup = resolver_.Func()](const Context& c, const std::string& h) {
    // The first Prepare asks for a.example alone and so never cancels. In the second, the cancel
    // comes before the real lookup, so that answer arrives in a context that has already ended.
    if (h != "a.example") cancel();
    return lookup(c, h);
  });
  resolver_.Set("a.example", {"10.0.0.1"});
  s->Prepare(Background(), {kBaseURLs[0]});
  ASSERT_EQ(s->Pins().size(), 1u);

  resolver_.Set("b.example", {"10.0.0.2"});
  resolver_.Set("c.example", {"10.0.0.3"});
  s->Prepare(ctx, kBaseURLs);
  EXPECT_EQ(s->Pins(), (Pins{{"a.example:443", {"10.0.0.1"}}}));
  EXPECT_EQ(s->Epoch(), 2u);
}

// Prepare has to return when its budget runs out even if the resolver ignores its context. It runs
// on its own thread because the test must move the clock while Prepare is waiting.
TEST_F(ControlDNSTest, SlowResolutionEndsWithTheBudget) {
  base::Signal resolving, answer;
  auto s = state(kBuiltin, "release", 443, [&](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    resolving.Fire();
    answer.Wait();  // a resolver that cannot be interrupted
    return std::vector<std::string>{"10.0.0.1"};
  });
  std::thread prepare([&] { s->Prepare(Background(), kBaseURLs); });
  resolving.Wait();
  // Without this wait the clock could advance before the deadline is registered; the deadline
  // would then lie a full budget further on and the join would hang.
  clock_.BlockUntil(1);  // the budget's deadline
  clock_.Advance(kControlDNSResolveBudget);
  prepare.join();
  EXPECT_TRUE(s->Pins().empty());
  // The late answers end their tasks and change nothing.
  answer.Fire();
  // With no URLs there is nothing to resolve, yet the call still counts as the second epoch.
  s->Prepare(Background(), {});
  EXPECT_TRUE(s->Pins().empty());
  EXPECT_EQ(s->Epoch(), 2u);
}

TEST_F(ControlDNSTest, OnlyTheLatestPreparationInstalls) {
  base::Signal first_started, release_first;
  std::atomic<int> calls{0};
  auto s = state(kBuiltin, "release", 443, [&](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    // The call number decides who blocks, so the older thread has to call first. Waiting for
    // first_started before the second Prepare guarantees that order.
    if (calls++ == 0) {
      first_started.Fire();
      release_first.Wait();
      return std::vector<std::string>{"10.0.0.1"};
    }
    return std::vector<std::string>{"10.0.0.2"};
  });
  std::thread older([&] { s->Prepare(Background(), {kBaseURLs[0]}); });
  first_started.Wait();
  s->Prepare(Background(), {kBaseURLs[0]});
  EXPECT_EQ(s->Pins(), (Pins{{"a.example:443", {"10.0.0.2"}}}));
  release_first.Fire();
  older.join();
  EXPECT_EQ(s->Pins(), (Pins{{"a.example:443", {"10.0.0.2"}}}));
  EXPECT_EQ(s->Epoch(), 2u);
}

}  // namespace
}  // namespace ormel::api

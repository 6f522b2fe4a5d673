/*
 * Drives the client's clock diagnosis from outside, with real TLS handshakes for certificate dates
 * and a fake backend's Date and Age headers for skew, then reads the verdict's evidence text. A
 * sample or verdict lives in the client that received it, so a test first makes that client fetch
 * or fail and then hands it a second error to classify. Certificates follow the real time, while
 * skew and the age of a verdict follow the fixture's clock_, which tests move by hand.
 */
#include <gtest/gtest.h>

#include "internal/api/netdiag_testing.h"
#include "internal/base/timefmt.h"
#include "tools/testcerts/testcerts.h"

namespace ormel::api {
namespace {

namespace errors = base::errors;
using base::Background;
using diagtest::DiagFixture;
using diagtest::failureOf;
using diagtest::textReply;
using networkstatus::Failure;
using tools::FakeBackend;
using tools::Reply;
using namespace std::chrono_literals;

class ClockFailureTest : public DiagFixture {
 protected:
  // The base fixture is set up first. The CA is made anew for each test, and tlsListener and
  // trustingTestCA both dereference ca_, so neither may run before this.
  void SetUp() override {
    DiagFixture::SetUp();
    auto ca = tools::TestCA::New();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::make_unique<tools::TestCA>(std::move(*ca));
  }

  // A TLS listener whose certificate, signed by the test CA, is valid from..until (real time).
  std::string tlsListener(FakeBackend& fb, base::Duration from, base::Duration until) {
    // The validity window is built on the real clock and not on clock_, so moving clock_ in a test
    // leaves the handshake's outcome alone.
    base::Time now = base::RealClock().Now();
    tools::CertOptions co;
    // The certificate names the loopback address so that a trusting client has no host mismatch to
    // report and the validity dates alone decide.
    co.ip_addresses = {"127.0.0.1"};
    co.not_before = now.Add(from);
    co.not_after = now.Add(until);
    auto leaf = ca_->Issue(co);
    EXPECT_TRUE(leaf) << leaf.error().Message();
    tools::ListenerOptions lo;
    lo.cert_chain_pem = leaf->cert_pem;
    lo.key_pem = leaf->key_pem;
    auto url = fb.AddListener(lo);
    EXPECT_TRUE(url) << url.error().Message();
    // Any GET that gets past the handshake succeeds, so an error from this listener points to TLS
    // and not to a missing route.
    fb.On("GET", "*", Reply::Json(200, "{}"));
    return url.value_or("");
  }

  // Trusting the CA removes the unknown-issuer failure, which leaves the dates as the reason for a
  // refusal.
  std::shared_ptr<platform::HTTPClient> trustingTestCA() {
    platform::HTTPClientOptions ho;
    ho.ca_pem = ca_->CertPEM();
    return std::make_shared<platform::HTTPClient>(ho);
  }

  // A real TLS failure: a certificate from a CA the client does not trust.
  base::Error untrustedTLS() {
    // The backend is kept in tls_ until the fixture is destroyed, so the listener outlives this
    // call.
    FakeBackend& fb = *tls_.emplace_back(std::make_unique<FakeBackend>());
    // The dates are valid on purpose: the refusal is a certificate error but not a date error, so
    // classifyCertificateTime passes it over and the skew check has to decide.
    std::string url = tlsListener(fb, -1h, 24h);
    platform::HTTPClient http;
    platform::HTTPRequest req;
    req.url = url + "x";
    auto r = http.Do(Background(), req);
    EXPECT_FALSE(r);
    // If the request unexpectedly succeeds, an empty error comes back, which is why callers check
    // IsCertificateError before relying on it.
    return r ? base::Error() : r.error();
  }

  std::unique_ptr<tools::TestCA> ca_;
  std::vector<std::unique_ptr<FakeBackend>> tls_;
};

TEST_F(ClockFailureTest, CertificateOutsideItsValidityIsTheClock) {
  struct Case {
    std::string name;
    base::Duration from, until;
    bool clock;
  };
  // Offsets from the present: 24h..48h has yet to begin and -48h..-24h ended a day ago. The
  // -1h..24h row is the control, showing that the listener and the CA work when the dates are
  // right.
  const std::vector<Case> cases = {
      {"not yet valid", 24h, 48h, true},
      {"expired", -48h, -24h, true},
      {"valid", -1h, 24h, false},
  };
  for (const auto& tc : cases) {
    FakeBackend fb;
    std::string url = tlsListener(fb, tc.from, tc.until);
    auto c = client({url}, {WithHTTPClient(trustingTestCA())});
    base::Error err = c->Do(Background(), ep("/client/servers"), MethodGet);
    if (!tc.clock) {
      EXPECT_FALSE(err) << tc.name << ": " << err;
      continue;
    }
    const Failure* f = failureOf(err);
    ASSERT_NE(f, nullptr) << tc.name << ": " << err;
    EXPECT_EQ(f->code, "T1");
    // Both kinds of bad date give this same text; not yet valid has no wording of its own.
    EXPECT_EQ(f->evidence, "cert_date x509.Expired");
    EXPECT_TRUE(platform::IsCertificateError(f->cause)) << f->cause;
    EXPECT_EQ(f->entry, url);
    EXPECT_TRUE(f->state.Known);
  }
}

TEST_F(ClockFailureTest, RememberedVerdictCarriesOnePrefixAndEnds) {
  FakeBackend fb;
  std::string url = tlsListener(fb, 24h, 48h);
  auto c = client({url}, {WithHTTPClient(trustingTestCA())});
  ASSERT_EQ(c->Do(Background(), ep("/client/servers"), MethodGet).Message(), "T1");

  // Failures that are not TLS failures within 30 s: the same verdict, "cached " once however
  // often it is renewed.
  base::Error cause = refused();
  // Each turn stores a new failure time. The third call comes 30 s after the first verdict but
  // only 10 s after the second renewal, so it would fail here if renewing did not restart the 30
  // s.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(10s);
    base::Error err = c->ClassifyFailure(Background(), cause);
    const Failure* f = failureOf(err);
    ASSERT_NE(f, nullptr) << err;
    EXPECT_EQ(f->evidence, "cached cert_date x509.Expired");
    // The evidence is the remembered one, but the cause is the error just passed in, not the old
    // certificate error.
    EXPECT_EQ(f->cause, cause);
  }
  // A cancellation is not the clock's.
  auto [ctx, cancel] = base::WithCancel(Background());
  cancel();
  // The cancellation is wrapped, so it has to be found through the error chain; the error then
  // comes back unchanged.
  base::Error canceled = errors::Errorf("request: {}", base::Canceled);
  EXPECT_EQ(c->ClassifyFailure(ctx, canceled), canceled);

  // 30 s after the last verdict it is forgotten.
  clock_.Advance(30s);
  // The cancelled call returned without renewing the verdict, so the 30 s count from the last loop
  // turn. An age of exactly 30 s is already too old.
  EXPECT_NE(c->ClassifyFailure(Background(), cause).Message(), "T1");
}

TEST_F(ClockFailureTest, AnyReplyOrAClockChangeClearsTheVerdict) {
  fb_.On("GET", "/api/v1/client/servers", Reply::Json(500, ""));
  // Each turn gets its own client and its own verdict, so the second way of clearing is not helped
  // by the first.
  for (bool viaReply : {true, false}) {
    auto c = client({fb_.BaseURL(0)});
    ASSERT_EQ(c->ClockFailureFromProbe("x509: certificate has expired").Message(), "T1");
    if (viaReply) {
      // Even a 500 shows that the connection worked, so an error reply clears the verdict just as
      // a success would.
      EXPECT_EQ(c->Do(Background(), ep("/client/servers"), MethodGet).Message(), "S2");
    } else {
      c->NotifyClockChanged();
    }
    base::Error err = c->ClassifyFailure(Background(), refused());
    EXPECT_NE(err.Message(), "T1") << viaReply;
  }
}

TEST_F(ClockFailureTest, ProbeCertificateFailure) {
  auto c = client({fb_.BaseURL(0)});
  base::Error err = c->ClockFailureFromProbe("tls: certificate not yet valid");
  const Failure* f = failureOf(err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->code, "T1");
  // The evidence is fixed whatever the probe said; the probe's own wording survives only in the
  // cause.
  EXPECT_EQ(f->evidence, "probe_cert_date x509.Expired");
  EXPECT_EQ(f->cause.Message(), "tls: certificate not yet valid");
  EXPECT_EQ(f->entry, fb_.BaseURL(0));
}

TEST_F(ClockFailureTest, SkewFromTheServerDate) {
  struct Case {
    base::Duration ahead;
    std::string age;
    std::string want;  // evidence, "" for no clock verdict
  };
  // The limit is exclusive: 600 s passes and 601 s is a verdict, in either direction. A positive
  // Age is added to Date, so 500 + 120 = 620, with spaces trimmed first. "-5" is not positive and
  // "12x" has a trailing letter, so both are ignored, leaving 601 and 500.
  const std::vector<Case> cases = {
      {3600s, "", "date_header source=api skew=3600s"},
      {-3600s, "", "date_header source=api skew=-3600s"},
      {600s, "", ""},
      {601s, "", "date_header source=api skew=601s"},
      {-601s, "", "date_header source=api skew=-601s"},
      {500s, "120", "date_header source=api skew=620s"},
      {500s, " 120 ", "date_header source=api skew=620s"},
      {601s, "-5", "date_header source=api skew=601s"},
      {500s, "12x", ""},
  };
  base::Error tls = untrustedTLS();
  ASSERT_TRUE(platform::IsCertificateError(tls)) << tls;
  for (const auto& tc : cases) {
    std::vector<std::pair<std::string, std::string>> headers{{"Date", base::FormatHTTPDate(clock_.Now().Add(tc.ahead))}};
    if (!tc.age.empty()) headers.emplace_back("Age", tc.age);
    fb_.On("GET", "/api/v1/time", textReply(200, "{}", headers));
    auto c = client({fb_.BaseURL(0)});
    // This request must come before ClassifyFailure, since its reply supplies the Date sample that
    // the TLS error is judged by.
    ASSERT_FALSE(c->Do(Background(), ep("/time"), MethodGet));
    base::Error err = c->ClassifyFailure(Background(), tls);
    const Failure* f = failureOf(err);
    if (tc.want.empty()) {
      EXPECT_EQ(f, nullptr) << tc.ahead.count() << " " << tc.age << ": " << err;
      continue;
    }
    ASSERT_NE(f, nullptr) << tc.ahead.count() << " " << tc.age << ": " << err;
    EXPECT_EQ(f->code, "T1");
    EXPECT_EQ(f->evidence, tc.want);
    EXPECT_EQ(f->cause, tls);
  }
  EXPECT_EQ(neutralHits(), 0u);  // the backend's sample was there
}

TEST_F(ClockFailureTest, ExtremeDateAndAgeHeadersSaturate) {
  // A Date about 292 years off or an Age above about 9.2e9 s overflowed 64-bit nanoseconds
  // (undefined behaviour: a skew of the wrong sign, or no verdict). Anything on the path of
  // the plain-HTTP probe can send them; the skew saturates at the largest Duration instead.
  // About 2^63 ns either way (a Date truncated to whole seconds may take up to 1 s off).
  const std::string maxSkew = "date_header source=api skew=922337203";
  const std::string minSkew = "date_header source=api skew=-922337203";
  const std::string now = base::FormatHTTPDate(clock_.Now());
  struct Case {
    std::string date, age, want;
  };
  // Year 9999 overflows the subtraction by itself, while 9300000000 s exceeds the Age cap of
  // 9223372036 s and is cut to the largest Duration before being added to Date.
  const std::vector<Case> cases = {
      {"Fri, 31 Dec 9999 23:59:59 GMT", "", maxSkew},
      {"Fri, 01 Jan 1700 00:00:00 GMT", "", minSkew},
      {"Fri, 31 Dec 9999 23:59:59 GMT", "9223372036854775807", maxSkew},
      {now, "9300000000", maxSkew},
      {now, "9223372036854775807", maxSkew},
      // 1700 plus the largest Duration is still decades behind: a negative skew, not a wrapped one.
      {"Fri, 01 Jan 1700 00:00:00 GMT", "9300000000", "date_header source=api skew=-"},
  };
  base::Error tls = untrustedTLS();
  ASSERT_TRUE(platform::IsCertificateError(tls)) << tls;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.date + " / " + tc.age);
    std::vector<std::pair<std::string, std::string>> headers{{"Date", tc.date}};
    if (!tc.age.empty()) headers.emplace_back("Age", tc.age);
    fb_.On("GET", "/api/v1/time", textReply(200, "{}", headers));
    auto c = client({fb_.BaseURL(0)});
    ASSERT_FALSE(c->Do(Background(), ep("/time"), MethodGet));
    base::Error err = c->ClassifyFailure(Background(), tls);
    const Failure* f = failureOf(err);
    ASSERT_NE(f, nullptr) << err;
    EXPECT_EQ(f->code, "T1");
    // A prefix match: the expected text stops one digit short of 9223372036, so a result ending in
    // 5 or 6 passes alike.
    EXPECT_EQ(f->evidence.rfind(tc.want, 0), 0u) << f->evidence;
    EXPECT_TRUE(f->evidence.ends_with("s")) << f->evidence;
  }
}

TEST_F(ClockFailureTest, WithoutSampleTheNeutralPageDecides) {
  setNeutral(textReply(200, "Microsoft Connect Test", {{"Date", base::FormatHTTPDate(clock_.Now().Add(2h))}}));
  base::Error tls = untrustedTLS();
  auto c = client({fb_.BaseURL(0)});

  // With the tunnel up nothing is asked and nothing is called a clock fault.
  vpn_ = true;
  // There is no sample yet, and a connected tunnel rules out the neutral request, so the skew
  // stays unknown and no verdict is given.
  EXPECT_NE(c->ClassifyFailure(Background(), tls).Message(), "T1");
  EXPECT_EQ(neutralHits(), 0u);

  vpn_ = false;
  base::Error err = c->ClassifyFailure(Background(), tls);
  const Failure* f = failureOf(err);
  ASSERT_NE(f, nullptr) << err;
  EXPECT_EQ(f->evidence, "date_header source=neutral_probe skew=7200s");
  // One request was enough: its Date, two hours ahead, was stored and read back at once as 7200 s.
  EXPECT_EQ(neutralHits(), 1u);
}

TEST_F(ClockFailureTest, JumpOfTheWallClockShowsAsSkew) {
  fb_.On("GET", "/api/v1/time", textReply(200, "{}", {{"Date", base::FormatHTTPDate(clock_.Now())}}));
  auto c = client({fb_.BaseURL(0)});
  ASSERT_FALSE(c->Do(Background(), ep("/time"), MethodGet));
  clock_.Advance(20s);
  // The server's expected time is its Date plus 20 s of monotonic time, while the wall now reads
  // Date plus 20 s minus 3600 s, hence 3600. Measuring the elapsed time on the wall clock would
  // give -3580 s and hide the jump as zero skew.
  clock_.SetWall(clock_.Now().Add(-1h));  // the local clock set back an hour
  base::Error err = c->ClassifyFailure(Background(), untrustedTLS());
  const Failure* f = failureOf(err);
  ASSERT_NE(f, nullptr) << err;
  EXPECT_EQ(f->evidence, "date_header source=api skew=3600s");
}

}  // namespace
}  // namespace ormel::api

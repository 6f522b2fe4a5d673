/*
 * Checks generated certificates by handing them to OpenSSL, both as PEM texts in memory and as
 * files on disk. The fixture makes one CA on a fake clock, and each test issues leaves from it.
 * The verification helper builds a fresh trust store per call and takes the time to check at as an
 * argument, so validity tests move that time instead of waiting or changing the clock. Refused
 * options and the written files' paths, mode and contents are checked as well.
 */
#include "tools/testcerts/testcerts.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace ormel::tools {
namespace {

// Parses the first certificate in pem, giving nullptr when there is none. The memory BIO reads the
// string's own bytes, so it is freed here while pem is still alive; the caller owns the returned
// X509 and must free it.
X509* readCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return x;
}

struct VerifyCase {
  std::string host;  // "" for no name check
  std::string ip;    // "" for no address check
};

// The OpenSSL verification result of leaf against a store holding only trusted, at time at.
int verify(const std::string& trusted_pem, const std::string& leaf_pem, const VerifyCase& c,
           const base::Time& at) {
  X509* ca = readCert(trusted_pem);
  X509* leaf = readCert(leaf_pem);
  EXPECT_NE(ca, nullptr);
  EXPECT_NE(leaf, nullptr);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to the certificate, so ca still has to be freed below.
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  // Replaces the system time in the validity check; without it the result would depend on the day
  // the test runs rather than on the fake clock.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(at.Unix()));
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // An empty host or ip leaves that check off, so a default VerifyCase tests only chain, purpose
  // and time. The length 0 tells OpenSSL to measure the string itself.
  if (!c.host.empty()) X509_VERIFY_PARAM_set1_host(param, c.host.c_str(), 0);
  if (!c.ip.empty()) X509_VERIFY_PARAM_set1_ip_asc(param, c.ip.c_str());
  int rc = X509_verify_cert(ctx);
  int err = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(ca);
  X509_free(leaf);
  return rc == 1 ? X509_V_OK : err;
}

class TestCertsTest : public ::testing::Test {
 protected:
  // Must stay declared before ca_: members are initialised in this order and destroyed in reverse,
  // and the CA keeps using the clock whenever it issues a leaf.
  base::FakeClock clock_;
  TestCA ca_ = TestCA::New({}, clock_).value();
};

TEST_F(TestCertsTest, LeafVerifiesAgainstItsCAByNameAddressAndWindow) {
  CertOptions o;
  o.dns_names = {"api.backend.test", "localhost"};
  o.ip_addresses = {"127.0.0.1", "::1"};
  auto leaf = ca_.Issue(o);
  ASSERT_TRUE(leaf) << leaf.error().Message();
  CertOptions rsa = o;
  rsa.key = KeyKind::kRsa2048;
  auto rsa_leaf = ca_.Issue(rsa);
  ASSERT_TRUE(rsa_leaf) << rsa_leaf.error().Message();
  // Made from the same options and clock as ca_, so it has the same default common name. A
  // matching name alone must not make it pass as the leaf's issuer.
  auto other_ca = TestCA::New({}, clock_).value();

  base::Time now = clock_.Now();
  struct Case {
    const char* name;
    std::string trusted;
    std::string leaf;
    VerifyCase check;
    base::Time at;
    int want;
  } cases[] = {
      {"dns name", ca_.CertPEM(), leaf->cert_pem, {"api.backend.test", ""}, now, X509_V_OK},
      {"second dns name", ca_.CertPEM(), leaf->cert_pem, {"localhost", ""}, now, X509_V_OK},
      {"ipv4", ca_.CertPEM(), leaf->cert_pem, {"", "127.0.0.1"}, now, X509_V_OK},
      {"ipv6", ca_.CertPEM(), leaf->cert_pem, {"", "::1"}, now, X509_V_OK},
      {"rsa key", ca_.CertPEM(), rsa_leaf->cert_pem, {"localhost", ""}, now, X509_V_OK},
      {"other name", ca_.CertPEM(), leaf->cert_pem, {"other.test", ""}, now,
       X509_V_ERR_HOSTNAME_MISMATCH},
      {"other address", ca_.CertPEM(), leaf->cert_pem, {"", "127.0.0.2"}, now,
       X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"another CA", other_ca.CertPEM(), leaf->cert_pem, {"localhost", ""}, now,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      // The default window runs from an hour before the CA clock's now to a day after it.
      {"before the window", ca_.CertPEM(), leaf->cert_pem, {}, now.Add(-base::hours(2)),
       X509_V_ERR_CERT_NOT_YET_VALID},
      {"after the window", ca_.CertPEM(), leaf->cert_pem, {}, now.Add(base::hours(25)),
       X509_V_ERR_CERT_HAS_EXPIRED},
  };
  // The time cases lie an hour outside the leaf's window: with now at 12:00 it opens at 11:00, and
  // the check runs at 10:00; it closes at 12:00 the next day, and the check runs at 13:00. The
  // second verify call, for the message, runs only when the comparison fails.
  for (const auto& c : cases) {
    EXPECT_EQ(verify(c.trusted, c.leaf, c.check, c.at), c.want)
        << c.name << ": " << X509_verify_cert_error_string(verify(c.trusted, c.leaf, c.check, c.at));
  }
}

TEST_F(TestCertsTest, ChosenWindowsGiveExpiredAndNotYetValidCertificates) {
  base::Time now = clock_.Now();
  CertOptions expired;
  expired.dns_names = {"localhost"};
  expired.not_before = now.Add(-base::hours(48));
  expired.not_after = now.Add(-base::hours(24));
  // Copies the DNS name along with the window, so both ends have to be set again below.
  CertOptions future = expired;
  future.not_before = now.Add(base::hours(24));
  future.not_after = now.Add(base::hours(48));
  auto e = ca_.Issue(expired);
  auto f = ca_.Issue(future);
  ASSERT_TRUE(e && f);
  EXPECT_EQ(verify(ca_.CertPEM(), e->cert_pem, {"localhost", ""}, now), X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_EQ(verify(ca_.CertPEM(), f->cert_pem, {"localhost", ""}, now), X509_V_ERR_CERT_NOT_YET_VALID);
  // 30 hours ahead lies between the 24 and 48 hour ends, which shows that the same leaf was
  // refused above for its time alone.
  EXPECT_EQ(verify(ca_.CertPEM(), f->cert_pem, {"localhost", ""}, now.Add(base::hours(30))), X509_V_OK);
}

TEST_F(TestCertsTest, LeafIsNoCAAndCarriesItsNames) {
  CertOptions o;
  o.ip_addresses = {"127.0.0.1"};
  auto leaf = ca_.Issue(o);
  ASSERT_TRUE(leaf);
  X509* x = readCert(leaf->cert_pem);
  ASSERT_NE(x, nullptr);
  // X509_check_ca gives 0 for a certificate that may not sign others and 1 for one whose basic
  // constraints mark it as a CA.
  EXPECT_EQ(X509_check_ca(x), 0);
  // Zeroed so that a missing common name compares as an empty string. With neither a common name
  // nor a DNS name chosen, the first IP address is expected here.
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "127.0.0.1");
  X509_free(x);
  X509* ca = readCert(ca_.CertPEM());
  EXPECT_EQ(X509_check_ca(ca), 1);
  X509_free(ca);
}

TEST_F(TestCertsTest, RefusesBadAddressesAndReversedWindows) {
  CertOptions bad_ip;
  // 300 does not fit in an IPv4 octet, which ends at 255.
  bad_ip.ip_addresses = {"300.1.1.1"};
  auto r = ca_.Issue(bad_ip);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("not an IP address: \"300.1.1.1\""), std::string::npos);

  CertOptions reversed;
  reversed.not_before = clock_.Now();
  // One second is the smallest step a certificate's validity times can express, so this is the
  // narrowest reversed window. Both leaf and CA creation must refuse it.
  reversed.not_after = clock_.Now().Add(-base::seconds(1));
  EXPECT_FALSE(ca_.Issue(reversed));
  EXPECT_FALSE(TestCA::New(reversed, clock_));
}

TEST_F(TestCertsTest, WritesFilesThatOpenSSLLoads) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "testcerts-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real folder name from here on. The nested
  // folder below does not exist yet, which makes WriteCertFiles create it.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string dir = tmpl + "/nested";
  CertOptions o;
  o.dns_names = {"localhost"};
  auto leaf = ca_.Issue(o);
  ASSERT_TRUE(leaf);
  auto files = WriteCertFiles(dir, ca_.CertPEM(), *leaf, "backend");
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->ca_file, dir + "/ca.pem");
  EXPECT_EQ(files->cert_file, dir + "/backend.pem");
  EXPECT_EQ(files->key_file, dir + "/backend-key.pem");

  struct stat st {};
  ASSERT_EQ(::stat(files->key_file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(files->cert_file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), leaf->cert_pem);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, files->cert_file.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, files->key_file.c_str(), SSL_FILETYPE_PEM), 1);
  // Compares the loaded key with the public key in the loaded certificate, so it needs both calls
  // above to have succeeded.
  EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
  EXPECT_EQ(SSL_CTX_load_verify_locations(ctx, files->ca_file.c_str(), nullptr), 1);
  SSL_CTX_free(ctx);

  // A second write replaces the files.
  EXPECT_TRUE(WriteCertFiles(dir, ca_.CertPEM(), *leaf, "backend"));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace ormel::tools

/*
 * Makes a test certificate authority and certificates signed by it with OpenSSL, and writes them
 * as PEM files. TestCA::New and Issue both settle the validity with window() and then call
 * build(), which makes a fresh key, fills in and signs the certificate and returns the pair as PEM
 * text. The authority keeps its own pair in that text form, so Issue parses it again for every
 * certificate. Failures travel up as base::Error, and sslError moves OpenSSL's queued reasons into
 * their text. WriteCertFiles needs only the PEM texts, not the authority.
 */
#include "tools/testcerts/testcerts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ormel::tools {
namespace {

using base::Error;
using base::Result;
namespace errors = base::errors;

// The free function is a template argument, so the deleter has no state and each OpenSSL type
// below gets its own matching one.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// The OpenSSL error queue as text, emptied so that later calls start clean.
Error sslError(const std::string& what) {
  std::string detail;
  // ERR_get_error takes the oldest entry out each time, so the reasons read in the order they
  // arose, as in "sign certificate: first; second".
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!detail.empty()) detail += "; ";
    detail += buf;
  }
  if (detail.empty()) return errors::New(what);
  return errors::New(what + ": " + detail);
}

// Every kind other than kRsa2048 gives a P-256 key.
Result<PKey> newKey(KeyKind kind) {
  EVP_PKEY* k = kind == KeyKind::kRsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (!k) return base::Fail(sslError("generate key"));
  return PKey(k);
}

Result<std::string> bioText(BIO* b) {
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied out before the caller frees the
  // BIO.
  long n = BIO_get_mem_data(b, &data);
  if (n < 0) return base::Fail(sslError("read memory buffer"));
  return std::string(data, static_cast<size_t>(n));
}

Result<CertKey> toPEM(X509* cert, EVP_PKEY* key) {
  Bio cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  if (!cb || !kb) return base::Fail(sslError("allocate buffer"));
  if (PEM_write_bio_X509(cb.get(), cert) != 1) return base::Fail(sslError("encode certificate"));
  // No cipher and no password are given, so the key is written unencrypted, which lets parseKey
  // read it back without a password.
  if (PEM_write_bio_PrivateKey(kb.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail(sslError("encode key"));
  }
  auto c = bioText(cb.get());
  if (!c) return base::Fail(c.error());
  auto k = bioText(kb.get());
  if (!k) return base::Fail(k.error());
  return CertKey{*c, *k};
}

Result<Cert> parseCert(const std::string& pem) {
  // The BIO reads the string in place without copying it, so pem has to outlive b. If the BIO
  // could not be made, c is null and reported like a parse failure.
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509* c = b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!c) return base::Fail(sslError("parse CA certificate"));
  return Cert(c);
}

Result<PKey> parseKey(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* k = b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!k) return base::Fail(sslError("parse CA key"));
  return PKey(k);
}

// A random positive 127-bit serial, so that certificates of one run never collide.
Error setSerial(X509* x) {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return sslError("random serial");
  // Clearing the top bit keeps the number positive without an extra leading zero byte in DER.
  // Setting the lowest bit of this byte keeps it from being zero, so the serial always fills 16
  // bytes: 0x80 becomes 0x00 and then 0x01.
  raw[0] &= 0x7f;
  raw[0] |= 0x01;
  Bignum bn(BN_bin2bn(raw, sizeof raw, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x))) return sslError("set serial");
  return {};
}

// The value is in the syntax of OpenSSL's configuration files, such as "critical,CA:TRUE".
// X509_add_ext stores a copy, so ext still frees its own.
Error addConfExt(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  Ext ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) {
    return sslError(std::string("add extension ") + OBJ_nid2sn(nid));
  }
  return {};
}

Error addSubjectAltNames(X509* x, const CertOptions& o) {
  // With no names at all the extension is left out instead of being added empty.
  if (o.dns_names.empty() && o.ip_addresses.empty()) return {};
  Names names(sk_GENERAL_NAME_new_null());
  if (!names) return sslError("allocate names");
  for (const auto& dns : o.dns_names) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    // Until the value is set, g and s belong to this function, so a failure frees both by hand.
    // The free functions accept null, which covers a failed allocation of either.
    if (!g || !s || ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size())) != 1) {
      GENERAL_NAME_free(g);
      ASN1_IA5STRING_free(s);
      return sslError("DNS name");
    }
    // From here g owns s, and after the push names owns g, so neither is freed separately.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  for (const auto& ip : o.ip_addresses) {
    // Gives 4 bytes for an IPv4 address and 16 for IPv6. On failure the queue is cleared, because
    // the message says enough and the leftovers would turn up in a later sslError.
    ASN1_OCTET_STRING* a = a2i_IPADDRESS(ip.c_str());
    if (!a) {
      ERR_clear_error();
      return errors::New("not an IP address: \"" + ip + "\"");
    }
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (!g) {
      ASN1_OCTET_STRING_free(a);
      return sslError("IP name");
    }
    GENERAL_NAME_set0_value(g, GEN_IPADD, a);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  // The extension is encoded from names, which keeps its ownership. The 0 marks it as not
  // critical.
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return sslError("add subjectAltName");
  }
  return {};
}

// Both ends are in seconds since the Unix epoch.
struct Window {
  int64_t not_before;
  int64_t not_after;
};

Result<Window> window(const CertOptions& o, const base::Clock& clock, base::Duration default_life) {
  base::Time now = clock.Now();
  // The default start lies an hour back, so that a peer whose clock is a little behind still
  // accepts the certificate. The default end counts from now, not from not_before: a leaf given
  // only a start 48 hours ahead would end after 24 hours and is refused below.
  base::Time nb = o.not_before.value_or(now.Add(-base::hours(1)));
  base::Time na = o.not_after.value_or(now.Add(default_life));
  if (na.Before(nb)) return base::Fail(errors::New("certificate validity ends before it starts"));
  return Window{nb.Unix(), na.Unix()};
}

// Builds and signs one certificate; issuer == nullptr makes it self-signed.
Result<CertKey> build(const CertOptions& o, const std::string& cn, bool is_ca, const Window& w,
                      X509* issuer, EVP_PKEY* issuer_key) {
  auto key = newKey(o.key);
  if (!key) return base::Fail(key.error());
  Cert x(X509_new());
  if (!x) return base::Fail(sslError("allocate certificate"));
  if (X509_set_version(x.get(), X509_VERSION_3) != 1) return base::Fail(sslError("set version"));
  if (Error e = setSerial(x.get())) return base::Fail(e);
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(w.not_before)) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(w.not_after))) {
    return base::Fail(sslError("set validity"));
  }
  X509_NAME* subject = X509_get_subject_name(x.get());
  // The length -1 makes OpenSSL measure the text up to its first null byte. The other -1 and the 0
  // append the field as an entry of its own.
  auto add = [&](const char* field, const std::string& v) {
    return X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1,
                                      0) == 1;
  };
  if (!add("O", "Ormel Test") || (!cn.empty() && !add("CN", cn))) {
    return base::Fail(sslError("set subject"));
  }
  // A self-signed certificate takes its own subject as issuer. The name is copied when it is set,
  // so the subject has to be complete by now.
  X509_NAME* issuer_name = issuer ? X509_get_subject_name(issuer) : subject;
  if (X509_set_issuer_name(x.get(), issuer_name) != 1 || X509_set_pubkey(x.get(), key->get()) != 1) {
    return base::Fail(sslError("set issuer"));
  }

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The "hash" and "keyid" values are worked out from the certificates named here. The subject's
  // public key must therefore be set already, and the issuer must carry a subject key identifier,
  // which the CA branch adds.
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  Error e;
  if (is_ca) {
    // Every call runs even if another fails, and Join gathers the errors. C++ does not fix the
    // order in which arguments are evaluated, so nothing may rely on the order of the extensions.
    e = errors::Join(addConfExt(x.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE"),
                     addConfExt(x.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign"),
                     addConfExt(x.get(), &ctx, NID_subject_key_identifier, "hash"));
  } else {
    // keyEncipherment is for key exchange that encrypts to the certificate's key, which RSA can do
    // and an EC key cannot.
    const char* usage = o.key == KeyKind::kRsa2048 ? "critical,digitalSignature,keyEncipherment"
                                                   : "critical,digitalSignature";
    e = errors::Join(addConfExt(x.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE"),
                     addConfExt(x.get(), &ctx, NID_key_usage, usage),
                     addConfExt(x.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth"),
                     addConfExt(x.get(), &ctx, NID_subject_key_identifier, "hash"),
                     addConfExt(x.get(), &ctx, NID_authority_key_identifier, "keyid:always"),
                     addSubjectAltNames(x.get(), o));
  }
  if (e) return base::Fail(e);
  EVP_PKEY* signer = issuer_key ? issuer_key : key->get();
  // Signing comes last because the signature covers all fields set above. X509_sign returns the
  // signature's size, so zero or less means failure.
  if (X509_sign(x.get(), signer, EVP_sha256()) <= 0) return base::Fail(sslError("sign certificate"));
  // The key returned is the certificate's own, never the issuer's.
  return toPEM(x.get(), key->get());
}

// write may take only part of the data, so the loop goes on from off, and a call interrupted by a
// signal is repeated.
Error writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::New(std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<TestCA> TestCA::New(const CertOptions& opts, const base::Clock& clock) {
  // The default life of an authority is 3650 days, against 24 hours for what Issue makes.
  auto w = window(opts, clock, base::hours(24 * 3650));
  if (!w) return base::Fail(w.error());
  std::string cn = opts.common_name.empty() ? "Ormel Test CA" : opts.common_name;
  auto ca = build(opts, cn, true, *w, nullptr, nullptr);
  if (!ca) return base::Fail(errors::Errorf("make test CA: {}", ca.error()));
  // Only the clock's address is kept, and Issue reads the time through it, so the clock must
  // outlive the authority.
  return TestCA(std::move(*ca), &clock);
}

Result<CertKey> TestCA::Issue(const CertOptions& opts) const {
  auto w = window(opts, *clock_, base::hours(24));
  if (!w) return base::Fail(w.error());
  auto ca_cert = parseCert(ca_.cert_pem);
  if (!ca_cert) return base::Fail(ca_cert.error());
  auto ca_key = parseKey(ca_.key_pem);
  if (!ca_key) return base::Fail(ca_key.error());
  std::string cn = opts.common_name;
  // Without a common name the first DNS name is used, then the first IP address, then a fixed
  // text. The names "a.test" and "b.test" give "a.test".
  if (cn.empty()) cn = !opts.dns_names.empty() ? opts.dns_names[0]
                       : !opts.ip_addresses.empty() ? opts.ip_addresses[0]
                                                    : "Ormel Test Leaf";
  auto leaf = build(opts, cn, false, *w, ca_cert->get(), ca_key->get());
  if (!leaf) return base::Fail(errors::Errorf("issue certificate for {}: {}", cn, leaf.error()));
  return leaf;
}

Error WritePEMFile(const std::string& path, const std::string& pem, bool secret) {
  mode_t mode = secret ? 0600 : 0644;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errors::New("write " + path + ": " + std::strerror(errno));
  // open keeps the mode of an existing file and applies the umask to a new one.
  Error e;
  // The mode is set before any content is written, so a secret is not put into an existing file
  // that still has a wider mode.
  if (::fchmod(fd, mode) != 0) e = errors::New(std::strerror(errno));
  if (!e) e = writeAll(fd, pem);
  // The descriptor is closed even after a failure. An error from close counts only when nothing
  // failed earlier, so the first cause is the one reported.
  if (::close(fd) != 0 && !e) e = errors::New(std::strerror(errno));
  if (e) return errors::Errorf("write {}: {}", path, e);
  return {};
}

Result<CertFiles> WriteCertFiles(const std::string& dir, const std::string& ca_pem,
                                 const CertKey& leaf, const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(errors::New("create " + dir + ": " + ec.message()));
  // With dir "d" and name "srv" the files are d/ca.pem, d/srv.pem and d/srv-key.pem. The name must
  // not be "ca", or the certificate would replace the authority's file.
  CertFiles f{dir + "/ca.pem", dir + "/" + name + ".pem", dir + "/" + name + "-key.pem"};
  // The first failure ends the work, and files written before it stay. Only the key file is
  // written as secret, with mode 0600.
  if (Error e = WritePEMFile(f.ca_file, ca_pem, false)) return base::Fail(e);
  if (Error e = WritePEMFile(f.cert_file, leaf.cert_pem, false)) return base::Fail(e);
  if (Error e = WritePEMFile(f.key_file, leaf.key_pem, true)) return base::Fail(e);
  return f;
}

}  // namespace ormel::tools

#pragma once
// Certificates made at test time: a self-signed test CA and leaf certificates it signs, with
// chosen names and validity windows, returned as PEM texts. For TLS loopback servers whose
// certificate is valid, expired, not yet valid or issued for another name, and for clients
// that verify against the test CA.

#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"

namespace ormel::tools {

enum class KeyKind { kEcP256, kRsa2048 };

struct CertOptions {
  // Subject common name; for a leaf without one, the first DNS name or IP address.
  std::string common_name;
  // subjectAltName entries. IP addresses in text form ("127.0.0.1", "::1").
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  // Validity window. Unset ends default to an hour before now and, for a leaf, a day after
  // now (ten years for a CA), "now" being the CA's clock.
  std::optional<base::Time> not_before;
  std::optional<base::Time> not_after;
  KeyKind key = KeyKind::kEcP256;
};

struct CertKey {
  std::string cert_pem;
  std::string key_pem;  // unencrypted PKCS #8
};

class TestCA {
 public:
  // A new self-signed CA (names in opts are ignored but the common name, which defaults to
  // "Ormel Test CA"). The clock must outlive the CA.
  static base::Result<TestCA> New(const CertOptions& opts = {},
                                  const base::Clock& clock = base::RealClock());

  const std::string& CertPEM() const { return ca_.cert_pem; }
  const std::string& KeyPEM() const { return ca_.key_pem; }

  // A leaf certificate signed by this CA, usable for TLS servers and clients. Refuses an
  // unreadable IP address and a window that ends before it starts.
  base::Result<CertKey> Issue(const CertOptions& opts) const;

 private:
  TestCA(CertKey ca, const base::Clock* clock) : ca_(std::move(ca)), clock_(clock) {}
  CertKey ca_;
  const base::Clock* clock_;
};

struct CertFiles {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

// Writes dir/ca.pem, dir/<name>.pem and dir/<name>-key.pem (the key with mode 0600),
// creating dir when needed; returns the three paths.
base::Result<CertFiles> WriteCertFiles(const std::string& dir, const std::string& ca_pem,
                                       const CertKey& leaf, const std::string& name = "server");

// Writes one PEM text to path, replacing the file; mode 0600 when secret, else 0644.
base::Error WritePEMFile(const std::string& path, const std::string& pem, bool secret);

}  // namespace ormel::tools

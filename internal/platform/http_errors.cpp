/*
 * Holds the HTTP client's header list and its transport errors. Header names are compared without
 * regard to ASCII case, and fields stay in a plain list, so repeated names and their order
 * survive. A transport error combines a kind, request details and an optional cause; Message turns
 * these into text, while the predicates search an error for a kind or a deadline. The functions at
 * the end sort curl and certificate results into categories and build the errors.
 */
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <curl/curl.h>

#include "internal/base/text.h"
#include "internal/platform/http_client.h"
#include "internal/platform/http_internal.h"

namespace ormel::platform {

namespace errors = base::errors;
using base::Error;

// ---- headers

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folds only A to Z, so the outcome doesn't depend on the locale; bytes outside ASCII must match
  // exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void HTTPHeaders::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Replaces the first match in place and drops later ones: A:1, B:2, a:3 after setting a to 9
// becomes a:9, B:2. A name not present is appended.
void HTTPHeaders::Set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFoldASCII(f.first, name); });
  if (it == fields_.end()) {
    Add(std::move(name), std::move(value));
    return;
  }
  it->first = std::move(name);
  it->second = std::move(value);
  // name has been moved from by now, so later fields are compared with the stored one. The removal
  // starts one past it, so the field compared against stays put.
  auto first = it - fields_.begin();
  auto rest = std::remove_if(fields_.begin() + first + 1, fields_.end(),
                             [&](const Field& f) { return EqualFoldASCII(f.first, fields_[first].first); });
  fields_.erase(rest, fields_.end());
}

void HTTPHeaders::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

// Gives the first match. A missing field and one with an empty value both yield an empty string;
// Has tells them apart.
std::string HTTPHeaders::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string> HTTPHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool HTTPHeaders::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

// ---- errors

std::string_view TransportErrorKindText(TransportErrorKind k) {
  switch (k) {
    case TransportErrorKind::kDNS: return "no such host";
    case TransportErrorKind::kTimeout: return "timeout";
    case TransportErrorKind::kConnectionRefused: return "connection refused";
    case TransportErrorKind::kNetworkUnreachable: return "network is unreachable";
    case TransportErrorKind::kHostUnreachable: return "no route to host";
    case TransportErrorKind::kConnect: return "connect failed";
    case TransportErrorKind::kConnectionReset: return "connection reset by peer";
    // The words a support log's labels look for: "eof", "tls".
    case TransportErrorKind::kConnectionClosed: return "unexpected EOF";
    case TransportErrorKind::kTLS: return "tls handshake failed";
    case TransportErrorKind::kCertificate: return "tls certificate refused";
    case TransportErrorKind::kProxy: return "proxy failed";
    case TransportErrorKind::kCanceled: return "canceled";
    case TransportErrorKind::kInvalidRequest: return "invalid request";
    case TransportErrorKind::kOther: return "transport failed";
  }
  // Covers a value that no case above names; with no default, compilers can warn when an
  // enumerator is missing from the switch.
  return "transport failed";
}

namespace {

// "Get", "Post": the operation word of a request error.
std::string opWord(std::string_view method) {
  // Also guarantees that s[0] below exists.
  if (method.empty()) return "Get";
  std::string s = base::ToLowerASCII(method);
  // toupper is undefined for negative values other than EOF, which a plain char can hold.
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

std::string TransportError::Message() const {
  std::string what;
  // A cancelled request shows its cause alone, even when a detail is set; other kinds do so only
  // without a detail. Otherwise kTimeout with detail "5s" reads "timeout (5s)", and the cause is
  // reached through Unwrap.
  if (f_.cause && (f_.kind == TransportErrorKind::kCanceled || f_.detail.empty())) {
    what = f_.cause.Message();
  } else {
    what = std::string(TransportErrorKindText(f_.kind));
    if (!f_.detail.empty()) what += " (" + f_.detail + ")";
  }
  if (f_.url.empty()) return what;
  return fmt::format("{} {}: {}", opWord(f_.method), base::Quote(f_.url), what);
}

std::vector<Error> TransportError::Unwrap() const {
  if (f_.cause) return {f_.cause};
  return {};
}

// A cancel caused by an expired deadline counts as a timeout too, although its kind is kCanceled.
bool TransportError::Timeout() const {
  return f_.kind == TransportErrorKind::kTimeout || (f_.cause && errors::Is(f_.cause, base::DeadlineExceeded));
}

const TransportError* AsTransportError(const Error& err) { return errors::As<TransportError>(err); }

namespace {
bool hasKind(const Error& err, TransportErrorKind k) {
  const TransportError* t = AsTransportError(err);
  return t && t->Kind() == k;
}
}  // namespace

bool IsDNSError(const Error& err) { return hasKind(err, TransportErrorKind::kDNS); }
bool IsTimeout(const Error& err) {
  // Catches a bare deadline error that no transport error wraps.
  if (errors::Is(err, base::DeadlineExceeded)) return true;
  const TransportError* t = AsTransportError(err);
  return t && t->Timeout();
}
bool IsConnectionRefused(const Error& err) { return hasKind(err, TransportErrorKind::kConnectionRefused); }
bool IsNetworkUnreachable(const Error& err) {
  const TransportError* t = AsTransportError(err);
  // The errno is consulted too, because an error of another kind can still carry ENETUNREACH.
  return t && (t->Kind() == TransportErrorKind::kNetworkUnreachable || t->OSErrno() == ENETUNREACH);
}
bool IsTLSError(const Error& err) { return hasKind(err, TransportErrorKind::kTLS); }
bool IsCertificateError(const Error& err) { return hasKind(err, TransportErrorKind::kCertificate); }

namespace detail {

// Sorts by curl's code first; os_errno refines only connect, send and receive failures.
// CURLE_RECV_ERROR with ECONNRESET gives kConnectionReset, with 0 it gives kConnectionClosed.
TransportErrorKind kindOfCurlResult(int curl_code, int os_errno) {
  auto byErrno = [&](TransportErrorKind fallback) {
    switch (os_errno) {
      case ECONNREFUSED: return TransportErrorKind::kConnectionRefused;
      case ENETUNREACH: return TransportErrorKind::kNetworkUnreachable;
      case EHOSTUNREACH: return TransportErrorKind::kHostUnreachable;
      case ECONNRESET: return TransportErrorKind::kConnectionReset;
      case ETIMEDOUT: return TransportErrorKind::kTimeout;
      default: return fallback;
    }
  };
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    // An unresolved proxy name counts as a DNS failure, not as kProxy.
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportErrorKind::kDNS;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportErrorKind::kTimeout;
    case CURLE_COULDNT_CONNECT:
      return byErrno(TransportErrorKind::kConnect);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return byErrno(TransportErrorKind::kConnectionClosed);
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return TransportErrorKind::kConnectionClosed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    // A CA file that can't be loaded is a problem of the local setup, so it isn't reported as a
    // refused certificate.
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
      return TransportErrorKind::kTLS;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return TransportErrorKind::kCertificate;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return TransportErrorKind::kInvalidRequest;
    case CURLE_PROXY:
      return TransportErrorKind::kProxy;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportErrorKind::kCanceled;
    default:
      return TransportErrorKind::kOther;
  }
}

// Expects the result of a verification that failed: X509_V_OK here means the chain passed and the
// name did not, so calling it after a success would report kHostname.
CertificateProblem certificateProblem(long v) {
  switch (v) {
    // curl checks the name itself once the chain has passed, leaving the result OK or at its
    // initial "not verified" value (1).
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:
      return CertificateProblem::kHostname;
    case X509_V_ERR_CERT_HAS_EXPIRED: return CertificateProblem::kExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID: return CertificateProblem::kNotYetValid;
    // In these cases no chain to a trusted root could be built, self-signed certificates included.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CertificateProblem::kUnknownAuthority;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return CertificateProblem::kHostname;
    default: return CertificateProblem::kOther;
  }
}

}  // namespace detail

namespace httpdetail {

Error transportError(TransportErrorKind kind, const std::string& method, const std::string& url, std::string detail,
                     Error cause) {
  TransportError::Fields f;
  f.kind = kind;
  f.method = method;
  f.url = url;
  f.detail = std::move(detail);
  f.cause = std::move(cause);
  return errors::Make<TransportError>(std::move(f));
}

// The context's own error goes in as the cause, so errors::Is can tell a deadline from a plain
// cancel. With neither it nor fallback set, Message uses the kind's text.
Error contextError(const base::Context& ctx, const std::string& method, const std::string& url, Error fallback) {
  Error cause = ctx.Err();
  if (!cause) cause = fallback;
  return transportError(TransportErrorKind::kCanceled, method, url, "", cause);
}

}  // namespace httpdetail

}  // namespace ormel::platform

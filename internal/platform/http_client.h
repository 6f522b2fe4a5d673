#pragma once
// The HTTPS client: the one wrapper around libcurl. Feature code never calls curl itself.
//
// One exchange (connecting, sending, every redirect hop, reading the reply) runs under the
// client's overall limit (20 s unless set) and under the request context's deadline, the
// earliest winning; ending the context cancels the exchange at once. Connections are pooled
// and reused, except for no-replay requests, which go out once on a fresh connection that is
// closed afterwards (so the transport can never resend them). Reply bodies are read up to a
// per-request size; the rest is cut off and the reply is marked truncated.
//
// Failures that are not replies are TransportError nodes with a kind (DNS, time-out, refused,
// unreachable, TLS, certificate, ...), so callers test kinds, never message texts. An ended
// context gives an error that wraps the context's own error (Canceled or DeadlineExceeded).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"

namespace ormel::platform {

// Header fields in order, names compared without regard to ASCII letter case.
class HTTPHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces every field of that name with one (at the place of the first, else at the end).
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value, "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFoldASCII(std::string_view a, std::string_view b);

inline constexpr size_t kDefaultMaxBody = 4u << 20;  // 4 MiB

struct HTTPResponse;

// Takes a reply body piece by piece instead of keeping it (a download of any size). `begin`
// sees the answered reply's status and headers before any of its body; `write` each piece in
// order, max_body bytes at most in all (the reply is then marked truncated and the rest is not
// read). An error of either ends the exchange there: Do answers the reply with that error as
// its body_error. Both run on the requesting thread.
struct HTTPBodySink {
  std::function<base::Error(const HTTPResponse& head)> begin;
  std::function<base::Error(std::string_view piece)> write;
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;  // absolute http or https URL, sent with its path exactly as written
  HTTPHeaders headers;
  std::string body;  // sent when not empty (and always, as an empty body, for POST, PUT, PATCH)
  bool follow_redirects = true;  // at most 10 hops; 301/302/303 turn into a GET without body
  // Goes out once, on a fresh connection that is never reused; a redirect is not followed.
  bool no_replay = false;
  // Bytes of the reply body kept; a longer body is cut there and the reply marked truncated.
  size_t max_body = kDefaultMaxBody;
  // When its write is set, the body goes to it and the reply's body stays empty.
  HTTPBodySink sink;
  // The client's overall limit does not apply: only the context ends the exchange (a new
  // connection still has 30 s to be made).
  bool no_overall_limit = false;
};

struct HTTPResponse {
  int status = 0;
  HTTPHeaders headers;
  std::string body;
  bool truncated = false;  // the body was longer than max_body
  // The reply's status and headers arrived but reading its body failed.
  base::Error body_error;
  std::string url;  // the URL that gave this reply (after redirects)
};

enum class TransportErrorKind {
  kDNS,                 // the host name could not be resolved
  kTimeout,             // the client's overall limit passed
  kConnectionRefused,   // ECONNREFUSED
  kNetworkUnreachable,  // ENETUNREACH
  kHostUnreachable,     // EHOSTUNREACH
  kConnect,             // any other failure to connect
  kConnectionReset,     // ECONNRESET while sending or reading
  kConnectionClosed,    // the peer closed the connection without (a complete) reply
  kTLS,                 // the TLS handshake failed (the peer may not speak TLS at all)
  kCertificate,         // the server's certificate was refused
  kProxy,               // the proxy could not be used
  kCanceled,            // the request's context ended (the cause is the context's error)
  kInvalidRequest,      // the request could not be made (URL, header field, scheme)
  kOther,
};

// Why a certificate was refused, from the verification result.
enum class CertificateProblem { kNone, kExpired, kNotYetValid, kUnknownAuthority, kHostname, kOther };

class TransportError : public base::ErrorNode {
 public:
  struct Fields {
    TransportErrorKind kind = TransportErrorKind::kOther;
    std::string method;
    std::string url;
    std::string detail;  // curl's (or the dialler's) own description, for logs
    int os_errno = 0;    // the system error of the failed socket call, 0 when none
    int curl_code = 0;
    long verify_result = 0;  // the X.509 verification result of a certificate failure
    CertificateProblem certificate = CertificateProblem::kNone;
    base::Error cause;  // the context's error for kCanceled, a dial hook's error
  };
  explicit TransportError(Fields f) : f_(std::move(f)) {}

  // `Get "http://host/path": connection refused (<detail>)`.
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

  TransportErrorKind Kind() const { return f_.kind; }
  // True for the client's time-out and for a context that ended by its deadline.
  bool Timeout() const;
  int OSErrno() const { return f_.os_errno; }
  int CurlCode() const { return f_.curl_code; }
  long VerifyResult() const { return f_.verify_result; }
  CertificateProblem Certificate() const { return f_.certificate; }
  const std::string& Detail() const { return f_.detail; }
  const std::string& URL() const { return f_.url; }

 private:
  Fields f_;
};

// "no such host", "timeout", "connection refused", "tls handshake failed", "unexpected EOF", ...
// (the text of a kind inside messages).
std::string_view TransportErrorKindText(TransportErrorKind k);

// The first TransportError in err's chain, or nullptr.
const TransportError* AsTransportError(const base::Error& err);
bool IsDNSError(const base::Error& err);
// A time-out of the client or of the context's deadline (a network error that "reports a time-out").
bool IsTimeout(const base::Error& err);
bool IsConnectionRefused(const base::Error& err);
// The system's ENETUNREACH anywhere in the chain.
bool IsNetworkUnreachable(const base::Error& err);
bool IsTLSError(const base::Error& err);
bool IsCertificateError(const base::Error& err);

// The absolute URL a redirect's Location names, resolved against the URL that answered.
base::Result<std::string> ResolveRedirect(const std::string& base, const std::string& location);

// Where a direct connection is dialled: the request URL's host (without brackets) and port.
struct DialTarget {
  std::string host;
  int port = 0;
};

// Dials a direct connection in place of the transport: returns a connected stream socket,
// which the transport owns from then on. When a client has one, every direct connection
// goes through it (name resolution included: the transport resolves nothing itself), each
// time a new connection is needed; requests through a proxy never call it. An error fails
// the request; a TransportError it returns keeps its kind. It runs inside curl's socket
// callback, out of reach of curl's own limits, so ctx is the request's context ending also at
// the client's overall limit: a dial must return when ctx ends (DialTCP does, name lookup
// included). A dial cut short by the overall limit fails the request as a time-out.
using DialFunc = std::function<base::Result<int>(const base::Context& ctx, const DialTarget& target)>;

// The proxy for a request URL: "" for a direct connection, else a proxy URL. Decided once
// per request, before anything is dialled; an error fails the request.
using ProxyFunc = std::function<base::Result<std::string>(const std::string& url)>;

// The standard proxy environment variables: HTTPS_PROXY/https_proxy for https URLs,
// HTTP_PROXY/http_proxy for http, both skipped for hosts matched by NO_PROXY/no_proxy ("*",
// a host or domain with its subdomains, an IP address or CIDR prefix, each with an optional
// port). Loopback hosts and "localhost" are never proxied.
base::Result<std::string> ProxyFromEnvironment(const std::string& url);

// Connects a TCP stream socket to host:port (resolving host when it is not an address, with
// LookupHost of lookup.h) within timeout and the context: the lookup and the connection
// together end at the earlier of the two. Failures are TransportError nodes of the dial.
base::Result<int> DialTCP(const base::Context& ctx, const std::string& host, int port, base::Duration timeout);

struct HTTPClientOptions {
  base::Duration timeout = std::chrono::seconds(20);  // overall limit of one exchange
  // PEM certificates to trust instead of the system's roots (tests); "" for the system's.
  std::string ca_pem;
  ProxyFunc proxy;  // absent: ProxyFromEnvironment
  DialFunc dial;    // absent: the transport resolves and connects itself
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions opts = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // One exchange. An error when no reply arrived; a reply of any status otherwise (a failure
  // while reading its body is the reply's body_error).
  base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& req) const;
  // Closes the pooled idle connections; those of requests in flight close when they end.
  void CloseIdleConnections() const;
  const HTTPClientOptions& Options() const { return opts_; }

  struct Pool;  // pooled curl handles with their connections (opaque)

 private:
  HTTPClientOptions opts_;
  std::shared_ptr<Pool> pool_;
};

namespace detail {
// The kind of a curl result code with the system error of the socket call that failed.
TransportErrorKind kindOfCurlResult(int curl_code, int os_errno);
CertificateProblem certificateProblem(long verify_result);
// ProxyFromEnvironment over given variable values.
struct ProxyEnv {
  std::string http_proxy, https_proxy, no_proxy;
};
base::Result<std::string> proxyFor(const std::string& url, const ProxyEnv& env);
}  // namespace detail

}  // namespace ormel::platform

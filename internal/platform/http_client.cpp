/*
 * Sends HTTP requests over libcurl, with pooled connections, time limits, an optional dial
 * function and an optional sink for streamed bodies. Do turns the request into a hop and loops
 * over redirects itself; runTransfer performs one hop on a curl pair taken from the pool. The curl
 * callbacks of that hop fill one Transfer record on its stack, which is then turned into a reply
 * or a typed error. Failures before the reply's headers are complete are errors; later ones come
 * back inside the reply as its body error. One overall deadline covers the whole redirect chain.
 */
#include "internal/platform/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <tuple>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/platform/http_internal.h"

namespace ormel::platform {

namespace errors = base::errors;
using base::Duration;
using base::Error;
using base::Result;
using httpdetail::contextError;
using httpdetail::splitURL;
using httpdetail::transportError;
using httpdetail::unbracket;
using httpdetail::URLParts;

namespace {

// Owns a curl URL handle for one scope. The handle is null when memory ran out, so users check u
// before setting a URL.
struct CurlURL {
  CURLU* u = curl_url();
  ~CurlURL() { curl_url_cleanup(u); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    // A part the URL does not have also gives an empty string, so callers cannot tell absent from
    // empty.
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

}  // namespace

namespace httpdetail {

Result<URLParts> splitURL(const std::string& url) {
  CurlURL cu;
  if (!cu.u) return base::Fail(errors::New("out of memory"));
  // With no flags curl does not guess a scheme, so "example.com/x" is refused as malformed.
  if (curl_url_set(cu.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return base::Fail(errors::New("malformed URL"));
  }
  URLParts p;
  p.scheme = base::ToLowerASCII(cu.get(CURLUPART_SCHEME));
  p.host = cu.get(CURLUPART_HOST);
  std::string port = cu.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::from_chars(port.data(), port.data() + port.size(), p.port);
  if (p.scheme != "http" && p.scheme != "https") {
    return base::Fail(errors::New(fmt::format("unsupported protocol scheme {}", base::Quote(p.scheme))));
  }
  if (p.host.empty()) return base::Fail(errors::New("no host in request URL"));
  return p;
}

std::string unbracket(std::string_view host) {
  // "[::1]" becomes "::1"; anything else is returned unchanged. The size test comes first because
  // front and back need a non-empty view.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

}  // namespace httpdetail

namespace {

Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  CurlURL cu;
  if (!cu.u || curl_url_set(cu.u, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(cu.u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return base::Fail(errors::New(fmt::format("failed to parse Location header {}", base::Quote(location))));
  }
  return cu.get(CURLUPART_URL);
}

}  // namespace

Result<std::string> ResolveRedirect(const std::string& base, const std::string& location) {
  return resolveLocation(base, location);
}

namespace {

// ---- header field checks: a CR or LF in a value would start a header of its own.

bool validFieldName(std::string_view n) {
  if (n.empty()) return false;
  static constexpr std::string_view kTChar = "!#$%&'*+-.^_`|~";
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kTChar.find(c) != std::string_view::npos;
  });
}

bool validFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    // Without the cast, a byte of 0x80 or more could be negative where char is signed and be
    // refused as a control character. Such bytes and the tab are allowed.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

void globalInit() {
  // curl's global set-up has to happen before handles are used, and only once, even when several
  // threads create clients together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Tells whether the context's deadline is in real time. A deadline on another clock cannot be
// turned into a curl time-out, so limitsFor ignores it.
bool onSystemClock(const base::Context& ctx) {
  return dynamic_cast<const base::SystemClock*>(&ctx.GetClock()) != nullptr;
}

}  // namespace

// ---- the pool: one curl multi handle (which owns the connection cache) with one easy
// handle, used by one request at a time. Sharing one connection cache between threads is not
// safe in libcurl, so each pooled pair keeps its own.

namespace {
// Owned through shared pointers, because the wake-up callback of a running transfer can hold it as
// well. The generation is the pool's count at creation and decides whether the pair may be pooled
// again.
struct CurlPair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  uint64_t generation = 0;
  ~CurlPair() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};
}  // namespace

struct HTTPClient::Pool {
  // Limits only the pairs kept idle; any number may be in use at once.
  static constexpr size_t kMaxIdle = 8;
  std::mutex mu;
  std::vector<std::shared_ptr<CurlPair>> idle;
  uint64_t generation = 0;

  std::shared_ptr<CurlPair> take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // Takes the pair given back last, whose connections are the likeliest to be still open.
        auto p = std::move(idle.back());
        idle.pop_back();
        return p;
      }
    }
    auto p = std::make_shared<CurlPair>();
    p->multi = curl_multi_init();
    p->easy = curl_easy_init();
    // A half-made pair is freed by its destructor; the caller gets null and must check for it.
    if (!p->multi || !p->easy) return nullptr;
    std::lock_guard lock(mu);
    p->generation = generation;
    return p;
  }

  void give(std::shared_ptr<CurlPair> p) {
    // Declared before the lock guard, so it is destroyed after the guard has released the mutex.
    std::shared_ptr<CurlPair> dropped;
    std::lock_guard lock(mu);
    if (p->generation != generation || idle.size() >= kMaxIdle) {
      dropped = std::move(p);  // closed outside the lock
      return;
    }
    idle.push_back(std::move(p));
  }

  void closeIdle() {
    std::vector<std::shared_ptr<CurlPair>> old;
    {
      std::lock_guard lock(mu);
      // Pairs in use are not in the list, so raising the count is what retires them: a pair of
      // generation 0 that is given back when the pool is at 1 is dropped, and its connections
      // close.
      ++generation;
      old.swap(idle);
    }
  }
};

HTTPClient::HTTPClient(HTTPClientOptions opts) : opts_(std::move(opts)), pool_(std::make_shared<Pool>()) {
  globalInit();
  // An empty proxy function means the environment's settings, and a timeout of zero or less means
  // 20 s, so runTransfer can call opts.proxy without a check.
  if (!opts_.proxy) opts_.proxy = ProxyFromEnvironment;
  if (opts_.timeout <= Duration::zero()) opts_.timeout = std::chrono::seconds(20);
}

HTTPClient::~HTTPClient() = default;

void HTTPClient::CloseIdleConnections() const { pool_->closeIdle(); }

namespace {

// One request of a redirect chain. Do rewrites it between transfers, which leaves the caller's
// request untouched.
struct Hop {
  std::string method;
  std::string url;
  std::string body;
  bool send_body = false;
  HTTPHeaders headers;
};

// State the curl callbacks of one transfer share.
struct Transfer {
  const base::Context* ctx = nullptr;
  // The dial function's context: the request's, ending also at the client's overall limit,
  // since a dial runs inside curl's socket callback where curl's own limits cannot stop it.
  const base::Context* dial_ctx = nullptr;
  size_t max_body = 0;
  HTTPResponse resp;
  // seen_status is set by any status line, headers_done only once a final reply's headers are
  // complete. The second decides whether a later failure belongs to the body.
  bool seen_status = false;
  bool headers_done = false;
  // A streamed body: the sink, whether it has seen the head, the bytes given to it and the
  // error that ended it. A reply that Do follows as a redirect never reaches the sink.
  const HTTPBodySink* sink = nullptr;
  bool follows_redirects = false;
  bool sink_began = false;
  size_t streamed = 0;
  Error sink_err;
  const DialFunc* dial = nullptr;
  DialTarget target;
  // Sockets the dial function has already connected; onSockopt looks them up here so that curl
  // does not connect them again.
  std::vector<curl_socket_t> dialled;
  // Kept because curl itself learns only that no socket was opened.
  Error dial_err;
};

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether Do goes on to the reply's Location.
bool followedRedirect(const HTTPResponse& r) { return isRedirect(r.status) && !r.headers.Get("Location").empty(); }

// curl calls this once for each header line, the status line and the closing empty line included.
// Returning anything but the full length ends the transfer with a write error.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx reply comes before the final one).
    t->resp.headers = HTTPHeaders();
    t->headers_done = false;
    t->seen_status = true;
    size_t sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      // Reads at most three digits: "HTTP/1.1 200 OK" gives 200. A line without a space leaves the
      // status at 0.
      std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), status);
    }
    t->resp.status = status;
    return len;
  }
  if (line.empty()) {
    // An interim status such as 100 also ends with an empty line but is not the reply; 101 is,
    // since no other status follows it.
    if (t->seen_status && (t->resp.status >= 200 || t->resp.status == 101)) t->headers_done = true;
    // The sink sees the head once, and even a reply without a body reaches begin. A redirect that
    // Do will follow is kept from it, so the sink gets only the reply that is finally returned.
    if (t->headers_done && t->sink && !t->sink_began && !(t->follows_redirects && followedRedirect(t->resp))) {
      t->sink_began = true;
      if (t->sink->begin) {
        if (Error e = t->sink->begin(t->resp)) {
          t->sink_err = std::move(e);
          return 0;  // ends the transfer before the body
        }
      }
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->resp.headers.Empty()) {
    return len;  // an obsolete folded line: ignored, as strict parsers do
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  std::string value = base::Trim(line.substr(colon + 1), " \t");
  t->resp.headers.Add(std::move(name), std::move(value));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->sink && t->sink_began) {
    // Taking the smaller value first keeps the unsigned subtraction from wrapping. With max_body
    // 10, 8 bytes already streamed and 5 arriving, room is 2: two bytes are written, the reply is
    // marked truncated and the transfer ends.
    size_t room = t->max_body - std::min(t->max_body, t->streamed);
    size_t piece = std::min(len, room);
    if (piece > 0) {
      if (Error e = t->sink->write(std::string_view(data, piece))) {
        t->sink_err = std::move(e);
        return 0;
      }
      t->streamed += piece;
    }
    if (len > room) {
      t->resp.truncated = true;
      return 0;
    }
    return len;
  }
  if (t->sink) return len;  // the body of a redirect that is followed
  size_t room = t->max_body - std::min(t->max_body, t->resp.body.size());
  // A body of exactly max_body bytes is not truncated; only a byte beyond it is.
  if (len > room) {
    t->resp.body.append(data, room);
    t->resp.truncated = true;
    return 0;  // stops the transfer: the rest is not read
  }
  t->resp.body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero answer makes curl stop with CURLE_ABORTED_BY_CALLBACK, which runTransfer turns into
  // the context's error.
  return t->ctx->Err() ? 1 : 0;
}

curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (t->dial && *t->dial && purpose == CURLSOCKTYPE_IPCXN) {
    // The address curl offers is ignored, because it is only the placeholder from CONNECT_TO; the
    // dial function gets the real host and port. The call blocks the transfer loop, so only
    // dial_ctx can end it early.
    auto fd = (*t->dial)(*t->dial_ctx, t->target);
    if (!fd) {
      t->dial_err = fd.error();
      return CURL_SOCKET_BAD;
    }
    t->dialled.push_back(*fd);
    return *fd;
  }
  // The close-on-exec flag keeps the socket out of programs this process starts.
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int onSockopt(void* user, curl_socket_t fd, curlsocktype) {
  auto* t = static_cast<Transfer*>(user);
  // For a dialled socket curl must skip its own connect, which would go to the placeholder
  // address.
  if (std::find(t->dialled.begin(), t->dialled.end(), fd) != t->dialled.end()) return CURL_SOCKOPT_ALREADY_CONNECTED;
  return CURL_SOCKOPT_OK;
}

struct SList {
  curl_slist* l = nullptr;
  ~SList() { curl_slist_free_all(l); }
  bool add(const std::string& s) {
    // On failure append returns null and leaves the old list alone, so l is replaced only on
    // success and the list is still freed.
    curl_slist* n = curl_slist_append(l, s.c_str());
    if (!n) return false;
    l = n;
    return true;
  }
};

// The host part of a URL in lower case without port or brackets, for the redirect check.
std::string hostOf(const std::string& url) {
  auto p = splitURL(url);
  // A URL that cannot be split gives an empty host.
  if (!p) return {};
  return base::ToLowerASCII(unbracket(p->host));
}

bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  // The dot before the suffix matters: "api.example.com" belongs to "example.com", but
  // "badexample.com" does not.
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

}  // namespace

namespace {

constexpr Duration kConnectLimit = std::chrono::seconds(30);

// The time one transfer may take and which side set it. context_bound makes a curl time-out come
// back as the context's error instead of the client's own.
struct TransferLimits {
  Duration overall_left;
  bool context_bound = false;
  bool unlimited = false;  // neither the client's limit nor a deadline of the context
  Duration limit;
};

// The zero time as overall deadline: the exchange has no overall limit.
TransferLimits limitsFor(const base::Context& ctx, base::Time overall_deadline) {
  TransferLimits l;
  l.unlimited = overall_deadline.IsZero();
  l.overall_left = l.unlimited ? Duration::max() : overall_deadline.Sub(base::RealClock().Now());
  l.limit = l.overall_left;
  // The shorter limit wins: with 20 s left overall, a context deadline in 5 s gives 5 s and
  // context_bound, while one in 60 s leaves 20 s. Without an overall limit the start value is the
  // largest duration, so any deadline of the context is shorter.
  if (auto dl = ctx.Deadline(); dl && onSystemClock(ctx)) {
    Duration left = dl->Sub(ctx.GetClock().Now());
    if (left < l.limit) {
      l.limit = left;
      l.context_bound = true;
      l.unlimited = false;
    }
  }
  return l;
}

Result<HTTPResponse> runTransfer(const base::Context& ctx, const HTTPClientOptions& opts, HTTPClient::Pool& pool,
                                 const Hop& hop, const HTTPRequest& req, base::Time overall_deadline);

}  // namespace

Result<HTTPResponse> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& req) const {
  if (ctx.Err()) return base::Fail(contextError(ctx, req.method, req.url, {}));
  // Fixed once, before the loop, so each redirect uses up the same time instead of starting
  // afresh.
  base::Time overall_deadline = req.no_overall_limit ? base::Time{} : base::RealClock().Now().Add(opts_.timeout);
  Hop hop{req.method.empty() ? "GET" : req.method, req.url, req.body, false, req.headers};
  // POST, PUT and PATCH send a body even when it is empty, so the server sees a length of 0.
  hop.send_body = !hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  // Later hops are compared with this first host, not with the hop before. Headers removed on the
  // way do not come back, even if the chain returns here.
  const std::string first_host = hostOf(req.url);
  for (int hops = 0;; ++hops) {
    auto r = runTransfer(ctx, opts_, *pool_, hop, req, overall_deadline);
    if (!r) return r;
    // A redirect that is not to be followed is an ordinary reply for the caller, as is one without
    // a Location.
    if (!req.follow_redirects || req.no_replay || !isRedirect(r->status)) return r;
    std::string loc = r->headers.Get("Location");
    if (loc.empty()) return r;
    // Ten redirects are followed; if the eleventh reply redirects again, the request fails.
    if (hops >= 10) {
      return base::Fail(transportError(TransportErrorKind::kOther, hop.method, r->url, "stopped after 10 redirects"));
    }
    auto next = resolveLocation(hop.url, loc);
    if (!next) return base::Fail(transportError(TransportErrorKind::kOther, hop.method, hop.url, next.error().Message()));
    // These three go on as a GET without a body, though HEAD stays HEAD. 307 and 308 repeat the
    // method and body unchanged.
    if (r->status == 301 || r->status == 302 || r->status == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body.clear();
      hop.send_body = false;
      hop.headers.Del("Content-Length");
    }
    hop.url = *next;
    // Credentials go on only to the same host or its subdomains.
    if (!isDomainOrSubdomain(hostOf(hop.url), first_host)) {
      for (std::string_view h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) hop.headers.Del(h);
    }
  }
}

namespace {

Result<HTTPResponse> runTransfer(const base::Context& ctx, const HTTPClientOptions& opts, HTTPClient::Pool& pool,
                                 const Hop& hop, const HTTPRequest& req, base::Time overall_deadline) {
  const std::string& method = hop.method;
  const std::string& url = hop.url;
  auto fail = [&](TransportErrorKind k, std::string detail) {
    return base::Fail(transportError(k, method, url, std::move(detail)));
  };

  // The URL, headers and proxy are checked before a pair is taken, so a bad request costs no
  // connection.
  auto parts = splitURL(url);
  if (!parts) return fail(TransportErrorKind::kInvalidRequest, parts.error().Message());
  for (const auto& [name, value] : hop.headers.Fields()) {
    if (!validFieldName(name)) return fail(TransportErrorKind::kInvalidRequest, "invalid header field name " + base::Quote(name));
    if (!validFieldValue(value)) return fail(TransportErrorKind::kInvalidRequest, "invalid header field value for " + base::Quote(name));
  }
  auto proxy = opts.proxy(url);
  if (!proxy) return base::Fail(transportError(TransportErrorKind::kProxy, method, url, "", proxy.error()));

  TransferLimits lim = limitsFor(ctx, overall_deadline);
  // Has to be caught here, because curl reads a time-out of 0 as no limit at all.
  if (lim.limit <= Duration::zero()) {
    if (lim.context_bound) return base::Fail(contextError(ctx, method, url, base::DeadlineExceeded));
    return fail(TransportErrorKind::kTimeout, "Client.Timeout exceeded");
  }

  auto pair = pool.take();
  if (!pair) return fail(TransportErrorKind::kOther, "curl could not be initialised");
  CURL* e = pair->easy;
  // Clears the options of the request before; open connections survive, as the multi handle holds
  // them.
  curl_easy_reset(e);

  Transfer t;
  t.ctx = &ctx;
  t.max_body = req.max_body;
  // A sink counts only with a write function; its begin function may be missing.
  if (req.sink.write) {
    t.sink = &req.sink;
    t.follows_redirects = req.follow_redirects && !req.no_replay;
  }
  t.resp.url = url;
  base::Context dial_ctx = ctx;
  base::CancelFunc dial_cancel = [] {};
  // With a proxy, curl makes the connection to the proxy itself and the dial function is not used.
  if (opts.dial && proxy->empty()) {
    t.dial = &opts.dial;
    t.target = DialTarget{unbracket(parts->host), parts->port};
    base::Time dial_deadline = lim.unlimited ? base::RealClock().Now().Add(kConnectLimit) : overall_deadline;
    std::tie(dial_ctx, dial_cancel) = base::WithDeadline(ctx, dial_deadline, &base::RealClock());
  }
  t.dial_ctx = &dial_ctx;
  // Releases the dial context on every way out of the function, early returns included.
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } dial_cancel_on_exit{dial_cancel};

  char errbuf[CURL_ERROR_SIZE] = {0};
  SList headers, connect_to;
  bool has_accept = false, has_type = false, has_encoding = false;
  for (const auto& [name, value] : hop.headers.Fields()) {
    has_accept = has_accept || EqualFoldASCII(name, "Accept");
    has_type = has_type || EqualFoldASCII(name, "Content-Type");
    has_encoding = has_encoding || EqualFoldASCII(name, "Accept-Encoding");
    // curl drops a header written as "Name:" and sends an empty one only for "Name;", hence the
    // two forms.
    if (!headers.add(value.empty() ? name + ";" : name + ": " + value)) return fail(TransportErrorKind::kOther, "out of memory");
  }
  // curl's own defaults that the request did not ask for.
  if (!has_accept) headers.add("Accept:");
  // Without this curl would label a posted body as form data.
  if (!has_type) headers.add("Content-Type:");
  headers.add("Expect:");

  auto ms = [](Duration d) {
    // Rounds up and never gives less than 1, since 0 would switch the limit off: 0.2 ms becomes 1
    // ms.
    return static_cast<long>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
  };
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Keeps curl from folding "/../" and "/./" in the path, so the server gets the path as written.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Signals would be unsuitable for a time-out in a program with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Do follows redirects itself, to control method, headers and the sink.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, lim.unlimited ? 0L : ms(lim.limit));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(std::min<Duration>(lim.limit, kConnectLimit)));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // An empty string means a direct connection, and also stops curl from reading the proxy
  // variables of the environment itself.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());
  // Otherwise the proxy's own reply to CONNECT would reach onHeader and look like a reply of the
  // server.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // curl unpacks the body when it asked for the encoding here, so max_body counts unpacked bytes.
  // A request with its own Accept-Encoding gets the body as it was sent.
  if (!has_encoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_blob ca{};
  if (!opts.ca_pem.empty()) {
    ca.data = const_cast<char*>(opts.ca_pem.data());
    ca.len = opts.ca_pem.size();
    // curl reads the certificates straight from opts, which must stay unchanged until the transfer
    // is over.
    ca.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    // Clearing the directory leaves the given certificates as the only roots, without the
    // system's.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (req.no_replay) {
    // curl may send a request again when a reused connection turns out to be dead. A new
    // connection rules that out, and closing it afterwards keeps it from later requests.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (t.dial) {
    // Skips curl's own name resolution: the dial function connects, curl only sees a number.
    std::string numeric = parts->host.starts_with('[') ? "[::1]" : "127.0.0.1";
    connect_to.add(fmt::format("{}:{}:{}:{}", parts->host, parts->port, numeric, parts->port));
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.l);
  }
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSockopt);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  // curl calls onProgress only when this is 0.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  // A GET with a body falls through to the third branch, where it is set up as a POST and then
  // renamed.
  if (method == "GET" && !hop.send_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Tells curl to expect no body; with only the method name changed it would wait for the bytes
    // a HEAD reply announces but never sends.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (hop.send_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The explicit size allows zero bytes inside the body. curl does not copy the data, so hop
    // must outlive the transfer.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body.data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.l);

  // Run the transfer, woken at once when the context ends.
  if (curl_multi_add_handle(pair->multi, e) != CURLM_OK) return fail(TransportErrorKind::kOther, "curl multi add failed");
  // The callback may run on another thread; its own pointer keeps the multi handle alive for a
  // late wake-up.
  std::shared_ptr<CurlPair> keep = pair;
  uint64_t sub = ctx.Done().Subscribe([keep] { curl_multi_wakeup(keep->multi); });
  bool ended_by_context = false;
  int running = 1;
  CURLMcode mc = CURLM_OK;
  while (true) {
    mc = curl_multi_perform(pair->multi, &running);
    if (mc != CURLM_OK || running == 0) break;
    // Checked after each perform, so a transfer that has just finished counts as finished even if
    // the context ended meanwhile.
    if (ctx.Err()) {
      ended_by_context = true;
      break;
    }
    // Waits for socket activity, a wake-up or at most one second.
    mc = curl_multi_poll(pair->multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) break;
  }
  ctx.Done().Unsubscribe(sub);
  CURLcode rc = CURLE_OK;
  bool done = false;
  int left = 0;
  // The transfer's result comes only through this queue; perform itself reports nothing about it.
  while (CURLMsg* msg = curl_multi_info_read(pair->multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      rc = msg->data.result;
      done = true;
    }
  }
  // Read before the handle is reset and given back, after which another request may be using it.
  long os_errno = 0, verify = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verify);
  curl_multi_remove_handle(pair->multi, e);
  // Callbacks must not point at this frame once it is gone.
  curl_easy_reset(e);
  // From here on neither pair nor e may be used; what follows works on the values copied above.
  pool.give(std::move(pair));

  if (!done && !ended_by_context) {
    return fail(TransportErrorKind::kOther, mc != CURLM_OK ? curl_multi_strerror(mc) : "transfer did not finish");
  }
  // The context can end a transfer in three ways: the loop saw it, onProgress stopped curl, or
  // curl's timer ran out on the context's deadline. All three give the same kind of error.
  if (ended_by_context || (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) ||
      (rc == CURLE_OPERATION_TIMEDOUT && lim.context_bound)) {
    return base::Fail(contextError(ctx, method, url, base::DeadlineExceeded));
  }
  // An error from the sink is not a fault of the transport, so the caller gets the reply with that
  // error attached.
  if (rc == CURLE_WRITE_ERROR && t.sink_err) {
    t.resp.body_error = t.sink_err;
    return std::move(t.resp);
  }
  // Stopping at max_body shows up in curl as a write error but counts as success, with truncated
  // set.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.resp.truncated)) {
    if (!t.headers_done && !t.seen_status) return fail(TransportErrorKind::kConnectionClosed, "no reply");
    return std::move(t.resp);
  }

  TransportError::Fields f;
  f.method = method;
  f.url = url;
  f.curl_code = rc;
  f.os_errno = static_cast<int>(os_errno);
  // The buffer usually says more than the general text for the code, but curl may leave it empty.
  f.detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  f.kind = detail::kindOfCurlResult(rc, f.os_errno);
  if (f.kind == TransportErrorKind::kTimeout && !lim.context_bound) f.detail += " (Client.Timeout exceeded)";
  // The order matters: dial_ctx ends with ctx too, so the caller's context is tested first and
  // only then the client's own limit.
  if (t.dial_err && ctx.Err()) return base::Fail(contextError(ctx, method, url, base::DeadlineExceeded));
  if (t.dial_err && dial_ctx.Err()) {
    // The overall limit passed while dialling (connecting or resolving): a time-out.
    f.kind = TransportErrorKind::kTimeout;
    f.os_errno = 0;
    f.detail = "Client.Timeout exceeded while dialing";
    f.cause = t.dial_err;
  } else if (t.dial_err) {
    // A typed error from the dial function keeps its kind and error number; any other counts as a
    // failed connection. The cause carries the message, so curl's text is dropped.
    const TransportError* inner = AsTransportError(t.dial_err);
    f.kind = inner ? inner->Kind() : TransportErrorKind::kConnect;
    f.os_errno = inner ? inner->OSErrno() : 0;
    f.detail.clear();
    f.cause = t.dial_err;
  }
  if (f.kind == TransportErrorKind::kCertificate) {
    f.verify_result = verify;
    f.certificate = detail::certificateProblem(verify);
  }
  Error err = errors::Make<TransportError>(std::move(f));
  // The head has already arrived, so a connection lost in the middle of a 200 reply returns status
  // 200, the body read so far and body_error. Callers must check body_error as well as the result.
  if (t.headers_done) {
    t.resp.body_error = err;
    return std::move(t.resp);
  }
  return base::Fail(err);
}

}  // namespace

}  // namespace ormel::platform

/*
 * Runs one httplib server per listener, each on its own thread, and answers requests from a rule
 * table the listeners share. A request passes the pre-routing hook and reaches State::serve, which
 * rebuilds it as a LoggedRequest, logs it and picks a reply under mu, then runs handlers, waits
 * and writes with that lock released. The listener list has its own mutex, and stopped listeners
 * stay in it, so indexes and raw pointers remain usable. Stopping cancels a listener's context
 * first, which ends gates and delays, and then shuts sockets down until the server thread has
 * finished.
 */
#include "tools/fakebackend/fake_backend.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <variant>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "internal/base/context.h"

namespace ormel::tools {
namespace {

using base::Error;
using base::Result;
namespace errors = base::errors;

// Enough for every reply of a test to wait at a gate at once.
constexpr size_t kWorkersPerListener = 32;

// Carries a multipart request's Content-Type past httplib's body reader (see AddListener).
constexpr char kHiddenContentType[] = "X-Fake-Backend-Multipart-Type";

// Changes A to Z and passes other bytes through, so the result does not depend on the locale.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  // Besides being quicker, this keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// "api/v1/ping" becomes "/api/v1/ping" and "" becomes "/", while the wildcard "*" stays as it is.
// Rules and log queries both go through here, so the two spellings compare equal.
std::string normalizePath(std::string path) {
  if (path != "*" && (path.empty() || path[0] != '/')) path.insert(path.begin(), '/');
  return path;
}

// How well a rule's method and path fit a request; -1 when they do not.
int fit(std::string_view rule_method, std::string_view rule_path, std::string_view method,
        std::string_view path, std::string_view target) {
  // The path decides first: 20 with a query, 10 without, 0 for "*". An exact method adds 1, too
  // little to cross a path step, so "*" on "/p" (10) beats GET on "*" (1).
  int score = 0;
  if (rule_path == "*") {
  } else if (rule_path.find('?') != std::string_view::npos) {
    // Compared as text, so "/p?a=1&b=2" does not fit a request for "/p?b=2&a=1".
    if (rule_path != target) return -1;
    score += 20;
  } else {
    if (rule_path != path) return -1;
    score += 10;
  }
  if (rule_method != "*") {
    if (rule_method != method) return -1;
    score += 1;
  }
  return score;
}

void blockSigpipe() {
  // A peer that closes early must fail the write, not end the test process; the server's
  // worker threads start from this thread and inherit the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Ports are stored in network byte order. Other address families, such as Unix sockets, give -1,
// which equals no real port.
int portOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return -1;
}

// Shuts down the connected sockets of this process whose local port is local_port and, when
// peer_port is not -1, whose peer port is peer_port. httplib does not hand its connection
// sockets out, so they are found among the process's descriptors.
void shutdownSockets(int local_port, int peer_port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that reads this directory.
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(d)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Fails for descriptors that are not sockets, which filters out files and pipes.
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (portOf(local) != local_port) continue;
    // The listening socket has the same local port but no peer, so it fails here and keeps
    // accepting. A client socket in this process has the server's port as its peer port, not its
    // local one, and was passed over above.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (peer_port != -1 && portOf(peer) != peer_port) continue;
    ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  ::closedir(d);
}

void dropConnection(const httplib::Request& req) {
  if (req.ssl) {
    // A TLS request carries its SSL object, which names the exact descriptor; a plain one must be
    // found by its pair of ports. Either way the socket is shut down but not closed, because
    // httplib still owns the descriptor and closes it later.
    int fd = SSL_get_fd(req.ssl);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
  shutdownSockets(req.local_port, req.remote_port);
}

// Empties the calling thread's OpenSSL error queue, oldest entry first, joined with "; ". The
// result is empty when nothing was queued.
std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Loads the certificate chain and key into the server's context; false with why on failure.
bool setupTLS(SSL_CTX& ctx, const ListenerOptions& o, std::string& why) {
  // The queue belongs to the thread and outlives calls, so older entries would otherwise turn up
  // in why.
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  // The BIO reads the string in place without copying it, so o must stay unchanged until BIO_free.
  BIO* b = BIO_new_mem_buf(o.cert_chain_pem.data(), static_cast<int>(o.cert_chain_pem.size()));
  X509* leaf = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
  bool ok = leaf && SSL_CTX_use_certificate(&ctx, leaf) == 1;
  // The context holds its own reference after a successful call, so ours is released on both
  // paths; X509_free accepts null.
  X509_free(leaf);
  while (ok) {
    // Each read goes on where the last one ended in the BIO, so the certificates after the leaf
    // are added in file order.
    X509* extra = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    if (!extra) {
      ERR_clear_error();  // the end of the chain reads as an error
      break;
    }
    ok = SSL_CTX_add0_chain_cert(&ctx, extra) == 1;
    // The add0 call takes ownership when it succeeds; freeing the certificate then would leave the
    // context with a dangling pointer.
    if (!ok) X509_free(extra);
  }
  BIO_free(b);
  if (!ok) {
    why = "certificate chain: " + sslErrors();
    return false;
  }
  b = BIO_new_mem_buf(o.key_pem.data(), static_cast<int>(o.key_pem.size()));
  EVP_PKEY* key = b ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  // The certificate is already in the context, so a key that belongs to another certificate is
  // refused here and not at the first handshake.
  ok = key && SSL_CTX_use_PrivateKey(&ctx, key) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
  EVP_PKEY_free(key);
  if (!ok) {
    why = "private key: " + sslErrors();
    return false;
  }
  return true;
}

// Listener, method and path together identify a rule. A set handler takes precedence over replies.
struct Rule {
  size_t listener;
  std::string method;
  std::string path;
  std::vector<Reply> replies;
  // Index of the reply for the next request; it runs from 0 to replies.size() and stops there.
  size_t next = 0;
  Handler handler;
  // Order of adding, set by addRule; it breaks ties between rules of equal score.
  uint64_t seq = 0;
};

// Owned by State through a unique_ptr, so its address stays the same while the server's handlers
// and thread hold raw pointers to it.
struct Listener {
  size_t index = 0;
  std::string base_url;
  bool tls = false;
  int port = 0;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // Fired by the server thread as its last step, once listen_after_bind has returned.
  base::Signal finished;
  // Ends when the listener stops, releasing the replies that wait.
  base::Context ctx;
  base::CancelFunc cancel;
  // Held for the whole of Stop, so a second caller returns after the listener has really stopped,
  // not merely after someone began stopping it.
  std::mutex stop_mu;
  bool stopped = false;

  void Stop() {
    std::lock_guard lock(stop_mu);
    if (stopped) return;
    stopped = true;
    // Must come before the wait below: a worker held at a gate would otherwise keep the server
    // from finishing.
    cancel();
    // stop() only works once the accept loop runs, and may be called only once; kept-alive
    // and half-read connections would hold the workers for seconds, so they are shut down
    // until the server has finished.
    bool stop_sent = false;
    for (;;) {
      // A listener stopped right after it was started may not have reached its accept loop yet;
      // the loop then looks again 10 ms later.
      if (!stop_sent && server->is_running()) {
        server->stop();
        stop_sent = true;
      }
      // Repeated on each round, because a connection accepted just before the stop may show up
      // after the first pass. The -1 means whatever the peer port is.
      if (stop_sent) shutdownSockets(port, -1);
      if (finished.WaitFor(std::chrono::milliseconds(10))) break;
    }
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

// Compares folded bytes as unsigned, so bytes above 0x7f order the same whether char is signed or
// not. A name sorts before a longer one it begins: "X-A" before "X-AB".
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(lowerASCII(x)) < static_cast<unsigned char>(lowerASCII(y));
  });
}

// A header sent with an empty value also gives ""; HasHeader tells the two cases apart.
std::string LoggedRequest::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool LoggedRequest::HasHeader(std::string_view name) const { return headers.contains(name); }

std::string LoggedRequest::Target() const { return query.empty() ? path : path + "?" + query; }

Reply FakeBackend::NotFoundReply() { return Reply::Json(404, R"({"error":"not found"})"); }

// Two mutexes split the state, and no method here holds both at once: mu for scripting and the
// log, listeners_mu for the list and the closed flag.
struct FakeBackend::State {
  const base::Clock* clock = nullptr;

  mutable std::mutex mu;  // rules, default reply, log
  mutable std::condition_variable log_cv;
  std::vector<Rule> rules;
  // Not reset by ClearRules, so a later rule has a higher number than the ones before it.
  uint64_t next_seq = 0;
  Reply default_reply = NotFoundReply();
  std::vector<LoggedRequest> log;

  mutable std::mutex listeners_mu;
  std::vector<std::unique_ptr<Listener>> listeners;  // never shrinks: pointers stay valid
  // Set by Stop and checked by AddListener under the same lock, so no listener can slip in after
  // Stop has collected its list.
  bool closed = false;

  void addRule(Rule r) {
    // Done before the search, so that "api/v1/x" replaces a rule added for "/api/v1/x".
    r.path = normalizePath(std::move(r.path));
    std::lock_guard lock(mu);
    // A replacement takes a new number too, and so counts as the latest; its sequence starts again
    // at the first reply.
    r.seq = next_seq++;
    auto it = std::find_if(rules.begin(), rules.end(), [&](const Rule& x) {
      return x.listener == r.listener && x.method == r.method && x.path == r.path;
    });
    if (it != rules.end()) {
      *it = std::move(r);
    } else {
      rules.push_back(std::move(r));
    }
  }

  // The reply for a request, or the handler that makes it. Called with mu held.
  std::variant<Reply, Handler> pick(const LoggedRequest& r) {
    // Compares the request with each rule for its listener and keeps the best. The result is a
    // copy, because the caller uses it after mu is released, when the rule may be gone.
    std::string target = r.Target();
    Rule* best = nullptr;
    int best_score = -1;
    for (auto& rule : rules) {
      if (rule.listener != kAllListeners && rule.listener != r.listener) continue;
      int score = fit(rule.method, rule.path, r.method, r.path, target);
      if (score < 0) continue;
      // More than the 21 that fit gives at most, so "*" on "*" for one listener (100) beats GET on
      // "/p?q=1" for all listeners (21).
      if (rule.listener != kAllListeners) score += 100;
      // An equal score implies an earlier match, since best_score starts at -1 and scores are 0 or
      // more; best is therefore not null here.
      if (score > best_score || (score == best_score && rule.seq > best->seq)) {
        best = &rule;
        best_score = score;
      }
    }
    if (!best) return default_reply;
    if (best->handler) return best->handler;
    if (best->replies.empty()) return default_reply;
    // With three replies, next goes 0, 1, 2, 3 and stays at 3, while i goes 0, 1, 2, 2: the last
    // reply repeats.
    size_t i = std::min(best->next, best->replies.size() - 1);
    if (best->next < best->replies.size()) best->next++;
    return best->replies[i];
  }

  // Runs on a worker thread of the listener, several at a time, so shared state is touched under
  // mu alone.
  void serve(Listener* l, const httplib::Request& req, httplib::Response& res) {
    LoggedRequest r;
    r.listener = l->index;
    r.base_url = l->base_url;
    r.tls = l->tls;
    r.remote_addr = req.remote_addr;
    r.method = req.method;
    size_t q = req.target.find('?');
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    if (auto hidden = r.headers.find(kHiddenContentType); hidden != r.headers.end()) {
      r.headers.erase("Content-Type");
      r.headers.emplace("Content-Type", hidden->second);
      r.headers.erase(hidden);
    }
    // httplib adds the connection's addresses as headers of its own, after the received ones.
    auto unadd = [&](const char* name, const std::string& value) {
      auto [lo, hi] = r.headers.equal_range(name);
      for (auto it = hi; it != lo;) {
        --it;
        if (it->second == value) {
          r.headers.erase(it);
          return;
        }
      }
    };
    unadd("REMOTE_ADDR", req.remote_addr);
    unadd("REMOTE_PORT", std::to_string(req.remote_port));
    unadd("LOCAL_ADDR", req.local_addr);
    unadd("LOCAL_PORT", std::to_string(req.local_port));
    r.body = req.body;
    r.received = clock->Now();

    std::variant<Reply, Handler> choice;
    {
      // One lock covers both steps, so requests stand in the log in the same order in which they
      // use up a sequence.
      std::lock_guard lock(mu);
      log.push_back(r);
      choice = pick(r);
    }
    // Comes after the lock is released, so a woken waiter can take mu at once.
    log_cv.notify_all();

    Reply reply;
    if (auto* h = std::get_if<Handler>(&choice)) {
      try {
        // Runs without mu, so the handler may add rules or read the log without deadlock.
        reply = (*h)(r);
      } catch (const std::exception& e) {
        // An exception text that is not valid UTF-8 would make dump throw in turn; the replace
        // mode substitutes those bytes.
        reply = Reply::Json(500, nlohmann::json{{"error", "handler failed"}, {"message", e.what()}}.dump(
                                     -1, ' ', false, nlohmann::json::error_handler_t::replace));
      } catch (...) {
        reply = Reply::Json(500, R"({"error":"handler failed"})");
      }
    } else {
      reply = std::get<Reply>(std::move(choice));
    }

    // Ends when the gate fires or the listener stops, whichever comes first; the check after the
    // delay tells which reply to drop.
    if (reply.hold) base::Signal::WaitAny({*reply.hold, l->ctx.Done()});
    if (reply.delay > base::Duration::zero() && !l->ctx.Err()) clock->Sleep(l->ctx, reply.delay);
    if (reply.drop || l->ctx.Err()) {
      // A stopping listener drops what still waits, as a server going away would.
      dropConnection(req);
      res.status = 500;
      return;
    }
    res.status = reply.status;
    bool has_type = false;
    for (const auto& [k, v] : reply.headers) {
      res.set_header(k, v);
      // Remembers a type the script gave, so that the JSON default below does not add a second
      // one.
      has_type = has_type || equalFold(k, "Content-Type");
    }
    if (reply.stream) {
      streamBody(l->ctx, reply, res, has_type);
      return;
    }
    res.body = std::move(reply.body);
    if (!has_type && !res.body.empty()) res.set_header("Content-Type", "application/json");
  }

  // The providers run after serve has returned and its Reply is gone, so they capture ctx and next
  // by value.
  static void streamBody(const base::Context& ctx, const Reply& reply, httplib::Response& res, bool has_type) {
    const std::string type = has_type ? res.get_header_value("Content-Type") : "application/octet-stream";
    auto next = reply.stream;
    if (reply.stream_length < 0) {
      // The offset is ignored: the stream function keeps its own place, and each call sends one
      // piece.
      res.set_chunked_content_provider(type, [ctx, next](size_t, httplib::DataSink& sink) {
        std::string piece;
        if (!next(ctx, piece)) return false;
        if (piece.empty()) {
          sink.done();
          return true;
        }
        return sink.write(piece.data(), piece.size());
      });
      return;
    }
    // httplib calls the provider until the announced length is written. With a length of 10 and
    // pieces of 4, 4 and 2 bytes it runs three times.
    res.set_content_provider(static_cast<size_t>(reply.stream_length), type,
                             [ctx, next](size_t, size_t, httplib::DataSink& sink) {
                               std::string piece;
                               // A body shorter than announced ends the connection early.
                               if (!next(ctx, piece) || piece.empty()) return false;
                               return sink.write(piece.data(), piece.size());
                             });
  }
};

FakeBackend::FakeBackend(const base::Clock& clock) : s_(std::make_shared<State>()) {
  s_->clock = &clock;
}

FakeBackend::~FakeBackend() { Stop(); }

Result<std::string> FakeBackend::AddListener(const ListenerOptions& opts) {
  // One of the two fields is enough to ask for TLS, so a half-filled set of options fails below
  // and does not quietly serve plain HTTP.
  bool tls = !opts.cert_chain_pem.empty() || !opts.key_pem.empty();
  if (tls && (opts.cert_chain_pem.empty() || opts.key_pem.empty())) {
    return base::Fail(errors::New("TLS listener needs both a certificate chain and a key"));
  }
  auto l = std::make_unique<Listener>();
  l->tls = tls;
  std::tie(l->ctx, l->cancel) = base::WithCancel(base::Background());
  try {
    if (tls) {
      std::string why;
      // The constructor runs this callback before it returns, so capturing opts and why by
      // reference is enough.
      l->server = std::make_unique<httplib::SSLServer>(
          [&](SSL_CTX& ctx) { return setupTLS(ctx, opts, why); });
      if (!l->server->is_valid()) {
        l->cancel();
        return base::Fail(errors::New("TLS listener: " + why));
      }
    } else {
      l->server = std::make_unique<httplib::Server>();
    }
  } catch (const std::exception& e) {
    l->cancel();
    return base::Fail(errors::Errorf("listener: {}", e.what()));
  }

  httplib::Server& srv = *l->server;
  // httplib takes ownership of the pool. A waiting reply occupies a worker, so each listener has a
  // pool of its own.
  srv.new_task_queue = [] { return new httplib::ThreadPool(kWorkersPerListener); };
  // SO_REUSEADDR only: httplib's default SO_REUSEPORT would let two listeners share a port.
  srv.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  srv.set_keep_alive_max_count(100);
  State* s = s_.get();
  // State owns the listener, which owns the server and this handler; a shared_ptr to State in the
  // capture would be a cycle that keeps it alive.
  Listener* lp = l.get();
  httplib::Server::Handler h = [s, lp](const httplib::Request& req, httplib::Response& res) {
    s->serve(lp, req, res);
  };
  // httplib reads a multipart body into its parts and drops the body itself, but the log must
  // hold what was sent: the type is hidden from it while the body is read (pre-routing runs
  // before that) and put back in serve. The request object is httplib's own, not const.
  srv.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    if (req.is_multipart_form_data()) {
      auto& r = const_cast<httplib::Request&>(req);
      std::string type = r.get_header_value("Content-Type");
      r.headers.erase("Content-Type");
      r.headers.emplace("Content-Type", "application/octet-stream");
      r.headers.emplace(kHiddenContentType, std::move(type));
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The pattern takes every path, leaving the choice to pick. httplib sends HEAD requests to the
  // Get handlers as well.
  srv.Get(".*", h);
  srv.Post(".*", h);
  srv.Put(".*", h);
  srv.Patch(".*", h);
  srv.Delete(".*", h);
  srv.Options(".*", h);

  // Held until the listener is in the list, so its index matches its position, and a concurrent
  // Stop either sees it or makes this call fail.
  std::lock_guard lock(s_->listeners_mu);
  if (s_->closed) {
    l->cancel();
    return base::Fail(errors::New("fake backend stopped"));
  }
  int port = opts.port;
  if (port == 0) {
    port = srv.bind_to_any_port(opts.bind_host);
  } else if (!srv.bind_to_port(opts.bind_host, port)) {
    port = -1;
  }
  if (port <= 0) {
    l->cancel();
    return base::Fail(errors::Errorf("listen on {} port {}: address not available or in use",
                                     opts.bind_host, opts.port));
  }
  l->port = port;
  l->index = s_->listeners.size();
  std::string host = opts.url_host.empty() ? opts.bind_host : opts.url_host;
  // An IPv6 address needs brackets before a port: "::1" becomes "[::1]".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string path = opts.base_path;
  // "api/v2" becomes "/api/v2/" and "" becomes "/". The first step leaves path non-empty, which
  // back() needs. The base path shapes the URL alone; rules still match full paths.
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path.back() != '/') path.push_back('/');
  l->base_url = fmt::format("{}://{}:{}{}", tls ? "https" : "http", host, port, path);
  try {
    // The socket is already bound and listening, so a client may connect as soon as the URL is
    // returned, even before this thread accepts.
    l->thread = std::thread([lp] {
      blockSigpipe();
      lp->server->listen_after_bind();
      lp->finished.Fire();
    });
  } catch (const std::exception& e) {
    l->cancel();
    return base::Fail(errors::Errorf("listener thread: {}", e.what()));
  }
  // Copied first, because the move on the next line leaves l empty.
  std::string url = l->base_url;
  s_->listeners.push_back(std::move(l));
  return url;
}

std::vector<std::string> FakeBackend::BaseURLs() const {
  std::lock_guard lock(s_->listeners_mu);
  std::vector<std::string> out;
  for (const auto& l : s_->listeners) out.push_back(l->base_url);
  return out;
}

std::string FakeBackend::BaseURL(size_t i) const {
  std::lock_guard lock(s_->listeners_mu);
  return i < s_->listeners.size() ? s_->listeners[i]->base_url : std::string();
}

int FakeBackend::Port(size_t i) const {
  std::lock_guard lock(s_->listeners_mu);
  return i < s_->listeners.size() ? s_->listeners[i]->port : 0;
}

void FakeBackend::StopListener(size_t i) {
  Listener* l = nullptr;
  {
    std::lock_guard lock(s_->listeners_mu);
    if (i < s_->listeners.size()) l = s_->listeners[i].get();
  }
  // Without the lock: a handler that is being waited for may still read the base URLs.
  if (l) l->Stop();
}

void FakeBackend::Stop() {
  std::vector<Listener*> all;
  {
    std::lock_guard lock(s_->listeners_mu);
    s_->closed = true;
    for (auto& l : s_->listeners) all.push_back(l.get());
  }
  // Release every wait first, so that no listener waits for another's replies.
  for (auto* l : all) l->cancel();
  for (auto* l : all) l->Stop();
}

void FakeBackend::On(std::string method, std::string path, Reply reply, size_t listener) {
  // A single reply is a sequence of one, so it repeats for each match. The trailing zeros are
  // placeholders; addRule sets seq.
  s_->addRule(Rule{listener, std::move(method), std::move(path), {std::move(reply)}, 0, nullptr, 0});
}

void FakeBackend::OnSequence(std::string method, std::string path, std::vector<Reply> replies,
                             size_t listener) {
  s_->addRule(Rule{listener, std::move(method), std::move(path), std::move(replies), 0, nullptr, 0});
}

void FakeBackend::OnRequest(std::string method, std::string path, Handler handler, size_t listener) {
  s_->addRule(Rule{listener, std::move(method), std::move(path), {}, 0, std::move(handler), 0});
}

void FakeBackend::SetDefaultReply(Reply reply) {
  std::lock_guard lock(s_->mu);
  s_->default_reply = std::move(reply);
}

void FakeBackend::ClearRules() {
  std::lock_guard lock(s_->mu);
  // Sequence progress goes with the rules; the log stays.
  s_->rules.clear();
  s_->default_reply = NotFoundReply();
}

std::vector<LoggedRequest> FakeBackend::Requests() const {
  std::lock_guard lock(s_->mu);
  return s_->log;
}

std::vector<LoggedRequest> FakeBackend::RequestsFor(std::string_view method, std::string_view path) const {
  std::string p = normalizePath(std::string(path));
  std::vector<LoggedRequest> out;
  std::lock_guard lock(s_->mu);
  for (const auto& r : s_->log) {
    // Uses the same matching as the rules, where a score of 0 or more is a match; the listener
    // plays no part.
    if (fit(method, p, r.method, r.path, r.Target()) >= 0) out.push_back(r);
  }
  return out;
}

size_t FakeBackend::CountFor(std::string_view method, std::string_view path) const {
  return RequestsFor(method, path).size();
}

bool FakeBackend::WaitForRequests(size_t n, base::Duration timeout) const {
  std::unique_lock lock(s_->mu);
  // Checks the size before it first waits, so requests logged earlier count, and again on each
  // wakeup. False means the time ran out.
  return s_->log_cv.wait_for(lock, timeout, [&] { return s_->log.size() >= n; });
}

void FakeBackend::ClearLog() {
  std::lock_guard lock(s_->mu);
  s_->log.clear();
}

}  // namespace ormel::tools

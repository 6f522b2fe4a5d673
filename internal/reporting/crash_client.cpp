/*
 * Turns errors, thrown values and the calling thread's stack into event parts, and carries
 * finished events to the server. Client::CaptureEvent fills gaps, samples, runs the hook and
 * queues the event; BufferedTransport's thread takes it from the queue, encodes an envelope and
 * posts it through HTTPClient::Do to a RoundTripper. The queue and the sending and closed flags
 * are shared under mu_, and cv_ wakes both the sender and Flush. Configure must come before Send,
 * which refuses events until then; Client::New sees to that.
 */
#include "internal/reporting/crash_client.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>  // program_invocation_name
#include <execinfo.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <typeinfo>

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/reporting/events.h"
#include "internal/servicecrash/frame_names.h"

namespace ormel::reporting::crashevent {

namespace {

constexpr int kMaxFrames = 128;

// type_info names carry no "_Z" prefix, so Demangle would hand them back unchanged; here "i"
// becomes "int". The demangler allocates with malloc, hence the free.
std::string typeName(const std::type_info& t) {
  int status = 0;
  char* out = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string s = status == 0 && out != nullptr ? std::string(out) : std::string(t.name());
  std::free(out);
  return s;
}

}  // namespace

std::string Demangle(const std::string& name) {
  // Only a mangled symbol: a plain name such as "f" would read as a type.
  if (!name.starts_with("_Z")) return name;
  int status = 0;
  char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string s = status == 0 && out != nullptr ? std::string(out) : name;
  std::free(out);
  return s;
}

namespace {

// The live stacks' modules stay open for the next stack: they are the program's own.
std::optional<servicecrash::FrameName> nameOfReturnAddress(const std::string& module, uint64_t offset) {
  // Threads share names, so mu guards each Lookup. The object is never deleted, which keeps it
  // usable for a stack taken while the program exits.
  static std::mutex mu;
  static servicecrash::ModuleNames* names = new servicecrash::ModuleNames();
  std::lock_guard lk(mu);
  return names->Lookup(module, offset, false);
}

}  // namespace

// Must not be inlined: frames[0] is taken to be this function itself, and with a merged frame the
// loop would drop its caller instead.
[[gnu::noinline]] Stacktrace CurrentStack(const void* skip_until) {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  int first = 1;  // this function
  if (skip_until != nullptr) {
    for (int i = 1; i < n; ++i) {
      if (frames[i] == skip_until) {
        first = i;
        break;
      }
    }
  }
  Stacktrace st;
  // backtrace lists the innermost call first, so walking down puts the outermost first: with n = 5
  // and first = 2 the frames go out as 4, 3, 2.
  for (int i = n - 1; i >= first; --i) {
    Frame f;
    Dl_info info{};
    uintptr_t addr = reinterpret_cast<uintptr_t>(frames[i]);
    if (::dladdr(frames[i], &info) != 0) {
      // Relative to where the module was loaded, so the number survives a change of load address:
      // 0x7f0000001234 in a module based at 0x7f0000000000 gives 0x1234.
      const uintptr_t offset = addr - reinterpret_cast<uintptr_t>(info.dli_fbase);
      std::string path = info.dli_fname != nullptr ? info.dli_fname : "";
      if (!path.empty()) {
        // Taken before path may be replaced by /proc/self/exe, or the program's module would be
        // called "exe".
        f.Module = std::filesystem::path(path).filename().string();
        f.InApp = path.find(".so") == std::string::npos;
      }
      // The program itself is named by how it was started, which may be a relative path or
      // any text at all.
      if (path.empty() || path == program_invocation_name) path = "/proc/self/exe";
      // Every frame here holds a return address: the call is the byte before it.
      auto name = nameOfReturnAddress(path, offset);
      if (name && !name->Symbol.empty()) {
        f.Function = Demangle(name->Symbol);
      } else if (Dl_info call{}; ::dladdr(reinterpret_cast<void*>(addr - 1), &call) != 0 && call.dli_sname != nullptr) {
        f.Function = Demangle(call.dli_sname);
      } else {
        // Named by its place in the module, which still tells two call sites apart.
        f.Function = fmt::format("0x{:x}", offset);
      }
      if (name && !name->File.empty()) {
        f.Filename = name->File;
        f.AbsPath = name->File;
        f.Lineno = name->Line;
      }
    } else {
      f.Function = fmt::format("0x{:x}", addr);
    }
    st.Frames.push_back(std::move(f));
  }
  return st;
}

std::vector<Exception> ExceptionsFromError(const base::Error& err, int depth, std::optional<Stacktrace> stack) {
  std::vector<Exception> chain;
  base::Error cur = err;
  for (int i = 0; cur && i < depth; ++i) {
    Exception x;
    x.Type = typeName(typeid(*cur.Node()));
    x.Value = cur.Message();
    chain.push_back(std::move(x));
    auto causes = cur.Unwrap();
    cur = causes.empty() ? base::Error() : causes.front();
  }
  // Built from the outermost error inwards and then turned round: A caused by B caused by C at
  // depth 2 gives [B, A], and A, now last, gets the stack.
  std::reverse(chain.begin(), chain.end());
  if (!chain.empty() && stack) chain.back().Stack = std::move(stack);
  return chain;
}

// The value is rethrown so that a handler can read its type. A thrown int ends in the second
// handler with type "int" and the fixed text. e must not be null, which Recover checks first.
Exception ExceptionFromThrown(std::exception_ptr e) {
  Exception x;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    x.Type = typeName(typeid(ex));
    x.Value = ex.what();
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    x.Type = t != nullptr ? typeName(*t) : "unknown";
    x.Value = "unhandled exception";
  }
  return x;
}

PlatformRoundTripper::PlatformRoundTripper(std::shared_ptr<const platform::HTTPClient> client)
    : client_(client ? std::move(client) : std::make_shared<const platform::HTTPClient>()) {}

base::Result<HTTPResponse> PlatformRoundTripper::RoundTrip(const HTTPRequest& req) {
  platform::HTTPRequest r;
  r.method = req.method;
  r.url = req.url;
  r.headers = req.headers;
  if (req.body) r.body = *req.body;
  // A 3xx answer has to come back as it is for HTTPClient::Do to show it to check_redirect.
  r.follow_redirects = false;
  auto resp = client_->Do(req.ctx, r);
  if (!resp) return base::Fail(resp.error());
  return HTTPResponse{resp->status, std::move(resp->headers), std::move(resp->body)};
}

base::Result<HTTPResponse> HTTPClient::Do(HTTPRequest req) const {
  static const std::shared_ptr<RoundTripper> fallback = std::make_shared<PlatformRoundTripper>(nullptr);
  base::CancelFunc cancel = [] {};
  if (timeout > base::Duration(0)) std::tie(req.ctx, cancel) = base::WithTimeout(req.ctx, timeout, clock);
  auto resp = (transport ? transport : fallback)->RoundTrip(req);
  cancel();
  if (resp && resp->status >= 300 && resp->status < 400 && check_redirect) {
    if (base::Error e = check_redirect(*resp)) return base::Fail(e);
  }
  return resp;
}

BufferedTransport::BufferedTransport(size_t queue_size, base::Duration timeout)
    : queueSize_(queue_size), timeout_(timeout) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

BufferedTransport::~BufferedTransport() { Close(); }

void BufferedTransport::Configure(const DSN& dsn, std::shared_ptr<const HTTPClient> http, const base::Clock* clock) {
  {
    std::lock_guard lk(mu_);
    // http_ doubles as the sign of being configured: a second call, or one after Close, changes
    // nothing and starts no second thread.
    if (http_ || closed_) return;
    dsn_ = dsn;
    http_ = http ? std::move(http) : std::make_shared<const HTTPClient>();
    if (clock != nullptr) clock_ = clock;
  }
  (void)tasks_.Go([this] { run(); });
}

bool BufferedTransport::Send(Event e) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || !http_ || queue_.size() >= queueSize_) return false;
    queue_.push_back(std::move(e));
  }
  cv_.notify_all();
  return true;
}

void BufferedTransport::run() {
  for (;;) {
    Event e;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      e = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop, so Flush can't find the queue empty while this event
      // is still unsent.
      sending_ = true;
    }
    auto body = std::make_shared<const std::string>(EncodeEnvelope(e, dsn_, clock_->Now()));
    HTTPRequest req;
    req.url = dsn_.EnvelopeURL();
    req.headers.Set("Content-Type", std::string(kEnvelopeContentType));
    req.headers.Set(std::string(kAuthHeader), dsn_.AuthHeader());
    req.headers.Set("User-Agent", "ormel-crash/1.0");
    req.content_length = static_cast<int64_t>(body->size());
    req.body = body;
    req.reopen = [body]() -> base::Result<std::shared_ptr<const std::string>> { return body; };
    base::CancelFunc cancel;
    // Derived from ctx_, so that Close can end a request in flight before its timeout.
    std::tie(req.ctx, cancel) = base::WithTimeout(ctx_, timeout_, clock_);
    (void)http_->Do(std::move(req));
    cancel();
    {
      std::lock_guard lk(mu_);
      sending_ = false;
    }
    cv_.notify_all();
  }
}

bool BufferedTransport::Flush(base::Duration limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit, clock_);
  // The wait below has no time limit of its own; this wakes it when ctx ends. Taking mu_ keeps the
  // notice from falling between the wait's check and its sleep, where it would be lost.
  auto stop = base::AfterDone(ctx, [this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  bool emptied;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || (queue_.empty() && !sending_) || ctx.Err(); });
    emptied = queue_.empty() && !sending_;
  }
  stop();
  cancel();
  return emptied;
}

void BufferedTransport::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  cancel_();
  tasks_.Close();
}

base::Result<std::shared_ptr<Client>> Client::New(ClientOptions opts) {
  // Parsed first, so a bad DSN fails before a transport is made. The clock and the transport are
  // then filled in, as CaptureEvent uses both without a check.
  auto dsn = ParseDSN(opts.DSN);
  if (!dsn) return base::Fail(dsn.error());
  if (!opts.Clock) opts.Clock = &base::RealClock();
  if (!opts.Transport) opts.Transport = std::make_shared<BufferedTransport>();
  opts.Transport->Configure(*dsn, opts.HTTP, opts.Clock);
  return std::shared_ptr<Client>(new Client(std::move(opts)));
}

std::optional<std::string> Client::CaptureEvent(Event e, const Hint& hint) {
  if (e.EventID.empty()) e.EventID = NewEventID();
  if (e.Timestamp.IsZero()) e.Timestamp = opts_.Clock->Now().UTC().StripMonotonic();
  if (e.Platform.empty()) e.Platform = "native";
  if (e.Level.empty()) e.Level = "error";
  if (e.Release.empty()) e.Release = opts_.Release;
  if (e.Dist.empty()) e.Dist = opts_.Dist;
  if (e.Environment.empty()) e.Environment = opts_.Environment;
  if (opts_.AttachStacktrace && e.Exceptions.empty() && e.Threads.empty()) {
    Thread t;
    t.Current = true;
    t.Stack = CurrentStack(__builtin_return_address(0));
    e.Threads.push_back(std::move(t));
  }
  size_t maxCrumbs = static_cast<size_t>(std::max(0, opts_.MaxBreadcrumbs));
  // Drops from the front: 53 crumbs with a limit of 50 lose the first 3, and a limit of 0 or below
  // drops them all.
  if (e.Breadcrumbs.size() > maxCrumbs) e.Breadcrumbs.erase(e.Breadcrumbs.begin(), e.Breadcrumbs.end() - static_cast<std::ptrdiff_t>(maxCrumbs));
  // Sampling comes before the hook, so an event dropped here never reaches it. A rate of 1.0 or
  // more makes no draw.
  if (opts_.SampleRate < 1.0) {
    RandomSource random = opts_.Random ? RandomSource(opts_.Random) : RandomSource();
    if (!random) random = [](void* buf, size_t n) { return base::RandomBytes(buf, n); };
    if (!sample(opts_.SampleRate, random)) return std::nullopt;
  }
  if (opts_.BeforeSend) {
    auto kept = opts_.BeforeSend(std::move(e), hint);
    if (!kept) return std::nullopt;
    e = std::move(*kept);
  }
  // Copied before the event is moved away but after the hook, so it is the id the event really
  // left with.
  std::string id = e.EventID;
  if (!opts_.Transport->Send(std::move(e))) return std::nullopt;
  return id;
}

std::optional<std::string> Client::Recover(std::exception_ptr ex, const void* skip_until) {
  if (!ex) return std::nullopt;
  Event e;
  e.Level = "fatal";
  Exception x = ExceptionFromThrown(ex);
  x.Stack = CurrentStack(skip_until != nullptr ? skip_until : __builtin_return_address(0));
  e.Exceptions.push_back(std::move(x));
  Hint hint;
  hint.OriginalException = ex;
  return CaptureEvent(std::move(e), hint);
}

}  // namespace ormel::reporting::crashevent

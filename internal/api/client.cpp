/*
 * Sends requests to the backend over a list of base URLs and moves to another one when a host
 * fails. NewClient gathers options into a config and builds the list; Do tries the active base URL
 * first and then the others, each through doOnce, and remembers the one that worked. The session
 * generation is read when a request starts and compared again after steps during which it may
 * change, so a change of session surfaces as a stale-session error. mu_ guards the base URLs, the
 * active index, the capabilities and the language, and is not held during network, provider,
 * observer or store calls.
 */
#include "internal/api/client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal/api/base_urls.h"
#include "internal/base/text.h"
#include "internal/ids/ids.h"
#include "internal/version/version.h"

namespace ormel::api {

namespace errors = base::errors;
using base::Context;
using base::Error;
using base::Result;

// ---- small records

ClientIdentity DefaultClientIdentity() { return ClientIdentity{"windows", "ormel", version::AppVersion()}; }

Error DecodeJson(const base::Json& v, APIDomain& d, std::string_view path) {
  return base::ObjectReader(v, path).Get("url", d.URL).Get("name", d.Name).Get("priority", d.Priority).Err();
}

void to_json(base::OrderedJson& j, const APIDomain& d) {
  j = base::ObjectWriter().Set("url", d.URL).SetOmitEmpty("name", d.Name).Set("priority", d.Priority).Take();
}

// Takes text that is already JSON as it stands, without parsing it. present_ marks that there is a
// value, even when the text is empty.
RequestValue RequestValue::Raw(std::string json) {
  RequestValue r;
  r.present_ = true;
  r.text_ = std::move(json);
  return r;
}

namespace {
// Being in an unnamed namespace, this key cannot be named by other source files, which therefore
// have to go through WithExpectedGeneration and Client::ExpectedGeneration.
struct expectedGenerationKey {
  using type = uint64_t;
};
}  // namespace

// Ties the requests made with this context to one session: Do and doNonReplay refuse them with
// ErrStaleSession once the current generation differs from gen.
Context WithExpectedGeneration(const Context& ctx, uint64_t gen) {
  return base::WithValue<expectedGenerationKey>(ctx, gen);
}

// ---- options

Option WithDeviceIDProvider(DeviceIDProvider p) {
  // The setter copies p into the config instead of moving it, so the same Option can be applied
  // more than once. The setters below that hold a value work the same way.
  return [p = std::move(p)](ClientConfig& c) { c.deviceIDProvider = p; };
}
Option WithContextRequestObserver(ContextRequestObserver o) {
  return [o = std::move(o)](ClientConfig& c) { c.contextRequestObserver = o; };
}
Option WithDomainSwitchObserver(DomainSwitchObserver o) {
  return [o = std::move(o)](ClientConfig& c) { c.domainSwitchObserver = o; };
}
Option WithTokenProvider(TokenProvider p) {
  return [p = std::move(p)](ClientConfig& c) { c.tokenProvider = p; };
}
Option WithBaseURLStore(std::shared_ptr<BaseURLStore> s) {
  return [s = std::move(s)](ClientConfig& c) { c.baseURLStore = s; };
}
Option WithGenerationProvider(GenerationProvider p) {
  return [p = std::move(p)](ClientConfig& c) { c.generation = p; };
}
Option WithChannel(std::string channel) {
  return [channel = std::move(channel)](ClientConfig& c) { c.channel = channel; };
}
Option WithBaseURLCandidates(std::vector<std::string> urls) {
  return [urls = std::move(urls)](ClientConfig& c) { c.baseURLCandidates = urls; };
}
Option WithHTTPClient(std::shared_ptr<platform::HTTPClient> h) {
  return [h = std::move(h)](ClientConfig& c) { c.httpClient = h; };
}
Option WithClock(const base::Clock& clock) {
  // Only the address is kept, so the clock must outlive the client.
  return [&clock](ClientConfig& c) { c.clock = &clock; };
}
Option WithControlDNS(ControlDNSOptions o) {
  return [o = std::move(o)](ClientConfig& c) { c.controlDNS = o; };
}

// ---- construction

namespace {

// Applies the options in order, a later one overriding an earlier one, and then settles the
// candidates. One usable text is enough for the whole list to go on, and the constructor drops the
// unusable ones. With none usable, the "test" channel fails and other channels fall back to the
// primary built-in URL.
Result<std::shared_ptr<Client>> newClient(std::vector<Option> opts) {
  ClientConfig cfg;
  // Set before the options run, so that WithChannel can replace it.
  cfg.channel = version::AppChannel();
  for (auto& o : opts) {
    if (o) o(cfg);
  }
  std::vector<std::string> candidates =
      cfg.baseURLCandidates ? *cfg.baseURLCandidates : DefaultBaseURLCandidates(cfg.channel);
  bool any = std::any_of(candidates.begin(), candidates.end(), [](const std::string& s) { return parseBaseURL(s).has_value(); });
  if (!any && cfg.channel == "test") return base::Fail(errors::New(std::string(kTestChannelFatal)));
  if (!any) cfg.baseURLCandidates = std::vector<std::string>{BuiltInBaseURLs().front()};
  else cfg.baseURLCandidates = std::move(candidates);
  return std::make_shared<Client>(Client::Passkey(), std::move(cfg));
}

}  // namespace

// Ends the process when newClient fails, which happens only on the "test" channel without a usable
// base URL; callers therefore get no null pointer to handle.
std::shared_ptr<Client> NewClient(std::vector<Option> opts) {
  auto c = newClient(std::move(opts));
  if (!c) {
    std::fputs((c.error().Message() + "\n").c_str(), stderr);
    std::fflush(stderr);
    // _Exit runs no static destructors or exit handlers and need not flush streams, hence the
    // explicit flush before it.
    std::_Exit(1);
  }
  return *c;
}

// diag_ is built from *clock_, and members are initialised in the order of their declaration, so
// clock_ has to stay declared before diag_.
Client::Client(Passkey, ClientConfig cfg)
    : userAgent_(version::UserAgent()),
      channel_(cfg.channel),
      identity_(DefaultClientIdentity()),
      tokenProvider_(std::move(cfg.tokenProvider)),
      generation_(std::move(cfg.generation)),
      baseURLStore_(std::move(cfg.baseURLStore)),
      deviceIDProvider_(std::move(cfg.deviceIDProvider)),
      contextRequestObserver_(std::move(cfg.contextRequestObserver)),
      domainSwitchObserver_(std::move(cfg.domainSwitchObserver)),
      clock_(cfg.clock ? cfg.clock : &base::RealClock()),
      diag_(newNetDiagState(cfg.diagnosis, *clock_)),
      capabilities_{"free_shared_nodes_v1", "auth_hardening_v1"} {
  httpClient_ = cfg.httpClient;
  if (!httpClient_) {
    platform::HTTPClientOptions ho;
    ho.timeout = kHTTPTimeout;
    httpClient_ = std::make_shared<platform::HTTPClient>(std::move(ho));
  }
  // parseBaseURLs: unusable texts and repeats dropped, order kept.
  for (const auto& text : *cfg.baseURLCandidates) {
    auto u = parseBaseURL(text);
    if (!u) continue;
    // Compared in parsed form, so the same URL with and without a final slash counts as one.
    std::string s = u->String();
    if (std::any_of(baseURLs_.begin(), baseURLs_.end(), [&](const URL& x) { return x.String() == s; })) continue;
    baseURLs_.push_back(std::move(*u));
  }
  if (baseURLStore_) {
    // Has to follow the loop above: the stored text counts only when it matches an entry of the
    // finished list. Otherwise indexOf gives -1 and the active index is left alone.
    int i = indexOf(baseURLStore_->LoadBaseURL());
    if (i >= 0) activeBaseURL_ = i;
  }
  // Every connection from here on goes through the pinning transport.
  PinnedTransport pinned = installControlPlaneDNS(httpClient_, std::move(cfg.controlDNS), generation_, channel_);
  // The wrapped client replaces the plain one, so later requests of this class cannot go round the
  // pinning.
  httpClient_ = std::move(pinned.http);
  controlDNS_ = std::move(pinned.controlDNS);
}

void Client::PrepareControlPlaneDNS(const Context& ctx) {
  // BaseURLs() returns a copy taken under the lock, so mu_ is free while the preparation runs.
  if (controlDNS_) controlDNS_->Prepare(ctx, BaseURLs());
}

std::optional<uint64_t> Client::ExpectedGeneration(const Context& ctx) const {
  return ctx.Value<expectedGenerationKey>();
}

// Without a provider the result is an empty text, not an error; doNonReplay turns an empty token
// into ErrNoLocalToken.
Result<std::string> Client::Token(const Context& ctx) const {
  if (!tokenProvider_) return std::string();
  auto tok = tokenProvider_(ctx);
  if (!tok) return tok;
  return base::TrimSpace(*tok);
}

Client::~Client() = default;

// ---- base URLs

int Client::indexOf(std::string_view text) const {
  // Parsing brings the text to the same form as the list entries, so a missing final slash does
  // not prevent a match. Unusable and unknown texts both give -1.
  auto u = parseBaseURL(text);
  if (!u) return -1;
  std::string s = u->String();
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < baseURLs_.size(); ++i) {
    if (baseURLs_[i].String() == s) return static_cast<int>(i);
  }
  return -1;
}

std::string Client::ActiveBaseURL() const {
  std::lock_guard lock(mu_);
  if (baseURLs_.empty()) return {};
  // An index outside the list counts as 0, as in attemptOrder and baseURLAt.
  int i = activeBaseURL_ >= 0 && activeBaseURL_ < static_cast<int>(baseURLs_.size()) ? activeBaseURL_ : 0;
  return baseURLs_[i].String();
}

std::vector<std::string> Client::BaseURLs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(baseURLs_.size());
  for (const auto& u : baseURLs_) out.push_back(u.String());
  return out;
}

// Returns a copy, because MergeDomains may grow the vector and move its elements once the lock is
// released. Only an empty list gives no URL.
std::optional<URL> Client::baseURLAt(int index) const {
  std::lock_guard lock(mu_);
  if (baseURLs_.empty()) return std::nullopt;
  if (index < 0 || index >= static_cast<int>(baseURLs_.size())) index = 0;
  return baseURLs_[index];
}

// With four URLs and active index 2 the order is 2, 0, 1, 3. An empty list still gives {0}, so Do
// makes one attempt, which fails in appendPath with "missing base URL".
std::vector<int> Client::attemptOrder() const {
  std::lock_guard lock(mu_);
  int n = static_cast<int>(baseURLs_.size());
  if (n < 2) return {0};
  int active = activeBaseURL_ >= 0 && activeBaseURL_ < n ? activeBaseURL_ : 0;
  std::vector<int> order{active};
  for (int i = 0; i < n; ++i) {
    if (i != active) order.push_back(i);
  }
  return order;
}

// The active index moves at once, but the store is written only when the index changed and persist
// is set, so repeated successes on one host cause no writes. The text is copied under the lock and
// saved after it, so that file access does not hold up other threads.
void Client::markWorkingAfterRequest(int index, bool persist) {
  std::string text;
  bool moved = false;
  {
    std::lock_guard lock(mu_);
    if (index < 0 || index >= static_cast<int>(baseURLs_.size())) return;
    moved = index != activeBaseURL_;
    activeBaseURL_ = index;
    text = baseURLs_[index].String();
  }
  if (persist && moved && baseURLStore_ && !text.empty()) baseURLStore_->SaveBaseURL(text);
}

// Adds offered domains by ascending Priority, with ties in the order given. Entries are only
// appended, so the active index and the indexes held by requests under way keep meaning the same
// URLs.
void Client::MergeDomains(const std::vector<APIDomain>& domains) {
  if (domains.empty()) return;
  std::vector<APIDomain> sorted = domains;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const APIDomain& a, const APIDomain& b) { return a.Priority < b.Priority; });
  std::vector<URL> candidates;
  for (const auto& d : sorted) {
    std::string raw = base::TrimSpace(d.URL);
    if (raw.empty()) continue;
    auto u = parseBaseURL(ensureAPIPrefix(raw));
    if (!u) continue;
    // Requests to these hosts may carry the bearer token, so plain http is refused. On the "test"
    // channel no offered domain is taken at all.
    if (u->Scheme != "https" || channel_ == "test") continue;
    candidates.push_back(std::move(*u));
  }
  std::lock_guard lock(mu_);
  for (auto& u : candidates) {
    std::string s = u.String();
    // Tested under the same lock as the append, so two merges at once cannot both add a URL.
    // Repeats within candidates are caught too, since earlier ones are already in the list.
    if (std::any_of(baseURLs_.begin(), baseURLs_.end(), [&](const URL& x) { return x.String() == s; })) continue;
    baseURLs_.push_back(std::move(u));
  }
}

// ---- capabilities and language

void Client::SetCapabilities(const std::vector<std::string>& texts) {
  auto caps = normalizeCapabilities(texts);
  std::lock_guard lock(mu_);
  capabilities_ = std::move(caps);
}

std::vector<std::string> Client::Capabilities() const {
  std::lock_guard lock(mu_);
  return capabilities_;
}

void Client::SetAcceptLanguage(std::string_view value) {
  std::string v = base::TrimSpace(value);
  std::lock_guard lock(mu_);
  language_ = std::move(v);
}

std::string Client::capabilityHeader() const {
  std::lock_guard lock(mu_);
  return base::Join(capabilities_, ", ");
}

std::string Client::acceptLanguage() const {
  std::lock_guard lock(mu_);
  return language_;
}

// Runs again for each attempt and each ping, so each has its own X-Request-Id. A failure to load
// the device ID is returned before anything is sent.
Error Client::setContractHeaders(const Context& ctx, platform::HTTPHeaders& h) const {
  h.Set("X-Request-Id", ids::NewUUID());
  h.Set("Accept", "application/json");
  h.Set("User-Agent", userAgent_);
  h.Set("X-Client-Product", identity_.Product);
  h.Set("X-Client-Platform", identity_.Platform);
  h.Set("X-Client-Channel", "direct");
  h.Set("X-Client-Version", identity_.AppVersion);
  if (deviceIDProvider_) {
    auto id = deviceIDProvider_(ctx);
    if (!id) return errors::Errorf("load client device ID: {}", id.error());
    h.Set("X-Device-Id", *id);
    h.Set("X-Device-Anchor", DeviceAnchor(*id));
  }
  if (std::string caps = capabilityHeader(); !caps.empty()) h.Set("X-Client-Capabilities", caps);
  if (std::string lang = acceptLanguage(); !lang.empty()) h.Set("Accept-Language", lang);
  return {};
}

// ---- requests

uint64_t Client::currentGeneration() const { return generation_ ? generation_() : 0; }

// Checks session, network, body and token, then walks the base URLs until one succeeds or
// shouldFailover declines to go on. Body and token are prepared once and shared by all attempts.
// What comes back after a failed walk is the last attempt's error, classified and given the time
// spent.
Error Client::Do(const Context& ctx_in, const Endpoint& ep, Method method, const RequestValue& value,
                 const ReplyTarget& target) {
  base::Time start = clock_->Now();
  const uint64_t gen = currentGeneration();
  // A context tied to generation 4 is refused here when the current one is 5, before any token is
  // fetched.
  if (auto want = ctx_in.Value<expectedGenerationKey>(); want && *want != gen) return ErrStaleSession;
  Context ctx = WithExpectedGeneration(ctx_in, gen);

  if (Error e = CheckNetwork(ctx)) return e;

  const std::string* body = nullptr;
  if (value.Present()) {
    if (!value.Encoded()) return value.Encoded().error();
    body = &*value.Encoded();
  }

  std::string token;
  if (ep.RequiresAuth) {
    Result<std::string> tok = tokenProvider_ ? tokenProvider_(ctx) : Result<std::string>(std::string());
    // Tested before the provider's own error: once the session has changed, neither the token nor
    // the failure belongs to the current one.
    if (currentGeneration() != gen) return ErrStaleSession;
    if (!tok) return tok.error();
    token = base::TrimSpace(*tok);
    if (token.empty()) return ErrNoLocalToken;
  }
  if (currentGeneration() != gen) return ErrStaleSession;

  std::vector<int> order = attemptOrder();
  Error last;
  for (size_t k = 0; k < order.size(); ++k) {
    int idx = order[k];
    // The ping returns an error when it fails, so a further host that does not answer is skipped,
    // and last keeps the error of the attempt before it.
    if (k > 0 && pingWithTimeout(ctx, idx, pingTimeout_)) continue;
    Error err = doOnce(ctx, idx, ep, method, body, token, target);
    // Without an error the backend has done the work, so the caller gets the stale completion,
    // which it can tell from a request that may simply be repeated.
    if (currentGeneration() != gen) return err ? ErrStaleSession : newStaleCompletedError();
    if (!err) {
      recordAPISuccess();
      // The choice is stored when the first attempt worked or when the previous attempt ended in a
      // reply from the backend. After a failure without a reply the switch holds for this run
      // only.
      bool persist = !last || errors::As<APIError>(last) != nullptr;
      markWorkingAfterRequest(idx, persist);
      if (k > 0 && domainSwitchObserver_) domainSwitchObserver_(order[0], idx, reportingSwitchReason(last));
      return {};
    }
    last = err;
    // The end of the list is tested first, which spares the ping shouldFailover may make when
    // there is no host left to try.
    if (k + 1 == order.size() || !shouldFailover(ctx, idx, method, err)) break;
  }
  return withRequestElapsed(ClassifyFailure(ctx, last), clock_->Since(start));
}

namespace {

// Makes the request report as the attempt ends, whatever its outcome.
class ReportOnExit {
 public:
  // Holds references only, so the observer, context and clock must outlive it.
  ReportOnExit(const ContextRequestObserver& obs, const Context& ctx, const base::Clock& clock)
      : obs_(obs), ctx_(ctx), clock_(clock), sent_(clock.Now()) {}
  ~ReportOnExit() {
    if (!obs_) return;
    report.Elapsed = clock_.Since(sent_);
    // Destructors are noexcept by default, so an exception leaving this one would end the process.
    try {
      obs_(ctx_, report);
    } catch (...) {
      // An observer must not end the request.
    }
  }
  RequestObservation report;

 private:
  const ContextRequestObserver& obs_;
  const Context& ctx_;
  const base::Clock& clock_;
  base::Time sent_;
};

std::string pathOf(const std::string& url) {
  auto u = ParseURL(url);
  return u ? u->Path : std::string();
}

}  // namespace

// Makes one attempt at one base URL and sorts the outcome into a transport or body error, an
// APIError, a DecodeError or success. Choosing another host and remembering the working one are
// left to the callers.
Error Client::doOnce(const Context& ctx_in, int index, const Endpoint& ep, Method method, const std::string* body,
                     const std::string& token, const ReplyTarget& target) {
  auto base_url = baseURLAt(index);
  auto url = appendPath(base_url ? &*base_url : nullptr, ep.Path);
  if (!url) return url.error();

  Context ctx = ctx_in;
  base::CancelFunc cancel;
  // The limit applies to one attempt, not to the whole of Do. With no timeout cancel stays empty,
  // which is why CancelOnExit tests it.
  if (ep.Timeout > base::Duration::zero()) std::tie(ctx, cancel) = base::WithTimeout(ctx_in, ep.Timeout, clock_);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() {
      if (f) f();
    }
  } cancel_on_exit{cancel};

  platform::HTTPRequest req;
  req.method = std::string(method);
  req.url = *url;
  if (body) req.body = *body;
  req.headers.Set("Content-Type", "application/json");
  if (Error e = setContractHeaders(ctx, req.headers)) return e;
  // Set after the contract headers, so an endpoint can replace one of them by name. Authorization
  // follows last, so an endpoint header cannot displace the token.
  for (const auto& [name, value] : ep.Headers) {
    if (base::TrimSpace(name).empty() || base::TrimSpace(value).empty()) continue;
    req.headers.Set(canonicalHeaderKey(base::TrimSpace(name)), value);
  }
  if (ep.RequiresAuth) req.headers.Set("Authorization", "Bearer " + token);

  // The last look before sending: the session may have changed while the device ID was loaded.
  auto want = ctx.Value<expectedGenerationKey>();
  if (want && *want != currentGeneration()) return ErrStaleSession;

  req.no_replay = ep.noReplay;
  req.follow_redirects = !ep.noReplay;
  req.max_body = kMaxReplyBody;

  // Declared after cancel_on_exit and so destroyed before it: the observer runs before this
  // function cancels the attempt's context. Returns above this line make no report, as nothing was
  // sent.
  ReportOnExit reporter(contextRequestObserver_, ctx, *clock_);
  reporter.report.Route = ReportingRoute(pathOf(*url));
  reporter.report.Path = pathOf(*url);
  reporter.report.Method = req.method;
  reporter.report.RequestID = req.headers.Get("X-Request-Id");
  reporter.report.Generation = want.value_or(0);

  auto resp = httpClient_->Do(ctx, req);
  if (resp) {
    // Done before the status is judged, so error replies supply the server's date as well.
    recordServerDate("api", resp->headers);
    clearClockFailure();
    reporter.report.StatusCode = resp->status;
    if (std::string rid = base::TrimSpace(resp->headers.Get("X-Request-Id")); validReplyRequestID(rid)) {
      reporter.report.RequestID = rid;
    }
  }
  if (!resp) return resp.error();
  // The status is already in the report, but a body that was not read properly is not decoded.
  if (resp->body_error) return resp->body_error;

  // With expectedStatus 201 a reply of 200 is a failure too; with 0 the whole range 200 to 299 is
  // accepted.
  if (resp->status < 200 || resp->status > 299 || (ep.expectedStatus != 0 && resp->status != ep.expectedStatus)) {
    return decodeAPIError(resp->status, &resp->headers, resp->body);
  }
  // A success with an empty body is accepted as it is and leaves the target untouched.
  if (target.Present() && !resp->body.empty()) {
    Error derr;
    auto doc = base::Parse(resp->body);
    if (!doc) {
      derr = doc.error();
    } else {
      derr = target.Decode(*doc);
    }
    if (derr) {
      reporter.report.DecodeFailed = true;
      return errors::Make<DecodeError>(ep.Path, derr);
    }
  }
  return {};
}

// Gives no error only when the host answers 200 within the timeout, so callers read a true result
// as "did not answer". The request carries the contract headers but no token.
Error Client::pingWithTimeout(const Context& ctx_in, int index, base::Duration timeout) {
  auto base_url = baseURLAt(index);
  auto url = appendPath(base_url ? &*base_url : nullptr, "/ping");
  if (!url) return url.error();
  auto [ctx, cancel] = base::WithTimeout(ctx_in, timeout, clock_);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  platform::HTTPRequest req;
  req.url = *url;
  if (Error e = setContractHeaders(ctx, req.headers)) return e;
  req.max_body = kMaxPingBody;
  auto resp = httpClient_->Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->status != 200) {
    auto e = std::make_shared<APIError>();
    e->StatusCode = resp->status;
    return Error(std::shared_ptr<const base::ErrorNode>(std::move(e)));
  }
  return {};
}

bool Client::Ping(const Context& ctx) {
  if (CheckNetwork(ctx)) return false;
  int active;
  {
    // The index is copied so that mu_ is free during the ping, in which baseURLAt locks it again.
    std::lock_guard lock(mu_);
    active = activeBaseURL_;
  }
  return !pingWithTimeout(ctx, active, pingTimeout_);
}

// For a request that must not be sent twice: it makes the same session and network checks as Do,
// needs a token whatever the endpoint says, and makes a single attempt as a POST.
Error Client::doNonReplay(const Context& ctx_in, const Endpoint& ep_in, const RequestValue& value,
                          const ReplyTarget& target) {
  const uint64_t gen = currentGeneration();
  if (auto want = ctx_in.Value<expectedGenerationKey>(); want && *want != gen) return ErrStaleSession;
  Context ctx = WithExpectedGeneration(ctx_in, gen);
  if (Error e = CheckNetwork(ctx)) return e;

  Result<std::string> tok = Token(ctx);
  if (currentGeneration() != gen) return ErrStaleSession;
  if (!tok) return tok.error();
  if (tok->empty()) return ErrNoLocalToken;

  const std::string* body = nullptr;
  if (value.Present()) {
    if (!value.Encoded()) return value.Encoded().error();
    body = &*value.Encoded();
  }
  {
    std::lock_guard lock(mu_);
    // attemptOrder gives {0} even for an empty list, so emptiness has to be tested separately.
    if (baseURLs_.empty()) return errors::New("no API base URL configured");
  }
  const int index = attemptOrder().front();
  // Changed on a copy, so the caller's endpoint stays as it is. noReplay makes doOnce forbid
  // replays and redirects.
  Endpoint ep = ep_in;
  ep.RequiresAuth = true;
  ep.noReplay = true;
  // No ping, no other base URL, and a transport error is returned as it is.
  Error err = doOnce(ctx, index, ep, MethodPost, body, *tok, target);
  if (currentGeneration() != gen) return ErrStaleSession;
  if (err) return err;
  markWorkingAfterRequest(index, true);
  return {};
}

// Tells whether the request may go to another host after err. A missing token, a changed session
// and a 401 would not be cured by another host, so they end the walk.
bool Client::shouldFailover(const Context& ctx, int index, Method method, const Error& err) {
  if (!err) return false;
  if (errors::Is(err, ErrNoLocalToken) || errors::Is(err, ErrStaleSession) || errors::Is(err, ErrUnauthorized)) {
    return false;
  }
  if (const APIError* api = errors::As<APIError>(err)) {
    if (api->StatusCode == 502 || api->StatusCode == 504) return true;
    // A 503 with a code or an error text, such as EXTERNAL_NODE_OFFLINE, is the backend's own
    // answer and stands; a bare one lets the next host be tried.
    if (api->StatusCode == 503) return api->Code.empty() && api->ErrorText.empty();
    return false;
  }
  if (IsNetworkError(err)) {
    if (method == MethodGet) return true;
    // While the host still answers its ping the request is not sent to another host: it
    // may have been carried out.
    return static_cast<bool>(pingWithTimeout(ctx, index, pingTimeout_));
  }
  // Decoding failures end here: a reply did arrive, so the request is not sent again.
  return false;
}

}  // namespace ormel::api

#pragma once
// The desktop program's one door to the provider's backend.
//
// A Client keeps an ordered list of base URLs and the one that works (the active one). A
// request goes to the active base URL first; when it fails in a way that points at the host
// it moves on to the others, each only after a ping shows that it answers, and remembers a
// success there (across runs, through the base-URL store, when the move was caused by a
// reply of the backend rather than by the network). Every request carries the contract
// headers and, where the endpoint needs it, the bearer token, and is tied to the session
// generation: an answer that belongs to an earlier sign-in never reaches the caller as current.
//
// Lock: mu_ guards the base-URL list, the active index, the capabilities and the language; it
// is held only for short reads and writes, never while a request, a ping or a callback runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api_error.h"
#include "internal/api/base_url_store.h"
#include "internal/api/contract.h"
#include "internal/api/endpoint.h"
#include "internal/api/netdiag.h"
#include "internal/api/pinning.h"
#include "internal/api/url.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/platform/http_client.h"

namespace ormel::api {

inline constexpr size_t kMaxReplyBody = 4u << 20;  // 4 MiB
inline constexpr size_t kMaxPingBody = 64u << 10;  // 64 KiB
inline constexpr base::Duration kPingTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kHTTPTimeout = std::chrono::seconds(20);

struct ClientIdentity {
  std::string Platform;
  std::string Product;
  std::string AppVersion;
};
// Platform "windows", product "ormel" and the build's application version.
ClientIdentity DefaultClientIdentity();

// A base URL that the backend offers in the app configuration.
struct APIDomain {
  std::string URL;
  std::string Name;
  int64_t Priority = 0;  // lower comes first
};
base::Error DecodeJson(const base::Json& v, APIDomain& d, std::string_view path);
void to_json(base::OrderedJson& j, const APIDomain& d);

class DomainMerger {
 public:
  virtual ~DomainMerger() = default;
  virtual void MergeDomains(const std::vector<APIDomain>& domains) = 0;
};

// The bearer token for the request's context; surrounding white space is removed and an
// empty token counts as none.
using TokenProvider = std::function<base::Result<std::string>(const base::Context&)>;
// The current session generation. Read several times per request and from any thread:
// cheap and safe to call concurrently.
using GenerationProvider = std::function<uint64_t()>;
using DeviceIDProvider = std::function<base::Result<std::string>(const base::Context&)>;
// Index tried first, index that succeeded, reason word.
using DomainSwitchObserver = std::function<void(int from, int to, const std::string& reason)>;
using ContextRequestObserver = std::function<void(const base::Context&, const RequestObservation&)>;

// What the options set; NewClient applies them in order over the defaults.
struct ClientConfig {
  DeviceIDProvider deviceIDProvider;
  ContextRequestObserver contextRequestObserver;
  DomainSwitchObserver domainSwitchObserver;
  TokenProvider tokenProvider;
  std::shared_ptr<BaseURLStore> baseURLStore;
  GenerationProvider generation;
  NetDiagOptions diagnosis;
  // Fixed by the build unless a test or tool gives its own.
  std::string channel;
  std::optional<std::vector<std::string>> baseURLCandidates;
  std::shared_ptr<platform::HTTPClient> httpClient;
  const base::Clock* clock = nullptr;
  // The control-plane pinning's resolver, built-in hosts and port (tests).
  ControlDNSOptions controlDNS;
};
using Option = std::function<void(ClientConfig&)>;

Option WithDeviceIDProvider(DeviceIDProvider p);
Option WithContextRequestObserver(ContextRequestObserver o);
Option WithDomainSwitchObserver(DomainSwitchObserver o);
Option WithTokenProvider(TokenProvider p);
Option WithBaseURLStore(std::shared_ptr<BaseURLStore> s);
Option WithGenerationProvider(GenerationProvider p);
// For tests and tools: the build channel, the base URL candidates in place of the channel's,
// the HTTPS client, and the clock.
Option WithChannel(std::string channel);
Option WithBaseURLCandidates(std::vector<std::string> urls);
Option WithHTTPClient(std::shared_ptr<platform::HTTPClient> c);
Option WithClock(const base::Clock& clock);
Option WithControlDNS(ControlDNSOptions o);

// Network diagnosis hooks (netdiag.h). A null source means none.
Option WithNetworkStatus(std::shared_ptr<networkstatus::Source> source);
Option WithVPNConnected(std::function<bool()> connected);
Option WithTunnelTransition(std::function<bool()> transition);
Option WithNetworkEventObserver(NetworkEventObserver observer);
Option WithNetworkProbeLogger(ProbeLogger logger);
// For tests and tools: the connectivity-test page in place of the vendor's.
Option WithNeutralProbeURL(std::string url);

// A request value, encoded as JSON when it is made (an encoding failure is kept and returned
// by Do, before anything is sent).
class RequestValue {
 public:
  RequestValue() = default;
  template <class T>
  static RequestValue Of(const T& v) {
    RequestValue r;
    r.present_ = true;
    try {
      base::OrderedJson j = v;
      r.text_ = base::Dump(j);
    } catch (const std::exception& e) {
      r.text_ = base::Fail(base::errors::New(fmt::format("json: {}", e.what())));
    }
    return r;
  }
  // Already encoded JSON text.
  static RequestValue Raw(std::string json);

  bool Present() const { return present_; }
  const base::Result<std::string>& Encoded() const { return text_; }

 private:
  bool present_ = false;
  base::Result<std::string> text_;
};

// Where a successful reply body is decoded to. An empty body leaves the target as it was.
class ReplyTarget {
 public:
  // Puts a decoded value into the target.
  using Commit = std::function<void()>;

  ReplyTarget() = default;
  template <class T>
  static ReplyTarget Into(T& out) {
    ReplyTarget t;
    // Decoded into a copy of the target (members missing from the reply keep their values),
    // which replaces the target only when committed.
    t.stage_ = [&out](const base::Json& j) -> base::Result<Commit> {
      using base::DecodeJson;
      auto staged = std::make_shared<T>(out);
      if (base::Error e = DecodeJson(j, *staged, std::string_view{})) return base::Fail(e);
      return Commit([&out, staged] { out = std::move(*staged); });
    };
    return t;
  }
  bool Present() const { return static_cast<bool>(stage_); }
  // Decodes j and, when that succeeded, writes the target.
  base::Error Decode(const base::Json& j) const {
    auto c = stage_(j);
    if (!c) return c.error();
    (*c)();
    return {};
  }
  // A target that decodes as this one does (its errors are the reply's decoding errors) but
  // leaves this one untouched, keeping in *commit what would write it. For calls that must
  // drop a reply of an older session after Do has decoded it.
  ReplyTarget Deferred(Commit* commit) const {
    ReplyTarget t;
    t.stage_ = [stage = stage_, commit](const base::Json& j) -> base::Result<Commit> {
      auto c = stage(j);
      if (!c) return base::Fail(c.error());
      *commit = std::move(*c);
      return Commit([] {});
    };
    return t;
  }

 private:
  std::function<base::Result<Commit>(const base::Json&)> stage_;
};

// A context whose requests fail with ErrStaleSession unless the current generation is gen.
base::Context WithExpectedGeneration(const base::Context& ctx, uint64_t gen);

class Client : public DomainMerger, public std::enable_shared_from_this<Client> {
 public:
  struct Passkey {
    explicit Passkey() = default;
  };
  Client(Passkey, ClientConfig cfg);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One backend request: value and target are optional.
  base::Error Do(const base::Context& ctx, const Endpoint& ep, Method method, const RequestValue& value = {},
                 const ReplyTarget& target = {});
  // False when the network pre-check fails, else whether the active base URL answers its ping.
  bool Ping(const base::Context& ctx);
  // One guarded POST to the active base URL, never replayed and never sent to another base
  // URL; the token is required whatever ep says. For the diagnostics uploads.
  base::Error doNonReplay(const base::Context& ctx, const Endpoint& ep, const RequestValue& value = {},
                          const ReplyTarget& target = {});

  // Resolves and pins the built-in backend hosts (before a tunnel start or the kill switch
  // going on); never fails, at most about 2 s.
  void PrepareControlPlaneDNS(const base::Context& ctx);
  // The pinning state; null when the transport could not be wrapped.
  const std::shared_ptr<ControlPlaneDNS>& ControlDNS() const { return controlDNS_; }

  // For the calls whose token is optional (the app configuration): the current session
  // generation, the one ctx expects, and the token (trimmed, "" for none).
  uint64_t Generation() const { return currentGeneration(); }
  std::optional<uint64_t> ExpectedGeneration(const base::Context& ctx) const;
  base::Result<std::string> Token(const base::Context& ctx) const;

  std::string ActiveBaseURL() const;
  std::vector<std::string> BaseURLs() const;
  // Appends the allowed new https domains, lowest priority first (on the test channel none).
  void MergeDomains(const std::vector<APIDomain>& domains) override;

  void SetCapabilities(const std::vector<std::string>& texts);
  std::vector<std::string> Capabilities() const;
  // An empty text switches the header off.
  void SetAcceptLanguage(std::string_view value);

  const std::string& Channel() const { return channel_; }
  const ClientIdentity& Identity() const { return identity_; }
  const std::string& UserAgent() const { return userAgent_; }
  std::shared_ptr<platform::HTTPClient> HTTPClient() const { return httpClient_; }

  // Network diagnosis (netdiag.h): the pre-check before a request (nil, the context's error,
  // or a Failure N1, N2 or V2), and the verdict on the last error of a failed one (the error
  // itself, a Failure, or a SuppressedNetworkError around it).
  base::Error CheckNetwork(const base::Context& ctx);
  base::Error ClassifyFailure(const base::Context& ctx, const base::Error& err);
  // Whether the network is usable again.
  bool ValidateNetworkRecovery(const base::Context& ctx);
  // Forgets the probe results, so that the next check probes afresh.
  void InvalidateNetworkProbe();
  // After a jump of the system clock: forgets the clock verdict and the probe results and
  // closes the idle connections.
  void NotifyClockChanged();
  void DropIdleConnections();
  // The last evidence when at most 60 s old, else both texts "skipped" and a zero time.
  NetworkEvidence LastNetworkEvidence() const;
  // A T1 failure for a tunnel probe whose certificate was refused for its validity time.
  base::Error ClockFailureFromProbe(std::string_view text);

 private:

  uint64_t currentGeneration() const;
  std::vector<int> attemptOrder() const;
  std::optional<URL> baseURLAt(int index) const;
  int indexOf(std::string_view text) const;

  base::Error doOnce(const base::Context& ctx, int index, const Endpoint& ep, Method method,
                     const std::string* body, const std::string& token, const ReplyTarget& target);
  base::Error pingWithTimeout(const base::Context& ctx, int index, base::Duration timeout);
  bool shouldFailover(const base::Context& ctx, int index, Method method, const base::Error& err);
  void markWorkingAfterRequest(int index, bool persist);
  base::Error setContractHeaders(const base::Context& ctx, platform::HTTPHeaders& headers) const;
  std::string capabilityHeader() const;
  std::string acceptLanguage() const;

  // Network diagnosis hooks on the request path (netdiag.cpp, clock_failure.cpp).
  void recordAPISuccess();
  void recordServerDate(std::string_view source, const platform::HTTPHeaders& headers);
  void clearClockFailure();
  base::Error withRequestElapsed(base::Error classified, base::Duration elapsed);

  // Diagnosis internals (netdiag.cpp).
  networkstatus::State networkState() const;
  bool connectedVPN() const;
  bool inTunnelTransition() const;
  bool fresh(const base::Time& t, base::Duration window) const;
  bool recentNeutralValidation() const;
  bool recentSuccess() const;
  bool recentSuccessLocked() const;
  void emitSuppressed(const base::Context& ctx, const networkstatus::Code& code, std::string_view reason);
  base::Error newFailure(const networkstatus::Code& code, const networkstatus::State& state, base::Error cause,
                         std::string evidence = {});
  struct ownDownDecision {
    networkstatus::Code code;
    std::string reason;
  };
  ownDownDecision classifyOwnDomainsDown(const base::Context& ctx);
  bool neutralInternet(const base::Context& ctx);
  bool probeNeutralLocked(const base::Context& ctx, bool confirming);
  bool neutralHTTPProbe(const base::Context& ctx);
  bool confirmNeutralFailure(const base::Context& ctx);
  void setEvidenceAPI(bool reachable);
  void expireNegativeProbe();
  // Own-domain probe (own_domain.cpp).
  bool verifyOwnDomains(const base::Context& ctx);
  ownProbeOutcome probeOwnDomains(const base::Context& ctx);
  ownProbeOutcome runOwnProbe(const base::Context& ctx);
  void recordOwnValidation(bool reachable);
  // Clock failure detection (clock_failure.cpp).
  base::Error classifyCertificateTime(const base::Error& err);
  base::Error classifyClockSkew(const base::Context& ctx, const base::Error& err);
  base::Error clockFailure(std::string evidence, base::Error cause);

  std::shared_ptr<platform::HTTPClient> httpClient_;
  base::Duration pingTimeout_ = kPingTimeout;
  std::string userAgent_;
  std::string channel_;
  ClientIdentity identity_;
  TokenProvider tokenProvider_;
  GenerationProvider generation_;
  std::shared_ptr<BaseURLStore> baseURLStore_;
  DeviceIDProvider deviceIDProvider_;
  ContextRequestObserver contextRequestObserver_;
  DomainSwitchObserver domainSwitchObserver_;
  const base::Clock* clock_;
  std::shared_ptr<NetDiagState> diag_;
  std::shared_ptr<ControlPlaneDNS> controlDNS_;

  mutable std::mutex mu_;
  std::vector<URL> baseURLs_;
  int activeBaseURL_ = 0;
  std::vector<std::string> capabilities_;
  std::string language_;
};

// Builds the client. On the test channel without a usable ORMEL_API_BASE_URL the program
// stops with "test channel build requires -tags testchannel (test API domain not embedded)".
std::shared_ptr<Client> NewClient(std::vector<Option> opts = {});
template <class... O>
  requires(sizeof...(O) > 0 && (std::is_convertible_v<O, Option> && ...))
std::shared_ptr<Client> NewClient(O... opts) {
  return NewClient(std::vector<Option>{Option(std::move(opts))...});
}

inline constexpr std::string_view kTestChannelFatal =
    "test channel build requires -tags testchannel (test API domain not embedded)";

}  // namespace ormel::api

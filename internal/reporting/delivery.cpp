/*
 * Sends queued analytics events to the relay in batches and settles what becomes of them. Flush
 * holds flushMu_ from start to end so that one delivery runs at a time, while mu_ guards the
 * queue, the backoff time and the generation and is released during the POST. A change made
 * meanwhile is noticed by comparing the generation afterwards. The target comes from the base URL
 * through relayOrigin and analyticsEndpoint, and parseRetryAfter turns a 429 answer into the next
 * allowed time.
 */
#include <algorithm>
#include <set>

#include "internal/api/api_error.h"
#include "internal/api/url.h"
#include "internal/base/timefmt.h"
#include "internal/reporting/manager.h"
#include "analytics_key.h"

namespace ormel::reporting {

const base::Error ErrRetryBackoff = base::errors::New("analytics retry backoff");
const base::Error ErrRateLimited = base::errors::New("analytics rate limited");
const base::Error ErrBatchTooLarge = base::errors::New("analytics batch too large");
const base::Error ErrInvalidAPIURL = base::errors::New("invalid analytics API URL");
const base::Error ErrRequiresHTTPS = base::errors::New("analytics API requires HTTPS");

namespace {

constexpr size_t kBatchEvents = 100;
constexpr size_t kMaxBatchBytes = 262144;
constexpr size_t kMaxReplyBytes = 4096;
constexpr auto kFailureBackoff = std::chrono::seconds(30);
constexpr auto kDefaultRetryAfter = std::chrono::seconds(60);
using api::kMaxRetryAfterSeconds;  // the backend's replies are held to the same day

}  // namespace

std::string_view analyticsKey() { return ORMEL_REPORTING_ANALYTICS_KEY; }

// Keeps the scheme and the host with its port; path, query and fragment fall away. Plain HTTP
// passes only for the three loopback names compared here, not for other 127.x hosts.
base::Result<std::string> relayOrigin(std::string_view base_url) {
  auto u = api::ParseURL(base_url);
  if (!u || u->Host.empty() || u->HasUser) return base::Fail(ErrInvalidAPIURL);
  if (u->Scheme == "http") {
    std::string host = u->Hostname();
    if (host != "127.0.0.1" && host != "localhost" && host != "::1") return base::Fail(ErrRequiresHTTPS);
  } else if (u->Scheme != "https") {
    return base::Fail(ErrInvalidAPIURL);
  }
  return u->Scheme + "://" + u->Host;
}

base::Result<std::string> analyticsEndpoint(std::string_view base_url) {
  auto origin = relayOrigin(base_url);
  if (!origin) return base::Fail(origin.error());
  return *origin + "/api/r/a/batch/";
}

// With a limit of 86400, "120" gives 120 s, "999999" reaches the limit at its fifth digit, and
// "-5" or a past date gives the default 60 s. "0" gives now, which lets the next Flush send at
// once.
base::Time parseRetryAfter(std::string_view value, base::Time now) {
  const base::Time latest = now.Add(std::chrono::seconds(kMaxRetryAfterSeconds));
  if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // A number too long to read is a long wait all the same.
    int64_t secs = 0;
    for (char c : value) {
      secs = secs * 10 + (c - '0');
      if (secs >= kMaxRetryAfterSeconds) return latest;
    }
    return now.Add(std::chrono::seconds(secs));
  }
  if (auto t = base::ParseHTTPDate(value); t && t->After(now)) {
    // A date far ahead would stop delivery until the next start: at most a day.
    return t->After(latest) ? latest : *t;
  }
  return now.Add(kDefaultRetryAfter);
}

// A free lock is taken without looking at ctx; otherwise the call waits for a release or the end
// of ctx. If both have happened by the time it wakes, the lock wins.
base::Error Manager::FlushLock::Lock(const base::Context& ctx) {
  std::unique_lock lk(m_);
  if (!held_) {
    held_ = true;
    return {};
  }
  // The callback takes m_, so m_ is not held while it is registered or stopped. The wait tests its
  // condition first, so a release in this gap is not missed.
  lk.unlock();
  auto stop = base::AfterDone(ctx, [this] {
    std::lock_guard g(m_);
    cv_.notify_all();
  });
  lk.lock();
  cv_.wait(lk, [&] { return !held_ || ctx.Err(); });
  bool got = !held_;
  if (got) held_ = true;
  lk.unlock();
  stop();
  return got ? base::Error() : ctx.Err();
}

void Manager::FlushLock::Unlock() {
  {
    std::lock_guard g(m_);
    held_ = false;
  }
  cv_.notify_all();
}

base::Error Manager::Flush(const base::Context& ctx) {
  if (base::Error e = flushMu_.Lock(ctx)) return e;
  struct Unlock {
    FlushLock& l;
    ~Unlock() { l.Unlock(); }
  } unlock{flushMu_};

  for (;;) {
    struct State st = CurrentState();
    std::vector<Event> batch;
    uint64_t gen;
    base::Context req_ctx;
    base::CancelFunc cancel;
    {
      std::lock_guard lk(mu_);
      if (closed_ || !enabledLocked() || disk_.Queue.empty()) return {};
      if (clock_->Now().Before(retryAfter_)) return ErrRetryBackoff;
      size_t n = std::min(disk_.Queue.size(), kBatchEvents);
      // The batch is a copy: the events stay queued during the POST, and the two properties set
      // below go out without entering the queue, so a retry gets fresh values.
      batch.assign(disk_.Queue.begin(), disk_.Queue.begin() + static_cast<std::ptrdiff_t>(n));
      for (Event& e : batch) {
        e.Properties["via_vpn"] = st.ConnectionState == "connected";
        e.Properties["api_idx"] = st.APIIndex;
      }
      gen = generation_;
      std::tie(req_ctx, cancel) = base::WithCancel(ctx);
      activeCancel_ = cancel;
    }
    // Ends a delivery before its request is sent; the queue and retryAfter_ stay as they were.
    auto abandon = [&](base::Error e) {
      cancel();
      std::lock_guard lk(mu_);
      activeCancel_ = nullptr;
      return e;
    };

    auto endpoint = analyticsEndpoint(st.BaseURL);
    if (!endpoint) return abandon(endpoint.error());
    base::OrderedJson events = base::OrderedJson::array();
    for (const Event& e : batch) events.push_back(encodeEvent(e));
    std::string body = base::ObjectWriter().Set("api_key", analyticsKey()).Set("batch", events).Dump();
    if (body.size() > kMaxBatchBytes) return abandon(ErrBatchTooLarge);

    platform::HTTPRequest req;
    req.method = "POST";
    req.url = *endpoint;
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    req.follow_redirects = false;
    req.max_body = kMaxReplyBytes;
    auto resp = client_->Do(req_ctx, req);
    base::Time retry_at;
    if (resp && resp->status == 429) retry_at = parseRetryAfter(resp->headers.Get("Retry-After"), clock_->Now());
    cancel();

    std::unique_lock lk(mu_);
    activeCancel_ = nullptr;
    // A change meanwhile (usage switched off, identity cleared, closing) made this delivery
    // stale: its events stay queued unless that change emptied the queue.
    if (generation_ != gen || closed_ || !enabledLocked()) return {};
    // Only a delivery that is still current gets here, so a request cancelled by such a change
    // sets no backoff.
    base::Time now = clock_->Now();
    if (!resp) {
      retryAfter_ = now.Add(kFailureBackoff);
      return resp.error();
    }
    int status = resp->status;
    if (status == 429) {
      retryAfter_ = retry_at;
      return ErrRateLimited;
    }
    if (status >= 500 || (status >= 300 && status <= 499 && status != 404 && status != 413)) {
      retryAfter_ = now.Add(kFailureBackoff);
      return base::errors::Errorf("analytics HTTP {}", status);
    }
    // Delivered (or refused for good, 404 and 413): only the sent events leave the queue.
    auto seq = [](const Event& e) {
      auto q = e.Properties.find("q");
      return q == e.Properties.end() ? std::string() : base::FormatValue(*q);
    };
    std::set<std::string> sent;
    // Matched by q and not by position, since the queue may have changed while mu_ was free.
    for (const Event& e : batch) sent.insert(seq(e));
    std::erase_if(disk_.Queue, [&](const Event& e) { return sent.contains(seq(e)); });
    // The shorter queue is saved before the next round. The loop ends at the empty-queue check:
    // 250 events take three requests.
    if (base::Error e = persistLocked()) return e;
  }
}

}  // namespace ormel::reporting

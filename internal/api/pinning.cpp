/*
 * Resolves permitted hosts ahead of time and serves later dials from a map keyed by authority.
 * Prepare first keeps the usable entries and takes a new epoch under the lock, then resolves the
 * missing ones unlocked, and locks again to install them. Dial copies an entry under the same lock
 * and connects to its addresses, or hands the target to the wrapped dial function. Both sides form
 * their keys through authorityOf, which is what makes them match. installControlPlaneDNS ties this
 * state to a transport by capturing it in the dial function.
 */
#include "internal/api/pinning.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>
#include <utility>

#include "internal/api/base_urls.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"

namespace ormel::api {

namespace errors = base::errors;
using base::Context;
using base::Error;
using base::Result;

namespace {

// The port is passed separately, so a colon in the host marks an IPv6 literal: "::1" with 443
// becomes "[::1]:443".
std::string authorityOf(std::string_view host, int port) {
  std::string h = base::ToLowerASCII(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

// The host part of an authority, without brackets.
std::string hostOf(std::string_view authority) {
  // The last colon is the one before the port, even for IPv6: "[::1]:443" is cut to "[::1]" and
  // then to "::1", the form the resolver is given.
  std::string_view h = authority.substr(0, authority.rfind(':'));
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

bool isMulticast(const base::Addr& a) {
  // Keeping the top four bits matches first bytes 224 to 239, the IPv4 multicast range; 240 gives
  // 0xF0 and passes.
  if (a.Is4()) return (a.As4()[0] & 0xF0) == 0xE0;
  return a.As16()[0] == 0xFF;
}

// The resolver's addresses fit to dial, in order: no zones, no unspecified or multicast
// addresses, no repeats, at most four.
std::vector<std::string> dialTargets(const std::vector<std::string>& ips) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& text : ips) {
    auto a = base::ParseAddr(text);
    if (!a || !a->Zone().empty()) continue;
    // Turns an IPv4-mapped IPv6 address into plain IPv4, so both spellings count as one address
    // and the multicast test looks at the right bytes.
    base::Addr addr = a->Unmap();
    if (!addr.IsValid() || addr.IsUnspecified() || isMulticast(addr)) continue;
    std::string s = addr.String();
    if (!seen.insert(s).second) continue;
    out.push_back(std::move(s));
    if (out.size() == kControlDNSMaxAddresses) break;
  }
  return out;
}

}  // namespace

std::optional<std::string> controlDNSAuthority(const URL* u, int port) {
  if (!u || u->Scheme != "https" || u->HasUser) return std::nullopt;
  std::string host = u->Hostname();
  if (host.empty()) return std::nullopt;
  std::string p = u->Port();
  // A missing port counts as the expected one. With port 443, URLs with no port and with ":443"
  // give the same authority, while ":8443" gives none.
  if (!p.empty() && p != std::to_string(port)) return std::nullopt;
  return authorityOf(host, port);
}

std::vector<std::string> controlDNSAuthorities(const std::vector<std::string>& base_urls,
                                               const std::vector<std::string>& builtin, std::string_view channel,
                                               int port) {
  std::set<std::string> candidates;
  // On the test channel the candidate set stays empty, so the loop below rejects every URL.
  if (channel != "test") {
    for (const auto& text : builtin) {
      auto u = ParseURL(base::TrimSpace(text));
      if (auto a = controlDNSAuthority(u ? &*u : nullptr, port)) candidates.insert(*a);
    }
  }
  std::vector<std::string> out;
  for (const auto& text : base_urls) {
    // The limit counts accepted authorities, so rejected and repeated URLs do not use it up.
    if (out.size() == kControlDNSMaxAuthorities) break;
    auto u = ParseURL(text);
    auto a = controlDNSAuthority(u ? &*u : nullptr, port);
    if (!a || !candidates.contains(*a)) continue;
    if (std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  return out;
}

// An empty built-in list that is present differs from an absent one: it is kept as given and
// nothing can be pinned.
ControlPlaneDNS::ControlPlaneDNS(ControlDNSOptions opts, std::function<uint64_t()> generation, std::string channel)
    : lookup_(opts.lookup ? std::move(opts.lookup) : SystemResolver()),
      clock_(opts.clock ? opts.clock : &base::RealClock()),
      builtin_(opts.builtin ? std::move(*opts.builtin) : BuiltInBaseURLs()),
      port_(opts.port),
      generation_(std::move(generation)),
      channel_(std::move(channel)) {}

ControlPlaneDNS::~ControlPlaneDNS() { resolvers_.Close(); }

void ControlPlaneDNS::Prepare(const Context& ctx, const std::vector<std::string>& base_urls) {
  // Read before resolving, so a session change during the lookups shows up in the comparison at
  // the end.
  const uint64_t gen = currentGeneration();
  const std::vector<std::string> wanted = controlDNSAuthorities(base_urls, builtin_, channel_, port_);

  uint64_t epoch;
  std::vector<std::string> missing;
  {
    std::lock_guard lock(mu_);
    const base::Time now = clock_->Now();
    std::map<std::string, Entry> kept;
    // Carries over only wanted entries. With A and B wanted, and A and C held and valid, A is
    // kept, B is resolved and C is dropped when the map is replaced.
    for (const auto& a : wanted) {
      auto it = entries_.find(a);
      if (it != entries_.end() && it->second.generation == gen && !expired(it->second, now)) kept.insert(*it);
    }
    // Returns without a new epoch when nothing is missing. An empty wanted list goes on instead,
    // which clears the pins and outdates any preparation still resolving.
    if (!wanted.empty() && kept.size() == wanted.size()) return;
    epoch = ++epoch_;
    // Renumbering the kept pins means a dial that copied one earlier can no longer remove it if
    // its addresses fail.
    for (auto& [a, e] : kept) e.epoch = epoch;
    entries_ = std::move(kept);
    for (const auto& a : wanted) {
      if (!entries_.contains(a)) missing.push_back(a);
    }
  }

  std::map<std::string, Entry> fresh;
  if (!missing.empty()) {
    // One report per resolution, kept by whichever side ends last: a resolution that
    // outlives the budget reports into it and ends without waiting for anyone.
    struct Reports {
      std::mutex mu;
      std::vector<std::pair<std::string, std::vector<std::string>>> got;
      size_t expected = 0;
      base::Signal all;
    };
    auto reports = std::make_shared<Reports>();
    reports->expected = missing.size();
    auto report = [](Reports& r, std::string authority, std::vector<std::string> ips) {
      std::lock_guard lock(r.mu);
      r.got.emplace_back(std::move(authority), std::move(ips));
      if (r.got.size() == r.expected) r.all.Fire();
    };

    auto [budget, cancel] = base::WithTimeout(ctx, kControlDNSResolveBudget, clock_);
    for (const auto& a : missing) {
      // Captures copies and the shared report rather than this call's locals, because a lookup may
      // outlast the call.
      bool started = resolvers_.Go([reports, report, a, lookup = lookup_, budget = budget] {
        auto ips = lookup(budget, hostOf(a));
        report(*reports, a, ips ? std::move(*ips) : std::vector<std::string>());
      });
      // An empty report keeps the count complete, so the wait below need not run to the end of the
      // budget.
      if (!started) report(*reports, a, {});
    }
    base::Signal::WaitAny({reports->all, budget.Done()});
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    {
      // Copies whatever has arrived by now; a partial set is used and later reports are ignored.
      std::lock_guard lock(reports->mu);
      got = reports->got;
    }
    cancel();

    const base::Time now = clock_->Now();
    for (auto& [a, ips] : got) {
      auto targets = dialTargets(ips);
      if (targets.empty()) continue;
      // The lifetime runs from the end of resolution, and an authority with no usable address gets
      // no entry, so a pin holds at least one address.
      fresh[a] = Entry{std::move(targets), now.Add(kControlDNSLifetime), gen, epoch};
    }
  }

  std::lock_guard lock(mu_);
  // A later preparation, a sign-in change or the end of the caller's context wins. Pins
  // that a dial dropped meanwhile stay dropped.
  if (epoch_ != epoch || currentGeneration() != gen || ctx.Err()) return;
  for (auto& [a, e] : fresh) entries_[a] = std::move(e);
}

Result<int> ControlPlaneDNS::Dial(const Context& ctx, const platform::DialTarget& target,
                                  const platform::DialFunc& underlying) {
  const std::string authority = authorityOf(target.host, target.port);
  std::optional<Entry> pin;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(authority);
    if (it != entries_.end()) {
      // A pin from another session generation or past its expiry is removed here, and the dial
      // goes on as if there had been none.
      if (it->second.generation != currentGeneration() || expired(it->second, clock_->Now())) {
        entries_.erase(it);
      } else {
        // Copied so that the connection attempts run without the lock.
        pin = it->second;
      }
    }
  }
  if (!pin) return underlying(ctx, target);

  auto [budget, cancel] = base::WithTimeout(ctx, kControlDNSDialBudget, clock_);
  Error last;
  const size_t n = pin->ips.size();
  for (size_t i = 0; i < n; ++i) {
    // The first address is tried even if the budget has already ended, so a failed dial has an
    // attempt's error to return.
    if (i > 0 && budget.Err()) break;
    // The rest of the budget shared among the addresses not yet tried.
    base::Duration left = budget.Deadline() ? budget.Deadline()->Sub(clock_->Now()) : kControlDNSDialBudget;
    // Splits what is left evenly. With four addresses and 5 s the first gets 1.25 s; if it is
    // refused at once, the second gets about 1.67 s.
    auto fd = platform::DialTCP(budget, pin->ips[i], target.port, left / static_cast<int64_t>(n - i));
    if (fd) {
      cancel();
      return fd;
    }
    last = fd.error();
  }
  cancel();
  // The addresses failed (not merely a request that was given up): the pin goes, and the
  // next connection resolves the name again. A newer preparation's pin stays.
  if (!ctx.Err()) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(authority);
    if (it != entries_.end() && it->second.epoch == pin->epoch) entries_.erase(it);
  }
  return base::Fail(last);
}

// Returns a copy, which can include expired pins, since they go only when a dial or a preparation
// meets them.
std::map<std::string, std::vector<std::string>> ControlPlaneDNS::Pins() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [a, e] : entries_) out[a] = e.ips;
  return out;
}

uint64_t ControlPlaneDNS::Epoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

PinnedTransport installControlPlaneDNS(const std::shared_ptr<platform::HTTPClient>& http, ControlDNSOptions opts,
                                       std::function<uint64_t()> generation, std::string channel) {
  // Works on a copy of the options, so the client passed in keeps its own dial function.
  platform::HTTPClientOptions ho = http ? http->Options() : platform::HTTPClientOptions{};
  platform::DialFunc underlying = ho.dial;
  if (!underlying) {
    underlying = [](const Context& ctx, const platform::DialTarget& t) {
      return platform::DialTCP(ctx, t.host, t.port, kControlDNSConnectTimeout);
    };
  }
  auto state = std::make_shared<ControlPlaneDNS>(std::move(opts), std::move(generation), std::move(channel));
  // The function shares ownership of the pinning state, so the state lasts as long as the
  // transport can dial.
  ho.dial = [state, underlying](const Context& ctx, const platform::DialTarget& t) {
    return state->Dial(ctx, t, underlying);
  };
  return PinnedTransport{std::make_shared<platform::HTTPClient>(std::move(ho)), std::move(state)};
}

}  // namespace ormel::api

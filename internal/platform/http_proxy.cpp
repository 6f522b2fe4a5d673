/*
 * Chooses the proxy for a request URL from the proxy environment variables. An empty result means
 * no proxy, which is what loopback hosts, hosts on the no-proxy list and URLs that don't parse
 * get. The environment is read anew on each call, and the choice itself works on a passed-in
 * ProxyEnv, independent of the process environment.
 */
#include <charconv>
#include <cstdlib>

#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/platform/http_client.h"
#include "internal/platform/http_internal.h"

namespace ormel::platform {

namespace errors = base::errors;
using base::Result;
using httpdetail::splitURL;
using httpdetail::unbracket;

namespace {

// A variable set to an empty string counts as unset, so the lower-case name is still tried.
std::string envAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

// host must already be lower-case and without brackets, as proxyFor passes it, since only the
// entries are folded here.
bool noProxyMatches(const std::string& host, int port, const std::string& no_proxy) {
  for (std::string entry : base::Split(no_proxy, ",")) {
    entry = base::ToLowerASCII(base::TrimSpace(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto pfx = base::ParsePrefix(entry)) {
      if (auto a = base::ParseAddr(host); a && pfx->Contains(*a)) return true;
      continue;
    }
    std::string e_host = entry;
    // 0 stands for any port; "a.lan:8080" applies to port 8080 only.
    int e_port = 0;
    if (auto hp = base::SplitHostPort(entry)) {
      e_host = hp->first;
      std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), e_port);
    }
    if (e_port != 0 && e_port != port) continue;
    if (auto a = base::ParseAddr(e_host)) {
      if (auto h = base::ParseAddr(host); h && *a == *h) return true;
      continue;
    }
    // "*.a.lan" becomes ".a.lan", which matches x.a.lan and a.lan itself.
    if (e_host.starts_with("*.")) e_host.erase(0, 1);
    if (e_host.starts_with('.')) {
      if (host.ends_with(e_host) || host == e_host.substr(1)) return true;
      continue;
    }
    // The character before the suffix has to be a dot: entry a.lan matches x.a.lan but not ba.lan.
    // Equality is tested first, so the index can't go below zero.
    if (host == e_host || (host.ends_with(e_host) && host[host.size() - e_host.size() - 1] == '.')) return true;
  }
  return false;
}

}  // namespace

namespace detail {

Result<std::string> proxyFor(const std::string& url, const ProxyEnv& env) {
  auto parts = splitURL(url);
  if (!parts) return std::string();  // the request itself reports the bad URL
  std::string host = base::ToLowerASCII(unbracket(parts->host));
  if (host == "localhost" || host.ends_with(".localhost")) return std::string();
  if (auto a = base::ParseAddr(host); a && a->Unmap().IsLoopback()) return std::string();
  std::string proxy = parts->scheme == "https" ? env.https_proxy : env.http_proxy;
  proxy = base::TrimSpace(proxy);
  if (proxy.empty()) return std::string();
  if (noProxyMatches(host, parts->port, env.no_proxy)) return std::string();
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto pp = splitURL(proxy);
  // splitURL takes only http and https, so socks addresses are passed on without this check.
  if (!pp && !proxy.starts_with("socks")) {
    return base::Fail(errors::New(fmt::format("invalid proxy address {}", base::Quote(proxy))));
  }
  return proxy;
}

}  // namespace detail

Result<std::string> ProxyFromEnvironment(const std::string& url) {
  detail::ProxyEnv env{envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
                       envAny("NO_PROXY", "no_proxy")};
  return detail::proxyFor(url, env);
}

}  // namespace ormel::platform

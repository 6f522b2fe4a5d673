/*
 * Turns the text of a start request into values the engine can use: JSON into a validated tunnel
 * record, Base64 into a 32-byte key, and host:port into one address and port. The functions share
 * no state, and a failure comes back as the error of the Result. Only the endpoint may need a name
 * lookup, which is why it alone takes a context, a resolver and a clock.
 */
#include "internal/service/wgengine/config.h"

#include <charconv>
#include <cstring>

#include "internal/base/base64.h"
#include "internal/base/json.h"

namespace ormel::service::wgengine {

namespace errors = base::errors;
using base::Error;
using base::Result;

Result<config::WireGuardTunnelConfig> DecodeConfig(std::string_view json) {
  // A text that parses but holds a member of the wrong type is as unreadable as one that
  // does not parse.
  auto doc = base::Parse(json);
  config::WireGuardTunnelConfig c;
  if (!doc || config::DecodeJson(*doc, c, "")) return base::Fail(ErrConfigNotJSON);
  if (Error e = c.Validate()) return base::Fail(e);
  return c;
}

Result<platform::WireGuardKey> decodeKey(std::string_view text) {
  auto raw = base::DecodeBase64Strict(text);
  if (!raw || raw->size() != 32) return base::Fail(ErrInvalidKey);
  platform::WireGuardKey k;
  std::memcpy(k.data(), raw->data(), 32);
  return k;
}

Result<Endpoint> resolveEndpoint(const base::Context& ctx, std::string_view endpoint, const api::HostResolver& resolver,
                                 const base::Clock& clock) {
  auto hp = base::SplitHostPort(endpoint);
  if (!hp) return base::Fail(errors::New("wireguard endpoint must be host:port"));
  const auto& [host, port_text] = *hp;
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must fill the whole text: "http" fails at its first character, "80x" at the x. "-1"
  // fails because from_chars takes no minus sign for an unsigned type. 65536 parses but fails the
  // range check, which keeps the cast to uint16_t below exact.
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port_text.empty() || port < 1 || port > 65535) {
    return base::Fail(errors::New("wireguard endpoint port out of range"));
  }
  Endpoint out;
  out.port = static_cast<uint16_t>(port);
  if (auto lit = base::ParseAddr(host)) {
    out.addr = lit->Unmap();
    return out;
  }
  auto [rctx, cancel] = base::WithTimeout(ctx, kResolveTimeout, &clock);
  const api::HostResolver& lookup = resolver ? resolver : api::SystemResolver();
  auto answers = lookup(rctx, host);
  cancel();
  if (!answers) return base::Fail(errors::Errorf("resolve wireguard endpoint: {}", answers.error()));
  base::Addr first;
  for (const auto& a : *answers) {
    auto addr = base::ParseAddr(a);
    if (!addr) continue;
    base::Addr plain = addr->Unmap();
    if (plain.Is4()) {
      out.addr = plain;
      return out;
    }
    if (!first.IsValid()) first = plain;
  }
  if (!first.IsValid()) {
    return base::Fail(errors::Errorf("resolve wireguard endpoint: {}", errors::New("lookup " + host + ": no address")));
  }
  out.addr = first;
  return out;
}

}  // namespace ormel::service::wgengine

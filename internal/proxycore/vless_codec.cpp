/*
 * Turns VLESS request and response headers into bytes and back. The decoders suit a stream: given
 * what has arrived so far, they answer 0 while more is needed and otherwise the header's length,
 * which tells the caller where the payload starts. They keep no state between calls, so each new
 * try has to pass the header from its first byte again.
 */
#include "internal/proxycore/vless_codec.h"

#include <fmt/format.h>

namespace ormel::proxycore {

base::Result<std::string> EncodeVlessRequest(const VlessRequest& req) {
  // Checked before the size is cast to its one length byte, where 300 would wrap to 44 and the
  // reader would take the rest of the domain for payload.
  if (req.target.IsDomain() && req.target.domain.size() > kVlessMaxDomainBytes) {
    return base::Fail(base::errors::New(fmt::format("domain of {} bytes is longer than {}", req.target.domain.size(), kVlessMaxDomainBytes)));
  }
  if (req.addons.size() > 255) return base::Fail(base::errors::New(fmt::format("addons of {} bytes are longer than 255", req.addons.size())));
  std::string out;
  out.reserve(24 + req.addons.size() + req.target.domain.size());
  out.push_back(static_cast<char>(req.version));
  out.append(reinterpret_cast<const char*>(req.uuid.data()), req.uuid.size());
  out.push_back(static_cast<char>(req.addons.size()));
  out.append(req.addons);
  out.push_back(static_cast<char>(req.command));
  out.push_back(static_cast<char>(req.target.port >> 8));
  out.push_back(static_cast<char>(req.target.port & 0xff));
  if (req.target.IsDomain()) {
    out.push_back(2);
    out.push_back(static_cast<char>(req.target.domain.size()));
    out.append(req.target.domain);
  } else if (req.target.ip.Unmap().Is4()) {
    // An IPv4-mapped IPv6 address takes this short form too, since the test and the bytes both use
    // the unmapped value.
    out.push_back(1);
    auto b = req.target.ip.Unmap().As4();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    out.push_back(3);
    auto b = req.target.ip.As16();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return out;
}

// Fields of out are filled as parsing goes on, so after 0 or an error it may be half written; use
// it only with a positive result.
base::Result<size_t> DecodeVlessRequest(std::string_view d, VlessRequest& out) {
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(d[i]); };
  if (d.empty()) return 0;
  if (u8(0) != 0) return base::Fail(base::errors::New(fmt::format("invalid request version {}", u8(0))));
  if (d.size() < 18) return 0;
  out.version = 0;
  std::copy(d.begin() + 1, d.begin() + 17, out.uuid.begin());
  // Version, uuid and addons length take 18 bytes. With 5 bytes of addons the command is at 23,
  // and 27 bytes must be there to read up to the address type.
  size_t p = 18 + u8(17);
  if (d.size() < p + 4) return 0;
  out.addons.assign(d.substr(18, u8(17)));
  out.command = u8(p);
  if (out.command == kVlessCommandMux) {
    // A mux request carries no address.
    out.target = {};
    // The header ends with the command byte; what follows is left to the caller.
    return p + 1;
  }
  if (out.command != kVlessCommandTCP && out.command != kVlessCommandUDP) {
    return base::Fail(base::errors::New(fmt::format("unknown request command {}", out.command)));
  }
  out.target = {};
  out.target.network = out.command == kVlessCommandUDP ? Network::kUDP : Network::kTCP;
  // High byte first: 0x01 0xbb gives 256 + 187 = 443.
  out.target.port = static_cast<uint16_t>((u8(p + 1) << 8) | u8(p + 2));
  uint8_t at = u8(p + 3);
  p += 4;
  if (at == 1) {
    if (d.size() < p + 4) return 0;
    std::array<uint8_t, 4> b;
    for (int i = 0; i < 4; ++i) b[i] = u8(p + i);
    out.target.ip = base::Addr::From4(b);
    return p + 4;
  }
  if (at == 3) {
    if (d.size() < p + 16) return 0;
    std::array<uint8_t, 16> b;
    for (int i = 0; i < 16; ++i) b[i] = u8(p + i);
    out.target.ip = base::Addr::From16(b);
    return p + 16;
  }
  if (at == 2) {
    if (d.size() < p + 1) return 0;
    size_t n = u8(p);
    if (n == 0) return base::Fail(base::errors::New("empty domain in request"));
    if (d.size() < p + 1 + n) return 0;
    out.target.domain.assign(d.substr(p + 1, n));
    return p + 1 + n;
  }
  return base::Fail(base::errors::New(fmt::format("unknown address type {}", at)));
}

std::string EncodeVlessResponse() { return std::string("\0\0", 2); }

base::Result<size_t> DecodeVlessResponse(std::string_view d) {
  if (d.empty()) return 0;
  if (static_cast<uint8_t>(d[0]) != 0) {
    return base::Fail(base::errors::New(fmt::format("unexpected response version {}", static_cast<uint8_t>(d[0]))));
  }
  if (d.size() < 2) return 0;
  // The addons are counted but not returned: a length byte of 3 makes a header of 5 bytes.
  size_t n = 2 + static_cast<uint8_t>(d[1]);
  if (d.size() < n) return 0;
  return n;
}

}  // namespace ormel::proxycore

#pragma once
// IP addresses and prefixes as values: parsing that refuses everything but the plain textual
// forms (no octal or hex IPv4 fields, no leading zeros, no shortened IPv4), and one canonical
// text (lower-case IPv6 with the longest run of zero fields shortened, IPv4-mapped IPv6 as
// "::ffff:a.b.c.d"). A prefix keeps its host bits: "10.7.0.2/24" stays "10.7.0.2/24".

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/base/errors.h"

namespace ormel::base {

class Addr {
 public:
  // The zero Addr is not an address: IsValid is false and its text is "invalid IP".
  Addr() = default;
  static Addr From4(const std::array<uint8_t, 4>& b);
  static Addr From16(const std::array<uint8_t, 16>& b);

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::k4; }
  bool Is6() const { return kind_ == Kind::k6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // 32 for IPv4, 128 for IPv6, 0 for the zero Addr.
  int BitLen() const;
  bool IsUnspecified() const;
  bool IsLoopback() const;

  const std::string& Zone() const { return zone_; }
  // The same address with the zone replaced; IPv4 addresses never carry one.
  Addr WithZone(std::string zone) const;
  // An IPv4-mapped IPv6 address as IPv4; any other address unchanged.
  Addr Unmap() const;

  // The 16-byte form (IPv4 as IPv4-mapped IPv6).
  std::array<uint8_t, 16> As16() const { return bytes_; }
  // The 4 bytes of an IPv4 or IPv4-mapped address.
  std::array<uint8_t, 4> As4() const;

  std::string String() const;

  friend bool operator==(const Addr& a, const Addr& b) = default;
  // Orders IPv4 before IPv6, then by bytes, then by zone.
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);

 private:
  enum class Kind : uint8_t { kInvalid, k4, k6 };
  Kind kind_ = Kind::kInvalid;
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

// Parses "192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1" and "fe80::1%eth0".
Result<Addr> ParseAddr(std::string_view s);

class Prefix {
 public:
  // The zero Prefix is not a prefix: IsValid is false and its text is "invalid Prefix".
  Prefix() = default;

  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  const base::Addr& Addr() const { return addr_; }
  // -1 for the zero Prefix.
  int Bits() const { return bits_; }
  // The prefix with its host bits cleared.
  Prefix Masked() const;
  bool Contains(const base::Addr& a) const;

  std::string String() const;

  friend bool operator==(const Prefix& a, const Prefix& b) = default;

 private:
  friend Prefix PrefixFrom(base::Addr a, int bits);
  base::Addr addr_;
  int bits_ = -1;
};

// The prefix of the given length; the zone is dropped. Out-of-range lengths give the zero
// Prefix.
Prefix PrefixFrom(Addr a, int bits);

// Parses "address/length" with a decimal length without sign or leading zeros; zones are
// refused.
Result<Prefix> ParsePrefix(std::string_view s);

// Splits "host:port", "[v6-host]:port" or "[v6-host%zone]:port"; the port is not checked.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// "host:port", with the host in square brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace ormel::base

template <>
struct fmt::formatter<ormel::base::Addr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ormel::base::Addr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};

template <>
struct fmt::formatter<ormel::base::Prefix> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ormel::base::Prefix& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.String(), ctx);
  }
};

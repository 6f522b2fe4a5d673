/*
 * Works out which addresses lie outside a set of allowed prefixes and shapes the result for
 * firewall rules. Each address family is walked as a binary tree from its /0: a node covered by an
 * allowed prefix is dropped, one that touches none is emitted whole, and the rest split into
 * halves. Separate helpers then write prefixes as text and cut lists into groups.
 */
#include "internal/service/firewall/prefixes.h"

namespace ormel::service::firewall {

namespace {

// P with the bit after its length set: the upper half of P's parent.
base::Prefix upperHalf(const base::Prefix& p) {
  const int bit = p.Bits();
  if (p.Addr().Is4()) {
    auto b = p.Addr().As4();
    b[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    return base::PrefixFrom(base::Addr::From4(b), bit + 1);
  }
  auto b = p.Addr().As16();
  b[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  return base::PrefixFrom(base::Addr::From16(b), bit + 1);
}

// Only the allowed prefixes that touch P travel down, so each visit looks at its own few.
void visit(const base::Prefix& p, const std::vector<base::Prefix>& allowed, std::vector<base::Prefix>& out) {
  std::vector<base::Prefix> inside;
  for (const auto& a : allowed) {
    if (p.Bits() >= a.Bits() && a.Contains(p.Addr())) return;  // wholly allowed
    if (p.Contains(a.Addr())) inside.push_back(a);
  }
  if (inside.empty()) {
    out.push_back(p);
    return;
  }
  // A full-length prefix never gets here, since an allowed address inside it would cover it. Lower
  // half first keeps the output in address order.
  visit(base::PrefixFrom(p.Addr(), p.Bits() + 1), inside, out);
  visit(upperHalf(p), inside, out);
}

}  // namespace

std::vector<base::Prefix> blockedAddressPrefixes(const std::vector<base::Prefix>& allowed) {
  std::vector<base::Prefix> v4, v6, out;
  for (const auto& a : allowed) {
    if (!a.IsValid()) continue;
    base::Prefix m = a.Masked();
    (m.Addr().Is4() ? v4 : v6).push_back(m);
  }
  visit(base::PrefixFrom(base::Addr::From4({0, 0, 0, 0}), 0), v4, out);
  visit(base::PrefixFrom(base::Addr::From16({}), 0), v6, out);
  return out;
}

std::vector<std::string> guardPrefixTexts(const std::vector<base::Prefix>& blocked) {
  std::vector<std::string> out;
  for (const auto& p : blocked) {
    if (p.Bits() == 0) {
      out.push_back(base::PrefixFrom(p.Addr(), 1).String());
      out.push_back(upperHalf(p).String());
    } else {
      out.push_back(p.String());
    }
  }
  return out;
}

std::vector<std::vector<std::string>> chunked(const std::vector<std::string>& items, size_t size) {
  std::vector<std::vector<std::string>> out;
  // size must be above zero, or i would not advance.
  for (size_t i = 0; i < items.size(); i += size) {
    out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                     items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + size)));
  }
  return out;
}

}  // namespace ormel::service::firewall

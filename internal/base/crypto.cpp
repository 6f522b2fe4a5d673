/*
 * Wraps OpenSSL's random source and SHA-256. The one-shot digest and the incremental hasher both
 * produce 32 bytes and share HexEncode for their text form.
 */
#include "internal/base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace ormel::base {

bool RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // RAND_bytes takes an int length, so larger requests are split: INT_MAX + 5 bytes become calls
    // for INT_MAX and 5.
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    // On failure, chunks filled earlier stay in buf, so the caller must discard it all.
    if (RAND_bytes(p, chunk) != 1) return false;
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string HexEncode(const void* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first: 0x3c gives '3' (0x3c >> 4 = 3), then 'c' (0x3c & 0xf = 12).
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0xf]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  auto d = Sha256(data);
  return HexEncode(d.data(), d.size());
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::Write(std::string_view piece) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), piece.data(), piece.size());
}

std::string Sha256Hasher::SumHex() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  EVP_DigestFinal_ex(c, out.data(), &len);
  // A finalized context takes no more data until it is initialized again.
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  return HexEncode(out.data(), out.size());
}

}  // namespace ormel::base

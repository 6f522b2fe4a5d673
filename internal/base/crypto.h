#pragma once
// The cryptographic random source and SHA-256.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ormel::base {

// Fills buf from the system's cryptographic random source; false when the source fails.
bool RandomBytes(void* buf, size_t n);

std::array<uint8_t, 32> Sha256(std::string_view data);
// Lower-case hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);
std::string HexEncode(const void* data, size_t n);

// SHA-256 of data given piece by piece (a file or a stream that is never held whole).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Write(std::string_view piece);
  // Lower-case hexadecimal digest of everything written; the hasher starts over.
  std::string SumHex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace ormel::base

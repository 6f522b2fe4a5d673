/*
 * Encrypts small pieces of data with AES-256-GCM under a per-user key kept in a file, and decrypts
 * them again. A blob is the magic, a two-byte big-endian description length, the description, the
 * nonce, the ciphertext and the tag, in that order; the description stays readable but is
 * authenticated with the rest. Both directions get the key through loadKey, which checks the file
 * on each call and caches nothing. Only protecting may create a missing key, so data becomes
 * unreadable once its key file is lost.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/platform/data_protection.h"
#include "internal/platform/folders.h"

namespace ormel::platform {
namespace {

namespace errors = base::errors;
namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Result;

constexpr std::string_view kMagic = "ODP1";
// 32 bytes is the AES-256 key length, and also the exact size the key file must have.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// The largest length the two-byte field in the header can hold.
constexpr size_t kMaxDescription = 0xFFFF;

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Opens the key without following a link and checks what it is before reading it, on the
// opened file itself, so the file checked is the file read.
Result<std::string> readKey(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO put in the key's place; the regular-file test
  // below then rejects it. O_NOFOLLOW covers the last path component only.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // errno is saved first, because building the message may change it.
    int err = errno;
    if (err == ELOOP) return Fail(errors::Errorf("data protection key {} is a symbolic link", path));
    return Fail(base::MakeOSError("open", path, err));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(base::MakeOSError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(errors::Errorf("data protection key {} is not a regular file", path));
  if (st.st_uid != ::geteuid()) {
    return Fail(errors::Errorf("data protection key {} belongs to another user", path));
  }
  // Any group or other bit refuses the key: mode 0640 leaves 040 and fails, while 0600 and 0400
  // pass.
  if ((st.st_mode & 077) != 0) {
    return Fail(errors::Errorf("data protection key {} is open to other users (mode {:o})", path,
                               st.st_mode & 0777));
  }
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    return Fail(errors::Errorf("data protection key {} has the wrong size", path));
  }
  std::string key(kKeySize, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked or be interrupted, so it continues from got. End of
  // file before 32 bytes means the file shrank after fstat.
  while (got < kKeySize) {
    ssize_t n = ::read(fd, key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::MakeOSError("read", path, errno));
    if (n == 0) return Fail(errors::Errorf("data protection key {} has the wrong size", path));
    got += static_cast<size_t>(n);
  }
  return key;
}

// Writes a fresh key to a private temporary file and links it into place: link never
// replaces, so when two processes race, both end up with the one key that won.
Result<std::string> createKey(const std::string& dir, const std::string& path) {
  if (Error e = base::MkdirAll(dir, 0700)) return Fail(e);
  std::string key(kKeySize, '\0');
  if (!base::RandomBytes(key.data(), key.size())) return Fail(errors::New("data protection: random source failed"));
  std::string suffix(8, '\0');
  if (!base::RandomBytes(suffix.data(), suffix.size())) {
    return Fail(errors::New("data protection: random source failed"));
  }
  // The temporary name sits beside the key because a hard link cannot cross file systems; eight
  // random bytes give 16 hex digits, which keeps concurrent creators apart.
  std::string tmp = path + ".tmp-" + base::HexEncode(suffix.data(), suffix.size());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::MakeOSError("open", tmp, errno));
  Error werr;
  // The umask can remove bits from the mode given to open; fchmod sets exactly 0600, so the owner
  // can read the key back.
  if (::fchmod(fd, 0600) != 0) werr = base::MakeOSError("chmod", tmp, errno);
  size_t put = 0;
  while (!werr && put < key.size()) {
    ssize_t n = ::write(fd, key.data() + put, key.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      werr = base::MakeOSError("write", tmp, errno);
      break;
    }
    put += static_cast<size_t>(n);
  }
  // Flushed before the link, so the final name is not given to a key whose bytes have yet to reach
  // the disk.
  if (!werr && ::fsync(fd) != 0) werr = base::MakeOSError("sync", tmp, errno);
  ::close(fd);
  // EEXIST counts as success here: another process linked its key first, and the read at the end
  // returns that one instead of the key generated above.
  if (!werr && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    werr = base::MakeOSError("link", path, errno);
  }
  ::unlink(tmp.c_str());
  if (werr) return Fail(werr);
  return readKey(path);
}

// Creates a key only when create is set and the file does not exist. Any other failure, such as a
// wrong mode or size, is returned as it is, since replacing that key would make earlier blobs
// undecryptable.
Result<std::string> loadKey(const DataProtectionOptions& opts, bool create) {
  std::string dir = opts.key_dir.empty() ? DataProtectionKeyDir() : opts.key_dir;
  if (dir.empty()) return Fail(errors::New("data protection: no key folder (no home folder known)"));
  std::string path = (fs::path(dir) / kDataProtectionKeyFileName).string();
  auto key = readKey(path);
  if (key || !create || !base::IsNotExist(key.error())) return key;
  return createKey(dir, path);
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

Error opensslError(std::string_view what) { return errors::Errorf("data protection: {} failed", what); }

}  // namespace

// The environment variable wins over the configuration folder, and an empty value counts as unset.
// Returns an empty string when neither gives a folder, which loadKey turns into an error.
std::string DataProtectionKeyDir() {
  if (std::string d = envOr(std::string(kDataProtectionKeyDirEnv).c_str()); !d.empty()) return d;
  std::string base = UserConfigDir();
  if (base.empty()) return {};
  return (fs::path(base) / "ormel-data-protection").string();
}

Result<std::string> ProtectData(std::string_view data, std::string_view description,
                                const DataProtectionOptions& opts) {
  if (description.size() > kMaxDescription) return Fail(errors::New("data protection: description too long"));
  auto key = loadKey(opts, true);
  if (!key) return Fail(key.error());

  std::string header(kMagic);
  // High byte first: a description of 300 bytes is written as 01 2C.
  header.push_back(static_cast<char>((description.size() >> 8) & 0xFF));
  header.push_back(static_cast<char>(description.size() & 0xFF));
  header.append(description);
  // GCM loses its protection if a nonce repeats under one key, so each call draws a new one and
  // stores it in the blob.
  std::string nonce(kNonceSize, '\0');
  if (!base::RandomBytes(nonce.data(), nonce.size())) return Fail(errors::New("data protection: random source failed"));

  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return Fail(opensslError("cipher set-up"));
  const auto* k = reinterpret_cast<const unsigned char*>(key->data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  // The cipher is chosen first, then the nonce length, and key and nonce come last, because the
  // length has to be set before the nonce is supplied.
  if (EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, k, iv) != 1) {
    return Fail(opensslError("cipher set-up"));
  }
  int n = 0;
  // A null output buffer feeds the header in as authenticated data: it is not encrypted, but
  // changing it later makes the tag check fail.
  if (EVP_EncryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(header.data()),
                        static_cast<int>(header.size())) != 1) {
    return Fail(opensslError("encryption"));
  }
  std::string out = header + nonce;
  size_t at = out.size();
  // GCM ciphertext is as long as its plaintext. With a 3-byte description and 5 bytes of data, the
  // header takes 9, the nonce 12, the ciphertext 5 and the tag 16, 42 in all.
  out.resize(at + data.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
  if (!data.empty() && EVP_EncryptUpdate(c.get(), dst, &n, reinterpret_cast<const unsigned char*>(data.data()),
                                         static_cast<int>(data.size())) != 1) {
    return Fail(opensslError("encryption"));
  }
  int fin = 0;
  // The tag exists only after the final step, which writes no bytes in GCM, so both calls can
  // point just past the ciphertext.
  if (EVP_EncryptFinal_ex(c.get(), dst + data.size(), &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), dst + data.size()) != 1) {
    return Fail(opensslError("encryption"));
  }
  return out;
}

Result<std::string> UnprotectData(std::string_view blob, const DataProtectionOptions& opts) {
  const Error bad = errors::New("data protection: not a protected blob");
  // The size test comes first, so the two length bytes at 4 and 5 are known to exist.
  if (blob.size() < kMagic.size() + 2 || blob.substr(0, kMagic.size()) != kMagic) return Fail(bad);
  // The uint8_t casts stop a byte such as 0x90 from being sign-extended where char is signed.
  size_t descLen = (static_cast<size_t>(static_cast<uint8_t>(blob[4])) << 8) | static_cast<uint8_t>(blob[5]);
  size_t headerLen = kMagic.size() + 2 + descLen;
  // With this check the subtraction for body cannot wrap; the shortest acceptable blob, with no
  // description and no data, is 34 bytes.
  if (blob.size() < headerLen + kNonceSize + kTagSize) return Fail(bad);
  // Never creates a key: a new one could not open an existing blob.
  auto key = loadKey(opts, false);
  if (!key) return Fail(key.error());

  std::string_view header = blob.substr(0, headerLen);
  std::string_view nonce = blob.substr(headerLen, kNonceSize);
  std::string_view body = blob.substr(headerLen + kNonceSize, blob.size() - headerLen - kNonceSize - kTagSize);
  // Copied because the OpenSSL control call takes a non-const pointer.
  std::string tag(blob.substr(blob.size() - kTagSize));

  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return Fail(opensslError("cipher set-up"));
  if (EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    return Fail(opensslError("cipher set-up"));
  }
  int n = 0;
  if (EVP_DecryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(header.data()),
                        static_cast<int>(header.size())) != 1) {
    return Fail(opensslError("decryption"));
  }
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (!body.empty() && EVP_DecryptUpdate(c.get(), dst, &n, reinterpret_cast<const unsigned char*>(body.data()),
                                         static_cast<int>(body.size())) != 1) {
    return Fail(opensslError("decryption"));
  }
  // The expected tag must be set before the final step, which compares it with the one computed
  // over header and ciphertext. Until that succeeds, the bytes in out are unverified and must not
  // be returned.
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return Fail(opensslError("decryption"));
  }
  int fin = 0;
  if (EVP_DecryptFinal_ex(c.get(), dst + body.size(), &fin) != 1) {
    // Wipe what was decrypted before the tag was known to be wrong.
    std::fill(out.begin(), out.end(), '\0');
    return Fail(errors::New("data protection: the data was changed or protected with another key"));
  }
  return out;
}

}  // namespace ormel::platform

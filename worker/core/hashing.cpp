/*
 * Computes SHA-256 digests with OpenSSL's EVP interface and returns them as lower-case
 * hexadecimal. Sha256 owns a digest context that its constructor initialises, update feeds and hex
 * finalises, so hex is called once, after all the data. sha256_hex hashes a buffer in one update;
 * sha256_file_hex reads a file through a descriptor in 64 KiB pieces. OpenSSL failures raise
 * RuntimeError, file failures OSError naming the path.
 */
#include "worker/core/hashing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "worker/core/errors.h"
#include "worker/core/files.h"

namespace qv {

namespace {

class Sha256 {
 public:
  // The deleter frees the context even when the constructor throws below.
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw RuntimeError("SHA-256 is not available");
  }
  void update(const void* data, size_t size) {
    if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw RuntimeError("SHA-256 update failed");
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1)
      throw RuntimeError("SHA-256 finalisation failed");
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
      // High nibble first: a byte of 0xA5 becomes "a5", so 32 digest bytes give 64 digits.
      out += digits[digest[i] >> 4];
      out += digits[digest[i] & 0x0F];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace

std::string sha256_hex(std::string_view data) {
  Sha256 hash;
  hash.update(data.data(), data.size());
  return hash.hex();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw os_error(errno, path.string());
  // Closes the descriptor on every exit, the throws below included.
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* p) { ::close(*p); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw os_error(errno, path.string());
  // Opening a folder read-only succeeds, so the folder is refused here with EISDIR.
  if (S_ISDIR(st.st_mode)) throw os_error(EISDIR, path.string());
  Sha256 hash;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      throw os_error(errno, path.string());
    }
    if (n == 0) break;
    hash.update(buffer, static_cast<size_t>(n));
  }
  return hash.hex();
}

}  // namespace qv

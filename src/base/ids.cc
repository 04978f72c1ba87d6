/*
 * Turns 16 random bytes from the kernel into an identifier, and aborts the process rather than
 * build one from a partly filled buffer.
 */
#include "base/ids.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

void RandomBytes(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // May deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on from
    // `got`.
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // Without getrandom, fall back to the device.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      while (got < n) {
        ssize_t k = read(fd, buf + got, n - got);
        if (k <= 0) break;
        got += static_cast<size_t>(k);
      }
      close(fd);
    }
    if (got < n) std::abort();  // no source of randomness: nothing sane to do
  }
}

}  // namespace

std::string NewId(std::string_view prefix) {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  // The low four bits stay random: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10, so the 17th hex digit is 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char* kHex = "0123456789abcdef";
  std::string id(prefix);
  id += '_';
  for (unsigned char c : b) {
    id += kHex[c >> 4];
    id += kHex[c & 0xF];
  }
  return id;
}

std::string DefaultId(std::string_view value, std::string_view prefix) {
  return value.empty() ? NewId(prefix) : std::string(value);
}

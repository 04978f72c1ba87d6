/*
 * Computes SHA-1 of a byte string held in memory. Sha1Hex passes the whole 64-byte blocks straight
 * from the input to Compress, then one or two padded blocks built from the tail; each call folds
 * its block into the five words of h, which are printed at the end.
 */
#include "base/sha1.h"

#include <array>
#include <cstdint>

namespace {

// n must be 1 to 31, since a shift by 32 is undefined.
uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void Compress(std::array<uint32_t, 5>& h, const unsigned char* block) {
  uint32_t w[80];
  // Assembling big-endian words byte by byte gives the same result on any host byte order.
  for (int i = 0; i < 16; ++i) {
    w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) | (uint32_t{block[4 * i + 2]} << 8) |
           uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

std::string Sha1Hex(std::string_view data) {
  std::array<uint32_t, 5> h{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // 150 bytes give full = 128 and a tail of 22.
  size_t full = data.size() / 64 * 64;
  for (size_t i = 0; i < full; i += 64) Compress(h, bytes + i);

  // The tail, a 0x80 byte, zeros, and the length in bits as 64 bits big
  // endian: one block, or two when the tail leaves no room for the length.
  unsigned char last[128] = {};
  size_t tail = data.size() - full;
  for (size_t i = 0; i < tail; ++i) last[i] = bytes[full + i];
  last[tail] = 0x80;
  // The 0x80 byte and the length take 9 bytes, so a tail of 55 just fills one block (55 + 9 = 64).
  size_t blocks = tail < 56 ? 1 : 2;
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) last[blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  for (size_t i = 0; i < blocks; ++i) Compress(h, last + 64 * i);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (uint32_t word : h) {
    // Highest digit first, leading zeros kept, so each word gives 8 digits.
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(word >> shift) & 0xF];
  }
  return out;
}

#include "base/sha1.h"

#include <gtest/gtest.h>

namespace {

// The published test vectors, and lengths around the block and padding
// boundaries (55 bytes still fit the length into the last block, 56 do not),
// checked against sha1sum.
TEST(Sha1, MatchesKnownDigests) {
  struct Case {
    std::string in, hex;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {std::string(55, 'x'), "cef734ba81a024479e09eb5a75b6ddae62e6abf1"},
      {std::string(56, 'x'), "901305367c259952f4e7af8323f480d59f81335b"},
      {std::string(63, 'x'), "0ddc4e0cccd9a12850deb5abb0853a4425559fec"},
      {std::string(64, 'x'), "bb2fa3ee7afb9f54c6dfb5d021f14b1ffe40c163"},
      {std::string(65, 'x'), "78c741ddc482e4cdf8c474a0876347a0905b6233"},
      {std::string(119, 'x'), "4300320394f7ee239bcdce7d3b8bcee173a0cd5c"},
      {std::string(120, 'x'), "ceb2821639c4b6dcb10bce0e522ca2e608ce056d"},
      {"T.1", "c86db45f981ad79bf6d6c84b5ca56bb88f90fb17"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sha1Hex(c.in), c.hex) << c.in.size() << " bytes";
}

}  // namespace

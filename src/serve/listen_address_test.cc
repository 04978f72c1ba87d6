/*
 * Pins down how a --listen value splits into host and port, and which hosts count as loopback.
 * Accepted spellings are compared field by field; refused ones must fail as InvalidInput with a
 * message that holds "invalid --listen". Host headers have a test of their own, because
 * IsLoopbackHost also takes a name without a port, which the parser refuses.
 */
#include "serve/listen_address.h"

#include <gtest/gtest.h>

namespace serve {
namespace {

TEST(ListenAddress, ParsesHostAndPortAndTellsLoopback) {
  struct Case {
    const char* given;
    const char* host;
    int port;
    bool loopback;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"127.0.0.1:7878", "127.0.0.1", 7878, true},
           {"127.8.9.10:0", "127.8.9.10", 0, true},
           {"localhost:80", "localhost", 80, true},
           {"[::1]:7878", "::1", 7878, true},
           {"0.0.0.0:7878", "0.0.0.0", 7878, false},
           {"[::]:1", "::", 1, false},
           {"192.168.1.4:65535", "192.168.1.4", 65535, false},
           {"board.example:8080", "board.example", 8080, false},
           {" 127.0.0.1:1 ", "127.0.0.1", 1, true},
       }) {
    auto got = ParseListenAddress(c.given);
    // Stops the test here on a failed parse, since the checks below dereference the result.
    ASSERT_TRUE(got) << c.given << ": " << got.error().message;
    EXPECT_EQ(got->host, c.host) << c.given;
    EXPECT_EQ(got->port, c.port) << c.given;
    EXPECT_EQ(got->loopback, c.loopback) << c.given;
  }
  // Parsing strips the brackets and Text puts them back; the bound port 4242 replaces the
  // requested 0.
  EXPECT_EQ(ParseListenAddress("[::1]:0")->Text(4242), "[::1]:4242");
}

TEST(ListenAddress, RefusesWhatNamesNoAddress) {
  // 65536 is one past the highest port, 99999999999 does not fit a 32-bit int, and "::1:7878"
  // without brackets leaves unclear where the address ends.
  for (const char* bad : {"", "7878", "127.0.0.1", "127.0.0.1:", ":7878", "127.0.0.1:65536", "127.0.0.1:-1",
                          "127.0.0.1:80x", "::1:7878", "[nonsense]:1", "a b:1", "host/x:1", "127.0.0.1:99999999999"}) {
    auto got = ParseListenAddress(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidInput) << bad;
    EXPECT_NE(got.error().Shown().find("invalid --listen"), std::string::npos) << got.error().Shown();
  }
}

TEST(ListenAddress, LoopbackHostHeaders) {
  for (const char* host : {"localhost", "LOCALHOST:7878", "localhost.:80", "127.0.0.1", "127.0.0.1:7878", "127.9.9.9",
                           "[::1]", "[::1]:7878"})
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  // "127.0.0.1.evil.example" and "localhost.evil" begin like loopback names, so a prefix match
  // would wrongly accept them.
  for (const char* host : {"", "evil.example", "evil.example:7878", "127.0.0.1.evil.example", "localhost.evil",
                           "0.0.0.0:7878", "[::1", "[::ffff:127.0.0.1]", "10.0.0.1"})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

}  // namespace
}  // namespace serve

/*
 * Pins down the board's token rules by calling Access, CheckTokenShape and SameSecret directly,
 * with no server involved. Credentials are built by hand, so each way of presenting the token is
 * tried by itself before a mix of two. The results are checked, not how long a comparison takes.
 */
#include "serve/access.h"

#include <gtest/gtest.h>

namespace serve {
namespace {

constexpr char kToken[] = "s3cret-token-0123456789";

TEST(BoardAccess, WithoutATokenEveryRequestIsAllowed) {
  EXPECT_EQ(Access("").Check({}), Verdict::Allowed);
}

TEST(BoardAccess, WithATokenOnlyTheTokenOpens) {
  const Access access(kToken);
  const std::string good(kToken);
  struct Case {
    const char* name;
    Credentials presented;
    Verdict want;
  };
  // Fields a row leaves out stay nullopt, which is not the same as present but empty: the "query,
  // empty" row presents an empty token and must be denied.
  const std::vector<Case> cases = {
      {"nothing", {}, Verdict::Denied},
      {"bearer", {.authorization = "Bearer " + good}, Verdict::Allowed},
      {"bearer, scheme in other case", {.authorization = "bearer " + good}, Verdict::Allowed},
      {"bearer, wrong", {.authorization = "Bearer " + good + "x"}, Verdict::Denied},
      {"bearer, prefix only", {.authorization = "Bearer s3cret"}, Verdict::Denied},
      {"basic scheme", {.authorization = "Basic " + good}, Verdict::Denied},
      {"cookie", {.cookie = "a=b; vantry_board_token=" + good + "; c=d"}, Verdict::Allowed},
      {"cookie, another name", {.cookie = "token=" + good}, Verdict::Denied},
      {"cookie, wrong", {.cookie = "vantry_board_token=nope"}, Verdict::Denied},
      {"query", {.query_token = good}, Verdict::AllowedByQuery},
      {"query, empty", {.query_token = ""}, Verdict::Denied},
      // A wrong query token is refused even beside a good cookie: the page
      // asked for is not the one the cookie was given for.
      {"query wrong, cookie good", {.cookie = "vantry_board_token=" + good, .query_token = "x"}, Verdict::Denied},
  };
  for (const auto& c : cases) EXPECT_EQ(access.Check(c.presented), c.want) << c.name;
}

TEST(BoardAccess, CookieIsHttpOnlyAndSameSiteStrict) {
  const std::string cookie = Access(kToken).CookieHeader();
  // Position 0 matters, since a Set-Cookie value starts with name=value and its attributes follow.
  EXPECT_EQ(cookie.find(std::string(kTokenCookie) + "=" + kToken), 0u);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
}

TEST(BoardAccess, TokenShape) {
  EXPECT_TRUE(CheckTokenShape(kToken));
  EXPECT_TRUE(CheckTokenShape("AbC+/=~._-0123456789"));
  // The first two fail on length (0 and 5 characters); the others have 19 to 21 characters, so the
  // space, semicolon or quote alone must fail them.
  for (const char* bad : {"", "short", "has space in it 1234", "semi;colon-0123456789", "quote\"0123456789abc"})
    EXPECT_FALSE(CheckTokenShape(bad)) << bad;
  EXPECT_FALSE(CheckTokenShape(std::string(513, 'a')));
}

TEST(BoardAccess, SameSecretComparesWholeTexts) {
  EXPECT_TRUE(SameSecret(kToken, kToken));
  // A comparison that stopped at the shorter text would accept this pair.
  EXPECT_FALSE(SameSecret(kToken, std::string(kToken) + "x"));
  EXPECT_FALSE(SameSecret(kToken, ""));
  EXPECT_FALSE(SameSecret("", kToken));
}

}  // namespace
}  // namespace serve

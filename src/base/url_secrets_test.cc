#include "base/url_secrets.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlWithoutSecretsTest, DropsThePasswordWhereverItIsAndTheUserWhenAsked) {
  struct Case {
    std::string url, kept_user, dropped_user;
  } cases[] = {
      {"postgres://alice:s3cret@db.example:5432/coord", "postgres://alice@db.example:5432/coord",
       "postgres://db.example:5432/coord"},
      {"postgresql://alice:p@ss@db/coord?sslmode=require", "postgresql://alice@db/coord?sslmode=require",
       "postgresql://db/coord?sslmode=require"},
      {"postgres://alice@db/coord", "postgres://alice@db/coord", "postgres://db/coord"},
      {"postgres:///coord?host=/run/pg&password=x&sslmode=disable", "postgres:///coord?host=/run/pg&sslmode=disable",
       "postgres:///coord?host=/run/pg&sslmode=disable"},
      {"postgres://db/coord?password=x", "postgres://db/coord", "postgres://db/coord"},
      {"postgres://:only@db", "postgres://@db", "postgres://db"},
      {"postgres://db", "postgres://db", "postgres://db"},
      {"https://git.example/a@b/repo.git", "https://git.example/a@b/repo.git", "https://git.example/a@b/repo.git"},
      {"https://t:x@git.example/r?password=y#top", "https://t@git.example/r#top", "https://git.example/r#top"},
      {"git@git.example:team/repo.git", "git@git.example:team/repo.git", "git@git.example:team/repo.git"},
      {"/srv/coord.db", "/srv/coord.db", "/srv/coord.db"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UrlWithoutSecrets(c.url, UrlUser::Keep), c.kept_user) << c.url;
    EXPECT_EQ(UrlWithoutSecrets(c.url, UrlUser::Drop), c.dropped_user) << c.url;
  }
}

TEST(UrlWithoutSecretsTest, EveryUrlOfAMessageLosesItsSecrets) {
  EXPECT_EQ(TextWithoutUrlSecrets("fatal: unable to access 'https://bot:tok@git.example/r.git/': 403\n"
                                  "remote: see https://tok2@git.example/help, or ssh://git@h:22/r",
                                  UrlUser::Drop),
            "fatal: unable to access 'https://git.example/r.git/': 403\n"
            "remote: see https://git.example/help, or ssh://h:22/r");
  EXPECT_EQ(TextWithoutUrlSecrets("no URL here: user@host", UrlUser::Drop), "no URL here: user@host");
}

}  // namespace

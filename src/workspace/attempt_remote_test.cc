#include "workspace/attempt_remote.h"

#include <gtest/gtest.h>

namespace workspace {
namespace {

TEST(UrlWithoutCredentialsTest, DropsUserInformationOfUrlsOnly) {
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"https://bot:ghp_s3cret@git.example/team/repo.git", "https://git.example/team/repo.git"},
      {"https://token@git.example/repo.git", "https://git.example/repo.git"},
      {"ssh://git@git.example:2222/repo.git", "ssh://git.example:2222/repo.git"},
      {"https://git.example/a@b/repo.git", "https://git.example/a@b/repo.git"},  // an "@" in the path stays
      {"git@git.example:team/repo.git", "git@git.example:team/repo.git"},        // scp-like: no secret
      {"/srv/git/repo.git", "/srv/git/repo.git"},
      {"file:///srv/git/repo.git", "file:///srv/git/repo.git"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlWithoutCredentials(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace workspace

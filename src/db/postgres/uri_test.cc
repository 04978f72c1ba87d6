#include "db/postgres/uri.h"

#include <gtest/gtest.h>

namespace db {
namespace {

TEST(UriWithoutPasswordTest, DropsThePasswordWhereverItIs) {
  struct Case {
    std::string uri, shown;
  } cases[] = {
      {"postgres://alice:s3cret@db.example:5432/coord", "postgres://alice@db.example:5432/coord"},
      {"postgresql://alice:p@ss@db/coord?sslmode=require", "postgresql://alice@db/coord?sslmode=require"},
      {"postgres://alice@db/coord", "postgres://alice@db/coord"},
      {"postgres:///coord?host=/run/pg&password=x&sslmode=disable", "postgres:///coord?host=/run/pg&sslmode=disable"},
      {"postgres://db/coord?password=x", "postgres://db/coord"},
      {"postgres://:only@db", "postgres://@db"},
      {"postgres://db", "postgres://db"},
  };
  for (const auto& c : cases) EXPECT_EQ(UriWithoutPassword(c.uri), c.shown) << c.uri;
}

}  // namespace
}  // namespace db

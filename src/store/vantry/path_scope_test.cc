/*
 * Pins down the glob rules with tables of small cases, where a failing row prints its own inputs.
 * The overlap and path tables hand in globs that are already in their normal spelling, since the
 * matching functions expect that, and the last test covers how raw spellings get there or are
 * refused. The pair search has its own test because its result depends on the order of its lists.
 */
#include "store/vantry/path_scope.h"

#include <gtest/gtest.h>

namespace store {
namespace {

TEST(PathScope, Overlap) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  } cases[] = {
      // the same or nested directories
      {"src/auth/**", "src/auth/**", true},
      {"src/auth/**", "src/**", true},
      {"src/auth", "src/auth/login.c", true},
      {"src/auth", "src/authz/x.c", false},
      {"src/auth/**", "src/authz/**", false},
      {"src", "src/deep/down/file", true},
      // one segment wildcards stay inside their segment
      {"docs/*.md", "docs/guide.md", true},
      {"docs/*.md", "docs/a/b.md", false},
      {"docs/*.md", "docs/**", true},
      {"docs/*.md", "docs/*.txt", false},
      {"docs/*.md", "*/README.md", true},
      {"*.md", "docs/x.md", false},
      {"**/*.md", "docs/x.md", true},
      {"**/*.md", "x.md", true},
      {"a/*b", "a/c*", true},
      {"a/*b", "a/*c", false},
      {"a/?", "a/bc", false},
      {"a/?", "a/\xc3\xa9", true},
      {"a/??", "a/\xc3\xa9", false},
      // "**" in the middle is zero or more segments
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "c/x/b", false},
      // a literal path may be a directory: a/x/y/c/b matches both
      {"a/**/b", "a/x/y/c", true},
      {"a/**/b.c", "a/*/b.c", true},
      {"**", "anything/at/all", true},
      // classes
      {"src/[a-c]*.py", "src/bee.py", true},
      {"src/[a-c]*.py", "src/dee.py", false},
      {"src/[!a-c]*.py", "src/dee.py", true},
      {"src/[abc]", "src/[xyz]", false},
      {"src/[ab]x", "src/[bc]x", true},
      {"lib/\\*", "lib/a", false},
      {"lib/\\*", "lib/*", true},
      // files
      {"Makefile", "Makefile", true},
      {"Makefile", "makefile", false},
      {"Makefile", "*", true},
  };
  for (const auto& c : cases) {
    // Overlap is symmetric, so each pair is also asked in reverse; a row that fails one way only
    // points at a search that treats its two sides differently.
    EXPECT_EQ(PathGlobsOverlap(c.a, c.b), c.overlap) << c.a << " vs " << c.b;
    EXPECT_EQ(PathGlobsOverlap(c.b, c.a), c.overlap) << c.b << " vs " << c.a;
  }
}

TEST(PathScope, PathInGlob) {
  struct Case {
    const char* path;
    const char* glob;
    bool in;
  } cases[] = {
      {"src/auth/login.c", "src/auth/**", true}, {"src/auth/login.c", "src/auth", true},
      {"src/authz/x.c", "src/auth", false},      {"docs/a/b.md", "docs/*.md", false},
      {"docs/b.md", "docs/*.md", true},          {"x/y/z.md", "**/*.md", true},
      {"README", "**", true},                    {"a/b", "a/**/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(PathInGlob(c.path, c.glob), c.in) << c.path << " in " << c.glob;
}

TEST(PathScope, FindScopeOverlapNamesThePair) {
  auto hit = FindScopeOverlap({"docs/*.md", "src/auth/**"}, {"tests/**", "src/**/*.c"});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->left, "src/auth/**");
  EXPECT_EQ(hit->right, "src/**/*.c");
  EXPECT_FALSE(FindScopeOverlap({"docs/**"}, {"src/**", "tests/**"}));
  EXPECT_FALSE(FindScopeOverlap({}, {"**"}));
}

// "." names the top directory and so becomes "**". An escaped "[" is a plain character, which is
// why "src/\\[ab" passes while "src/[ab" is refused as unclosed.
TEST(PathScope, Normalize) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"src/auth/**", "src/auth/**"},
      {"./src//auth/", "src/auth"},
      {".", "**"},
      {"docs/./x.md", "docs/x.md"},
      {"", nullptr},
      {"/etc/passwd", nullptr},
      {"src/../../x", nullptr},
      {":(exclude)src", nullptr},
      {"src/[ab", nullptr},
      {"src/\\[ab", "src/\\[ab"},
      {"a\nb", nullptr},
  };
  for (const auto& c : cases) {
    auto got = NormalizePathGlob(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(got) << c.in;
      // The kind is looked at only after a refusal, because a successful result has no error to
      // read.
      if (!got) {
        EXPECT_EQ(got.error().kind, ErrorKind::InvalidInput) << c.in;
      }
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message;
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
}

}  // namespace
}  // namespace store

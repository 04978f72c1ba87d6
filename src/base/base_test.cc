/*
 * Checks the helpers for identifiers, times, durations, JSON text and quoting against literal
 * expected text. Most tests walk a table of cases in one loop and print the failing input, so a
 * broken row can be told apart. The tests share no state, but the shell quoting test runs a real
 * sh through popen.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json_text.h"
#include "base/strings.h"
#include "base/time.h"

namespace {

TEST(Ids, HavePrefixAndThirtyTwoHexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewId("msg");
    ASSERT_TRUE(std::regex_match(id, std::regex("msg_[0-9a-f]{32}"))) << id;
    // "msg_" takes 4 characters and 12 hex digits come before the version, so it sits at index 16;
    // the pattern above would accept any hex digit there.
    EXPECT_EQ(id[4 + 12], '4');  // version nibble
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// A default Time is year 1, not the Unix epoch, so the two zero-like rows must format differently.
TEST(Times, FormatDropsTrailingZerosAndRoundTrips) {
  struct Case {
    Time t;
    std::string text;
  } cases[] = {
      {{1773909919, 500000000}, "2026-03-19T08:45:19.5Z"},
      {{1773909919, 0}, "2026-03-19T08:45:19Z"},
      {{1773909919, 1}, "2026-03-19T08:45:19.000000001Z"},
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {Time{}, "0001-01-01T00:00:00Z"},
      {{951782400, 120000000}, "2000-02-29T00:00:00.12Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t), c.text);
    EXPECT_EQ(ParseTime(c.text), c.t) << c.text;
  }
}

TEST(Times, ParseAcceptsOffsetsAndRejectsGarbageAsZero) {
  EXPECT_EQ(FormatTime(ParseTime("2026-03-19T10:45:19+02:00")), "2026-03-19T08:45:19Z");
  // Each string breaks one rule: empty, not a date, a day February lacks, a space for the T, no
  // zone, a point without digits, trailing text.
  for (const char* bad : {"", "yesterday", "2026-02-30T00:00:00Z", "2026-03-19 08:45:19Z", "2026-03-19T08:45:19",
                          "2026-03-19T08:45:19.Z", "2026-03-19T08:45:19Zjunk"}) {
    EXPECT_TRUE(ParseTime(bad).IsZero()) << bad;
  }
}

// Only adjacent units combine: 7205 seconds is 2h 0m 5s, and the zero minutes hide the seconds.
// 273600 is 3 * 86400 + 4 * 3600, hence "3d4h".
TEST(Times, DurationsShowTheirTwoLargestUnits) {
  const std::pair<int64_t, const char*> cases[] = {{-5, "0s"},     {0, "0s"},      {45, "45s"},   {60, "1m"},
                                                   {192, "3m12s"}, {3600, "1h"},   {7500, "2h5m"}, {7205, "2h"},
                                                   {86400, "1d"},  {273600, "3d4h"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(FormatDuration(seconds), text) << seconds;
}

TEST(JsonText, NumbersPastTheRangeOfADoubleAreNotAccepted) {
  // Valid to the grammar, but no decoder here can hold them: an acceptance
  // document with one was stored and then silently left out of the dispatch
  // payload, and a payload with one printed output strict readers refuse.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"[1e400]", false},
      {"{\"a\":-1E+309}", false},
      {"1.8e308", false},
      {std::string(309, '9'), false},
      {"[1e308,-1.7976931348623157e308]", true},
      {"1e-400", true},  // underflow reads as zero
      {std::string(308, '9'), true},
      {"123456789012345678901234567890", true},
  };
  // The limit is range, not precision: 308 nines stay below the largest double, about 1.8e308,
  // while 309 exceed it. The 30-digit integer passes although a double would round it.
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(CompactJson(c.text, &out), c.valid) << c.text.substr(0, 40);
  }
}

TEST(Strings, TrimSpaceKnowsUnicodeSpacesAndKeepsInvalidBytes) {
  EXPECT_EQ(TrimSpace(" \t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

TEST(Helpers, QuoteEscapesLikeMessagesShowThem) {
  EXPECT_EQ(Quote("PRAGMA foreign_keys = ON;"), "\"PRAGMA foreign_keys = ON;\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(Quote("h\xc3\xa9\xff"), "\"h\xc3\xa9\\xff\"");
}

// Each word comes back from sh as it went in.
TEST(Helpers, ShellQuoteGivesOneWordBack) {
  const std::vector<std::string> words = {"r-1", "a.b/c@d:e%f+g=h,i_j", "", "two words", "it's", "$HOME", "a\nb",
                                          "*", "'", "\\"};
  for (const auto& w : words) {
    const std::string q = ShellQuote(w);
    FILE* sh = popen(("printf '%s' " + q).c_str(), "r");
    ASSERT_NE(sh, nullptr);
    std::string echoed;
    // c is an int so that EOF stays distinct from a byte 0xff.
    for (int c; (c = fgetc(sh)) != EOF;) echoed += static_cast<char>(c);
    EXPECT_EQ(pclose(sh), 0) << q;
    EXPECT_EQ(echoed, w) << q;
  }
  EXPECT_EQ(ShellQuote("r-1"), "r-1");
  // Nothing can be escaped inside single quotes, so the quote closes the word, adds \' and opens
  // it again.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

}  // namespace

/*
 * Pins the exact text and edge cases of the store's helpers: identifiers, times, JSON
 * normalisation, placeholders, trimming, busy-error detection, quoting and the polling wait. Most
 * tests compare literal results; the polling test also measures elapsed time.
 */
#include "store/primitives.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "store/json_text.h"
#include "store/time.h"

namespace store {
namespace {

TEST(Ids, HavePrefixAndThirtyTwoHexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = newID("msg");
    ASSERT_TRUE(std::regex_match(id, std::regex("msg_[0-9a-f]{32}"))) << id;
    // "msg_" takes four characters and twelve hex digits come before the version, so it sits at
    // index 16.
    EXPECT_EQ(id[4 + 12], '4');  // version nibble
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(defaultID("given", "thr"), "given");
  EXPECT_EQ(defaultID("", "thr").substr(0, 4), "thr_");
}

// A default Time is the first moment of year 1, not the Unix epoch, so {0, 0} and Time{} must
// format differently.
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
    EXPECT_EQ(formatTime(c.t), c.text);
    EXPECT_EQ(parseTime(c.text), c.t) << c.text;
  }
}

// Failure is reported as the zero time, not as an error. The bad inputs cover an impossible day, a
// space for the 'T', a missing zone, a dot without digits and trailing text.
TEST(Times, ParseAcceptsOffsetsAndRejectsGarbageAsZero) {
  EXPECT_EQ(formatTime(parseTime("2026-03-19T10:45:19+02:00")), "2026-03-19T08:45:19Z");
  for (const char* bad : {"", "yesterday", "2026-02-30T00:00:00Z", "2026-03-19 08:45:19Z", "2026-03-19T08:45:19",
                          "2026-03-19T08:45:19.Z", "2026-03-19T08:45:19Zjunk"}) {
    EXPECT_TRUE(parseTime(bad).IsZero()) << bad;
  }
}

// Parsing and printing again could turn 1.50 into 1.5 or reorder the members; these cases hold the
// spelling and order fixed.
TEST(Json, ValidateAndNormalizeCompactsWithoutRespelling) {
  struct Case {
    std::string in, out;
  } ok[] = {
      {"  ", "{}"},
      {"", "{}"},
      {"{ \"a\" : 1 }", "{\"a\":1}"},
      {"[1, 2]", "[1,2]"},
      {"\"x\"", "\"x\""},
      {"{\"b\":1.50,\"a\":1e+02}", "{\"b\":1.50,\"a\":1e+02}"},
      {"{\"s\":\" keep \\u00e9 \\n spaces \"}", "{\"s\":\" keep \\u00e9 \\n spaces \"}"},
      {"\n[ true ,false, null ,{ } ,[ ]]\t", "[true,false,null,{},[]]"},
  };
  for (const auto& c : ok) {
    auto r = validateAndNormalizeJSON("payload-json", c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out);
  }
  for (const char* bad : {"{bad", "{\"a\":1,}", "[1 2]", "01", "1.", "\"\x01\"", "nul", "{} {}", "\"\\x\"",
                          "{\"a\"}", "[", "-", "1e", "\"\\u12\""}) {
    auto r = validateAndNormalizeJSON("payload-json", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid input: payload-json must be valid JSON");
    EXPECT_TRUE(r.error().Is(Sentinel::InvalidInput));
  }
}

// The first text passes the limit of 10000 at its 10001st bracket and is refused there; the second
// nests 5000 deep and must still pass.
TEST(Json, DeepNestingIsRejectedNotCrashed) {
  std::string deep(200000, '[');
  EXPECT_FALSE(validateAndNormalizeJSON("payload-json", deep));
  std::string ok = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(validateAndNormalizeJSON("payload-json", ok));
}

TEST(Helpers, PlaceholdersTrimAndBusy) {
  EXPECT_EQ(placeholders(0), "");
  EXPECT_EQ(placeholders(-1), "");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?,?,?");
  EXPECT_EQ(TrimSpace(" \t a b \n"), "a b");
  // C2 A0 is the no-break space and E3 80 80 the ideographic space, so trimming covers Unicode
  // white space. The next line checks that an invalid byte is kept.
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  // Busy errors are recognised from the message text, whatever prefix it carries.
  EXPECT_TRUE(isSQLiteBusyError(Errorf("claim thread: database is locked")));
  EXPECT_TRUE(isSQLiteBusyError(Errorf("x (SQLITE_BUSY)")));
  EXPECT_TRUE(isSQLiteBusyError(Errorf("Database table is locked")));
  EXPECT_FALSE(isSQLiteBusyError(Errorf("no such table: threads")));
  EXPECT_TRUE(isTerminalStatus("done"));
  EXPECT_TRUE(isTerminalStatus("cancelled"));
  EXPECT_FALSE(isTerminalStatus("blocked"));
}

TEST(Helpers, QuoteEscapesLikeMessagesShowThem) {
  EXPECT_EQ(Quote("PRAGMA foreign_keys = ON;"), "\"PRAGMA foreign_keys = ON;\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(Quote("h\xc3\xa9\xff"), "\"h\xc3\xa9\\xff\"");
}

// The first wait of 10 ms fits into the 60 ms deadline. The second asks for 500 ms and must end at
// the deadline; the 400 ms bound shows that it did not sleep its full time.
TEST(Polling, WaitStopsAtDeadline) {
  using namespace std::chrono;
  auto ctx = Context::Background().WithTimeout(milliseconds(60));
  auto start = steady_clock::now();
  EXPECT_TRUE(waitForNextPoll(ctx, milliseconds(10)));
  EXPECT_FALSE(isDeadlineExceeded(ctx));
  auto st = waitForNextPoll(ctx, milliseconds(500));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "context deadline exceeded");
  EXPECT_TRUE(isDeadlineExceeded(ctx));
  EXPECT_LT(steady_clock::now() - start, milliseconds(400));
}

}  // namespace
}  // namespace store

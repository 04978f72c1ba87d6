/*
 * Pins what validation of stored JSON accepts: whitespace between tokens goes, numbers and escapes
 * keep their spelling, and malformed or too deeply nested text is refused with an error.
 */
#include "store/stored_json.h"

#include <gtest/gtest.h>

namespace store {
namespace {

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
    auto r = ValidateAndNormalizeJson("payload-json", c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out);
  }
  for (const char* bad : {"{bad", "{\"a\":1,}", "[1 2]", "01", "1.", "\"\x01\"", "nul", "{} {}", "\"\\x\"", "{\"a\"}",
                          "[", "-", "1e", "\"\\u12\""}) {
    auto r = ValidateAndNormalizeJson("payload-json", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid input: payload-json must be valid JSON");
    EXPECT_TRUE(r.error().Is(ErrorKind::InvalidInput));
  }
}

TEST(Json, DeepNestingIsRejectedNotCrashed) {
  // The unclosed text would be invalid at any depth; what counts is that 200000 levels return an
  // error and do not exhaust the stack. The closed 5000 levels must pass, so a depth limit has to
  // lie above that.
  std::string deep(200000, '[');
  EXPECT_FALSE(ValidateAndNormalizeJson("payload-json", deep));
  std::string ok = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(ValidateAndNormalizeJson("payload-json", ok));
}

}  // namespace
}  // namespace store

/*
 * Pins the exact text of JSON output. Most tests build compact JSON with JsonWriter, Data or an
 * envelope function, pass it through the indenting step and compare the result byte for byte with
 * a literal, so any change in spacing, escaping or member order shows up. The nesting and
 * raw-value tests look at the compact text instead, and number formatting is checked on its own.
 */
#include "protocol/json_writer.h"

#include <gtest/gtest.h>

#include <sstream>

namespace protocol {
namespace {

// Keys are set as zeta, alpha, mid and must print as alpha, mid, zeta. Inside "mid" the order b, a
// stays, because only the top level of `data` is sorted.
TEST(WriteJson, SuccessEnvelopeSortsDataKeysAndIndents) {
  Data data;
  data.SetString("zeta", "z");
  data.SetInt("alpha", 3);
  data.SetJson("mid", "{\"b\":[],\"a\":{}}");
  std::ostringstream out;
  ASSERT_TRUE(WriteJsonDocument(out, SuccessJson("send", data)));
  EXPECT_EQ(out.str(),
            "{\n  \"ok\": true,\n  \"command\": \"send\",\n  \"data\": {\n    \"alpha\": 3,\n    \"mid\": {\n"
            "      \"b\": [],\n      \"a\": {}\n    },\n    \"zeta\": \"z\"\n  }\n}\n");
}

// The list, the record, `data` and the envelope add four containers around the 9999 levels. The
// search for an opening bracket right after the key would fail if the enclosed value had turned
// into a quoted string.
TEST(WriteJson, DataMembersAroundADeeplyNestedStoredValueStayJson) {
  // A stored value at the deepest accepted nesting, inside a list of records.
  std::string stored = std::string(9999, '[') + std::string(9999, ']');
  JsonWriter w;
  w.BeginArray().BeginObject().FieldRaw("payload_json", stored).EndObject().EndArray();
  Data data;
  data.SetJson("items", w.Take());
  std::string doc = SuccessJson("show", data);
  EXPECT_NE(doc.find("\"items\":[{\"payload_json\":[[["), std::string::npos) << doc.substr(0, 80);
}

TEST(WriteJson, EmptyDataIsLeftOut) {
  std::ostringstream out;
  ASSERT_TRUE(WriteJsonDocument(out, SuccessJson("init", Data{})));
  EXPECT_EQ(out.str(), "{\n  \"ok\": true,\n  \"command\": \"init\"\n}\n");
}

TEST(WriteJson, EscapesHtmlSeparatorsControlsAndBadUtf8) {
  JsonWriter w;
  w.BeginObject().Field("s", "<a&b>\xe2\x80\xa8\xe2\x80\xa9\"\\\n\t\x01\xff\xc3\xa9");
  w.FieldRaw("raw", "{\"h\":\"<x>\"}").EndObject();
  EXPECT_EQ(IndentForOutput(w.str()),
            "{\n  \"s\": \"\\u003ca\\u0026b\\u003e\\u2028\\u2029\\\"\\\\\\n\\t\\u0001\\ufffd\xc3\xa9\",\n"
            "  \"raw\": {\n    \"h\": \"\\u003cx\\u003e\"\n  }\n}\n");
}

// White space goes, but 1.50e+02 must not be rewritten as 150.
TEST(WriteJson, RawMembersKeepNumberSpellingsAndSurviveBadText) {
  JsonWriter w;
  w.BeginArray().Raw("{ \"n\": 1.50e+02 }").Raw("").Raw("not json").EndArray();
  EXPECT_EQ(w.str(), "[{\"n\":1.50e+02},null,\"not json\"]");
}

TEST(WriteJson, EscapedSurrogatesWithoutTheirPartnerPrintAsReplacement) {
  // Stored JSON may hold them (the grammar allows them); strict decoders
  // refuse a document with one, so the output replaces them like bad UTF-8.
  struct Case {
    std::string raw, printed;
  } cases[] = {
      {R"("\ud800")", R"("\ufffd")"},
      {R"("a\uDC00b\ud800")", R"("a\ufffdb\ufffd")"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},              // a pair stays
      {R"("\ud83d\u0041")", R"("\ufffd\u0041")"},              // a high one before a plain unit
      {R"("\ude00\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},  // a low one first
      {R"("\\ud800")", R"("\\ud800")"},                        // an escaped backslash, then text
      {R"({"\ud800":["\ud800"]})", "{\n  \"\\ufffd\": [\n    \"\\ufffd\"\n  ]\n}"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.Raw(c.raw);
    EXPECT_EQ(IndentForOutput(w.str()), c.printed + "\n") << c.raw;
  }
}

TEST(WriteJson, ErrorEnvelope) {
  std::ostringstream out;
  ASSERT_TRUE(WriteJsonDocument(out, ErrorJson("not_found", "thread not found: x")));
  EXPECT_EQ(out.str(),
            "{\n  \"ok\": false,\n  \"error\": {\n    \"code\": \"not_found\",\n    \"message\": \"thread not "
            "found: x\"\n  }\n}\n");
}

// The neighbours 1e20 and 1e21, and 0.000001 and 1e-7, sit on either side of the switch to
// exponent form. 12345678901234567890 needs only 17 digits to read back the same, so zeros fill
// the rest.
TEST(Numbers, ShortestFormLikeJsonEncoders) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{3, "3"}, {0.1, "0.1"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"}, {1e-7, "1e-7"},
               {0.000001, "0.000001"}, {-2.5, "-2.5"}, {0, "0"}, {123456789.125, "123456789.125"},
               {12345678901234567890.0, "12345678901234567000"}, {-0.0, "-0"}, {0.5, "0.5"}, {-1e-6, "-0.000001"}};
  for (const auto& c : cases) EXPECT_EQ(FormatJsonNumber(c.v), c.text);
}

}  // namespace
}  // namespace protocol

// The tools' JSON reader: what it takes, what it refuses and where, and its
// limits on untrusted input.
#include "tools/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra::tools {
namespace {

using Kind = JsonValue::Kind;

TEST(JsonReader, ReadsWhatTheDumpWrites) {
  JsonValue v;
  // The text starts with a blank and ends with a newline, so white space on both sides of the one
  // value has to be taken. The four backslashes are two in the JSON, which stand for the single
  // one expected in the value below.
  ASSERT_TRUE(ParseJson(" {\"file\":\"a\\\\b\",\"record\":-12,\"partial\":false,"
                        "\"n\":null,\"fields\":{\"f\":{\"value\":[0,3,79],"
                        "\"ok\":true}}}\n",
                        &v)
                  .ok());
  ASSERT_EQ(v.kind, Kind::kObject);
  EXPECT_EQ(v.Find("file")->string, "a\\b");
  EXPECT_EQ(v.Find("record")->integer, -12);
  EXPECT_FALSE(v.Find("partial")->boolean);
  EXPECT_EQ(v.Find("n")->kind, Kind::kNull);
  EXPECT_EQ(v.Find("missing"), nullptr);
  const JsonValue* flags = v.Find("fields")->Find("f")->Find("value");
  ASSERT_EQ(flags->items.size(), 3u);
  EXPECT_EQ(flags->items[2].integer, 79);
  EXPECT_EQ(v.members[0].key, "file");  // in the order written
}

TEST(JsonReader, StringsAndNumbers) {
  struct Case {
    std::string json;
    std::string string;
  };
  // Raw literals pass their backslashes on to the reader, which has to turn each escape into its
  // character. The surrogate pair shows the sum: 0x10000 + (0xD83D - 0xD800) * 0x400 + (0xDE00 -
  // 0xDC00) = 0x1F600, in UTF-8 F0 9F 98 80. The last case gives its length, 3, because a plain
  // literal would end at the zero byte.
  const std::vector<Case> strings = {
      {R"("\u00c4\u2500")", "\xC3\x84\xE2\x94\x80"},          // Ä ─
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},              // a surrogate pair
      {R"("\"\/\b\f\n\r\t")", "\"/\b\f\n\r\t"},
      {"\"\xC3\xBC raw\"", "\xC3\xBC raw"},                    // UTF-8 as it is
      {R"("a\u0000b")", std::string("a\0b", 3)},
  };
  for (const Case& c : strings) {
    JsonValue v;
    ASSERT_TRUE(ParseJson(c.json, &v).ok()) << c.json;
    EXPECT_EQ(v.string, c.string) << c.json;
  }
  JsonValue v;
  // The lowest value has a magnitude one above the highest, so a reader that gathered the digits
  // as a positive int64_t and negated them afterwards would overflow here.
  ASSERT_TRUE(ParseJson("-9223372036854775808", &v).ok());
  EXPECT_EQ(v.integer, INT64_MIN);
  ASSERT_TRUE(ParseJson("9223372036854775807", &v).ok());
  EXPECT_EQ(v.integer, INT64_MAX);
  ASSERT_TRUE(ParseJson("0", &v).ok());
  EXPECT_EQ(v.integer, 0);
}

TEST(JsonReader, RefusesMalformedInputNamingTheByte) {
  struct Case {
    std::string json;
    size_t offset;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"", 0, "ends where a value"},
      {"{\"a\":1,}", 7, "object key"},
      {"{\"a\" 1}", 5, "':'"},
      {"{\"a\":1 \"b\":2}", 7, "',' or '}'"},
      {"[1 2]", 3, "',' or ']'"},
      {"[1,]", 3, "not a JSON value"},
      {"{\"a\":1,\"a\":2}", 7, "appears twice"},
      {"\"abc", 4, "closing quote"},
      {"\"a\x01\"", 2, "control character"},
      {"\"\\x41\"", 2, "unknown escape"},
      {"\"\\u12zz\"", 3, "four hexadecimal"},
      {"\"\\u12\"", 3, "cut short"},
      {"\"\\ud800\"", 1, "without its low"},
      {"\"\\udc00\"", 1, "without its high"},
      {"\"\xC3\"", 1, "UTF-8"},
      {"\"\xC0\xAF\"", 1, "UTF-8"},              // overlong
      {"\"\xED\xA0\x80\"", 1, "UTF-8"},          // a surrogate in UTF-8
      {"\"\xF4\x90\x80\x80\"", 1, "UTF-8"},      // beyond U+10FFFF
      {"1.5", 1, "not an integer"},
      {"1e3", 1, "not an integer"},
      {"01", 0, "leading zero"},
      {"-", 1, "without digits"},
      {"9223372036854775808", 0, "beyond 64 bits"},
      {"-9223372036854775809", 0, "beyond 64 bits"},
      {"tru", 0, "not a JSON value"},
      {"nul", 0, "not a JSON value"},
      {"{} {}", 3, "more after the end"},
      {"'a'", 0, "not a JSON value"},
  };
  for (const Case& c : cases) {
    JsonValue v;
    v.integer = 42;
    const Status s = ParseJson(c.json, &v);
    ASSERT_TRUE(s.IsInvalid()) << c.json;
    // The colon closes the number: without it, an expected offset of 1 would also match a message
    // about byte 12.
    EXPECT_NE(s.message().find("at byte " + std::to_string(c.offset) + ":"),
              std::string::npos)
        << c.json << ": " << s.message();
    EXPECT_NE(s.message().find(c.says), std::string::npos) << c.json << ": " << s.message();
    EXPECT_EQ(v.integer, 42) << "left unchanged on failure";
  }
}

TEST(JsonReader, KeepsToItsLimits) {
  // Depth, string length and item count are each tried at the limit, which passes, and one past
  // it, which fails. Depth counts the arrays and not the number inside them, so four brackets
  // around 1 are exactly depth 4.
  JsonLimits limits;
  limits.maxDepth = 4;
  limits.maxString = 8;
  limits.maxItems = 5;
  limits.maxBytes = 64;
  JsonValue v;
  EXPECT_TRUE(ParseJson("[[[[1]]]]", &v, limits).ok());
  EXPECT_NE(ParseJson("[[[[[1]]]]]", &v, limits).message().find("nested deeper"),
            std::string::npos);
  EXPECT_TRUE(ParseJson("\"12345678\"", &v, limits).ok());
  EXPECT_NE(ParseJson("\"123456789\"", &v, limits).message().find("longer than"),
            std::string::npos);
  EXPECT_TRUE(ParseJson("[1,2,3,4,5]", &v, limits).ok());
  EXPECT_NE(ParseJson("[1,2,3,4,5,6]", &v, limits).message().find("more than 5"),
            std::string::npos);
  // 65 blanks and a digit, made in one piece: GCC 12 at -O2 takes a
  // concatenation of a temporary for a write past its small buffer.
  std::string tooLong(66, ' ');
  tooLong.back() = '1';
  // The byte limit applies to the whole input, blanks included: the value is a single digit, yet
  // 66 bytes exceed the 64 allowed.
  EXPECT_NE(ParseJson(tooLong, &v, limits).message().find("66 bytes"), std::string::npos);
  // The default depth bounds the recursion, whatever the input.
  EXPECT_TRUE(ParseJson(std::string(100000, '['), &v).IsInvalid());
}

}  // namespace
}  // namespace kovra::tools

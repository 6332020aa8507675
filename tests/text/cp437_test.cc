#include "kovra/text/cp437.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace kovra {
namespace {

TEST(Cp437, EveryCodeComesBackAsItself) {
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, char(b));
    std::string back;
    ASSERT_TRUE(Utf8ToCp437(Cp437ToUtf8(byte), &back).ok()) << "code " << b;
    EXPECT_EQ(back, byte) << "code " << b;
  }
}

TEST(Cp437, EncodesNamesAndRefusesWhatItCannotStore) {
  std::string out = "unchanged";
  ASSERT_TRUE(Utf8ToCp437("\xc3\x85sa \xc3\x96"
                          "berg",
                          &out)
                  .ok());  // Åsa Öberg
  EXPECT_EQ(out,
            "\x8f"
            "sa \x99"
            "berg");

  struct Refused {
    std::string text;
    std::string message;  // a part of the message
  };
  const Refused refused[] = {
      {"\xe2\x82\xac", "'\xe2\x82\xac' (U+20AC) has no code in code page 437"},  // €
      {"\xc5\x81"
       "ukasz",
       "(U+0141)"},  // Ł
      {"\xe2\x98\xba",
       "(U+263A)"},  // ☺ is what DOS draws for 0x01, not a character of a name
      {"ab\xc3", "not UTF-8 at byte 3"},
      {"\xc0\x80", "not UTF-8 at byte 1"},
  };
  for (const Refused& r : refused) {
    out = "unchanged";
    const Status status = Utf8ToCp437(r.text, &out);
    EXPECT_FALSE(status.ok()) << r.message;
    EXPECT_NE(status.ToString().find(r.message), std::string::npos) << status.ToString();
    EXPECT_EQ(out, "unchanged");
  }
}

// Each letter of the code page that has a canonical decomposition, typed
// decomposed, is stored as the letter; so are the characters that canonical
// composition replaces by one of the code page's.
TEST(Cp437, DecomposedTextIsComposedFirst) {
  struct Composed {
    const char* base;
    uint16_t mark;  // 0: base alone
    unsigned char code;
  };
  const Composed table[] = {
      {"C", 0x327, 0x80},        {"u", 0x308, 0x81}, {"e", 0x301, 0x82},
      {"a", 0x302, 0x83},        {"a", 0x308, 0x84}, {"a", 0x300, 0x85},
      {"a", 0x30A, 0x86},        {"c", 0x327, 0x87}, {"e", 0x302, 0x88},
      {"e", 0x308, 0x89},        {"e", 0x300, 0x8A}, {"i", 0x308, 0x8B},
      {"i", 0x302, 0x8C},        {"i", 0x300, 0x8D}, {"A", 0x308, 0x8E},
      {"A", 0x30A, 0x8F},        {"E", 0x301, 0x90}, {"o", 0x302, 0x93},
      {"o", 0x308, 0x94},        {"o", 0x300, 0x95}, {"u", 0x302, 0x96},
      {"u", 0x300, 0x97},        {"y", 0x308, 0x98}, {"O", 0x308, 0x99},
      {"U", 0x308, 0x9A},        {"a", 0x301, 0xA0}, {"i", 0x301, 0xA1},
      {"o", 0x301, 0xA2},        {"u", 0x301, 0xA3}, {"n", 0x303, 0xA4},
      {"N", 0x303, 0xA5},        {"a", 0x341, 0xA0},  // the old acute mark, U+0341
      {"\xe2\x84\xab", 0, 0x8F},                      // U+212B ANGSTROM SIGN
      {"\xe2\x84\xa6", 0, 0xEA},                      // U+2126 OHM SIGN
      {"\xe2\x84\xaa", 0, 'K'},                       // U+212A KELVIN SIGN
      {"\xce\x87", 0, 0xFA},                          // U+0387 GREEK ANO TELEIA
  };
  const auto utf8 = [](uint32_t cp) {
    std::string s;
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
    return s;
  };
  for (const Composed& c : table) {
    // Built by appending: GCC 12 warns falsely on "literal" + string.
    std::string typed = "x";
    typed += c.base;
    if (c.mark) typed += utf8(c.mark);
    typed += 'y';
    std::string out, expected = "x";
    expected += char(c.code);
    expected += 'y';
    ASSERT_TRUE(Utf8ToCp437(typed, &out).ok()) << unsigned(c.code);
    EXPECT_EQ(out, expected) << unsigned(c.code);
  }
  std::string name;
  ASSERT_TRUE(Utf8ToCp437("A\xcc\x8asa O\xcc\x88"
                          "berg",
                          &name)
                  .ok());
  EXPECT_EQ(name,
            "\x8f"
            "sa \x99"
            "berg");

  // Still refused, named with the marks, when the code page has no such
  // letter: a composition it lacks, two marks, a mark alone.
  const std::pair<std::string, std::string> refused[] = {
      {"c\xcc\x81", "'c\xcc\x81' (U+0063 U+0301) has no code in code page 437"},
      {"A\xcc\x80", "(U+0041 U+0300)"},                 // À
      {"a\xcc\x8a\xcc\x81", "(U+0061 U+030A U+0301)"},  // ǻ
      {"\xc3\xa5\xcc\x81", "(U+00E5 U+0301)"},          // å then a mark
      {"\xcc\x88", "(U+0308)"},
      {"ab \xcc\x88", "(U+0020 U+0308)"},
  };
  for (const auto& [text, message] : refused) {
    name = "unchanged";
    const Status s = Utf8ToCp437(text, &name);
    EXPECT_FALSE(s.ok()) << message;
    EXPECT_NE(s.message().find(message), std::string::npos) << s.message();
    EXPECT_EQ(name, "unchanged");
  }
}

// The full case fold the lookup's hint compares by; the lookup's own rule
// folds only A to Z.
TEST(Cp437, FoldsEveryLetterThatHasItsOtherCase) {
  std::string upper, lower;
  ASSERT_TRUE(
      Utf8ToCp437("\xc3\x85SA \xc3\x96" "BERG "
                  "\xc3\x87\xc3\x9c\xc3\x89\xc3\x84\xc3\x86\xc3\x91\xce\xa3\xce\xa6",
                  &upper)
          .ok());
  ASSERT_TRUE(
      Utf8ToCp437("\xc3\xa5sa \xc3\xb6"
                  "berg \xc3\xa7\xc3\xbc\xc3\xa9\xc3\xa4\xc3\xa6\xc3\xb1\xcf\x83\xcf\x86",
                  &lower)
          .ok());
  EXPECT_NE(upper, lower);
  EXPECT_EQ(FoldCp437Case(upper), FoldCp437Case(lower));
  EXPECT_EQ(FoldCp437Case(lower), lower);
  EXPECT_EQ(FoldCp437Case("STRA\xe1"
                          "E"),
            "strasse");  // ß
  // Letters without their other case in the code page, and what is no
  // letter, stay as they are.
  EXPECT_EQ(FoldCp437Case("\x83\xa0\xe0\xc4\xff" "1"), "\x83\xa0\xe0\xc4\xff" "1");
  EXPECT_TRUE(IsCp437Letter(0x8F));
  EXPECT_TRUE(IsCp437Letter('z'));
  EXPECT_FALSE(IsCp437Letter(0xC4));  // ─
  EXPECT_FALSE(IsCp437Letter('1'));
}

}  // namespace
}  // namespace kovra

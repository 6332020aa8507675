/*
 * Checks the conversion between code page 437 and UTF-8, first by a round trip of all 256 byte
 * values, then with names that must encode and texts that must be refused.
 */
#include "text/cp437.h"

#include <gtest/gtest.h>

#include <string>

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
  // The literals are split because a hex escape takes in every hex digit after it, such as the b
  // and e of berg.
  ASSERT_TRUE(Utf8ToCp437("\xc3\x85sa \xc3\x96" "berg", &out).ok());  // Åsa Öberg
  EXPECT_EQ(out, "\x8f" "sa \x99" "berg");

  struct Refused {
    std::string text;
    std::string message;  // a part of the message
  };
  // Positions in the messages count from 1, so the unfinished sequence after ab is reported at
  // byte 3.
  const Refused refused[] = {
      {"\xe2\x82\xac", "'\xe2\x82\xac' (U+20AC) has no code in code page 437"},  // €
      {"\xc5\x81" "ukasz", "(U+0141)"},                                        // Ł
      {"\xe2\x98\xba", "(U+263A)"},  // ☺ is what DOS draws for 0x01, not a character of a name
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

}  // namespace
}  // namespace kovra

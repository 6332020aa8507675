#include "kovra/core/printable.h"

#include <gtest/gtest.h>

#include <string>

#include "kovra/core/wait.h"

namespace kovra {
namespace {

TEST(EscapeControls, ShowsEveryControlEscapedAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"JOE SYSOP", "JOE SYSOP"},
      {"C:\\BBS\\NODE1\\", "C:\\BBS\\NODE1\\"},             // backslashes as stored
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},           // a title-setting sequence
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {std::string("x\0y", 3), "x\\x00y"},
      {"\x7f", "\\x7f"},                                     // DEL
      {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},                   // C1 CSI in UTF-8
      {"\x9b" "31m", "\\x9b31m"},                            // a raw C1 byte
      {"\xc3\x85sa \xc3\x96" "berg", "\xc3\x85sa \xc3\x96" "berg"},  // Åsa Öberg
      {"\xe2\x94\x80\xe2\x95\x90", "\xe2\x94\x80\xe2\x95\x90"},        // ─═
      {"\xc3", "\\xc3"},                                     // cut short
      {"\xc0\x9b", "\\xc0\\x9b"},                            // overlong form of a control
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                   // a surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},              // beyond the BMP
      // Format characters: they reorder or hide what follows.
      {"node\xe2\x80\xaeTAD.EXE", "node\\xe2\\x80\\xaeTAD.EXE"},  // U+202E override
      {"a\xe2\x80\xaa" "b\xe2\x80\xac" "c",                  // U+202A, U+202C
       "a\\xe2\\x80\\xaab\\xe2\\x80\\xacc"},
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},  // U+2066, U+2069
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},  // U+200E, U+200F marks
      {"\xd8\x9c", "\\xd8\\x9c"},                                 // U+061C Arabic letter mark
      {"ad\xe2\x80\x8bmin", "ad\\xe2\\x80\\x8bmin"},          // U+200B zero-width space
      {"\xe2\x80\x8d\xe2\x81\xa0\xe2\x81\xa4",                   // U+200D, U+2060, U+2064
       "\\xe2\\x80\\x8d\\xe2\\x81\\xa0\\xe2\\x81\\xa4"},
      {"\xef\xbb\xbfSYSOP", "\\xef\\xbb\\xbfSYSOP"},        // U+FEFF byte order mark
      {"a\xe2\x80\xa8" "b", "a\\xe2\\x80\\xa8b"},                // U+2028 line separator
      {"\xc2\xad", "\\xc2\\xad"},                                 // U+00AD soft hyphen
      {"\xf3\xa0\x80\x81", "\\xf3\\xa0\\x80\\x81"},        // U+E0001 language tag
      // Their neighbours stay: U+2027, U+2030, U+206F's successor, U+00AC.
      {"\xe2\x80\xa7\xe2\x80\xb0\xe2\x81\xb0\xc2\xac",
       "\xe2\x80\xa7\xe2\x80\xb0\xe2\x81\xb0\xc2\xac"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeControls(c.text), c.shown) << c.shown;
    EXPECT_EQ(IsPrintable(c.text), c.text == c.shown) << c.shown;
  }
}

TEST(EscapeControls, NoByteValueSurvivesAsAControl) {
  for (int b = 0; b < 256; ++b) {
    const std::string shown = EscapeControls(std::string(1, char(b)));
    for (const char ch : shown) {
      const unsigned char c = static_cast<unsigned char>(ch);
      // High bytes are ruled out too, since one alone is never complete UTF-8: 0xC3 must come out
      // as the four characters \xc3.
      EXPECT_FALSE(c < 0x20 || c == 0x7F || c >= 0x80) << "byte " << b;
    }
  }
}

TEST(EscapeControls, TheWaitNoticeShowsAHostilePathEscaped) {
  WaitEvent event;
  event.kind = WaitEvent::kGiveUp;
  event.isRange = false;
  event.path = "/srv/bbs/\x1b[2J\x1b]0;pwned\x07/NODE.DAT";
  const std::string line = DescribeWait(event);
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  // The escape must appear as text, so dropping the control byte would not pass.
  EXPECT_NE(line.find("\\x1b[2J"), std::string::npos) << line;
}

}  // namespace
}  // namespace kovra

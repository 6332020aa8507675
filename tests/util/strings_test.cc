/*
 * Checks three in-place string edits against tables of inputs and expected results. Each test
 * passes its function and table to one shared checker, which builds a fresh writable buffer for
 * every row, so no row sees another's changes.
 */
#include "kovra/util/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra {
namespace {

struct Case {
  std::string in;
  std::string out;
};

// Runs edit on a copy of each case's input, in a buffer with a guard byte
// after the NUL, and checks the result, the returned pointer and the guard.
template <typename Edit>
void Check(Edit edit, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string buffer = c.in;
    // The NUL is pushed explicitly so that the guard can follow it inside the string's own size:
    // "ab" becomes the four bytes a, b, NUL, #.
    buffer.push_back('\0');
    buffer.push_back('#');
    EXPECT_EQ(edit(buffer.data()), buffer.data());
    // Reading through c_str() stops at the first NUL, so bytes left behind by a shortening edit
    // are not compared.
    EXPECT_EQ(std::string(buffer.c_str()), c.out) << "input \"" << c.in << "\"";
    EXPECT_EQ(buffer.back(), '#') << "wrote past the string \"" << c.in << "\"";
  }
}

TEST(StringEdits, StripNewlineRemovesOneFinalLfOnly) {
  Check(StripNewline, {
                          {"ab\n\n", "ab\n"},
                          {"ab\r\n", "ab\r"},
                          {"ab", "ab"},
                          {"a\nb", "a\nb"},
                          {"\n", ""},
                          {"", ""},
                      });
}

TEST(StringEdits, TrimBlanksCutsSpacesAtBothEndsOnly) {
  // The returned pointer must equal the buffer's start, so cutting leading spaces has to move the
  // text down. A tab stops the cut, which keeps the space inside "\t a b \t".
  Check(TrimBlanks, {
                        {"  ab ", "ab"},
                        {"    ", ""},
                        {" ", ""},
                        {"", ""},
                        {"\tab\t", "\tab\t"},
                        {" \t a b \t ", "\t a b \t"},
                        {"a  b", "a  b"},
                        {"ab", "ab"},
                    });
}

TEST(StringEdits, CapitaliseWordsByBlanks) {
  // Only the string's start or a space begins a word; a leading digit or quote uses up that
  // position, hence "1st". Bytes above ASCII stay unchanged.
  Check(CapitaliseWords, {
                             {"hELLO wORLD", "Hello World"},
                             {"a  b", "A  B"},
                             {"1ST pLACE", "1st Place"},
                             {"o'NEIL", "O'neil"},
                             {"\"qUOTED\"", "\"quoted\""},
                             {"hELLO\twORLD", "Hello\tworld"},
                             {"\xe9T\xc9 \xe9t\xe9", "\xe9t\xc9 \xe9t\xe9"},
                             {"  lead", "  Lead"},
                             {"[AZ]{az}@`", "[az]{az}@`"},
                             {"", ""},
                         });
}

}  // namespace
}  // namespace kovra

// In-place edits of NUL-terminated byte strings. Each returns the string it
// was given (null for null) and allocates nothing.
//
// A blank is the space character (32) only: tabs and other control
// characters are not blanks. Case changes touch the ASCII letters A to Z and
// a to z only; every other byte, those from 128 up included, stays as it is.
#pragma once

namespace kovra {

// Removes one LF from the end of s, if s ends in one. A CR before it stays.
char* StripNewline(char* s);

// Removes all trailing blanks, then all leading blanks; blanks inside the
// string stay.
char* TrimBlanks(char* s);

// Makes the first character of every word upper case and the others lower
// case, words being separated by blanks. The first character of a word is the
// one made upper case even when it is no letter, so "1ST" becomes "1st" and
// "o'NEIL" becomes "O'neil".
char* CapitaliseWords(char* s);

}  // namespace kovra

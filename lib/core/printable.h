// The one rule for text that reaches a person's terminal. Names, paths and
// texts come from the installation's files, from directory listings and from
// other processes (a program name in /proc), and any of them may hold bytes
// that a terminal takes as commands.
#pragma once

#include <string>
#include <string_view>

namespace kovra {

// text as it may be printed: well-formed UTF-8 characters that are not
// controls stay as they are (so text decoded from code page 437 stays
// readable); tab, newline and carriage return become \t, \n and \r; every
// other C0 control, DEL, each byte of a C1 control (U+0080 to U+009F) and
// each byte that is not part of well-formed UTF-8 becomes \xNN. A backslash
// is left alone, so that DOS paths read as they are stored.
std::string EscapeControls(std::string_view text);

// Whether EscapeControls would return text unchanged.
bool IsPrintable(std::string_view text);

}  // namespace kovra

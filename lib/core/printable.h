// The one rule for text that reaches a person's terminal. Names, paths and
// texts come from the installation's files, from directory listings and from
// other processes (a program name in /proc), and any of them may hold bytes
// that a terminal takes as commands, or characters that change how the rest
// of the line reads without being seen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovra {

// text as it may be printed: well-formed UTF-8 characters that are neither
// controls nor format characters stay as they are (so text decoded from code
// page 437 stays readable); tab, newline and carriage return become \t, \n
// and \r; every other byte of anything else becomes \xNN (lower-case hex):
// each C0 control and DEL, each byte of a C1 control (U+0080 to U+009F),
// each byte that is not part of well-formed UTF-8, and each byte of a format
// character. The format characters are every character of Unicode's general
// category Cf (Unicode 15: the soft hyphen U+00AD; U+0600-U+0605, U+061C
// (the Arabic letter mark), U+06DD, U+070F, U+0890-U+0891, U+08E2, U+180E;
// U+200B-U+200F (zero-width space, non-joiner and joiner, the left-to-right
// and right-to-left marks); U+202A-U+202E (the bidirectional embeddings and
// overrides); U+2060-U+2064 (word joiner, invisible operators);
// U+2066-U+206F (the bidirectional isolates and the deprecated format
// controls); U+FEFF (the byte order mark, zero-width no-break space);
// U+FFF9-U+FFFB; U+110BD, U+110CD, U+13430-U+1343F, U+1BCA0-U+1BCA3,
// U+1D173-U+1D17A; the tags U+E0001 and U+E0020-U+E007F) and the line and
// paragraph separators U+2028 and U+2029, which some terminals and viewers
// take as line breaks. A right-to-left override is shown as \xe2\x80\xae:
// the same form as every other escaped byte, so that an escaped line maps
// back to its bytes by one rule (each \xNN one byte, as the backup manifest's
// reader takes it), and never as a character that reorders what follows. A
// backslash is left alone, so that DOS paths read as they are stored.
std::string EscapeControls(std::string_view text);

// Whether EscapeControls would return text unchanged.
bool IsPrintable(std::string_view text);

// Whether the code point cp is one of the format characters above (the
// separators U+2028 and U+2029 included), for other forms of output (JSON)
// that must escape them too.
bool IsFormatCharacter(int32_t cp);

}  // namespace kovra

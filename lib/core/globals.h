// The library's global settings: the two directories a program fills before
// it starts the library, and the record counts taken at start-up.
#pragma once

#include <cstdint>

namespace kovra {

// Longest path a record-file object stores, and the longest SystemDir and
// NodeDir (each buffer holds one byte more for the NUL).
inline constexpr int kMaxPath = 80;

// The installation's system directory and the node's directory, each at
// most kMaxPath characters. The program fills both before OpenSystemFiles.
extern char SystemDir[kMaxPath + 1];
extern char NodeDir[kMaxPath + 1];

// The low 16 bits of the record counts of MWORK\MCONF.DAT and
// MWORK\FAREA.DAT, taken by OpenSystemFiles.
extern int16_t MconfCount;
extern int16_t FareaCount;

// Copies dir into SystemDir or NodeDir. Returns false, changing nothing,
// when dir has more than kMaxPath characters.
bool SetSystemDir(const char* dir);
bool SetNodeDir(const char* dir);

}  // namespace kovra

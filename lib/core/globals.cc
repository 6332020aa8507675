/*
 * Stores the library's global settings; both setters share one bounded copy, so a refused path
 * leaves the earlier one in place.
 */
#include "kovra/core/globals.h"

#include <cstring>

namespace kovra {

char SystemDir[kMaxPath + 1] = "";
char NodeDir[kMaxPath + 1] = "";
int16_t MconfCount = 0;
int16_t FareaCount = 0;

namespace {
bool CopyDirectory(char* target, const char* dir) {
  const size_t length = std::strlen(dir);
  if (length > size_t(kMaxPath)) return false;
  // The extra byte is the NUL.
  std::memcpy(target, dir, length + 1);
  return true;
}
}  // namespace

bool SetSystemDir(const char* dir) { return CopyDirectory(SystemDir, dir); }
bool SetNodeDir(const char* dir) { return CopyDirectory(NodeDir, dir); }

}  // namespace kovra

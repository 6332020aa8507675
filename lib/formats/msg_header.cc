#include "kovra/formats/msg_header.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "kovra/core/fatal.h"
#include "kovra/core/globals.h"
#include "kovra/core/share.h"

namespace kovra {

void MsgHeaderFile::OpenConference(int16_t conference) {
  char name[32];
  std::snprintf(name, sizeof name, "MWORK\\M%04d.HDR", int(conference));
  OpenIn(SystemDir, name);
}

int32_t MsgHeaderFile::BinarySearch(int32_t key, int32_t count, bool* found) {
  *found = false;
  // The bounds lie in 0 to INT32_MAX + 1 and their sum in 64 bits, so no file
  // the core can address overflows them; below 16384 records the probes are
  // those of a 16-bit search.
  int64_t low = 1;
  int64_t high = count;
  int32_t mid = 0;
  while (high >= low) {
    mid = int32_t((low + high) / 2);
    Read(mid);
    const int32_t probe = GetKey();
    if (probe <= key) {
      low = int64_t(mid) + 1;
    } else {
      high = int64_t(mid) - 1;
    }
    if (probe == key) {
      *found = true;
      break;
    }
  }
  return mid;
}

int32_t MsgHeaderFile::FindHeader(int32_t key) {
  bool found = false;
  const int32_t point = BinarySearch(key, Count(), &found);
  return found ? point : -1;
}

int32_t MsgHeaderFile::ScanFrom(int32_t key, bool withTag, uint32_t tag) {
  const int32_t count = Count();
  if (count <= 0) return -1;
  bool found = false;
  for (int32_t r = BinarySearch(key, count, &found);; ++r) {
    Read(r);
    if (GetKey() >= key && (!withTag || GetTag() == tag)) return r;
    if (r == count) return -1;  // tested before ++r, which could overflow
  }
}

int32_t MsgHeaderFile::FindHeaderAtOrAfter(int32_t key) {
  return ScanFrom(key, false, 0);
}

int32_t MsgHeaderFile::FindHeaderWithTag(uint32_t tag, int32_t key) {
  return ScanFrom(key, true, tag);
}

namespace {

// An extension that could lead the name out of the MWORK directory or onto
// another drive.
bool UnsafeExtension(const char* extension) {
  return std::strpbrk(extension, "\\/:") != nullptr ||
         std::strstr(extension, "..") != nullptr;
}

}  // namespace

Stream* OpenConferenceStream(int16_t conference, const char* extension) {
  if (extension == nullptr || UnsafeExtension(extension)) {
    FatalError("Unsafe conference file extension: %s\n",
               extension ? extension : "(null)");
    return nullptr;
  }
  char number[16];
  std::snprintf(number, sizeof number, "%04d", int(conference));
  const std::string name = std::string("MWORK\\M") + number + "." + extension;
  if (name.size() >= kConferencePathBuffer) {
    FatalError("Path longer than %d characters: %s\n", int(kConferencePathBuffer) - 1,
               name.c_str());
    return nullptr;
  }
  char path[kConferencePathBuffer];
  if (!BuildPath(path, SystemDir, name.c_str(), sizeof path)) return nullptr;
  return OpenOrCreate(path);
}

}  // namespace kovra

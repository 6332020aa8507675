// KOVRA PathToNode NewSecLevel: sets the security level of one node.
//
// The node directory's SYSDAT2.DAT names the system directory; the library is
// started on it; NODE.DAT record 1 is read, its security level replaced and
// the record written back, held locked from the read to the write so that a
// change another program makes in between is not silently overwritten. Every
// failure ends with exit code 1, success with 0. A wait for what another
// program holds is told on standard error; KOVRA_WAIT_SECONDS bounds it.

#include "kovra/kovra.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "node_start.h"

namespace {

using namespace kovra;

// The level as the installation's software reads it: white space skipped,
// one sign, digits up to the first non-digit (none gives 0), built in 32 bits
// with wrap-around, then the low 16 bits taken as a signed number.
int16_t ConvertLevel(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p == ' ' || (*p >= 9 && *p <= 13)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + uint32_t(*p - '0');
  if (negative) value = 0u - value;
  return static_cast<int16_t>(static_cast<uint16_t>(value));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("Proper usage is KOVRA PathToNode NewSecLevel\n");
    return 1;
  }
  const int16_t newLevel = ConvertLevel(argv[2]);

  std::string why;
  if (!cmd::StartRun("kovra", &why)) {
    std::fputs(why.c_str(), stderr);
    return 1;
  }
  if (!cmd::EnterNode(argv[1], &why)) {
    std::fputs(why.c_str(), stdout);
    return 1;
  }

  OpenSystemFiles();

  if (!cmd::RequireNodeFile("NODE.DAT", &why)) {
    std::fputs(why.c_str(), stdout);
    return 1;
  }
  const bool inRange = newLevel >= 0 && newLevel <= 9999;
  int16_t oldLevel = 0;
  const bool written = nodeFile.Update([&](NodeFile& node) {
    oldLevel = node.GetSecurityLevel();
    if (!inRange) return false;
    node.SetSecurityLevel(newLevel);
    return true;
  });
  if (!inRange) {
    std::printf("Security level has to be greater than 0 or less than 9999.\n");
    return 1;
  }
  if (!written) return 1;

  std::printf("Old Node Security Level %d\n", oldLevel);
  std::printf("New Node Security Level %d\n", newLevel);
  return 0;
}

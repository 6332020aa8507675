// A program built against the installed library: joins a path, trims a name,
// reads the node record layout and names the library's version.
#include <kovra/kovra.h>
#include <kovra/version.h>

#include <cstdio>
#include <cstring>

int main() {
  char path[kovra::kMaxPath + 1];
  kovra::MakePath(path, sizeof path, "C:\\BBS", "SYSDAT1.DAT");
  char name[] = "  joe sysop ";
  kovra::CapitaliseWords(kovra::TrimBlanks(name));
  std::printf("kovra %s: %s [%s] %zu\n", KOVRA_VERSION_STRING, path, name,
              kovra::NodeRecord::securityLevel);
  static_assert(KOVRA_VERSION_MAJOR >= 0 && KOVRA_VERSION_MINOR >= 0 &&
                KOVRA_VERSION_PATCH >= 0);
  return std::strcmp(path, "C:\\BBS\\SYSDAT1.DAT") == 0 &&
                 std::strcmp(name, "Joe Sysop") == 0
             ? 0
             : 1;
}

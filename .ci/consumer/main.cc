// A program built against the installed library: joins a path, trims a name
// and reads the node record layout.
#include <kovra/kovra.h>

#include <cstdio>
#include <cstring>

int main() {
  char path[kovra::kMaxPath + 1];
  kovra::MakePath(path, sizeof path, "C:\\BBS", "SYSDAT1.DAT");
  char name[] = "  joe sysop ";
  kovra::CapitaliseWords(kovra::TrimBlanks(name));
  std::printf("%s [%s] %zu\n", path, name, kovra::NodeRecord::securityLevel);
  return std::strcmp(path, "C:\\BBS\\SYSDAT1.DAT") == 0 &&
                 std::strcmp(name, "Joe Sysop") == 0
             ? 0
             : 1;
}

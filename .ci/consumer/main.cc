// A program built against the installed library: joins a path and reads the
// default node record layout.
#include <kovra/kovra.h>

#include <cstdio>
#include <cstring>

int main() {
  char path[kovra::kMaxPath + 1];
  kovra::MakePath(path, sizeof path, "C:\\BBS", "SYSDAT1.DAT");
  std::printf("%s %zu\n", path, kovra::NodeRecord::securityLevel);
  return std::strcmp(path, "C:\\BBS\\SYSDAT1.DAT") == 0 ? 0 : 1;
}

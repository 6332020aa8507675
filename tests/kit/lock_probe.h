// What another process sees locked in a file, byte by byte, asked with the
// lock query of open-file locks (F_OFD_GETLK) from a child process: the
// footprint of a transfer or a hold, whatever code made it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support.h"

namespace kovra::test {

// One character per byte of [from, to) of the file at host path: '.' when
// another process could lock it exclusively, 's' when it could only share
// it (someone holds it shared), 'x' when it could not even share it (held
// exclusively). '?' stands for every byte when the probe itself failed.
inline std::string LockFootprint(const std::string& path, int64_t from, int64_t to) {
  const size_t n = size_t(to - from);
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return std::string(n, '?');
  const int pid = ForkChild([&] {
    ::close(pipeEnds[0]);
    std::string map(n, '?');
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return 2;
    // Free to whom: a query of a write lock meets every lock; one of a
    // read lock meets only the write locks.
    auto blocked = [&](int64_t at, short type) {
      struct flock probe = {};
      probe.l_type = type;
      probe.l_whence = SEEK_SET;
      probe.l_start = at;
      probe.l_len = 1;
      if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return -1;
      return probe.l_type == F_UNLCK ? 0 : 1;
    };
    for (size_t i = 0; i < n; ++i) {
      const int64_t at = from + int64_t(i);
      const int write = blocked(at, F_WRLCK);
      const int read = write == 1 ? blocked(at, F_RDLCK) : 0;
      if (write < 0 || read < 0) break;
      map[i] = write == 0 ? '.' : read == 0 ? 's' : 'x';
    }
    ::close(fd);
    return ::write(pipeEnds[1], map.data(), n) == ssize_t(n) ? 0 : 3;
  });
  ::close(pipeEnds[1]);
  std::string map(n, '?');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(pipeEnds[0], map.data() + got, n - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  ::close(pipeEnds[0]);
  if (WaitChild(pid) != 0 || got != n) return std::string(n, '?');
  return map;
}

// A footprint drawn a record at a time: each character of records stands
// for recordSize bytes of that character ('-' for '.').
inline std::string RecordFootprint(const std::string& records, int recordSize) {
  std::string map;
  for (const char c : records) map.append(size_t(recordSize), c == '-' ? '.' : c);
  return map;
}

// A footprint as its runs, "256. 255x 1." : short enough to read in a
// failure, and still exact to the byte.
inline std::string FootprintRuns(const std::string& map) {
  std::string runs;
  for (size_t i = 0; i < map.size();) {
    size_t j = i;
    while (j < map.size() && map[j] == map[i]) ++j;
    if (!runs.empty()) runs += ' ';
    runs += std::to_string(j - i) + map[i];
    i = j;
  }
  return runs;
}

}  // namespace kovra::test

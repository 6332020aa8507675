// A whole file's bytes, for the tests, the torture run and the benchmarks
// alike (no test framework needed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace kovra::test {

// The file's bytes (none when it cannot be opened; *opened, if given, tells
// which). In one read of the whole file, one byte more to meet its end, not a
// call per byte: index tables are 4 MB, read again and again, and a byte at a
// time took a third of a second per table in a Debug build.
inline std::vector<uint8_t> ReadFileBytes(const std::string& path,
                                          bool* opened = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (opened != nullptr) *opened = bool(in);
  std::vector<uint8_t> bytes;
  std::error_code unknown;
  const uintmax_t size = std::filesystem::file_size(path, unknown);
  size_t piece = unknown ? size_t(1) << 16 : size_t(size) + 1;
  while (in) {  // until the end, however long the file has become
    const size_t at = bytes.size();
    bytes.resize(at + piece);
    in.read(reinterpret_cast<char*>(bytes.data() + at), std::streamsize(piece));
    bytes.resize(at + size_t(in.gcount()));
    piece = size_t(1) << 16;
  }
  return bytes;
}

// Every regular file below dir (links not followed) by its path relative to
// dir, with its bytes: a tree to compare before and after a run.
inline std::map<std::string, std::vector<uint8_t>> TreeFileBytes(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) {
      files[std::filesystem::relative(e.path(), dir).string()] = ReadFileBytes(e.path().string());
    }
  }
  return files;
}

}  // namespace kovra::test

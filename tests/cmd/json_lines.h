// The tools' JSON output read back by an independent parser (nlohmann-json),
// one object per line. Only the tests that read JSON include it: the parser
// is a large header.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kovra::test {

inline std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    EXPECT_NO_THROW(lines.push_back(nlohmann::json::parse(line))) << line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

}  // namespace kovra::test

// A writer of one JSON value into a string, for the tools' --json output:
// one object per line, keys in the order written, numbers as numbers. (Why
// the tools carry their own: docs/design.md.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::tools {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The key of the next value inside an object.
  JsonWriter& Key(std::string_view key);
  // Keys and strings are written as JsonQuote writes them.
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  // What has been written so far.
  const std::string& str() const { return out_; }

 private:
  // The comma before a value or key that is not the first of its container.
  void Separate();

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing in it yet
  bool afterKey_ = false;
};

// value as a JSON string literal, quotes included, in UTF-8: a byte that is
// not part of valid UTF-8 (a host file name in another encoding) becomes
// U+FFFD, and control characters are escaped (C0, DEL and C1 as \u00XX), and
// format characters too (IsFormatCharacter: U+202E as \u202e), so every line
// is valid JSON and no raw control or bidirectional byte reaches a terminal.
std::string JsonQuote(std::string_view value);

}  // namespace kovra::tools

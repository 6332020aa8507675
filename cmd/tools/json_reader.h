// A strict reader of one JSON value, for what the tools take back in (the
// objects kovra-dump --json writes, fed to kovra-set). It reads untrusted
// input: every length and depth is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/core/status.h"

namespace kovra::tools {

struct JsonMember;

struct JsonValue {
  enum class Kind : uint8_t { kNull, kBool, kInteger, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  std::string string;                                      // UTF-8
  std::vector<JsonValue> items;                            // an array's
  std::vector<JsonMember> members;                          // an object's, in order
  size_t offset = 0;  // where the value begins in the input

  // The member of that key of an object, or null (also for a non-object).
  const JsonValue* Find(std::string_view key) const;
  // The kind as a word for messages: "null", "true or false", "an integer",
  // "a string", "an array", "an object".
  static const char* KindName(Kind kind);
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

struct JsonLimits {
  size_t maxBytes = size_t(16) << 20;   // the whole input
  size_t maxDepth = 64;                 // arrays and objects inside each other
  size_t maxString = size_t(1) << 20;   // bytes of one string, decoded
  size_t maxItems = size_t(1) << 20;    // members and items altogether
};

// Reads text as exactly one JSON value, white space around it allowed,
// within limits. Returns ok with the value in *out, or Invalid with a
// message that names the byte offset ("at byte 17: expected ':' after an
// object key"), *out left unchanged, for anything that is not JSON as RFC
// 8259 defines it or goes past a limit. Numbers are integers only (the tools
// write no others): a fraction or an exponent is refused, as is an integer
// beyond 64 bits. Strings must be well-formed UTF-8; \u escapes are decoded,
// surrogate pairs joined, a lone surrogate refused. An object with the same
// key twice is refused, since which of the two counts would be a guess.
Status ParseJson(std::string_view text, JsonValue* out, const JsonLimits& limits = {});

}  // namespace kovra::tools

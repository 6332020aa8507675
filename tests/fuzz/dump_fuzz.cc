// The readers of the operator's tools over any bytes: the dump of every
// format (text and JSON) and the check's analysis of records and header keys,
// on whole and partial records of any content. Neither may read outside the
// bytes given (AddressSanitizer sees to that), each JSON line must be one
// object on one line, and no output, text or JSON, may hold a byte that a
// terminal takes as a command, whatever the records and the file's name.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/check.h"
#include "tools/dump.h"
#include "tools/formats.h"

namespace {

// Whether text may reach a terminal as it is: no C0 control but the
// newline, no DEL, well-formed UTF-8 and no C1 control (U+0080 to U+009F).
bool TerminalSafe(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = at(i);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp, min;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((at(i + k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (at(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp <= 0x9F) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra::tools;
  FuzzedDataProvider in(data, size);
  const std::vector<RecordFormat>& formats = AllFormats();
  const RecordFormat& format =
      formats[in.ConsumeIntegralInRange<size_t>(0, formats.size() - 1)];
  // A file name for the format lookup by name, which must always answer,
  // and for the dump's heading.
  const std::string name = in.ConsumeRandomLengthString(64);
  (void)FormatOfFile(name);
  const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();

  const size_t recordSize = size_t(format.recordSize);
  for (size_t at = 0, record = 1; at < bytes.size(); at += recordSize, ++record) {
    const size_t n = std::min(recordSize, bytes.size() - at);
    // Exact copies, so that a read past the record is past an allocation.
    const std::vector<uint8_t> one(bytes.begin() + long(at),
                                   bytes.begin() + long(at + n));
    for (const bool json : {false, true}) {
      DumpOptions options;
      options.json = json;
      const std::string out =
          DumpRecord(format, one.data(), one.size(), int64_t(record), name, options);
      if (!TerminalSafe(out)) __builtin_trap();  // a raw control byte
      if (json && (out.empty() || out.front() != '{' || out.back() != '\n' ||
                   out.find('\n') != out.size() - 1)) {
        __builtin_trap();  // one object on one line, ready for a line reader
      }
    }
    (void)IsEmptyRecord(format, one.data(), one.size());
  }
  const std::vector<uint8_t> all(bytes);
  (void)AnalyseRecords(format, all.data(), all.size(), "FILE");
  (void)AnalyseHeaderKeys(all.data(), all.size(), "FILE");
  return 0;
}

// The readers of the operator's tools over any bytes: the dump of every
// format (text and JSON) and the check's analysis of records and header keys,
// on whole and partial records of any content. Neither may read outside the
// bytes given (AddressSanitizer sees to that), and each JSON line must be one
// object on one line.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/check.h"
#include "tools/dump.h"
#include "tools/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra::tools;
  FuzzedDataProvider in(data, size);
  const std::vector<RecordFormat>& formats = AllFormats();
  const RecordFormat& format =
      formats[in.ConsumeIntegralInRange<size_t>(0, formats.size() - 1)];
  // A file name for the format lookup by name, which must always answer.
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
          DumpRecord(format, one.data(), one.size(), int64_t(record), "FILE", options);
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

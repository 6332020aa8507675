// kovra-set's input over any bytes. As a record of each format: dumped as
// kovra-dump --json writes it, read back by kovra-set's reader of dumps and
// laid over other bytes, it must give the record's bytes again, every one
// (a dumped record set again is unchanged), and the check of the change
// must find nothing to blame on a record that did not change. As lines of a
// dump: whatever the reader takes must stay inside a record, and the check
// of the rules must not read outside it (AddressSanitizer sees to that).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/dump.h"
#include "tools/formats.h"
#include "tools/set.h"

namespace {

using namespace kovra;
using namespace kovra::tools;

void DumpedRecordSetAgain(const RecordFormat& format, const uint8_t* data, size_t size) {
  // The record: the input's bytes over and over, or a trailing part of a
  // record when the input is shorter than one.
  const size_t recordSize = size_t(format.recordSize);
  const size_t n = size < recordSize && size % 2 == 1 ? size : recordSize;
  std::vector<uint8_t> record(n);
  for (size_t i = 0; i < n; ++i) record[i] = data[i % size];
  DumpOptions options;
  options.json = true;
  std::string line = DumpRecord(format, record.data(), n, 1, "FILE", options);
  fuzz::Check(!line.empty() && line.back() == '\n', "a dump line ends in a newline");
  line.pop_back();
  DumpLineReader reader(format);
  const Status read = reader.Line(line, 1);
  fuzz::Check(read.ok(), std::string(format.name) + ": a dumped record is refused: " +
                             read.message());
  const DumpInput input = reader.Finish();
  fuzz::Check(input.records.size() == 1 && input.records[0].record == 1 &&
                  input.records[0].bytes.size() == n,
              std::string(format.name) + ": not the one record dumped");
  // Over the record's complement, every bit must come from the dump.
  std::vector<uint8_t> other(n);
  for (size_t i = 0; i < n; ++i) other[i] = uint8_t(~record[i]);
  ApplyPatch(input.records[0], other.data());
  fuzz::Check(other == record, std::string(format.name) + ": set again, the record differs");
  // Over itself, nothing changes and nothing is to blame.
  std::vector<uint8_t> same = record;
  ApplyPatch(input.records[0], same.data());
  fuzz::Check(ChangesOf(format, record.data(), same.data(), n).empty(),
              std::string(format.name) + ": set over itself, a change");
  fuzz::Check(FindRuleBreaks(format, SetContext(), 1, record.data(), same.data(), n).empty(),
              std::string(format.name) + ": an unchanged record broke a rule");
}

void AnyLines(const RecordFormat& format, std::string_view text) {
  DumpInputLimits limits;
  limits.maxLine = 1 << 16;
  limits.maxRecord = 4;
  DumpLineReader reader(format, limits);
  int64_t number = 0;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (!reader.Line(text.substr(at, end - at), ++number).ok()) return;
    at = end + 1;
  }
  const DumpInput input = reader.Finish();
  const size_t recordSize = size_t(format.recordSize);
  std::vector<uint8_t> before(recordSize * 4, 0x5A);
  std::vector<uint8_t> after = before;
  int64_t previous = 0;
  for (const RecordPatch& p : input.records) {
    fuzz::Check(p.record > previous && p.record <= limits.maxRecord,
                "records in order, each once, within the limit");
    fuzz::Check(p.bytes.size() == p.mask.size() && p.bytes.size() <= recordSize,
                "a patch inside its record");
    previous = p.record;
    ApplyPatch(p, after.data() + size_t(p.record - 1) * recordSize);
  }
  (void)FindRuleBreaks(format, SetContext(), 1, before.data(), after.data(), after.size());
}

}  // namespace

// The format is told by the input's first byte when it is not a dump line's
// '{' (a dump line is read as every format), so that each input costs one
// format's work.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<RecordFormat>& formats = AllFormats();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (data[0] == '{') {
    for (const RecordFormat& format : formats) AnyLines(format, text);
    return 0;
  }
  const RecordFormat& format = formats[data[0] % formats.size()];
  if (size > 1) DumpedRecordSetAgain(format, data + 1, size - 1);
  AnyLines(format, text);
  return 0;
}

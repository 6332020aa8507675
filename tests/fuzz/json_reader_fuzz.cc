// The JSON reader and kovra-set's readers of what it gives, over any bytes:
// the reader must refuse or accept without reading outside the input or
// recursing without bound, and the edits it yields for each format must stay
// inside a record (AddressSanitizer sees to both). The same bytes, as a
// FIELD=VALUE, go through the parser of the command line.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/formats.h"
#include "tools/json_reader.h"
#include "tools/set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra::tools;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonValue value;
  const bool parsed = ParseJson(text, &value).ok();
  for (const RecordFormat& format : AllFormats()) {
    if (format.layout == nullptr) continue;
    std::vector<FieldEdit> edits;
    if (parsed && EditsFromJson(format, value, &edits).ok()) {
      std::vector<uint8_t> record(format.layout->size, 0xA5);
      std::vector<FieldChange> changes;
      ApplyEdits(*format.layout, edits, record.data(), &changes);
      for (const FieldChange& c : changes) {
        (void)FormatChange(c);
        (void)FormatChangeJson(c, "FILE", 1, true);
      }
    }
    FieldEdit edit;
    if (ParseAssignment(*format.layout, text, &edit).ok()) {
      std::vector<uint8_t> record(format.layout->size, 0);
      std::vector<FieldChange> changes;
      ApplyEdits(*format.layout, {edit}, record.data(), &changes);
    }
  }
  return 0;
}

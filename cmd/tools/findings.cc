/*
 * Builds findings, renders them as a terminal line or a JSON object, and collects them under a
 * limit per file and kind. FindingList::Add stores a finding or, past the limit, only counts it in
 * seen_; Take turns the surplus counts into "more" findings and hands the list over. Both
 * renderers take the severity word from SeverityName and the unit from UnitOf, which goes by the
 * file's name.
 */
#include "tools/findings.h"

#include "kovra/core/printable.h"
#include "tools/formats.h"
#include "tools/json_writer.h"
#include "tools/text.h"

namespace kovra::tools {

const char* SeverityName(Severity severity) {
  switch (severity) {
    case Severity::kDamage:
      return "damage";
    case Severity::kNote:
      return "note";
    case Severity::kUnchecked:
      return "unchecked";
  }
  return "damage";
}

Finding MakeFinding(std::string file, int64_t record, std::string field, std::string kind,
                    std::string message, Severity severity) {
  Finding f;
  f.severity = severity;
  f.file = std::move(file);
  f.record = record;
  f.field = std::move(field);
  f.kind = std::move(kind);
  f.message = std::move(message);
  return f;
}

std::string UnitOf(const std::string& file) { return FormatOfFile(file).unit; }

std::string FormatFinding(const Finding& f) {
  std::string line = f.file;
  if (f.record > 0) line += ", " + UnitOf(f.file) + " " + std::to_string(f.record);
  line += ": ";
  line += f.repaired ? "repaired" : SeverityName(f.severity);
  line += ": ";
  if (!f.field.empty()) line += f.field + ": ";
  line += f.message;
  return EscapeControls(line);
}

std::string FindingJson(const Finding& f) {
  JsonWriter json;
  json.BeginObject();
  json.Key("severity").String(SeverityName(f.severity));
  json.Key("file").String(f.file);
  json.Key("record");
  if (f.record > 0) {
    json.Int(f.record);
  } else {
    json.Null();
  }
  // Written even when record is null.
  json.Key("unit").String(UnitOf(f.file));
  json.Key("field");
  if (f.field.empty()) {
    json.Null();
  } else {
    json.String(f.field);
  }
  json.Key("kind").String(f.kind);
  json.Key("message").String(f.message);
  json.Key("repairable").Bool(f.repairable);
  json.Key("repaired").Bool(f.repaired);
  json.EndObject();
  return json.str();
}

void FindingList::Add(Finding finding) {
  if (finding.repaired) {  // what was changed is always told in full
    findings_.push_back(std::move(finding));
    return;
  }
  auto& [count, severity] = seen_[{finding.file, finding.kind}];
  // A new entry's severity starts as kDamage, the lowest value, so the first finding must set it.
  // After that the lowest value wins: one kDamage among notes makes the summary damage.
  if (count == 0 || finding.severity < severity) severity = finding.severity;
  if (++count <= max_) findings_.push_back(std::move(finding));
}

void FindingList::AddAll(std::vector<Finding> findings) {
  for (Finding& f : findings) Add(std::move(f));
}

std::vector<Finding> FindingList::Take() {
  for (const auto& [key, value] : seen_) {
    if (value.first <= max_) continue;
    // With max_ 100 and 103 findings added, 100 are stored and more is 3.
    const size_t more = value.first - max_;
    findings_.push_back(MakeFinding(key.first, 0, "", "more",
                                    "and " + Counted(int64_t(more), "more finding") +
                                        " of kind " + key.second + " in this file",
                                    value.second));
  }
  // The counts restart, so findings added after this get the full limit again.
  seen_.clear();
  return std::move(findings_);
}

}  // namespace kovra::tools

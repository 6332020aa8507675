// What the check finds: one finding per thing wrong (or worth knowing) in
// one file, with the record it is in; shared by the check, the backup's
// check of its copy and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kovra::tools {

enum class Severity : uint8_t {
  kDamage,     // the file is not as the installation's software needs it
  kNote,       // worth knowing, harmless to every program (not damage)
  kUnchecked,  // the file could not be checked (held, unreadable)
};
// "damage", "note", "unchecked".
const char* SeverityName(Severity severity);

struct Finding {
  Severity severity = Severity::kDamage;
  // The file as the check reached it: its host path, or the path as built
  // when it names nothing.
  std::string file;
  // The record (a slot for an index) the finding is about, numbered from 1;
  // 0 when it is about the file as a whole.
  int64_t record = 0;
  // The field concerned, by its name in the format's table; "" for none.
  std::string field;
  // A short code that stays the same from release to release, for scripts:
  // missing, ambiguous, length, text, reserved, unreachable, duplicate,
  // user-number, shadowed-alias, node-count, node-number, queue-position,
  // key-order, system-directory, conference-count, node-directory, unreadable,
  // more.
  std::string kind;
  std::string message;  // for people, without the file and the record
  bool repairable = false;
  bool repaired = false;  // --repair mended it; message says how
};

// A finding about record (0 for the file as a whole) and field ("" for none)
// of file, neither repairable nor repaired.
Finding MakeFinding(std::string file, int64_t record, std::string field, std::string kind,
                    std::string message, Severity severity = Severity::kDamage);

// "record", or the unit the file's format has ("slot" for the indexes).
std::string UnitOf(const std::string& file);

// One line for people: "FILE, slot 17940: damage: MESSAGE" (no record part
// for the file as a whole; "repaired" in place of the severity once mended),
// passed through EscapeControls as a whole, ready for a terminal: the
// finding's file, field and message are kept raw.
std::string FormatFinding(const Finding& finding);
// The finding as one JSON object (no newline): severity, file, record (null
// for the file as a whole), unit, field (null for none), kind, message,
// repairable, repaired.
std::string FindingJson(const Finding& finding);

// Collects findings, keeping at most a number of each kind for each file; the
// rest are counted and summed up at the end in one finding of kind "more".
class FindingList {
 public:
  explicit FindingList(size_t maxPerKind = 100) : max_(maxPerKind) {}
  void Add(Finding finding);
  void AddAll(std::vector<Finding> findings);
  // The findings, with one "more" finding for each file and kind that went
  // past the limit.
  std::vector<Finding> Take();

 private:
  size_t max_;
  std::vector<Finding> findings_;
  std::map<std::pair<std::string, std::string>, std::pair<size_t, Severity>> seen_;
};

// Progress of a long piece of work: what is being done (a file), how much of
// it is done of how much. The tools show it on a terminal; null says nothing.
using ProgressFunction =
    std::function<void(const std::string& what, int64_t done, int64_t total)>;

}  // namespace kovra::tools

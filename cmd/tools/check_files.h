// The check's reading of one file of an installation: looked for by the
// path rule, opened for reading only and held whole and shared while it is
// read in pieces of whole records, its length and its records' text and
// reserved fields looked at, each finding naming the file and the record.
// The check of the whole installation (check.h) and the repair of the name
// indexes (repair.h) are built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kovra/core/locks.h"
#include "kovra/core/status.h"
#include "tools/findings.h"
#include "tools/formats.h"
#include "tools/held_file.h"

namespace kovra::tools {

// How one file of the installation is looked for, opened and read.
struct FileSpec {
  std::string path;  // as the library would build it
  const RecordFormat* format;
  bool required = true;
  int64_t minRecords = 0;
};

// The findings about one file after another, as a check makes them.
class FileCheck {
 public:
  // Pieces of whole records, as ReadRecords gives them: the bytes, their
  // number, and the number of the first record among them.
  using PieceVisit = std::function<void(const uint8_t*, size_t, int64_t first)>;
  // The same, with the file's name for findings.
  using FileVisit = std::function<void(const uint8_t*, size_t, int64_t first,
                                       const std::string& shown)>;

  // At most maxPerKind findings of one kind for one file (FindingList);
  // progress, when set, hears of each piece read.
  FileCheck(size_t maxPerKind, ProgressFunction progress)
      : progress_(std::move(progress)), list_(maxPerKind) {}

  // The host path of an installation path, or the path itself when it names
  // nothing that can be mapped.
  static std::string Shown(const std::string& path);

  void Add(Finding f) { list_.Add(std::move(f)); }
  void Add(const std::string& file, int64_t record, const char* field, const char* kind,
           std::string message, Severity severity = Severity::kDamage) {
    Add(MakeFinding(file, record, field, kind, std::move(message), severity));
  }

  // Whether the directory path is there and can be entered; a finding when
  // it is not.
  bool RequireDirectory(const std::string& path);

  // Opens and holds the file of spec (shared, or exclusive for a repair);
  // false, with the finding made, when that cannot be done. *shown gets the
  // file's name for findings. Counts the files opened (filesChecked).
  bool Open(const FileSpec& spec, LockMode mode, HeldFile* file, std::string* shown);

  // The whole-records check of an open file; returns the number of whole
  // records.
  int64_t CheckLength(const HeldFile& file, const FileSpec& spec,
                      const std::string& shown);

  // Reads n bytes at offset of the held file into buffer; false, with the
  // finding made, when not all of them can be had.
  bool ReadPiece(HeldFile& file, const std::string& shown, int64_t offset,
                 uint8_t* buffer, size_t n);

  // Reads every whole record of the file, in pieces inside its hold, giving
  // each piece to visit.
  bool ReadRecords(HeldFile& file, const FileSpec& spec, const std::string& shown,
                   const PieceVisit& visit);

  // Opens, holds, checks the length of and analyses the records of a file;
  // visit gets the pieces as ReadRecords gives them. Returns the number of
  // whole records, or -1 when the file could not be checked.
  int64_t CheckFile(const FileSpec& spec, const FileVisit& visit);
  int64_t CheckFile(const FileSpec& spec);

  // The files opened so far.
  int filesChecked() const { return filesChecked_; }

 protected:
  ProgressFunction progress_;
  FindingList list_;

 private:
  int filesChecked_ = 0;
};

// The table's bytes (at most a whole table) of the held index file, read in
// pieces inside its hold, progress told. Fails when not all of them can be
// had: with the read's status, or IoError "it became shorter".
Status ReadIndexTable(HeldFile& file, const std::string& shown,
                      const ProgressFunction& progress, std::vector<uint8_t>* table);

// What the check finds in count records of format (bytes holds them one
// after another; a trailing partial record is not looked at), the first of
// them being record firstRecord of file: text fields without NUL (damage, one
// finding each) and reserved bytes or flags not zero (one note per field for
// the lot, naming the first record). Pure: for tests and fuzzers.
std::vector<Finding> AnalyseRecords(const RecordFormat& format, const uint8_t* bytes,
                                    size_t size, const std::string& file,
                                    int64_t firstRecord = 1);

// What is wrong with the keys of a header file's records (size bytes): every
// record whose key is below the key of the record before it. Pure.
std::vector<Finding> AnalyseHeaderKeys(const uint8_t* bytes, size_t size,
                                       const std::string& file, int64_t firstRecord = 1,
                                       int32_t previousKey = INT32_MIN);

}  // namespace kovra::tools

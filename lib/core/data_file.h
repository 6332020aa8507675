// The record-file object: a plain file of fixed-size records with no header,
// records numbered from 1, record n at byte offset (n - 1) * record size.
// Each object owns its stream, its stored path and one record buffer that
// callers borrow between operations.
#pragma once

#include <cstdint>

#include "kovra/core/globals.h"
#include "kovra/core/share.h"
#include "kovra/core/stream.h"

namespace kovra {

// The largest record size of any record file.
inline constexpr int32_t kMaxRecordSize = 4096;

class DataFile {
 public:
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;
  // Closes the file if it is still open.
  ~DataFile();

  // 1 while the object holds an open stream, else 0.
  int16_t isOpen = 0;
  // The open stream; null after a failed Open or a Close.
  Stream* stream = nullptr;
  // The path last passed to Open, letters a to z in upper case.
  char path[kMaxPath + 1] = {};

  // Opens path: closes the object first if it is open, stores the path in
  // upper case, opens the existing file for reading and writing or else
  // creates it empty, sharing it with every other node. A file that can be
  // neither opened nor created goes to FatalError ("Unable to open: %s" with
  // the stored path); a path of more than kMaxPath characters goes to
  // FatalError as well and is not stored. Should the hook return, the object
  // is closed with a null stream.
  void Open(const char* path);
  // Closes the stream if the object is open; otherwise does nothing.
  void Close();
  // The number of whole records in the file (a trailing partial record is not
  // counted), at most INT32_MAX; 0 when the object is closed.
  int32_t Count();

  // Reads record n into the record buffer, with the record's bytes locked for
  // the transfer. Returns at once on a closed object. A record held locked by
  // another node is waited for without end: each pass waits by the retry
  // policy, then reopens the file and tries again. A record that can never be
  // read ends in FatalError with the file and the record named: n below 1, a
  // record wholly or partly beyond the end of the file, a read that fails
  // again after a reopen, or locking that does not work. After a failed pass
  // the buffer may hold part of the bytes read.
  void Read(int32_t n);
  // Writes the record buffer as record n, locked like Read and in the file
  // before the unlock; a record beyond the end grows the file to its end.
  // Waits and ends like Read (n below 1, or a write that fails again after a
  // reopen, goes to FatalError).
  void Write(int32_t n);
  // Read for callers to whom a missing record is an answer, not an error:
  // returns false, with no report and the buffer unchanged, when n is below 1
  // or the record lies beyond the end of the file (and on a closed object);
  // true when the record has been read. Other failures are handled as Read.
  bool ReadIfPresent(int32_t n);

  // Keeps [offset, offset + length) of the file locked in mode until the hold
  // ends, so that a read, a change and a write-back of those bytes (through
  // Read and Write on this object) cannot be interleaved with another node's.
  // A range another node keeps is waited for until `until`: the outcome says
  // whether the range is held (kBusy: another node kept it for the whole
  // wait). With Deadline::AsRecords() it waits as Read and Write do, round
  // after round without end (never kBusy), unless the retry policy bounds
  // record waits (retryRecordsWithoutEnd false): then a wait that runs out is
  // reported through FatalError and kBusy is returned should the hook return.
  // A closed object, offset below 0 or length below 1 give kFailed. While a
  // hold is live Read and Write do not reopen the file (that would end the
  // hold): a pass that fails is final.
  RangeHold HoldBytes(int64_t offset, int64_t length,
                      LockMode mode = LockMode::kExclusive,
                      Deadline until = Deadline::OneBudget());
  // HoldBytes of records first to first + count - 1, exclusively; first or
  // count below 1 give kFailed. The read-modify-writes of the installation
  // hold their records with Deadline::AsRecords(), to wait as Read and Write.
  RangeHold HoldRecords(int32_t first, int32_t count = 1,
                        Deadline until = Deadline::OneBudget()) {
    if (first < 1 || count < 1) return HoldBytes(-1, 0, LockMode::kExclusive, until);
    return HoldBytes(int64_t(first - 1) * recordSize_, int64_t(count) * recordSize_,
                     LockMode::kExclusive, until);
  }

  int32_t RecordSize() const { return recordSize_; }
  uint8_t* RecordBuffer() { return buffer_; }
  const uint8_t* RecordBuffer() const { return buffer_; }

 protected:
  DataFile(int32_t recordSize, uint8_t* buffer)
      : recordSize_(recordSize), buffer_(buffer) {}
  // The opener's common step: joins dir and name with MakePath and opens the
  // result, or reports a joined path longer than kMaxPath through FatalError.
  void OpenIn(const char* dir, const char* name);

 private:
  // One record transfer through the lock engine (locks.h): its attempt in
  // line, and ContinueTransfer from anything but a whole move. True when the
  // record moved; false on a closed object and when missingIsAnswer and the
  // record is not there (nothing reported), or after the failure has been
  // reported.
  [[gnu::always_inline]] bool Transfer(int32_t n, uint8_t* target, bool write,
                                       bool missingIsAnswer);
  // The engine's continuation of a transfer whose attempt came out as first
  // (kFailed when none was made: the object closed, or n below 1).
  [[gnu::noinline, gnu::cold]] bool ContinueTransfer(int32_t n, uint8_t* target,
                                                     bool write, bool missingIsAnswer,
                                                     Attempt first);
  // ReadIfPresent of a record longer than a small one.
  [[gnu::noinline]] bool ReadLargeIfPresent(int32_t n);

  const int32_t recordSize_;
  uint8_t* const buffer_;
};

// A record file with its buffer of Size bytes, zero at program start and kept
// across Close and Open.
template <int32_t Size>
class RecordFile : public DataFile {
  static_assert(Size > 0 && Size <= kMaxRecordSize);

 public:
  static constexpr int32_t kRecordSize = Size;
  uint8_t record[Size] = {};

 protected:
  RecordFile() : DataFile(Size, record) {}
};

// Builds the path dir + "\" + name into out (outSize bytes); on a path that
// does not fit, reports it through FatalError ("Path longer than N
// characters: ...") and returns false.
bool BuildPath(char* out, const char* dir, const char* name,
               size_t outSize = kMaxPath + 1);

// Opens path for reading and writing, deny-none, creating it empty when it
// is missing; an existing file keeps its contents. A file that can be neither
// opened nor created goes to FatalError ("Unable to open: %s" with path, the
// system's reason in FatalErrorDetail); null is returned should the hook
// return.
Stream* OpenOrCreate(const char* path);

}  // namespace kovra

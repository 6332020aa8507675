// The configuration files that use only their first record share how that
// record is loaded, saved and changed.
#pragma once

#include "kovra/core/data_file.h"

namespace kovra {

// Derived supplies OpenDefault() and ClearReserved().
template <class Derived, int32_t Size>
class SingleRecordFile : public RecordFile<Size> {
 public:
  // OpenDefault, Read(1), Close: record 1 replaces the whole buffer. The
  // record is locked for its read only, as Read locks it.
  void Load() {
    Self().OpenDefault();
    this->Read(1);
    this->Close();
  }
  // OpenDefault, ClearReserved, Write(1), Close: the buffer becomes record 1.
  // The record is locked for its write only; no lock spans a Load and a
  // Save: a read-modify-write is Update's.
  void Save() {
    Self().OpenDefault();
    Self().ClearReserved();
    this->Write(1);
    this->Close();
  }
  // Load, change and Save with record 1 held locked from the read to the
  // write, so that a change another program makes in between is not
  // silently overwritten: OpenDefault, wait for record 1 as Read does, Read(1),
  // then change(derived); when change returns true, ClearReserved and
  // Write(1). Close at the end. Returns whether the record was written;
  // change is not called when the file could not be opened or held.
  template <class Change>
  bool Update(Change change) {
    Self().OpenDefault();
    if (!this->isOpen) return false;
    bool written = false;
    {
      RangeHold hold = this->HoldRecords(1, 1, Deadline::AsRecords());
      if (hold.ok()) {
        this->Read(1);
        if (change(Self())) {
          Self().ClearReserved();
          this->Write(1);
          written = true;
        }
      }
    }
    this->Close();
    return written;
  }

 protected:
  SingleRecordFile() = default;

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
};

}  // namespace kovra

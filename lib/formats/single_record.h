// The configuration files that use only their first record share how that
// record is loaded and saved.
#pragma once

#include "../core/data_file.h"

namespace kovra {

// Derived supplies OpenDefault() and ClearReserved().
template <class Derived, int32_t Size>
class SingleRecordFile : public RecordFile<Size> {
 public:
  // OpenDefault, Read(1), Close: record 1 replaces the whole buffer.
  void Load() {
    Self().OpenDefault();
    this->Read(1);
    this->Close();
  }
  // OpenDefault, ClearReserved, Write(1), Close: the buffer becomes record 1.
  void Save() {
    Self().OpenDefault();
    Self().ClearReserved();
    this->Write(1);
    this->Close();
  }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
};

}  // namespace kovra

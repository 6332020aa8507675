// A platform on which the operator may only read: every open for writing,
// creating, truncating or appending, and every directory made, is refused as
// permission denied and remembered. Tools that only read must run on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "forwarding_platform.h"

namespace kovra::test {

class ReadOnlyPlatform : public ForwardingPlatform {
 public:
  // The paths refused, in order.
  std::vector<std::string> refused;

  Status Open(const std::string& path, const OpenFlags& flags, ShareMode share,
              std::unique_ptr<PlatformFile>* file) override {
    if (flags.write || flags.create || flags.truncate || flags.append) {
      refused.push_back(path);
      return Status::PermissionDenied("open " + path + ": Permission denied");
    }
    return ForwardingPlatform::Open(path, flags, share, file);
  }
  Status MakeDirectory(const std::string& path) override {
    refused.push_back(path);
    return Status::PermissionDenied("mkdir " + path + ": Permission denied");
  }
};

}  // namespace kovra::test

// A platform on which the operator may only read: every open for writing,
// creating, truncating or appending, every directory made, and every change
// through the tree calls (create, make, rename, remove, modes, times) is
// refused as permission denied and remembered. Tools that only read must run
// on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/forwarding_platform.h"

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
    return Refuse("mkdir", path);
  }
  Status CreateFileAt(Directory& dir, const std::string& name, uint32_t,
                      std::unique_ptr<PlatformFile>*) override {
    return Refuse("create", dir.HostPath() + "/" + name);
  }
  Status MakeDirectoryAt(Directory& dir, const std::string& name, uint32_t) override {
    return Refuse("mkdir", dir.HostPath() + "/" + name);
  }
  Status RenameAt(Directory& dir, const std::string& from, const std::string&) override {
    return Refuse("rename", dir.HostPath() + "/" + from);
  }
  Status RemoveAt(Directory& dir, const std::string& name) override {
    return Refuse("remove", dir.HostPath() + "/" + name);
  }
  Status RemoveDirectoryAt(Directory& dir, const std::string& name) override {
    return Refuse("rmdir", dir.HostPath() + "/" + name);
  }
  Status SetFileMode(PlatformFile& file, uint32_t) override {
    return Refuse("chmod", file.HostPath());
  }
  Status SetDirectoryMode(Directory& dir, uint32_t) override {
    return Refuse("chmod", dir.HostPath());
  }
  Status SetDirectoryTime(Directory& dir, const FileTime&) override {
    return Refuse("set the time of", dir.HostPath());
  }

 private:
  Status Refuse(const char* what, const std::string& path) {
    refused.push_back(path);
    return Status::PermissionDenied(std::string(what) + " " + path + ": Permission denied");
  }
};

}  // namespace kovra::test

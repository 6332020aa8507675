// Between the units of the POSIX realisation of the platform: the tree calls
// (posix_tree.cc) hand out open files of the same kind as Platform::Open.
#pragma once

#include <memory>
#include <string>

#include "kovra/core/platform.h"

namespace kovra::posix {

// An open file on fd, which it then owns and closes; host names it in
// messages. Defined beside the realisation's open files.
std::unique_ptr<PlatformFile> AdoptDescriptor(int fd, std::string host);

}  // namespace kovra::posix

// The one place where errno becomes a Status, for the POSIX realisation of
// the platform and for anything else in the tree that must report a system
// call's failure.
#pragma once

#include <string>

#include "kovra/core/status.h"

namespace kovra {

// Status for the failure err of the operation described by context: the
// message reads "context: strerror(err)"; the kind says whether waiting may
// help (Busy, NoHandles), whether the thing is missing (NotFound), refused
// (PermissionDenied), out of room (NoSpace) and so on.
Status StatusFromErrno(int err, const std::string& context);

}  // namespace kovra

// The library's fatal errors kept for a tool to report as its own failures
// (on standard error, with the tool's name), instead of the library's
// default ending the program with its message on standard output.
#pragma once

#include "kovra/core/fatal.h"
#include "kovra/core/status.h"

namespace kovra::tools {

// Points FatalError at a reporter that keeps the first message (with the
// system's reason, when there is one) and returns, so that the failing
// operation returns without effect; forgets any message kept before.
// Returns the hook that was in place.
FatalErrorFunction KeepFatalErrors();

// Whether a message has been kept since it was last taken.
bool FatalErrorKept();

// The message kept, as an IoError, and forgotten; ok when there is none.
Status TakeFatalError();

}  // namespace kovra::tools

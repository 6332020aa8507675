// The library's one error report: a file that can be neither opened nor
// created (and a record transfer that can never succeed) goes to the hook
// FatalError, which by default prints the message and ends the program.
#pragma once

#include <cstdarg>

#include "kovra/core/status.h"

namespace kovra {

using FatalErrorFunction = void (*)(const char* format, ...);

// The hook the library calls. A program may point it at its own reporter; a
// reporter that returns makes the failing operation return without effect
// (the operation's contract says what is left behind).
extern FatalErrorFunction FatalError;

// Formats the message (at most 1023 bytes), each converted argument with its
// control bytes escaped by EscapeControls while the format's own text stays
// as it is ("Unable to open: %s" shows the path escaped); writes it to
// standard output with no newline added, writes the system's reason (see
// FatalErrorDetail), escaped, to standard error when there is one, and ends
// the program with exit code 1 through the normal exit path, so that the
// exit routines and the destructors of the global objects run.
[[noreturn]] void DefaultFatalError(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// DefaultFatalError's report and ending with another exit code, for programs
// whose exit codes mean something else than the installation's software's
// (an operator's tool, where 1 would read as "damage mended").
[[noreturn]] void FatalErrorExit(int exitCode, const char* format, va_list args);

// The reason the system gave for the failure being reported ("" when there
// is none), valid while the hook runs.
const char* FatalErrorDetail();

// Makes a reason available through FatalErrorDetail while it lives; the
// library sets one around each call of the hook that has a reason.
class FatalDetail {
 public:
  explicit FatalDetail(const char* reason);
  ~FatalDetail();
  FatalDetail(const FatalDetail&) = delete;
  FatalDetail& operator=(const FatalDetail&) = delete;

 private:
  const char* previous_;
};

// Calls FatalError with format and args, with why's message available to the
// hook as FatalErrorDetail while it runs: the one way the library reports a
// failure that has a reason from the system.
template <class... Args>
void ReportFatal(const Status& why, const char* format, Args... args) {
  FatalDetail detail(why.message().c_str());
  FatalError(format, args...);
}

}  // namespace kovra

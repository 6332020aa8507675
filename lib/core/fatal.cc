#include "fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kovra {
namespace {
const char* detail = nullptr;
}

FatalErrorFunction FatalError = DefaultFatalError;

const char* FatalErrorDetail() { return detail ? detail : ""; }

void DefaultFatalError(const char* format, ...) {
  constexpr size_t kBufferSize = 1024;
  char* message = new char[kBufferSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, kBufferSize, format, args);
  va_end(args);
  std::fwrite(message, 1, std::strlen(message), stdout);
  std::fflush(stdout);
  const char* reason = FatalErrorDetail();
  if (*reason != '\0') std::fprintf(stderr, "\n(%s)\n", reason);
  delete[] message;
  std::exit(1);
}

FatalDetail::FatalDetail(const char* reason) : previous_(detail) {
  detail = reason ? reason : "";
}

FatalDetail::~FatalDetail() { detail = previous_; }

}  // namespace kovra

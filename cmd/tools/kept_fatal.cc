/*
 * Keeps one pending failure message in a static string that the hook fills and TakeFatalError
 * empties; an empty string means none.
 */
#include "tools/kept_fatal.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

namespace kovra::tools {
namespace {

std::string& Kept() {
  static std::string kept;
  return kept;
}

void Keep(const char* format, ...) {
  if (!Kept().empty()) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // At most 1023 bytes; trailing newlines go so that the detail joins the same line.
  std::string message = text;
  while (!message.empty() && message.back() == '\n') message.pop_back();
  if (*FatalErrorDetail() != '\0')
    message += std::string(" (") + FatalErrorDetail() + ")";
  // Empty would count as no failure, so a fixed text stands in.
  Kept() = message.empty() ? "the library reported a failure" : message;
}

}  // namespace

FatalErrorFunction KeepFatalErrors() {
  const FatalErrorFunction previous = FatalError;
  FatalError = Keep;
  Kept().clear();
  return previous;
}

bool FatalErrorKept() { return !Kept().empty(); }

Status TakeFatalError() {
  std::string message;
  // Emptying the store lets Keep accept the next failure.
  std::swap(message, Kept());
  return message.empty() ? Status::Ok() : Status::IoError(message);
}

}  // namespace kovra::tools

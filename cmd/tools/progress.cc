/*
 * Keeps one progress line on standard error during a tool's long work. The active pointer lets the
 * wait hook, a plain function, find the object drawing that line, so a wait notice first wipes it.
 * StartToolRun installs that hook and the fatal-error handler; ProgressLabel shortens a path for
 * display.
 */
#include "tools/progress.h"

#include <cstdarg>
#include <cstdio>

#include "kovra/core/fatal.h"
#include "kovra/core/platform.h"
#include "kovra/core/printable.h"
#include "node_start.h"
#include "tool_cli.h"

namespace kovra::tools {
namespace {

TerminalProgress* active = nullptr;

void ClearingWaitNotice(const WaitEvent& event) {
  if (active != nullptr) active->Clear();
  cmd::WaitNotice(event);
}

}  // namespace

TerminalProgress::TerminalProgress(const char* tool, bool enabled)
    : tool_(tool),
      enabled_(enabled &&
               CurrentPlatform().IsTerminal(Platform::StandardStream::kError)) {
  if (enabled_) active = this;
}

TerminalProgress::~TerminalProgress() {
  Clear();
  // A later enabled object may have taken over the pointer, so only this object's own registration
  // is withdrawn.
  if (active == this) active = nullptr;
}

ProgressFunction TerminalProgress::Function() {
  if (!enabled_) return nullptr;
  // The callback holds a bare this, so it must not be called once the object is destroyed.
  return [this](const std::string& what, int64_t done, int64_t total) {
    Update(what, done, total);
  };
}

void TerminalProgress::Update(const std::string& what, int64_t done, int64_t total) {
  if (!enabled_) return;
  const uint64_t now = CurrentPlatform().MonotonicMilliseconds();
  // An update with done at total is drawn even within 100 ms, so the line can reach 100%; after
  // Clear the next update is drawn at once.
  if (shown_ && now - lastMs_ < 100 && done < total) return;
  lastMs_ = now;
  const int percent = total > 0 ? int(done * 100 / total) : 100;
  // The line's own control bytes only: `what` names a file as found.
  std::fprintf(stderr, "\r\033[K%s: %s %d%%", tool_, EscapeControls(what).c_str(),
               percent);
  std::fflush(stderr);
  shown_ = true;
}

void TerminalProgress::Clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

namespace {

// The library's fatal report as a tool's operational error: the default
// reporter's exit code 1 means "damage found and mended" to a tool's caller.
[[noreturn]] void ToolFatalError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FatalErrorExit(cli::kExitFailure, format, args);
}

}  // namespace

bool StartToolRun(const char* tool) {
  // Set before StartRun, so a fatal error during it already exits with kExitFailure.
  FatalError = ToolFatalError;
  std::string why;
  if (!cmd::StartRun(tool, &why)) {
    std::fputs(why.c_str(), stderr);
    return false;
  }
  WaitHook = ClearingWaitNotice;
  return true;
}

std::string ProgressLabel(const std::string& path) {
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  size_t end = path.size();
  while (end > 0 && separator(path[end - 1])) --end;
  size_t start = end;
  // Walks back to the second separator: /srv/node1/NODE.DAT stops after /srv/ and yields
  // node1/NODE.DAT.
  for (int components = 0; start > 0; --start) {
    if (separator(path[start - 1]) && ++components == 2) break;
  }
  while (start < end && separator(path[start])) ++start;
  return path.substr(start, end - start);
}

}  // namespace kovra::tools

// Progress of a tool's long work on standard error, while that is a
// terminal: one line rewritten in place at most ten times a second and
// cleared when the work ends or something else is written to standard error.
// Quiet (--quiet) or not a terminal, nothing is shown.
#pragma once

#include <cstdint>
#include <string>

#include "tools/findings.h"

namespace kovra::tools {

class TerminalProgress {
 public:
  // tool: the name the line begins with. Shown only when enabled and
  // standard error is a terminal.
  TerminalProgress(const char* tool, bool enabled);
  ~TerminalProgress();
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  // The function to hand to the work; null when nothing is shown.
  ProgressFunction Function();
  // Shows "tool: WHAT N%", what with its control bytes escaped.
  void Update(const std::string& what, int64_t done, int64_t total);
  // Takes the line away, so that a message can follow on a clean line.
  void Clear();

 private:
  const char* tool_;
  bool enabled_;
  bool shown_ = false;
  uint64_t lastMs_ = 0;
};

// What the progress line calls the file at path: its directory's name and
// its own ("node1/NODE.DAT", "MWORK/USERS.IDX"), so that the files of
// several nodes, which share their names, are told apart. Either separator.
std::string ProgressLabel(const std::string& path);

// Starts a tool's run as every program started for a node does
// (cmd::StartRun: the wait notice, KOVRA_WAIT_SECONDS), with the notice first
// clearing the progress line of the tool running. False, with the reason on
// standard error, when the run cannot start.
bool StartToolRun(const char* tool);

}  // namespace kovra::tools

// How a program started for one node finds its installation: the node
// directory from the command line, the system directory from the node's
// SYSDAT2.DAT. And how such a program tells the operator that it waits.
// Shared by the command and the tools beside it.
#pragma once

#include <cstdio>
#include <string>

#include "kovra/core/printable.h"
#include "kovra/kovra.h"

namespace kovra::cmd {

// A message for the terminal: its names, paths and texts (typed, stored or
// found) with their control bytes escaped, and the newline that ends it.
inline std::string MessageLine(const std::string& text) {
  return EscapeControls(text) + "\n";
}

// The node directory as the user typed it, for messages.
inline std::string& TypedNodeDir() {
  static std::string typed;
  return typed;
}

// name joined to the node directory the user typed, with the separator the
// user wrote (a slash when the directory has slashes and no backslash), so
// that a message shows the path as typed rather than the library's form.
inline std::string ShownNodePath(const char* name) {
  const std::string& dir = TypedNodeDir();
  const bool slashes =
      dir.find('/') != std::string::npos && dir.find('\\') == std::string::npos;
  const char separator = slashes ? '/' : '\\';
  std::string shown = dir;
  if (shown.empty() || (shown.back() != '/' && shown.back() != '\\')) shown += separator;
  for (const char* p = name; *p; ++p) shown += (*p == '\\' && slashes) ? '/' : *p;
  return shown;
}

// Whether the data file name exists in NodeDir as one file. A file the
// program reads must exist already: opening it would create an empty one,
// which the node directory should not be left with. On false, *why says so
// ("File not found: ..." or "Ambiguous path: ...", ready for a terminal), or
// is empty when FatalError has reported a path too long.
inline bool RequireNodeFile(const char* name, std::string* why) {
  char full[kMaxPath + 1];
  why->clear();
  if (!BuildPath(full, NodeDir, name)) return false;
  const Status found = LocatePath(full);
  if (found.ok()) return true;
  if (found.IsAmbiguous()) {
    *why = MessageLine("Ambiguous path: " + ShownNodePath(name) + " (" +
                       found.message() + ")");
  } else if (found.IsInvalid()) {  // there, but a link that is not followed
    *why = MessageLine("Unable to open: " + ShownNodePath(name) + " (" + found.message() +
                       ")");
  } else {
    *why = MessageLine("File not found: " + ShownNodePath(name));
  }
  return false;
}

// Sets NodeDir to pathToNode, with one backslash added when it does not end
// in one, reads record 1 of SYSDAT2.DAT there and sets SystemDir to the
// system directory it names, exactly as stored. On false, *why holds the
// message (escaped, ending in a newline), or is empty when FatalError
// reported it.
inline bool EnterNode(const char* pathToNode, std::string* why) {
  TypedNodeDir() = pathToNode;
  std::string node = pathToNode;
  if (node.empty() || node.back() != '\\') node += '\\';
  if (!SetNodeDir(node.c_str())) {
    *why = MessageLine("Node directory longer than " + std::to_string(kMaxPath) +
                       " characters: " + pathToNode);
    return false;
  }
  if (!RequireNodeFile("SYSDAT2.DAT", why)) return false;
  sysdat2File.Load();
  if (!IsTerminated(sysdat2File.record, Sysdat2Record::systemDirectory)) {
    *why = MessageLine("System directory in " + ShownNodePath("SYSDAT2.DAT") +
                       " is not terminated within " +
                       std::to_string(Sysdat2Record::systemDirectory.width) + " bytes");
    return false;
  }
  SetSystemDir(reinterpret_cast<const char*>(sysdat2File.record));
  return true;
}

// The program name that the wait notice starts with.
inline const char*& NoticeProgram() {
  static const char* program = "kovra";
  return program;
}

// Tells the operator, in one line on standard error, that the program waits
// for something another program holds, and who holds it where the system can
// tell. Standard output is left alone: its text is the program's own.
inline void WaitNotice(const WaitEvent& event) {
  if (event.kind != WaitEvent::kBegin) return;
  std::fprintf(stderr, "%s: %s\n", NoticeProgram(), DescribeWait(event).c_str());
  std::fflush(stderr);
}

// What every run of the command and the tools does first: the wait notice
// installed, and the wait budget taken from the environment. On false, *why
// holds the message (escaped, ending in a newline).
inline bool StartRun(const char* program, std::string* why) {
  NoticeProgram() = program;
  WaitHook = WaitNotice;
  const Status wait = ApplyWaitFromEnvironment();
  if (!wait.ok()) {
    *why = MessageLine(std::string(program) + ": " + wait.message());
    return false;
  }
  return true;
}

}  // namespace kovra::cmd

// kovra-counters: raises and shows the user and conference counters of an
// installation from the command line.
//
//   kovra-counters [OPTION]... PathToNode raise FIRST SECOND CONFERENCE
//   kovra-counters [OPTION]... PathToNode add NAME CONFERENCE AMOUNT
//   kovra-counters [OPTION]... PathToNode add-all CONFERENCE AMOUNT
//   kovra-counters [OPTION]... PathToNode show NAME
//
// The node directory's SYSDAT2.DAT names the system directory and the
// library is started on it, as the kovra command does. Users are named by
// name or alias. raise adds 1 to FIRST's user counter and to SECOND's counter
// in CONFERENCE; add adds AMOUNT (-32768 to 32767) to NAME's counter in
// CONFERENCE; add-all does that for every user. Each then shows the counters
// it changed, unless --quiet. Options come before PathToNode, so that an
// AMOUNT may be negative. A wrong command line (an unknown command, a wrong
// number of operands, a CONFERENCE or AMOUNT that is not a number in range)
// ends with cli::kExitUsage (16) before any file is opened; a name that is in
// neither index or a conference beyond the installation's ends with
// cli::kExitFailure (8), with nothing changed.
//
// Damage that would make an answer untrustworthy ends the run with
// cli::kExitFailure before anything is changed, pointing to kovra-check: a
// data file missing (the library would create it empty), SYSDAT1.DAT without
// its record, an index shorter than its 65521 slots (a lookup in it may miss
// a name that is there), USERS.SPM shorter than one row per user (the
// counters of the users without a row cannot be changed), and an index that
// gives a user number beyond USERS.DAT.
//
// Names are typed in UTF-8 (decomposed text composed first) and looked up in
// code page 437, as the indexes hold them; a character without a code there
// is a wrong command line. Only A to Z fold, as in the installation's
// software; a name with other letters that is not found is told so, with the
// stored spellings it would match in any case. The
// counters are changed one record at a time. When another program keeps a
// record past the wait (KOVRA_WAIT_SECONDS), the run ends with
// cli::kExitFailure and says exactly what it changed and what not; add-all
// names the first user it did not change, and --from=USER (a user number)
// goes on from there.
// show opens every file for reading only. The logic is in tools/counters.h.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "kovra/kovra.h"
#include "kovra/text/cp437.h"
#include "tool_cli.h"
#include "tools/counters.h"
#include "tools/progress.h"
#include "tools/text.h"

namespace {

using namespace kovra;

const cli::ToolSpec kTool = {
    "kovra-counters",
    {"[OPTION]... PathToNode raise FIRST SECOND CONFERENCE",
     "[OPTION]... PathToNode add NAME CONFERENCE AMOUNT",
     "[OPTION]... PathToNode add-all CONFERENCE AMOUNT",
     "[OPTION]... PathToNode show NAME"},
    "Raises and shows the user and conference counters of the installation of the\n"
    "node directory PathToNode, naming users by name or alias. raise adds 1 to\n"
    "FIRST's user counter and to SECOND's counter in CONFERENCE; add adds AMOUNT\n"
    "(-32768 to 32767) to NAME's counter in CONFERENCE; add-all adds it for every\n"
    "user; show prints NAME's counters. The changed counters are shown. Options\n"
    "come before PathToNode. A run cut short by a wait says what it changed.",
    {
        {"from", 0, "USER",
         "add-all: begin with user number USER, to go on after a run cut short"},
    },
    false,  // an AMOUNT may begin with '-'
};

// A name as typed, for messages: the Fail helpers show it escaped.
std::string Quoted(const std::string& typed) { return "\"" + typed + "\""; }

// The name typed (UTF-8) in code page 437, as the indexes hold names; a
// usage error when it cannot be one.
bool EncodeName(const std::string& typed, std::string* name, int* exit) {
  if (const Status s = Utf8ToCp437(typed, name); !s.ok()) {
    *exit = cli::UsageError(kTool, "name " + Quoted(typed) + ": " + s.message());
    return false;
  }
  if (name->empty() || name->size() > IndexSlot::kMaxName) {
    *exit = cli::UsageError(
        kTool, "name " + Quoted(typed) + ": a name or alias has 1 to " +
                   std::to_string(IndexSlot::kMaxName) + " characters in code page 437");
    return false;
  }
  return true;
}

// Why a name that has letters beyond A to Z was not found: the lookup folds
// only A to Z, as the installation's software does, so "åsa" does not find
// "ÅSA"; the stored spellings it would match in any case are offered.
std::string NotFoundHint(const std::string& name) {
  const bool beyondAscii = std::any_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 && IsCp437Letter(static_cast<unsigned char>(c));
  });
  if (!beyondAscii) return "";
  constexpr size_t kMostShown = 3;
  const std::vector<std::string> alike = tools::SpellingsAlike(name, kMostShown);
  const std::string rule =
      " (only the letters A to Z are matched without regard to case, as the "
      "installation's software does";
  if (alike.empty()) return rule + "; no name or alias is stored in other capitals either)";
  std::string hint = rule + "): did you mean ";
  for (size_t i = 0; i < alike.size(); ++i) {
    if (i > 0) hint += i + 1 == alike.size() ? " or " : ", ";
    hint += Quoted(Cp437ToUtf8(alike[i]));
  }
  return hint + "?";
}

bool FindUser(const std::string& typed, const std::string& name, int32_t* user) {
  const Status s = tools::FindCounterUser(name, user);
  if (s.ok()) return true;
  cli::Fail(kTool, s.IsNotFound() ? "no user named " + Quoted(typed) + NotFoundHint(name)
                                  : s.message());
  return false;
}

// "user 3", and with its typed name "\"Ann\" (user 3)".
std::string UserText(int32_t user) { return "user " + std::to_string(user); }
std::string UserText(const std::string& typed, int32_t user) {
  return Quoted(typed) + " (" + UserText(user) + ")";
}

void PrintUserCounter(int32_t user, bool hasRecord, uint32_t counter) {
  if (!hasRecord) {
    std::printf("user %d: no record\n", int(user));
  } else {
    std::printf("user %d counter: %lu\n", int(user), static_cast<unsigned long>(counter));
  }
}

void PrintConferenceCounter(int32_t user, int32_t conference, bool hasRecord,
                            int16_t counter) {
  if (!hasRecord) {
    std::printf("user %d conference %d: no record\n", int(user), int(conference));
  } else {
    std::printf("user %d conference %d: %d\n", int(user), int(conference), int(counter));
  }
}

// "users 1 to 16 were changed, users 17 to 40 were not" for add-all.
std::string AddAllOutcome(int32_t from, int32_t next, int32_t users) {
  auto range = [](int32_t a, int32_t b) {
    return a == b ? "user " + std::to_string(a) + " was"
                  : "users " + std::to_string(a) + " to " + std::to_string(b) + " were";
  };
  const std::string done = next > from ? range(from, next - 1) + " changed"
                                       : std::string("no user was changed");
  return done + ", " + range(next, users) + " not";
}

}  // namespace

int main(int argc, char** argv) {
  cli::Arguments args;
  if (const std::optional<int> exit = cli::Parse(kTool, argc, argv, &args)) return *exit;
  const std::vector<std::string>& op = args.operands;
  if (op.size() < 2) return cli::UsageError(kTool, "PathToNode and a command are needed");
  const std::string& command = op[1];
  const size_t operands = op.size() - 2;
  size_t wanted = 0;
  if (command == "raise" || command == "add") {
    wanted = 3;
  } else if (command == "add-all") {
    wanted = 2;
  } else if (command == "show") {
    wanted = 1;
  } else {
    return cli::UsageError(kTool, "unknown command \"" + command + "\"");
  }
  if (operands != wanted) {
    return cli::UsageError(kTool, command + " takes " + tools::Counted(wanted, "operand") +
                                      ", not " + std::to_string(operands));
  }

  // Everything typed is checked first, so that a wrong command line is a
  // usage error with no file opened.
  long from = 1;
  bool fromGiven = false;
  for (const auto& [option, value] : args.options) {
    if (option != "from") continue;
    if (command != "add-all")
      return cli::UsageError(kTool, "--from goes with add-all only");
    if (!cli::ParseInteger(value, 1, kMaxUserNumber, &from)) {
      return cli::UsageError(kTool, "--from takes a user number from 1 to " +
                                        std::to_string(kMaxUserNumber) + ", not \"" +
                                        value + "\"");
    }
    fromGiven = true;
  }
  long conference = 0, amount = 0;
  if (command != "show") {
    const std::string& text = command == "add-all" ? op[2]
                              : command == "raise" ? op[4]
                                                   : op[3];
    if (!cli::ParseInteger(text, 1, 9999, &conference)) {
      return cli::UsageError(
          kTool, "conference \"" + text + "\" is not a number from 1 to 9999");
    }
  }
  if (command == "add" || command == "add-all") {
    const std::string& text = op.back();
    if (!cli::ParseInteger(text, -32768, 32767, &amount)) {
      return cli::UsageError(
          kTool, "amount \"" + text + "\" is not a number from -32768 to 32767");
    }
  }
  const size_t namesGiven = command == "raise" ? 2 : command == "add-all" ? 0 : 1;
  std::vector<std::string> names(namesGiven);
  for (size_t i = 0; i < namesGiven; ++i) {
    int exit = 0;
    if (!EncodeName(op[2 + i], &names[i], &exit)) return exit;
  }

  if (!tools::StartToolRun(kTool.name)) return cli::kExitFailure;
  tools::TerminalProgress progress(kTool.name, !args.quiet);
  const tools::CounterAccess access = command == "show"
                                          ? tools::CounterAccess::kReadOnly
                                          : tools::CounterAccess::kReadWrite;
  if (const Status s = tools::StartCounters(op[0], access); !s.ok()) {
    return cli::Fail(kTool, s.message());
  }
  auto conferenceExists = [&] {
    const Status s = tools::CheckConference(int32_t(conference));
    if (!s.ok()) cli::Fail(kTool, s.message());
    return s.ok();
  };
  const int16_t conf = int16_t(conference);
  int32_t first = 0, second = 0;

  if (command == "raise") {
    if (!FindUser(op[2], names[0], &first) || !FindUser(op[3], names[1], &second) ||
        !conferenceExists()) {
      return cli::kExitFailure;
    }
    const tools::RaiseResult r = tools::RaiseCounters(first, second, conf);
    if (r.user == CounterStep::kNotDone) {
      return cli::Fail(kTool, r.failure.message() + "; nothing was changed");
    }
    if (!args.quiet) {
      PrintUserCounter(first, r.user == CounterStep::kChanged, r.userCounter);
    }
    if (r.conference == CounterStep::kNotDone) {
      return cli::Fail(kTool, r.failure.message() + "; the user counter of " +
                                  UserText(op[2], first) + " was raised to " +
                                  std::to_string(r.userCounter) + ", the counter of " +
                                  UserText(op[3], second) + " in conference " +
                                  std::to_string(conference) + " was not raised");
    }
    if (!args.quiet) {
      PrintConferenceCounter(second, conf, r.conference == CounterStep::kChanged,
                             r.conferenceCounter);
    }
  } else if (command == "add") {
    if (!FindUser(op[2], names[0], &first) || !conferenceExists()) {
      return cli::kExitFailure;
    }
    const tools::AddResult r = tools::AddCounter(first, conf, int16_t(amount));
    if (r.step == CounterStep::kNotDone) {
      return cli::Fail(kTool, r.failure.message() + "; the counter of " +
                                  UserText(op[2], first) + " in conference " +
                                  std::to_string(conference) + " was not changed");
    }
    if (!args.quiet) {
      PrintConferenceCounter(first, conf, r.step == CounterStep::kChanged, r.counter);
    }
  } else if (command == "add-all") {
    if (!conferenceExists()) return cli::kExitFailure;
    const int32_t users = tools::CounterUsers();
    if (fromGiven && from > users) {
      return cli::Fail(kTool, "--from=" + std::to_string(from) +
                                  ": the installation has " +
                                  tools::Counted(users, "user"));
    }
    const tools::AddAllResult r = tools::AddCounterToAll(
        conf, int16_t(amount), int32_t(from),
        [&](int32_t done, int32_t total) { progress.Update("add-all", done, total); });
    progress.Clear();
    if (!args.quiet) {
      for (size_t i = 0; i < r.counters.size(); ++i) {
        PrintConferenceCounter(int32_t(from) + int32_t(i), conf, true, r.counters[i]);
      }
    }
    if (r.next <= users) {
      std::string message =
          r.failure.message() + "; " + AddAllOutcome(int32_t(from), r.next, users);
      if (!r.missingRow) {
        message += " (go on with --from=" + std::to_string(r.next) + ")";
      }
      return cli::Fail(kTool, message);
    }
  } else {
    if (!FindUser(op[2], names[0], &first)) return cli::kExitFailure;
    tools::UserCounters counters;
    if (const Status s = tools::ReadCounters(first, &counters); !s.ok()) {
      return cli::Fail(kTool, s.message());
    }
    PrintUserCounter(first, counters.hasUserRecord, counters.userCounter);
    for (size_t c = 0; c < counters.conferences.size(); ++c) {
      PrintConferenceCounter(first, int32_t(c + 1), counters.conferences[c].hasRecord,
                             counters.conferences[c].counter);
    }
  }
  return cli::kExitSuccess;
}

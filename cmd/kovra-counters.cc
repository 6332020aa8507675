// kovra-counters: raises and shows the user and conference counters of an
// installation from the command line.
//
//   kovra-counters PathToNode raise FIRST SECOND CONFERENCE
//   kovra-counters PathToNode add NAME CONFERENCE AMOUNT
//   kovra-counters PathToNode add-all CONFERENCE AMOUNT
//   kovra-counters PathToNode show NAME
//
// The node directory's SYSDAT2.DAT names the system directory and the
// library is started on it, as the kovra command does. Users are named by
// name or alias. raise adds 1 to FIRST's user counter and to SECOND's counter
// in CONFERENCE; add adds AMOUNT (-32768 to 32767) to NAME's counter in
// CONFERENCE; add-all does that for every user. Each then shows the counters
// it changed. A name that is in neither index, a conference outside 1 to the
// number of conferences, or a bad number changes nothing and ends with exit
// code 1; usage errors end with 2.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kovra.h"
#include "node_start.h"

namespace {

using namespace kovra;

int Usage() {
  std::fprintf(stderr,
               "usage: kovra-counters PathToNode raise FIRST SECOND CONFERENCE\n"
               "       kovra-counters PathToNode add NAME CONFERENCE AMOUNT\n"
               "       kovra-counters PathToNode add-all CONFERENCE AMOUNT\n"
               "       kovra-counters PathToNode show NAME\n");
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "kovra-counters: %s\n", message.c_str());
  return 1;
}

bool ParseNumber(const char* text, long low, long high, long* value) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < low || v > high) return false;
  *value = v;
  return true;
}

// The installation of the node directory given, and the library started on
// it, as the kovra command does.
bool StartLibrary(const char* pathToNode) {
  std::string why;
  if (!cmd::EnterNode(pathToNode, &why)) {
    if (!why.empty()) why.pop_back();  // Fail adds its own newline
    if (!why.empty()) Fail(why);
    return false;
  }
  OpenSystemFiles();
  return true;
}

bool FindUser(const char* name, int32_t* user) {
  *user = FindUserNumber(name);
  if (*user >= 1) return true;
  Fail(std::string("no user named \"") + name + "\"");
  return false;
}

bool ParseConference(const char* text, int16_t* conference) {
  long value = 0;
  if (!ParseNumber(text, 1, MconfCount, &value)) {
    Fail(std::string("conference ") + text + " is not one of 1 to " +
         std::to_string(MconfCount));
    return false;
  }
  *conference = int16_t(value);
  return true;
}

bool ParseAmount(const char* text, int16_t* amount) {
  long value = 0;
  if (!ParseNumber(text, -32768, 32767, &value)) {
    Fail(std::string("amount ") + text + " is not one of -32768 to 32767");
    return false;
  }
  *amount = int16_t(value);
  return true;
}

void ShowConferenceCounter(int32_t user, int16_t conference) {
  const int32_t r = ConferenceRecordNumber(user, conference);
  if (r == 0 || !usersSpmFile.ReadIfPresent(r)) {
    std::printf("user %d conference %d: no record\n", int(user), int(conference));
    return;
  }
  std::printf("user %d conference %d: %d\n", int(user), int(conference),
              int(GetI16(usersSpmFile.record, UserConferenceRecord::conferenceCounter)));
}

void ShowUserCounter(int32_t user) {
  if (!usersFile.ReadIfPresent(user)) {
    std::printf("user %d: no record\n", int(user));
    return;
  }
  std::printf(
      "user %d counter: %lu\n", int(user),
      static_cast<unsigned long>(GetU32(usersFile.record, UserRecord::userCounter)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[2];
  const int operands = argc - 3;
  if (!((command == "raise" && operands == 3) || (command == "add" && operands == 3) ||
        (command == "add-all" && operands == 2) ||
        (command == "show" && operands == 1))) {
    return Usage();
  }
  if (!StartLibrary(argv[1])) return 1;

  int32_t first = 0, second = 0;
  int16_t conference = 0, amount = 0;
  if (command == "raise") {
    if (!FindUser(argv[3], &first) || !FindUser(argv[4], &second) ||
        !ParseConference(argv[5], &conference)) {
      return 1;
    }
    RaiseUserCounters(argv[3], argv[4], conference);
    ShowUserCounter(first);
    ShowConferenceCounter(second, conference);
  } else if (command == "add") {
    if (!FindUser(argv[3], &first) || !ParseConference(argv[4], &conference) ||
        !ParseAmount(argv[5], &amount)) {
      return 1;
    }
    AddConferenceCounter(argv[3], conference, amount);
    ShowConferenceCounter(first, conference);
  } else if (command == "add-all") {
    if (!ParseConference(argv[3], &conference) || !ParseAmount(argv[4], &amount))
      return 1;
    AddConferenceCounterToAll(conference, amount);
    const int32_t users = usersFile.Count();
    for (int32_t u = 1; u <= users && u <= 65534; ++u)
      ShowConferenceCounter(u, conference);
  } else {
    if (!FindUser(argv[3], &first)) return 1;
    ShowUserCounter(first);
    for (int32_t c = 1; c <= MconfCount; ++c) ShowConferenceCounter(first, int16_t(c));
  }
  return 0;
}

// The logic of kovra-counters: the user and conference counters of an
// installation raised, added to and shown, one record at a time, saying
// exactly what was changed when another program keeps a record past the
// wait. Names are given in code page 437, as the indexes hold them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kovra/core/status.h"
#include "kovra/formats/users.h"

namespace kovra::tools {

enum class CounterAccess : uint8_t {
  kReadWrite,  // the counters are changed
  kReadOnly,   // only shown: every file opened for reading only
};

// Starts the library on the installation of the node directory pathToNode
// (as typed): the system directory from its SYSDAT2.DAT, read for reading
// only. From here on the library's fatal errors are kept for the operations
// below to report, instead of ending the program. Fails, with "FILE: reason"
// and nothing changed, when the node directory or its SYSDAT2.DAT is missing
// or ambiguous, and on damage that would make an answer untrustworthy (the
// message then points to kovra-check): a data file missing (the library
// would create it empty), SYSDAT1.DAT without its record, an index shorter
// than its 65521 slots, USERS.SPM shorter than a row per user.
Status StartCounters(const std::string& pathToNode, CounterAccess access);

// The user that name (code page 437, a name or an alias) gives. Fails when
// the name is in neither index, when a lookup gave up on an index kept
// locked past the wait, and when the index gives a user beyond USERS.DAT.
// REQUIRES: StartCounters succeeded.
Status FindCounterUser(const std::string& name, int32_t* user);

// The names and aliases stored in the indexes that name (code page 437)
// would match if case did not count for any letter of the code page
// (FoldCp437Case), as stored, names before aliases, each spelling once, at
// most `most`: for the message of a lookup that found nothing, since the
// lookup folds only A to Z, as the installation's software does. Each index
// is read under a shared hold of the whole file; one that cannot be read
// adds nothing. REQUIRES: StartCounters succeeded.
std::vector<std::string> SpellingsAlike(const std::string& name, size_t most);

// Ok when conference is one of the installation's, 1 to MconfCount.
Status CheckConference(int32_t conference);

// The users an add for everyone goes through: 1 to this.
int32_t CounterUsers();

struct RaiseResult {
  // What each step did; the second is not tried when the first was not done.
  CounterStep user = CounterStep::kNothing;
  CounterStep conference = CounterStep::kNothing;
  uint32_t userCounter = 0;       // as written, when user is kChanged
  int16_t conferenceCounter = 0;  // as written, when conference is kChanged
  Status failure;                 // why the step not done was not
};
// Raises first's user counter by 1, then second's counter in conference, in
// this order, each record held only from its read to its write (holding one
// while waiting for the other could deadlock against other programs).
// REQUIRES: StartCounters(kReadWrite) succeeded; users from FindCounterUser.
RaiseResult RaiseCounters(int32_t first, int32_t second, int16_t conference);

struct AddResult {
  CounterStep step = CounterStep::kNothing;
  int16_t counter = 0;  // as written, when step is kChanged
  Status failure;       // when step is kNotDone
};
// Adds amount to user's counter in conference (kept within 0 to 32767).
// REQUIRES: StartCounters(kReadWrite) succeeded.
AddResult AddCounter(int32_t user, int16_t conference, int16_t amount);

struct AddAllResult {
  // The first user not changed: CounterUsers() + 1 when all were.
  int32_t next = 0;
  // The counters of users from to next - 1, as written.
  std::vector<int16_t> counters;
  // Why user next was not changed: another program kept its record past the
  // wait (go on from next later), or (missingRow) USERS.SPM ends before it.
  Status failure;
  bool missingRow = false;
};
// Adds amount to the counter in conference of every user from from to
// CounterUsers(), in ascending order, one record at a time; stops at the
// first user it cannot change. progress (when set) hears after each user.
// REQUIRES: StartCounters(kReadWrite) succeeded; from at least 1.
AddAllResult AddCounterToAll(
    int16_t conference, int16_t amount, int32_t from,
    const std::function<void(int32_t done, int32_t total)>& progress);

struct UserCounters {
  bool hasUserRecord = false;
  uint32_t userCounter = 0;
  // One per conference 1 to MconfCount; hasRecord false beyond USERS.SPM.
  struct Conference {
    bool hasRecord = false;
    int16_t counter = 0;
  };
  std::vector<Conference> conferences;
};
// user's counter and counters in every conference, each record held while it
// is read. Fails when a record was kept locked past the wait.
// REQUIRES: StartCounters succeeded.
Status ReadCounters(int32_t user, UserCounters* out);

}  // namespace kovra::tools

// A full disk or a short write on every write path of the library: the
// record write, the counter and node updates, the queue's put and take, the
// index's insert and rename, the copier and the locked stream operations.
// Whatever the fault (the first write or a later one, once or from then on,
// with part of the bytes reaching the file or none), a change that is not
// wholly in the file is never reported as done: the caller is told, or
// FatalError is, naming the file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kovra/core/fatal.h"
#include "kovra/installation.h"
#include "kit/forwarding_platform.h"
#include "support.h"
#include "kovra/text/locked_stream.h"
#include "kovra/util/copy_file.h"

namespace kovra {
namespace {

using test::ReadFileBytes;

class WriteFaults : public test::LibraryTest {
 protected:
  // A fresh installation for each fault, the library started on it: made
  // once, then put back as it was made (every file's bytes, and no other
  // file), which costs far less than making it again.
  void Start() {
    CloseAllStreams();
    test::FatalMessages().clear();
    if (pristine_.empty()) {
      test::MakeInstallation(root(), 2, 2,
                             {"--user", "Ann", "--alias", "Annie", "--user", "Bob"});
      test::WriteFileBytes(notes(), {'a', 'b', 'c'});
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
        if (entry.is_regular_file()) {
          pristine_[entry.path().string()] = ReadFileBytes(entry.path().string());
        }
      }
    } else {
      std::vector<std::string> extra;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
        const std::string path = entry.path().string();
        if (entry.is_regular_file() && pristine_.count(path) == 0) extra.push_back(path);
      }
      for (const std::string& path : extra) std::filesystem::remove(path);
      for (const auto& [path, bytes] : pristine_) {
        if (ReadFileBytes(path) != bytes) test::WriteFileBytes(path, bytes);
      }
    }
    ASSERT_TRUE(SetSystemDir((root() + "/system").c_str()));
    ASSERT_TRUE(SetNodeDir((root() + "/node1").c_str()));
    OpenSystemFiles();
    whosonFile.OpenDefault();
    ASSERT_TRUE(test::FatalMessages().empty());
  }
  std::map<std::string, std::vector<uint8_t>> pristine_;
  // In place before any file is opened, so that every write passes it.
  test::ForwardingPlatform platform_;
  std::string root() const { return dir_ / "bbs"; }
  std::string mwork(const std::string& name) const {
    return root() + "/system/MWORK/" + name;
  }
  std::string notes() const { return root() + "/system/NOTES.TXT"; }

  // Opens the notes file at its end for the locked stream operations.
  Stream* Notes() {
    Stream* s = ShareOpen(notes().c_str(), "r+b", ShareMode::kDenyNone);
    if (s != nullptr) (void)s->Seek(0, kSeekEnd);
    return s;
  }
  static bool NotesHold(const std::string& path, const std::string& text) {
    const std::vector<uint8_t> b = ReadFileBytes(path);
    return std::string(b.begin(), b.end()) == "abc" + text;
  }
};

TEST_F(WriteFaults, AChangeNotWhollyInTheFileIsNeverReportedAsDone) {
  struct Case {
    const char* what;
    const char* file;  // the name the report must carry
    // Sets up what the change needs (no fault armed yet).
    std::function<void()> prepare;
    // Makes the change; whether it tells its caller it succeeded. reason is
    // what the caller can learn of a failure, where it can (the copier only
    // answers whether the copy is whole, for the files its caller named).
    std::function<bool(std::string* reason)> change;
    // Whether the change is wholly in the file.
    std::function<bool()> done;
  };
  Stream* stream = nullptr;
  const std::vector<Case> cases = {
      {"a record write", "USERS.DAT", [] {},
       [](std::string*) {
         std::memset(usersFile.record, 0x5A, sizeof usersFile.record);
         usersFile.Write(2);
         return true;
       },
       [&] {
         const std::vector<uint8_t> b = ReadFileBytes(mwork("USERS.DAT"));
         return b.size() == 2048 && std::all_of(b.begin() + 1024, b.end(),
                                                [](uint8_t x) { return x == 0x5A; });
       }},
      {"a user counter raise", "USERS.DAT", [] {},
       [](std::string*) {
         RaiseUserCounters("Annie", "Bob", 0);
         return true;
       },
       [&] {
         return GetU32(ReadFileBytes(mwork("USERS.DAT")).data(),
                       UserRecord::userCounter) == 1;
       }},
      {"a conference counter add", "USERS.SPM", [] {},
       [](std::string*) {
         AddConferenceCounter("Bob", 2, 7);
         return true;
       },
       [&] {
         const std::vector<uint8_t> b = ReadFileBytes(mwork("USERS.SPM"));
         return GetI16(b.data() + 3 * 13, UserConferenceRecord::conferenceCounter) == 7;
       }},
      {"a node update", "NODE.DAT", [] {},
       [](std::string*) {
         return nodeFile.Update([](NodeFile& node) {
           node.SetSecurityLevel(77);
           return true;
         });
       },
       [&] {
         return GetI16(ReadFileBytes(root() + "/node1/NODE.DAT").data(),
                       NodeRecord::securityLevel) == 77;
       }},
      {"a queue put", "WHOSON.DAT", [] {},
       [](std::string*) { return whosonFile.QueuePutString(2, "hello") == 5; },
       [&] {
         const std::vector<uint8_t> b = ReadFileBytes(mwork("WHOSON.DAT"));
         const uint8_t* r = b.data() + WhosonRecord::kSize;
         return b.size() == 2 * WhosonRecord::kSize &&
                std::memcmp(r + WhosonRecord::queueRing, "hello", 5) == 0 &&
                GetU16(r, WhosonRecord::writeIndex) == 5;
       }},
      {"a queue take", "WHOSON.DAT",
       [] { ASSERT_EQ(whosonFile.QueuePutChar(2, 'z'), 1); },
       [](std::string*) { return whosonFile.QueueGetChar(2) == 'z'; },
       [&] {
         const std::vector<uint8_t> b = ReadFileBytes(mwork("WHOSON.DAT"));
         return GetU16(b.data() + WhosonRecord::kSize, WhosonRecord::readIndex) == 1;
       }},
      {"an index insert", "USERS.IDX", [] {},
       [](std::string*) { return usersIdxFile.Insert("Cy", 3) > 0; },
       [&] {
         const std::vector<uint8_t> b = ReadFileBytes(mwork("USERS.IDX"));
         const uint8_t* s =
             b.data() + size_t(HomeSlot(NameHash("Cy")) - 1) * IndexSlot::kSize;
         return GetText(s, IndexSlot::name) == "Cy" &&
                GetU16(s, IndexSlot::userNumber) == 3;
       }},
      {"an index rename", "ALIAS.IDX", [] {},
       [](std::string*) { return aliasIdxFile.Rename("Annie", "Nan") > 0; },
       [&] {
         const std::vector<uint8_t> b = ReadFileBytes(mwork("ALIAS.IDX"));
         const uint8_t* s =
             b.data() + size_t(HomeSlot(NameHash("Nan")) - 1) * IndexSlot::kSize;
         const uint8_t* old =
             b.data() + size_t(HomeSlot(NameHash("Annie")) - 1) * IndexSlot::kSize;
         return GetText(s, IndexSlot::name) == "Nan" &&
                GetU16(s, IndexSlot::userNumber) == 1 && old[0] == 0;
       }},
      {"the copier", "COPY.IDX", [] {},
       [&](std::string*) {
         return CopyFileKeepingTime(mwork("USERS.IDX").c_str(),
                                    (root() + "/system/COPY.IDX").c_str());
       },
       [&] {
         return ReadFileBytes(root() + "/system/COPY.IDX") ==
                ReadFileBytes(mwork("USERS.IDX"));
       }},
      {"LockedPuts", "NOTES.TXT", [&] { stream = Notes(); },
       [&](std::string* reason) {
         const bool ok = LockedPuts("hello world\n", stream) >= 0;
         *reason = stream->LastStatus().message();
         return ok;
       },
       [&] { return NotesHold(notes(), "hello world\n"); }},
      {"LockedPrintf", "NOTES.TXT", [&] { stream = Notes(); },
       [&](std::string* reason) {
         const bool ok = LockedPrintf(stream, "%d %s", 42, "lines") == 8;
         *reason = stream->LastStatus().message();
         return ok;
       },
       [&] { return NotesHold(notes(), "42 lines"); }},
      {"LockedPutc", "NOTES.TXT", [&] { stream = Notes(); },
       [&](std::string* reason) {
         const bool ok = LockedPutc('Q', stream) == 'Q';
         *reason = stream->LastStatus().message();
         return ok;
       },
       [&] { return NotesHold(notes(), "Q"); }},
  };
  struct Injected {
    const char* what;
    test::Fault fault;
  };
  auto withPartial = [](test::Fault f, size_t partial) {
    f.partial = partial;
    return f;
  };
  const Status full = Status::NoSpace("write: No space left on device");
  // Part of a write is fewer bytes than any record or text written here
  // (a write whose bytes all land is done, whatever the system says).
  const Injected faults[] = {
      {"the first write fails once, part written",
       withPartial(test::Fault::Once(1, full), 5)},
      {"the second write fails once, part written",
       withPartial(test::Fault::Once(2, full), 3)},
      {"every write fails, part written", withPartial(test::Fault::Always(full), 5)},
      {"every write fails, nothing written", test::Fault::Always(full)},
      {"every write from the second fails", withPartial(test::Fault::Always(full, 2), 5)},
  };

  for (const Case& c : cases) {
    for (const Injected& injected : faults) {
      SCOPED_TRACE(std::string(c.what) + ": " + injected.what);
      Start();
      if (HasFatalFailure()) return;
      c.prepare();
      platform_.virtualTime = true;
      platform_.writeFault = injected.fault;
      std::string reason;
      const bool told = c.change(&reason);
      const int fired = platform_.writeFault.fired;
      platform_.writeFault = {};
      if (injected.fault.nth == 1) {
        EXPECT_GT(fired, 0) << "the fault never met a write";
      }
      const std::vector<std::string> reports = test::FatalMessages();
      const bool done = c.done();
      if (told && reports.empty()) {
        EXPECT_TRUE(done) << "reported as done, but the change is not wholly in the file";
      } else if (!told && reports.empty() && std::string(c.file) != "COPY.IDX") {
        EXPECT_FALSE(reason.empty()) << "the caller is told of a failure, but not why";
      }
      for (const std::string& report : reports) {
        EXPECT_NE(report.find(c.file), std::string::npos)
            << "the report names no file: " << report;
      }
      if (stream != nullptr) {
        CloseStream(stream);
        stream = nullptr;
      }
    }
  }
}

}  // namespace
}  // namespace kovra

// The Python module kovra: the library for Python programs.
//
// The library is single-threaded and its files are global, so the module
// keeps one installation per process and lets one thread into the library
// at a time (a mutex, taken with the GIL released). Every call that may wait
// releases the GIL; while it waits, the module's platform (a forwarding one
// in front of the POSIX realisation) looks for Python's pending signals
// every few milliseconds, and when one is raised (Ctrl-C), or the wait
// notice raised, or the wait would be for a hold of this very process, it
// ends the wait: every wait of the call then gives up at its next pause and
// the operation returns without effect, as it does when a bounded wait runs
// out, and the Python exception is raised. The library's FatalError is kept
// (tools/kept_fatal.h) and raised as kovra.Error.

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovra/core/ascii.h"
#include "kovra/core/printable.h"
#include "kovra/kovra.h"
#include "node_start.h"
#include "kovra/text/cp437.h"
#include "tools/formats.h"
#include "tools/held_file.h"
#include "tools/kept_fatal.h"
#include "tools/set.h"
#include "tools/site.h"

namespace py = pybind11;

namespace kovra::python {
namespace {

// How often a wait looks at Python's signals: its pauses are slept in slices
// of this many milliseconds, so that Ctrl-C ends a wait well within 100 ms.
constexpr uint32_t kSignalCheckMs = 10;
// The longest wait budget a policy may have (about 500 years): the clock the
// waits see is moved on by a budget to end them, which must not overflow.
constexpr uint64_t kMaxBudgetMs = uint64_t(1) << 44;

// The module's state: one installation, and what the call in progress met.
struct State {
  // This mutex is never waited for with the GIL held. The thread inside the library may need the
  // GIL to look at signals or to run the wait notice, so a waiter that kept the GIL would stop
  // both threads for good.
  std::mutex library;  // one thread in the library at a time
  // The installation open, if any.
  bool open = false;
  // The first installation opened is number 1. Once it is closed and another is opened, the number
  // is 2, and handles and text readers that remember 1 are refused, although an installation is
  // open again.
  uint64_t generation = 0;  // counts installations opened, so that objects
                            // made for a closed one can tell
  std::string typedNode;    // as given to Installation()
  std::string nodeDir;      // NodeDir, with its backslash
  std::string systemDir;    // as SYSDAT2.DAT stores it
  // A cache: filled by the first call of Nodes that needs it, and emptied whenever an installation
  // is opened or closed, since the list belongs to one installation.
  std::optional<std::vector<std::string>> nodes;
  // A bad value does not make the import fail. It is kept here and raised by OpenInstallation,
  // where the program can catch it as kovra.Error.
  Status environment;  // KOVRA_WAIT_SECONDS, as read at import
  int ownPid = 0;
  // Read by OnWait on the thread that waits and replaced by set_wait_notice. Both hold the GIL
  // when they touch it, which its reference count needs.
  py::object notice;        // the Python wait notice, or None
  uint64_t clockShift = 0;  // how far the waits' clock has been moved on
};

State& S() {
  static State* state = new State();  // never destroyed: used at exit
  return *state;
}

// What the call in progress met; each thread's own, since the wait hook
// and the pauses run on the thread that called.
struct CallState {
  // Call resets this at its start but not at its end, because NotStored, Unless and NextLine read
  // it after Call has returned, to tell a wait that ran out from an ordinary answer of "nothing
  // done".
  bool gaveUp = false;  // a wait ran out
  bool haveHolder = false;
  LockInfo holder;     // who held what a wait of the call waited for
  // Set by KeepPythonError and acted on by the next pause in SleepMilliseconds. Finish clears it
  // when the call leaves the library, so code that needs to know of it must ask inside the
  // function given to Call, as RaiseCounters does.
  bool abort = false;  // the waits are being ended
  // Tells that saved holds the caller's policy. EndWaits may run at many pauses of one call, and
  // without this mark its second run would save the bounded policy over the real one.
  bool policyBent = false;
  RetryPolicy saved;  // the policy before the waits were ended
  uint64_t lastSignalCheck = 0;
  // The FatalError the call reported, taken while the library was its own.
  bool fatal = false;
  Status fatalStatus;
  // The Python exception that ended the waits, to be raised after the call.
  PyObject* pendingType = nullptr;
  PyObject* pendingValue = nullptr;
  PyObject* pendingTrace = nullptr;
};

// One state for each thread, made at the thread's first use. What a call met stays readable after
// Call returns, but only until the same thread's next Call: look at gaveUp and holder before
// calling into the library again.
CallState& C() {
  thread_local CallState state;
  return state;
}

// Whether this thread is inside the library (a wait notice runs there).
thread_local bool inLibrary = false;

// Set once, when the module is initialised, to the class its Python code defines. The object is
// allocated and never freed, so that no reference is dropped after the interpreter has gone.
py::object& ErrorType() {
  static py::object* type = new py::object();
  return *type;
}
py::object& BusyType() {
  static py::object* type = new py::object();
  return *type;
}

// Needs the GIL, so it cannot be called from the function given to Call. error_already_set takes
// over the error indicator set on the line before, and pybind11 sets it again when the C++
// exception reaches Python.
[[noreturn]] void RaiseError(const std::string& message) {
  PyErr_SetString(ErrorType().ptr(), message.c_str());
  throw py::error_already_set();
}

// The exception is built by calling the Python class, so that its own initialiser sets pid and
// program. Setting the error from the message alone would leave both at their defaults. A null
// holder gives 0 and the empty string.
[[noreturn]] void RaiseBusy(const std::string& message, const LockInfo* holder) {
  py::object e = BusyType()(message, holder ? holder->pid : 0,
                            holder ? holder->program : std::string());
  PyErr_SetObject(BusyType().ptr(), e.ptr());
  throw py::error_already_set();
}

// A message from the library or the installation, ready for a terminal.
std::string Shown(const std::string& text) { return EscapeControls(text); }

// ", held by process 4242 (bbs-node)" for the holder a wait of the call met.
std::string HolderText() {
  if (!C().haveHolder || C().holder.pid <= 0) return "";
  std::string text = ", held by process " + std::to_string(C().holder.pid);
  if (!C().holder.program.empty()) text += " (" + C().holder.program + ")";
  return Shown(text);
}

// Keeps the Python exception that is set (GIL held) to be raised after the
// call, and ends the call's waits.
void KeepPythonError() {
  // The first exception wins. A second one, such as another Ctrl-C while the waits are being
  // ended, is cleared, because the indicator must not stay set while other Python code runs.
  // PyErr_Fetch hands over the references and clears the indicator; Call gives them back with
  // PyErr_Restore.
  if (C().pendingType == nullptr) {
    PyErr_Fetch(&C().pendingType, &C().pendingValue, &C().pendingTrace);
  } else {
    PyErr_Clear();
  }
  C().abort = true;
}

// Ends the waits of the call in progress: record waits are bounded from now
// on, and the clock the waits see moves on by more than a budget, so that
// each gives up at its next pause.
void EndWaits() {
  State& s = S();
  // Only the first pause after the abort changes the policy. Records retried without end would
  // otherwise start a new round each time a budget ran out, and moving the clock alone would not
  // end them. Finish puts the saved policy back.
  if (!C().policyBent) {
    C().saved = GetRetryPolicy();
    C().policyBent = true;
    RetryPolicy bounded = C().saved;
    bounded.retryRecordsWithoutEnd = false;
    SetRetryPolicy(bounded);
  }
  // With a budget of 60000 ms the clock jumps by 61000 ms, so a wait that began just now sees its
  // whole budget used up. It jumps again at each later pause, which ends further waits of the same
  // call too. The shift only grows, so the clock never runs backwards.
  s.clockShift += WaitBudgetMs() + 1000;
}

// Runs inside the library, where Call has let the GIL go, so it takes the GIL itself; without an
// interpreter there is nothing to ask. Python runs signal handlers on its main thread only, so on
// another thread PyErr_CheckSignals finds nothing and the wait goes on.
void CheckSignals() {
  if (!Py_IsInitialized()) return;
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) KeepPythonError();
}

// The POSIX platform with the waits' pauses watched: a pause first looks at
// Python's signals, and once the waits are to end it does not sleep and the
// clock moves on.
class WatchedPlatform : public Platform {
 public:
  // Keeps a reference only: base must live as long as this object, which the module never
  // destroys.
  explicit WatchedPlatform(Platform& base) : base_(base) {}

  // A pause is slept in slices of kSignalCheckMs, the signals looked at
  // before each.
  void SleepMilliseconds(uint32_t ms) override {
    // A pause of 25 ms is slept as 10, 10 and 5. The test for 0 comes after the look at the
    // signals, so a pause of 0 ms still looks once, and a signal that came during the last slice
    // is seen before the pause returns.
    for (;;) {
      if (!C().abort) {
        // The interval between two looks is measured on the real clock, not on the shifted one the
        // waits see. Call sets lastSignalCheck to 0, so the first pause of a call normally looks
        // at once instead of after a slice.
        const uint64_t now = base_.MonotonicMilliseconds();
        if (now - C().lastSignalCheck >= kSignalCheckMs) {
          C().lastSignalCheck = now;
          CheckSignals();
        }
      }
      // abort may have been set just above by a signal, or earlier by OnWait for a hold of this
      // process or a notice that raised. In each case the pause returns without sleeping, and the
      // shifted clock makes the wait give up.
      if (C().abort) {
        EndWaits();
        return;
      }
      if (ms == 0) return;
      const uint32_t slice = std::min<uint32_t>(ms, kSignalCheckMs);
      base_.SleepMilliseconds(slice);
      ms -= slice;
    }
  }
  // The shift is added to every reading and is never taken back. A wait compares two readings, so
  // a constant shift does not matter to it; only a jump between its start and its next look ends
  // it.
  uint64_t MonotonicMilliseconds() override {
    return base_.MonotonicMilliseconds() + S().clockShift;
  }

  // From here on each call goes to base_ unchanged. A virtual function added to Platform needs its
  // forward here too, or the module would get what the base class does instead of what the wrapped
  // platform does.
  bool LockingAvailable() override { return base_.LockingAvailable(); }
  Status Open(const std::string& path, const OpenFlags& flags, ShareMode share,
              std::unique_ptr<PlatformFile>* file) override {
    return base_.Open(path, flags, share, file);
  }
  Status Locate(const std::string& path) override { return base_.Locate(path); }
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  Status HostPath(const std::string& path, bool forCreate,
                  std::string* hostPath) override {
    return base_.HostPath(path, forCreate, hostPath);
  }
  Status Identify(const std::string& path, FileId* id) override {
    return base_.Identify(path, id);
  }
  Status MakeDirectory(const std::string& path) override {
    return base_.MakeDirectory(path);
  }
  Status ListLocks(const FileId& file, std::vector<LockInfo>* locks) override {
    return base_.ListLocks(file, locks);
  }
  Status OpenDirectory(const std::string& hostPath,
                       std::unique_ptr<Directory>* dir) override {
    return base_.OpenDirectory(hostPath, dir);
  }
  Status OpenDirectoryAt(Directory& parent, const std::string& name,
                         std::unique_ptr<Directory>* dir) override {
    return base_.OpenDirectoryAt(parent, name, dir);
  }
  Status ListDirectory(Directory& dir, std::vector<DirEntry>* entries) override {
    return base_.ListDirectory(dir, entries);
  }
  Status StatAt(Directory& dir, const std::string& name, bool followLink,
                EntryInfo* info) override {
    return base_.StatAt(dir, name, followLink, info);
  }
  Status StatDirectory(Directory& dir, EntryInfo* info) override {
    return base_.StatDirectory(dir, info);
  }
  Status OpenFileAt(Directory& dir, const std::string& name, bool followLink,
                    std::unique_ptr<PlatformFile>* file, EntryInfo* info) override {
    return base_.OpenFileAt(dir, name, followLink, file, info);
  }
  Status CreateFileAt(Directory& dir, const std::string& name, uint32_t mode,
                      std::unique_ptr<PlatformFile>* file) override {
    return base_.CreateFileAt(dir, name, mode, file);
  }
  Status MakeDirectoryAt(Directory& dir, const std::string& name,
                         uint32_t mode) override {
    return base_.MakeDirectoryAt(dir, name, mode);
  }
  Status RenameAt(Directory& dir, const std::string& from,
                  const std::string& to) override {
    return base_.RenameAt(dir, from, to);
  }
  Status RemoveAt(Directory& dir, const std::string& name) override {
    return base_.RemoveAt(dir, name);
  }
  Status SetFileMode(PlatformFile& file, uint32_t mode) override {
    return base_.SetFileMode(file, mode);
  }
  Status SyncFile(PlatformFile& file) override { return base_.SyncFile(file); }
  Status SeekData(PlatformFile& file, int64_t offset, bool hole,
                  int64_t* found) override {
    return base_.SeekData(file, offset, hole, found);
  }
  Status SetDirectoryMode(Directory& dir, uint32_t mode) override {
    return base_.SetDirectoryMode(dir, mode);
  }
  Status SetDirectoryTime(Directory& dir, const FileTime& time) override {
    return base_.SetDirectoryTime(dir, time);
  }
  Status SyncDirectory(Directory& dir) override { return base_.SyncDirectory(dir); }
  Status ReachPath(Directory& dir, std::string* hostPath) override {
    return base_.ReachPath(dir, hostPath);
  }
  Status WorkingDirectory(std::string* hostPath) override {
    return base_.WorkingDirectory(hostPath);
  }
  Status StatPath(const std::string& hostPath, bool followLink,
                  EntryInfo* info) override {
    return base_.StatPath(hostPath, followLink, info);
  }
  Status RemoveDirectoryAt(Directory& dir, const std::string& name) override {
    return base_.RemoveDirectoryAt(dir, name);
  }
  bool IsTerminal(StandardStream stream) override { return base_.IsTerminal(stream); }
  Status OpenFileForUpdateAt(Directory& dir, const std::string& name,
                             std::unique_ptr<PlatformFile>* file,
                             EntryInfo* info) override {
    return base_.OpenFileForUpdateAt(dir, name, file, info);
  }

 private:
  Platform& base_;
};

// What a wait notice is told, for Python.
struct WaitNotice {
  // Holds values only, no pointer into the library. The callable is given a copy, so a program may
  // keep the event after the wait and even after the installation is closed.
  std::string kind;  // "begin", "end" or "give_up"
  bool isRange = false;
  std::string path;
  std::string description;
  int pid = 0;
  std::string program;
  uint64_t waitedMs = 0;
};

// The library's wait hook: notes who holds what is waited for and whether
// the wait ran out, refuses a wait for this process's own hold, and tells
// the Python notice.
void OnWait(const WaitEvent& event) {
  State& s = S();
  WaitNotice notice;
  notice.kind = event.kind == WaitEvent::kBegin ? "begin"
                : event.kind == WaitEvent::kEnd ? "end"
                                                : "give_up";
  notice.isRange = event.isRange;
  notice.path = event.path;
  notice.waitedMs = event.waitedMs;
  // The holder is looked up once, when the wait begins and the range is still held. At the end
  // there may be nobody left to find, so "end" tells the holder noted here.
  if (event.kind == WaitEvent::kBegin) {
    LockInfo holder;
    if (FindWaitHolder(event, &holder).ok()) {
      C().holder = holder;
      C().haveHolder = true;
      notice.pid = holder.pid;
      notice.program = holder.program;
      // Letting a hold go takes the library's mutex, and this waiting call has it. No other thread
      // of the process could therefore end the hold, and the wait could not succeed. The error is
      // set here and the wait gives up at its next pause.
      if (holder.pid > 0 && holder.pid == s.ownPid && !C().abort && Py_IsInitialized()) {
        py::gil_scoped_acquire gil;
        PyErr_SetString(
            ErrorType().ptr(),
            Shown(DescribeRange(event.offset, event.length, event.recordSize) + " of " +
                  event.path +
                  " is held by this process itself (a hold still open): waiting for it "
                  "would never end")
                .c_str());
        KeepPythonError();
      }
    }
  } else if (event.kind == WaitEvent::kGiveUp) {
    // Only noted here. Call turns it into Busy when the library also reported a fatal error;
    // otherwise the caller of Call decides whether the result means that nothing was done.
    C().gaveUp = true;
  } else if (C().haveHolder) {
    notice.pid = C().holder.pid;
    notice.program = C().holder.program;
  }
  // abort may have been set a few lines above, so the refusal of an own hold is not announced as a
  // wait.
  if (C().abort || !Py_IsInitialized()) return;  // a wait being ended is not told
  py::gil_scoped_acquire gil;
  if (s.notice.is_none()) return;
  notice.description = DescribeWait(event);
  try {
    // The notice runs with the library's mutex held and inLibrary set, so a use of the
    // installation from it is refused by Call instead of blocking on the mutex its own thread
    // holds.
    s.notice(notice);
  } catch (py::error_already_set& e) {
    // restore makes the caught exception Python's current error again, which is where
    // KeepPythonError fetches it from. The C++ exception must not leave this hook, since it would
    // unwind through the library.
    e.restore();
    KeepPythonError();
  }
}

// Runs f in the library: the GIL released, the library's mutex held, the
// call's state fresh. Afterwards raises what the call met, in this order: a
// Python exception that ended its waits; a FatalError (kovra.Busy when a
// wait ran out, else kovra.Error). f must not touch Python objects.
template <class F>
auto Call(F&& f) -> decltype(f()) {
  // The mutex is not recursive: a second lock by the same thread would never return. The test
  // needs no lock, because inLibrary belongs to the thread.
  if (inLibrary) {
    RaiseError(
        "the wait notice cannot use the library: it runs inside a call that waits");
  }
  State& s = S();
  C().gaveUp = false;
  C().haveHolder = false;
  C().abort = false;
  // 0 makes the first pause look at the signals, so a Ctrl-C pressed before the wait began ends it
  // at once.
  C().lastSignalCheck = 0;
  (void)tools::TakeFatalError();
  // Runs when the call leaves the library, by return or by exception, and still under the mutex.
  // The next thread therefore finds the caller's own retry policy and never the bounded one of a
  // call that was interrupted.
  struct Finish {
    ~Finish() {
      if (C().policyBent) {
        SetRetryPolicy(C().saved);
        C().policyBent = false;
      }
      C().abort = false;
    }
  };
  using Result = decltype(f());
  auto raise = []() {
    // A pending Python exception goes first, because it is the cause: the fatal error or failed
    // wait that came with it is only how the library left the operation. PyErr_Restore takes the
    // references over, so the pointers are emptied and the next call starts without them.
    if (C().pendingType != nullptr) {
      PyErr_Restore(C().pendingType, C().pendingValue, C().pendingTrace);
      C().pendingType = C().pendingValue = C().pendingTrace = nullptr;
      C().fatal = false;
      throw py::error_already_set();
    }
    if (C().fatal) {
      C().fatal = false;
      std::string message = Shown(C().fatalStatus.message());
      // A fatal error after a wait that ran out is taken as caused by it and becomes Busy, with
      // the holder named when one was found. Any other fatal error becomes kovra.Error.
      if (C().gaveUp)
        RaiseBusy(message + HolderText(), C().haveHolder ? &C().holder : nullptr);
      RaiseError(message);
    }
  };
  // f runs with the GIL let go and the library's mutex held; what it left
  // of a fatal error is taken before the mutex goes.
  auto inside = [&s](auto&& run) {
    // The order of these locals sets the order of leaving: Leave takes the fatal error, Finish
    // restores the policy, the mutex is freed, and only then does the thread wait for the GIL.
    // Changing the order would let another thread in before the state is settled, or keep the
    // library closed during the wait for the GIL.
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(s.library);
    Finish finish;  // before the mutex is let go
    inLibrary = true;
    struct Leave {
      // A destructor, so that inLibrary is cleared even when run throws. If it stayed set, every
      // later call of this thread would be refused as if made from a wait notice.
      ~Leave() {
        inLibrary = false;
        C().fatal = tools::FatalErrorKept();
        C().fatalStatus = tools::TakeFatalError();
      }
    } leave;
    run();
  };
  // A function without a result cannot be stored in an optional, hence the two branches. In both,
  // raise runs after inside has returned and the GIL is held again, since it sets Python errors.
  if constexpr (std::is_void_v<Result>) {
    inside([&]() { f(); });
    raise();
  } else {
    // An optional, so that Result needs no default constructor. When raise throws, the result is
    // dropped: a caller never sees the value of a call that met a fatal error or an interrupt.
    std::optional<Result> result;
    inside([&]() { result.emplace(f()); });
    raise();
    return std::move(*result);
  }
}

// The library's mutex for work that does not wait (closing), taken with the
// GIL released only while it is busy; not again inside the library.
class LibraryLock {
 public:
  LibraryLock() {
    // A wait notice may drop the last reference to a hold or a reader, whose destructor comes here
    // while this thread has the mutex already. lock_ then stays empty and its destructor unlocks
    // nothing.
    if (inLibrary) return;
    // The try comes first so that a free mutex costs no switch of the GIL. When it is busy the GIL
    // must go, since the thread inside may need it before it can finish.
    lock_ = std::unique_lock<std::mutex>(S().library, std::try_to_lock);
    if (!lock_.owns_lock()) {
      py::gil_scoped_release release;
      lock_.lock();
    }
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Raises for a failed Status: Busy for kBusy, ValueError for Invalid,
// FileNotFoundError for NotFound, kovra.Error otherwise.
[[noreturn]] void RaiseStatus(const Status& status) {
  const std::string message = Shown(status.message());
  // The holder is the one this thread's last Call noted, so a Status has to be raised before any
  // other Call is made.
  if (status.IsBusy()) RaiseBusy(message, C().haveHolder ? &C().holder : nullptr);
  if (status.code() == StatusCode::kInvalid) throw py::value_error(message);
  if (status.IsNotFound()) {
    PyErr_SetString(PyExc_FileNotFoundError, message.c_str());
    throw py::error_already_set();
  }
  RaiseError(message);
}

// A path or name given by Python, which the library takes as a C string:
// ValueError for a NUL, which would cut it short.
void RequireNoNul(const std::string& text, const char* what) {
  if (text.find('\0') != std::string::npos) {
    throw py::value_error(std::string(what) + ": holds a NUL");
  }
}

// Text given by Python, in code page 437. ValueError, naming what, for a
// character the code page lacks and for a NUL (which would end the text
// early in the library's C strings).
std::string ToCp437(const std::string& utf8, const std::string& what) {
  std::string out;
  if (Status s = Utf8ToCp437(utf8, &out); !s.ok()) {
    throw py::value_error(what + ": " + s.message());
  }
  if (out.find('\0') != std::string::npos) throw py::value_error(what + ": holds a NUL");
  return out;
}

// A str (code page 437) or bytes (as they are), for names and queued text.
std::string TextArgument(const py::object& value, const std::string& what) {
  // Bytes are taken as code page 437 already, a str is converted: the str "ü" and the single byte
  // 0x81 name the same thing. Either way the result is free of NULs and can be passed on with
  // c_str().
  if (py::isinstance<py::bytes>(value) || py::isinstance<py::bytearray>(value)) {
    std::string bytes = py::isinstance<py::bytes>(value)
                            ? std::string(value.cast<py::bytes>())
                            : std::string(py::bytes(value.cast<py::bytearray>()));
    if (bytes.find('\0') != std::string::npos)
      throw py::value_error(what + ": holds a NUL");
    return bytes;
  }
  if (!py::isinstance<py::str>(value)) throw py::type_error(what + ": a str or bytes");
  return ToCp437(value.cast<std::string>(), what);
}

// ---------------------------------------------------------------------------
// Records.

struct Record {
  // Points to an entry of the format tables, not to a copy. Write and the comparison of records
  // compare these pointers, so two records are of one format only when they share the entry.
  const tools::RecordFormat* format = nullptr;
  // As long as the format's record size from the moment the record is filled. Every setter keeps
  // that length, which lets field offsets be used without a check.
  std::vector<uint8_t> bytes;
  std::string file;    // as named by the caller ("" for a new record)
  int64_t number = 0;  // 0 for a new record
};

// The format's table of fields; none for a file whose records the library
// only moves (MCONF.DAT, NETWORK.DAT, ...), which are bytes alone.
Layout LayoutOf(const tools::RecordFormat& format) {
  // Returned by value. For a format without fields the stand-alone layout has a count of 0, so
  // loops over it do nothing and lookups find no field, without a special case at each caller.
  if (format.layout != nullptr) return *format.layout;
  return Layout{format.name, uint32_t(format.recordSize), nullptr, 0};
}

const Field* FindField(const Layout& layout, const std::string& name) {
  // f is an entry of the table the layout points to, not a part of the Layout object. The pointer
  // returned stays good after a temporary Layout from LayoutOf is gone.
  for (const Field& f : layout) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

const Field& FieldOf(const Record& r, const std::string& name) {
  const Field* f = FindField(LayoutOf(*r.format), name);
  // A file without fields gets its own message, which sends the caller to data, since no other
  // name would work either. Both cases are KeyError, as for any mapping.
  if (f == nullptr && r.format->layout == nullptr) {
    throw py::key_error(std::string(r.format->name) +
                        " records have no fields (the library only moves them): their "
                        "bytes are data");
  }
  if (f == nullptr) {
    throw py::key_error(std::string(LayoutOf(*r.format).name) +
                        " records have no field \"" + Shown(name) + "\"");
  }
  return *f;
}

py::object FieldValue(const Record& r, const Field& f) {
  const uint8_t* p = r.bytes.data();
  switch (f.type) {
    case FieldType::kUnsigned:
    case FieldType::kSigned:
      return py::int_(GetInteger(p, f));
    case FieldType::kText:
      return py::str(Cp437ToUtf8(GetText(p, TextField{f.offset, f.width})));
    case FieldType::kFlags: {
      py::list set;
      // Flag k is bit k % 8 of byte k / 8, counted from the lowest bit: flag 10 is bit 2 of the
      // second byte. A field of two bytes holding 0x05 and 0x04 gives the flags 0, 2 and 10.
      for (uint32_t k = 0; k < f.width * 8; ++k) {
        if ((p[f.offset + k / 8] >> (k % 8)) & 1) set.append(py::int_(k));
      }
      // PyFrozenSet_New returns a new reference, which is stolen; borrowing it would leak one set
      // at each read. A frozenset also keeps a program from changing it in the belief that the
      // record changes with it.
      return py::reinterpret_steal<py::object>(PyFrozenSet_New(set.ptr()));
    }
    case FieldType::kBytes:
    case FieldType::kReserved:
      break;
  }
  return py::bytes(reinterpret_cast<const char*>(p + f.offset), f.width);
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // Read as unsigned char, so that a byte from 128 up does not become a negative index. The byte
  // 0x4A gives "4a".
  for (const unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Applies one edit that ParseAssignment made of "name=text".
void Assign(Record& r, const std::string& assignment) {
  tools::FieldEdit edit;
  // Parsing comes first and touches no record, so a refused value leaves r as it was. The changes
  // ApplyEdits lists are not needed here.
  if (Status s = tools::ParseAssignment(LayoutOf(*r.format), assignment, &edit);
      !s.ok()) {
    throw py::value_error(Shown(s.message()));
  }
  std::vector<tools::FieldChange> changes;
  tools::ApplyEdits(LayoutOf(*r.format), {edit}, r.bytes.data(), &changes);
}

// Checks only the Python type and turns the value into the text kovra-set would be given. Range,
// width, code page and reserved flags are judged by ParseAssignment, so there is one set of rules
// for both.
void SetField(Record& r, const std::string& name, const py::object& value) {
  const Field& f = FieldOf(r, name);
  std::string text;
  switch (f.type) {
    case FieldType::kUnsigned:
    case FieldType::kSigned:
      // In Python bool is a kind of int, so it is excluded by name: True would otherwise reach the
      // parser as the text "True".
      if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value)) {
        throw py::type_error(name + " takes an int");
      }
      // Passed on as decimal text without a C++ integer in between, so that a number too large for
      // 64 bits is still refused by the parser, with the field's name.
      text = py::str(value).cast<std::string>();
      break;
    case FieldType::kText:
      if (!py::isinstance<py::str>(value)) {
        throw py::type_error(name + " takes a str (set_raw takes its bytes)");
      }
      text = value.cast<std::string>();
      break;
    case FieldType::kFlags: {
      if (py::isinstance<py::str>(value) || py::isinstance<py::int_>(value)) {
        throw py::type_error(name + " takes the flags to set, as a set of ints");
      }
      std::vector<int64_t> flags;
      for (const py::handle item : value) {
        if (!py::isinstance<py::int_>(item) || py::isinstance<py::bool_>(item)) {
          throw py::type_error(name + " takes the flags to set, as a set of ints");
        }
        const int64_t k = item.cast<int64_t>();
        // A minus sign would read as a change ("-3": clear flag 3).
        if (k < 0) {
          throw py::value_error(name + " has flags 0 to " +
                                std::to_string(f.width * 8 - 1) + ", not " +
                                std::to_string(k));
        }
        flags.push_back(k);
      }
      // The set {0, 3} becomes "0,3". The order in which Python gives the items does not matter,
      // since each one names a flag to set.
      for (size_t i = 0; i < flags.size(); ++i) {
        if (i > 0) text += ',';
        text += std::to_string(flags[i]);
      }
      break;
    }
    case FieldType::kBytes:
      if (!py::isinstance<py::bytes>(value) && !py::isinstance<py::bytearray>(value)) {
        throw py::type_error(name + " takes bytes");
      }
      // Bytes travel as hexadecimal text, two digits for each: the bytes 0A FF are assigned as
      // "0aff".
      text = Hex(py::isinstance<py::bytes>(value)
                     ? std::string(value.cast<py::bytes>())
                     : std::string(py::bytes(value.cast<py::bytearray>())));
      break;
    case FieldType::kReserved:
      break;  // refused by ParseAssignment, which says why
  }
  Assign(r, name + "=" + text);
}

// Does not go through the parser, since any byte value is allowed, so it makes its own checks. All
// of them come before ApplyEdits: a refused value changes nothing.
void SetRaw(Record& r, const std::string& name, const py::bytes& value) {
  const Field& f = FieldOf(r, name);
  const std::string bytes = value;
  if (f.type == FieldType::kReserved) {
    throw py::value_error(name +
                          " is reserved: every write zeroes it, so it cannot be set");
  }
  if (bytes.size() != f.width) {
    throw py::value_error(name + " takes exactly " + std::to_string(f.width) +
                          " bytes, not " + std::to_string(bytes.size()));
  }
  // A text field of 8 bytes therefore takes at most 7 characters and a NUL. The NUL may stand
  // anywhere in the field, and the bytes after it are stored as given.
  if (f.type == FieldType::kText && bytes.find('\0') == std::string::npos) {
    throw py::value_error(name + ": a text keeps a NUL within its " +
                          std::to_string(f.width) + " bytes");
  }
  tools::FieldEdit edit;
  edit.field = &f;
  // kExact with the full width replaces the whole field, bytes behind a text's NUL included.
  edit.kind = tools::FieldEdit::Kind::kExact;
  edit.bytes.assign(bytes.begin(), bytes.end());
  std::vector<tools::FieldChange> changes;
  tools::ApplyEdits(LayoutOf(*r.format), {edit}, r.bytes.data(), &changes);
}

// Keeps a record's repr short: a zeroed area gives only its size, up to 16 bytes are shown whole,
// and 17 or more give the first 16 in hexadecimal. It makes Python objects, so it needs the GIL.
std::string ShortBytes(const uint8_t* p, uint32_t width) {
  bool zero = true;
  for (uint32_t i = 0; i < width; ++i) zero = zero && p[i] == 0;
  if (zero) return "<" + std::to_string(width) + " bytes, all zero>";
  if (width <= 16) {
    return py::repr(py::bytes(reinterpret_cast<const char*>(p), width))
        .cast<std::string>();
  }
  return "<" + std::to_string(width) +
         " bytes: " + Hex(std::string(reinterpret_cast<const char*>(p), 16)) + "...>";
}

std::string RecordRepr(const Record& r) {
  std::string text = "<kovra.Record ";
  text += r.file.empty() ? std::string(r.format->name) + " (new)"
                         : r.file + " " + r.format->unit + " " + std::to_string(r.number);
  text += ":";
  if (r.format->layout == nullptr) {
    return text + " data=" + ShortBytes(r.bytes.data(), uint32_t(r.bytes.size())) + ">";
  }
  bool first = true;
  for (const Field& f : LayoutOf(*r.format)) {
    text += first ? " " : ", ";
    first = false;
    text += f.name;
    text += '=';
    if (f.type == FieldType::kBytes || f.type == FieldType::kReserved) {
      text += ShortBytes(r.bytes.data() + f.offset, f.width);
    } else if (f.type == FieldType::kFlags) {
      py::object set = FieldValue(r, f);
      std::vector<int64_t> flags;
      for (const py::handle k : set) flags.push_back(k.cast<int64_t>());
      // A frozenset has no order of its own. Sorting makes equal records print the same text.
      std::sort(flags.begin(), flags.end());
      text += '{';
      for (size_t i = 0; i < flags.size(); ++i) {
        text += (i ? ", " : "") + std::to_string(flags[i]);
      }
      text += '}';
    } else {
      text += py::repr(FieldValue(r, f)).cast<std::string>();
    }
  }
  return text + ">";
}

const tools::RecordFormat& FormatForName(const std::string& name) {
  const tools::RecordFormat& format = tools::FormatOfFile(name);
  // FormatOfFile answers with the format named "bytes" for a name it cannot place, and that answer
  // is refused here. name is a C string, so it is wrapped before comparing; a plain == would
  // compare addresses.
  if (std::string_view(format.name) == "bytes") {
    throw py::value_error(Shown(name) +
                          ": not a file of the installation (SYSDAT1.DAT, NODE.DAT, "
                          "USERS.DAT, MWORK\\USERS.IDX, M0001.HDR, MCONF.DAT, "
                          "NWORK\\<name>, ...)");
  }
  return format;
}

// ---------------------------------------------------------------------------
// The installation.

void RequireOpen(uint64_t generation) {
  const State& s = S();
  // Both tests are needed: open alone would let an object of a closed installation work on the
  // next one, and the generation alone would still match right after a close.
  if (!s.open || s.generation != generation) {
    RaiseError("the installation was closed");
  }
}

// An installation file by the name kovra-set takes, in the node directory
// given (one of the installation's nodes) or the installation's own.
struct Placed {
  std::string path;
  std::string shown;
  const tools::RecordFormat* format = nullptr;
};

// The host path as people read it: slashes where it has them.
std::string ShownPath(std::string path) {
  // "/srv/bbs/node1\NODE.DAT" is shown as "/srv/bbs/node1/NODE.DAT", while "C:\BBS\NODE.DAT" has
  // no slash and stays as it is. For messages only: files are opened by the path itself.
  if (path.find('/') != std::string::npos) {
    for (char& c : path) c = c == '\\' ? '/' : c;
  }
  return path;
}

Placed Place(const std::string& name, const std::optional<std::string>& node) {
  RequireNoNul(name, "file");
  (void)FormatForName(name);  // a name that is no file of the installation: ValueError
  const State& s = S();
  // Built from the directories kept in the state, so placing a name needs no search for nodes. A
  // node given here has passed NodeArgument, which accepts only the installation's own.
  tools::Installation site;
  site.systemDir = s.systemDir;
  site.nodeDirs.push_back(node ? *node : s.nodeDir);
  Placed placed;
  // Every file of the installation, those the library only moves too (their
  // records as bytes).
  const Status st = tools::PlaceInstallationFile(site, name, &placed.path, &placed.format);
  if (!st.ok()) throw py::value_error(Shown(st.message()));
  placed.shown = ShownPath(placed.path);
  return placed;
}

// Closes the stream on every way out of the functions that open one. Since closing works on the
// library's files, an Opened must end inside Call. Whoever wants to keep the stream sets the
// pointer to null, as Hold does.
struct Opened {
  Stream* stream = nullptr;
  ~Opened() {
    if (stream != nullptr) CloseStream(stream);
  }
};

// Opens placed (a regular file only, never created) and checks that it has
// record n; *offset gets the record's offset.
Status OpenRecord(const Placed& placed, int64_t n, bool write, Opened* opened,
                  int64_t* offset) {
  if (ShareLoaded == 0) DetectShare();
  OpenFlags flags;
  flags.read = true;
  flags.write = write;
  Status why;
  // Other programs may open the file at the same time; what keeps them apart is the lock on the
  // record's bytes, not the open.
  opened->stream = OpenStream(placed.path, flags, ShareMode::kDenyNone, &why);
  if (opened->stream == nullptr) {
    return why.ok() ? Status::IoError(placed.shown + ": cannot be opened") : why;
  }
  const tools::RecordFormat& f = *placed.format;
  opened->stream->Locks().SetRecordSize(f.recordSize);
  const int64_t length = FileLength64(opened->stream);
  if (length < 0) return Status::IoError(placed.shown + ": its length cannot be had");
  // Whole records only: a file of 250 bytes with records of 100 holds 2, and record 3 is refused
  // although 50 of its bytes exist.
  const int64_t records = length / f.recordSize;
  if (n < 1 || n > records) {
    // Read, Write and Hold::Enter look for the words "there is no" in this message to raise
    // IndexError. Changing the words here without changing them there would turn it into another
    // exception.
    return Status::NotFound(placed.shown + ": holds " + std::to_string(records) + " " +
                            f.unit + (records == 1 ? "" : "s") + "; there is no " +
                            f.unit + " " + std::to_string(n));
  }
  *offset = (n - 1) * f.recordSize;
  return Status::Ok();
}

// Asks for the holder while the stream is still open, so it has to be called before the hold's
// owner closes it. outcome ends the sentence with what did not happen.
Status BusyRecord(const Placed& placed, int64_t n, Stream* stream, int64_t offset,
                  LockMode mode, const char* outcome) {
  return Status::Busy(
      placed.shown + ": " + placed.format->unit + " " + std::to_string(n) +
      " kept locked by another program" +
      tools::DescribeHolder(stream, offset, placed.format->recordSize, mode) + outcome);
}

Status TransferRecord(Stream* stream, int64_t offset, std::vector<uint8_t>* bytes,
                      bool write, const Placed& placed, int64_t n) {
  // The record is moved as one item of its full size, so items is 1 only when all of it was moved;
  // a part counts as 0. The seek comes first each time, so a read followed by a write of the same
  // record lands on the same bytes.
  size_t items = 0;
  if (stream->Seek(offset, kSeekSet) != 0)
    return Status::IoError(placed.shown + ": seek");
  const Status s = LockedTransfer(stream, bytes->data(), bytes->size(), 1, write, &items);
  if (s.ok() && items == 1) return s;
  // OpenRecord checked the length earlier, without a lock. Another program may have cut the file
  // since, and a read that ends early is told as that and not as a disk error.
  if (!write && (s.ok() || s.IsEndOfFile())) {
    return Status::NotFound(placed.shown + ": became shorter than " +
                            placed.format->unit + " " + std::to_string(n));
  }
  return Status::IoError(placed.shown + ": " + placed.format->unit + " " +
                         std::to_string(n) + " could not be " +
                         (write ? "written: " : "read: ") + s.message());
}

// Record n of placed, read under a shared hold of its bytes.
Status ReadRecord(const Placed& placed, int64_t n, std::vector<uint8_t>* bytes) {
  Opened opened;
  int64_t offset = 0;
  if (Status s = OpenRecord(placed, n, false, &opened, &offset); !s.ok()) return s;
  // Declared after opened, so it is destroyed first: the lock is released while the stream is
  // still open. The hold covers the read as a whole, so a record half written by another node
  // cannot be seen.
  const RangeHold hold =
      HoldRange(opened.stream, offset, placed.format->recordSize, LockMode::kShared);
  if (!hold.ok()) {
    if (hold.outcome() == LockOutcome::kBusy) {
      return BusyRecord(placed, n, opened.stream, offset, LockMode::kShared, "");
    }
    return Status::NoLocking(placed.shown + ": " + placed.format->unit + " " +
                             std::to_string(n) + " cannot be locked");
  }
  bytes->assign(size_t(placed.format->recordSize), 0);
  return TransferRecord(opened.stream, offset, bytes, false, placed, n);
}

// Record n of a file whose records the library only moves, written as bytes
// (its whole size) unless it holds them already, under an exclusive hold of
// the record from the comparison to the write.
Status WriteMovedRecord(const Placed& placed, int64_t n,
                        const std::vector<uint8_t>& bytes, bool* changed) {
  *changed = false;
  Opened opened;
  int64_t offset = 0;
  if (Status s = OpenRecord(placed, n, true, &opened, &offset); !s.ok()) return s;
  // Taken before the comparison. With a shared hold, or one taken only for the write, another node
  // could change the record between the two and its change would be overwritten unseen.
  const RangeHold hold =
      HoldRange(opened.stream, offset, placed.format->recordSize, LockMode::kExclusive);
  if (!hold.ok()) {
    if (hold.outcome() == LockOutcome::kBusy) {
      return BusyRecord(placed, n, opened.stream, offset, LockMode::kExclusive,
                        "; nothing was written");
    }
    return Status::NoLocking(placed.shown + ": " + placed.format->unit + " " +
                             std::to_string(n) +
                             " cannot be locked; nothing was written");
  }
  std::vector<uint8_t> now(bytes.size());
  if (Status s = TransferRecord(opened.stream, offset, &now, false, placed, n); !s.ok()) {
    return s;
  }
  // An equal record is left alone, and changed stays false, which Write turns into an empty list
  // of names.
  if (now == bytes) return Status::Ok();
  // TransferRecord takes a buffer it may fill, for both directions, so the caller's constant bytes
  // are copied first.
  std::vector<uint8_t> out = bytes;
  if (Status s = TransferRecord(opened.stream, offset, &out, true, placed, n); !s.ok()) {
    return s;
  }
  *changed = true;
  return Status::Ok();
}

// Returns -1 with *why set when the file cannot be opened or measured. No bytes are locked, so a
// file that is growing may hold more records by the time the caller uses the number. A part of a
// record at the end is not counted.
int64_t CountRecords(const Placed& placed, Status* why) {
  if (ShareLoaded == 0) DetectShare();
  OpenFlags flags;
  flags.read = true;
  Opened opened;
  opened.stream = OpenStream(placed.path, flags, ShareMode::kDenyNone, why);
  if (opened.stream == nullptr) {
    if (why->ok()) *why = Status::IoError(placed.shown + ": cannot be opened");
    return -1;
  }
  const int64_t length = FileLength64(opened.stream);
  if (length < 0) {
    *why = Status::IoError(placed.shown + ": its length cannot be had");
    return -1;
  }
  return length / placed.format->recordSize;
}

// The installation object; all of them share the one open installation.
class InstallationHandle {
 public:
  explicit InstallationHandle(uint64_t generation) : generation_(generation) {}
  // Runs when the last reference goes, from Python or from a hold, index, queue or reader. Close
  // looks at the generation, so a handle that lives on after its installation was closed does not
  // close the one opened later.
  ~InstallationHandle() {
    LibraryLock lock;
    Close();
  }
  // A copy would close the installation when it was destroyed, while the original is still in use.
  InstallationHandle(const InstallationHandle&) = delete;
  InstallationHandle& operator=(const InstallationHandle&) = delete;

  uint64_t generation() const { return generation_; }
  bool IsOpen() const { return S().open && S().generation == generation_; }
  void Check() const { RequireOpen(generation_); }

  // Closes every stream of the library; the installation may be opened
  // again (another one, too). REQUIRES: the library's mutex.
  void Close() {
    if (!IsOpen()) return;
    // Holds still open have given their streams a closer, through which they let go and learn that
    // their stream is gone. Text readers learn it from the generation the next time they are used.
    CloseAllStreams();
    S().open = false;
    S().nodes.reset();
  }

 private:
  uint64_t generation_;
};

// A weak pointer, so that the module itself does not keep the installation open: it closes when
// the program drops its last reference. An expired pointer counts as no installation.
std::weak_ptr<InstallationHandle>& Current() {
  static std::weak_ptr<InstallationHandle>* current =
      new std::weak_ptr<InstallationHandle>();
  return *current;
}

std::shared_ptr<InstallationHandle> OpenInstallation(const std::string& pathToNode) {
  RequireNoNul(pathToNode, "path_to_node");
  State& s = S();
  std::string node = pathToNode;
  // NodeDir ends in a backslash, so the name is given one before the comparison below:
  // "/srv/bbs/node1" is compared as "/srv/bbs/node1\".
  if (node.empty() || node.back() != '\\') node += '\\';
  if (std::shared_ptr<InstallationHandle> current = Current().lock();
      current && current->IsOpen()) {
    // Both Python objects then share one handle, and closing through either closes it for both.
    // The comparison is by spelling: another path to the same directory is taken as another
    // installation and refused.
    if (node == s.nodeDir) return current;
    RaiseError("this process has the installation of " + Shown(s.typedNode) +
               " open already; the library's files are global, so a process has one "
               "installation at a time (close it first)");
  }
  if (!s.environment.ok()) RaiseError(Shown(s.environment.message()));
  struct Entered {
    bool ok = false;
    std::string why;
  };
  // The outcome is carried out in a struct, because Python errors can only be raised once the GIL
  // is held again. A fatal error kept meanwhile is raised by Call itself, before entered is looked
  // at.
  const Entered entered = Call([&]() {
    Entered e;
    e.ok = cmd::EnterNode(pathToNode.c_str(), &e.why);
    // The library returns after a fatal error here instead of ending the process, so each step has
    // to ask whether one was kept before the next is tried. The streams a failed start opened are
    // then closed, so that another attempt begins from nothing.
    if (e.ok && !tools::FatalErrorKept()) OpenSystemFiles();
    if (!e.ok || tools::FatalErrorKept()) CloseAllStreams();
    return e;
  });
  if (!entered.ok) {
    std::string why = entered.why;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    RaiseError(why.empty() ? "the node directory cannot be entered" : why);
  }
  // The state is filled only after the library has started, so a failed attempt leaves no
  // installation marked open. The generation is raised before the handle is made, since the handle
  // remembers it.
  s.open = true;
  ++s.generation;
  s.typedNode = pathToNode;
  s.nodeDir = NodeDir;
  s.systemDir = SystemDir;
  s.nodes.reset();
  auto handle = std::make_shared<InstallationHandle>(s.generation);
  Current() = handle;
  return handle;
}

// The reference is to the cache in the state and is good until the installation is closed or
// another is opened. Copy what must last longer.
const std::vector<std::string>& Nodes(const InstallationHandle& inst) {
  inst.Check();
  State& s = S();
  if (!s.nodes) {
    // Copied while the GIL is held. Inside Call other threads run, and one of them could change
    // the state's own string while it is being read.
    const std::string typed = s.typedNode;
    struct Found {
      Status status;
      std::vector<std::string> nodes;
    };
    Found found = Call([&]() {
      Found f;
      tools::Installation site;
      f.status = tools::FindInstallation(typed, {}, &site);
      f.nodes = site.nodeDirs;
      return f;
    });
    if (!found.status.ok()) RaiseStatus(found.status);
    s.nodes = std::move(found.nodes);
  }
  return *s.nodes;
}

std::optional<std::string> NodeArgument(const InstallationHandle& inst,
                                        const std::optional<std::string>& node) {
  if (!node) return std::nullopt;
  const std::vector<std::string>& nodes = Nodes(inst);
  // Compared by spelling, so node must be written exactly as Installation.nodes gives it. Without
  // a node the empty answer makes Place use the installation's own directory.
  if (std::find(nodes.begin(), nodes.end(), *node) == nodes.end()) {
    throw py::value_error(Shown(*node) +
                          ": not one of the installation's node directories "
                          "(Installation.nodes)");
  }
  return node;
}

std::shared_ptr<Record> Read(InstallationHandle& inst, const std::string& name, int64_t n,
                             const std::optional<std::string>& node) {
  inst.Check();
  // Name and node are checked, and the path is built, before Call. These steps may raise Python
  // exceptions or make a Call of their own, and neither is possible inside one.
  const Placed placed = Place(name, NodeArgument(inst, node));
  auto record = std::make_shared<Record>();
  record->format = placed.format;
  record->file = name;
  record->number = n;
  // The lambda fills a C++ vector only. The record is not yet known to Python, so no other thread
  // can look at it half filled.
  const Status s = Call([&]() { return ReadRecord(placed, n, &record->bytes); });
  if (!s.ok()) {
    if (s.IsNotFound() && s.message().find("there is no") != std::string::npos) {
      throw py::index_error(Shown(s.message()));
    }
    RaiseStatus(s);
  }
  return record;
}

py::list Write(InstallationHandle& inst, const std::string& name, int64_t n,
               const Record& record, const std::optional<std::string>& node) {
  inst.Check();
  const Placed placed = Place(name, NodeArgument(inst, node));
  // Formats are compared by their table entry, not by file name: a record read from one file can
  // be written to another of the same format, at any number that exists there.
  if (placed.format != record.format) {
    throw py::value_error("a record of " + std::string(record.format->name) +
                          " cannot be written to " + Shown(name) + ", whose format is " +
                          placed.format->name);
  }
  // Without fields there is nothing for kovra-set's rules to check, so the record is written as a
  // block and "data" stands for the one thing that can change.
  if (record.format->layout == nullptr) {
    bool changed = false;
    const Status s =
        Call([&]() { return WriteMovedRecord(placed, n, record.bytes, &changed); });
    if (!s.ok()) {
      if (s.IsNotFound() && s.message().find("there is no") != std::string::npos) {
        throw py::index_error(Shown(s.message()));
      }
      RaiseStatus(s);
    }
    py::list names;
    if (changed) names.append("data");
    return names;
  }
  // Every field as the record holds it, the reserved parts zeroed as every
  // write of the module zeroes them (a hold's too), inside the one hold
  // kovra-set takes and by its rules.
  std::vector<uint8_t> bytes = record.bytes;
  // Done on a copy, so the program's record keeps what it holds. It comes before the edits are
  // cut, so that the reserved parts are written as zeros.
  ClearReservedFields(*record.format->layout, bytes.data());
  std::vector<tools::FieldEdit> edits;
  for (const Field& f : *record.format->layout) {
    // One edit for each field, each with the field's whole width: a field at offset 4 of width 2
    // takes bytes 4 and 5. SetRecords can then compare field by field and report the names that
    // changed.
    tools::FieldEdit edit;
    edit.field = &f;
    edit.kind = tools::FieldEdit::Kind::kExact;
    edit.bytes.assign(bytes.begin() + f.offset, bytes.begin() + f.offset + f.width);
    edits.push_back(std::move(edit));
  }
  const tools::RecordPatch patch = tools::PatchFromEdits(*record.format->layout, edits, n);
  // Resolved before the Call below, because NodeArgument may have to search for the nodes with a
  // Call of its own, and calls do not nest.
  const std::optional<std::string> given = NodeArgument(inst, node);
  const std::string nodeDir = given ? *given : S().nodeDir;
  tools::SetReport report;
  const Status s = Call([&]() {
    // The rules that look beyond the record (a node's number, the node
    // count) need the rest of the installation, the node written first.
    tools::Installation site;
    tools::SetContext context;
    // When the installation cannot be searched, context stays as it was made and SetRecords still
    // runs with it.
    if (tools::FindInstallation(nodeDir, {}, &site).ok()) {
      context = tools::GatherSetContext(site);
    }
    return tools::SetRecords(placed.path, placed.shown, *placed.format, {patch}, context,
                             tools::SetOptions(), &report);
  });
  if (!s.ok()) {
    // SetRecords tells a missing record as Invalid, where OpenRecord uses NotFound. The words are
    // tested as well, since other refusals of a value are Invalid too and have to stay ValueError.
    if (s.code() == StatusCode::kInvalid &&
        s.message().find("there is no") != std::string::npos) {
      throw py::index_error(Shown(s.message()));
    }
    RaiseStatus(s);
  }
  py::list changed;
  // The patch names one record, so the names can go into one flat list, without record numbers.
  for (const tools::SetReport::Record& r : report.changed) {
    for (const tools::FieldChange& c : r.changes) changed.append(c.field->name);
  }
  return changed;
}

int64_t Count(InstallationHandle& inst, const std::string& name,
              const std::optional<std::string>& node) {
  inst.Check();
  const Placed placed = Place(name, NodeArgument(inst, node));
  Status why;
  const int64_t n = Call([&]() { return CountRecords(placed, &why); });
  if (n < 0) RaiseStatus(why);
  return n;
}

// ---------------------------------------------------------------------------
// Holds.

class Hold {
 public:
  // Opens and locks nothing: a Hold that is never entered costs other programs no wait.
  Hold(std::shared_ptr<InstallationHandle> inst, Placed placed, std::string name,
       int64_t n)
      : inst_(std::move(inst)),
        placed_(std::move(placed)),
        name_(std::move(name)),
        n_(n) {}
  ~Hold() {
    // The lock ends with this body, before the members are destroyed. That matters, because
    // dropping inst_ may destroy the last handle, whose destructor takes the same mutex.
    LibraryLock lock;
    End();
  }
  // The stream's closer keeps the address of this object, so it can be neither copied nor moved.
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  std::shared_ptr<Record> Enter() {
    inst_->Check();
    // Set before the record is taken and never cleared, so a Hold works for one block only. After
    // a Busy the program asks the installation for a new one.
    if (entered_) RaiseError("this hold has been entered already");
    entered_ = true;
    auto record = std::make_shared<Record>();
    record->format = placed_.format;
    record->file = name_;
    record->number = n_;
    const Status s = Call([&]() {
      Status st = Take(&record->bytes);
      // On failure the stream and any lock are let go in the same Call, before another thread can
      // enter. The exception is raised afterwards, when nothing is held any more.
      if (!st.ok()) End();
      return st;
    });
    if (!s.ok()) {
      if (s.IsNotFound() && s.message().find("there is no") != std::string::npos) {
        throw py::index_error(Shown(s.message()));
      }
      RaiseStatus(s);
    }
    // A copy of what was on the disk, for Exit to compare with. record itself is shared with the
    // program, so the changes made in the block are seen here without being handed back.
    read_ = record->bytes;
    record_ = record;
    return record;
  }

  // Writes the record back when the block ended without an exception and
  // the record changed; ends the hold in every case. Never swallows the
  // block's exception.
  bool Exit(const py::object& type) {
    // Entered, but the stream is gone: the installation was closed inside the block. The block's
    // own exception takes precedence. Without one, an error is raised, since the program would
    // otherwise believe its changes were stored.
    if (stream_ == nullptr && record_) {
      record_.reset();
      if (!type.is_none()) return false;
      RaiseError(placed_.shown +
                 ": the hold ended when the installation was closed; "
                 "nothing was written");
    }
    if (stream_ == nullptr) return false;
    std::shared_ptr<Record> record = std::move(record_);
    // The block raised: let go without writing. Nothing here waits for another program, so
    // LibraryLock is enough and the block's exception is not mixed up with those of a Call.
    if (!type.is_none() || !record) {
      LibraryLock lock;
      End();
      return false;
    }
    // The reserved parts are zeroed in a copy and compared with the bytes as read. A record whose
    // reserved parts were not zero on the disk therefore counts as changed, and is written even
    // when the block changed no field.
    std::vector<uint8_t> bytes = record->bytes;
    if (placed_.format->layout != nullptr) {
      ClearReservedFields(*placed_.format->layout, bytes.data());
    }
    const Status s = Call([&]() {
      Status st;
      if (bytes != read_)
        st = TransferRecord(stream_, offset_, &bytes, true, placed_, n_);
      // In the same Call as the write, so the lock is held without a gap from Enter's read to
      // here, and is let go even when the write failed. The Status is raised only after that.
      End();
      return st;
    });
    if (!s.ok()) RaiseStatus(s);
    // False tells Python to let the block's exception go on.
    return false;
  }

 private:
  Status Take(std::vector<uint8_t>* bytes) {
    Opened opened;
    if (Status s = OpenRecord(placed_, n_, true, &opened, &offset_); !s.ok()) return s;
    stream_ = opened.stream;
    // The stream now belongs to the Hold. Without this line opened would close it at the end of
    // the function, with the hold still on it.
    opened.stream = nullptr;
    // Set before the wait for the lock, so that from then on whoever closes all streams makes this
    // Hold let go first. The closer is a plain function with a pointer, which is why the object is
    // passed along.
    stream_->SetCloser([](void* self) { static_cast<Hold*>(self)->End(); }, this);
    hold_ = HoldRange(stream_, offset_, placed_.format->recordSize, LockMode::kExclusive);
    // The failures from here on leave stream_ set. Enter calls End for them, so there is no
    // cleaning up at each return.
    if (!hold_.ok()) {
      if (hold_.outcome() == LockOutcome::kBusy) {
        return BusyRecord(placed_, n_, stream_, offset_, LockMode::kExclusive,
                          "; nothing was held");
      }
      return Status::NoLocking(placed_.shown + ": " + placed_.format->unit + " " +
                               std::to_string(n_) + " cannot be locked");
    }
    bytes->assign(size_t(placed_.format->recordSize), 0);
    return TransferRecord(stream_, offset_, bytes, false, placed_, n_);
  }

  // Ends the hold and closes the file. REQUIRES: the library's mutex.
  void End() {
    // The lock goes before the stream it was taken on. stream_ is emptied and the closer removed
    // before CloseStream, so that closing does not come back into End. A second call finds nothing
    // to do.
    hold_.Release();
    if (stream_ != nullptr) {
      Stream* stream = stream_;
      stream_ = nullptr;
      stream->SetCloser(nullptr, nullptr);
      CloseStream(stream);
    }
  }

  // Keeps the installation open for as long as the Hold lives, even when the program has dropped
  // its own reference.
  std::shared_ptr<InstallationHandle> inst_;
  Placed placed_;
  std::string name_;
  int64_t n_;
  bool entered_ = false;
  Stream* stream_ = nullptr;
  RangeHold hold_;
  int64_t offset_ = 0;
  std::vector<uint8_t> read_;
  std::shared_ptr<Record> record_;
};

// ---------------------------------------------------------------------------
// The name indexes.

class NameIndex {
 public:
  NameIndex(std::shared_ptr<InstallationHandle> inst, int which)
      : inst_(std::move(inst)), which_(which) {}

  // The index files are objects of the library shared by the whole process. A NameIndex owns
  // neither and only chooses one, so any number of them may exist.
  UserIndexFile& File() const { return which_ == 0 ? usersIdxFile : aliasIdxFile; }
  const char* Name() const {
    return which_ == 0 ? "MWORK\\USERS.IDX" : "MWORK\\ALIAS.IDX";
  }

  std::optional<int32_t> Lookup(const py::object& name) {
    inst_->Check();
    const std::string n = TextArgument(name, "name");
    const int32_t slot = Call([&]() { return File().Lookup(n.c_str()); });
    // The library answers slot 0 for "not there". Slots count from 1, so 0 never stands for a
    // found name.
    if (slot == 0) return std::nullopt;
    return slot;
  }
  // The user number stored with name, or None.
  std::optional<int32_t> UserOf(const py::object& name) {
    inst_->Check();
    const std::string n = TextArgument(name, "name");
    // The lookup and the reading of the slot's record are one Call, because record is a buffer of
    // the shared file object that another thread's search would overwrite. -1 means not found,
    // since 0 can be a stored user number.
    const int32_t number = Call([&]() {
      const int32_t slot = File().Lookup(n.c_str());
      return slot == 0 ? -1 : int32_t(GetU16(File().record, IndexSlot::userNumber));
    });
    if (number < 0) return std::nullopt;
    return number;
  }
  int32_t Insert(const py::object& name, int32_t user) {
    inst_->Check();
    const std::string n = CheckedName(name, "name");
    if (user < 1 || user > kMaxUserNumber) {
      throw py::value_error("user_number takes 1 to " + std::to_string(kMaxUserNumber) +
                            ", not " + std::to_string(user));
    }
    const int32_t slot = Call([&]() { return File().Insert(n.c_str(), user); });
    if (slot == 0) NotStored();
    return slot;
  }
  int32_t Rename(const py::object& oldName, const py::object& newName) {
    inst_->Check();
    const std::string o = TextArgument(oldName, "old_name");
    const std::string n = TextArgument(newName, "new_name");
    // Only the length of the new name is checked, not that it has one, since an empty new name
    // takes the entry out. The old name needs no check: one that is too long is simply not found.
    if (n.size() > IndexSlot::kMaxName) TooLong("new_name", n);
    struct Outcome {
      bool found = false;
      int32_t slot = 0;
    };
    const Outcome outcome = Call([&]() {
      Outcome out;
      // Looked up first, because Rename answers 0 for every failure. The two steps tell a missing
      // name (KeyError) from a table that could not be written.
      out.found = File().Lookup(o.c_str()) != 0;
      if (out.found) out.slot = File().Rename(o.c_str(), n.c_str());
      return out;
    });
    if (!outcome.found) {
      throw py::key_error(Shown(py::repr(oldName).cast<std::string>()) + " is not in " +
                          Name());
    }
    if (outcome.slot == 0) NotStored();
    return outcome.slot;
  }

 private:
  std::string CheckedName(const py::object& name, const std::string& what) {
    const std::string n = TextArgument(name, what);
    if (n.empty()) throw py::value_error(what + ": the empty name cannot be found again");
    // The length is counted after the conversion, where each character is one byte, so an accented
    // letter counts as one and not as its two UTF-8 bytes.
    if (n.size() > IndexSlot::kMaxName) TooLong(what, n);
    return n;
  }
  [[noreturn]] void TooLong(const std::string& what, const std::string& n) {
    throw py::value_error(what + ": at most " + std::to_string(IndexSlot::kMaxName) +
                          " characters, not " + std::to_string(n.size()));
  }
  [[noreturn]] void NotStored() {
    // Slot 0 has several causes, and only a wait that ran out can be told apart, by gaveUp of the
    // Call just made. It is worth another try, so it is Busy; the others are one Error that names
    // them.
    if (C().gaveUp) {
      RaiseBusy(std::string(Name()) +
                    ": kept locked by another program for the whole wait" + HolderText() +
                    "; nothing was written",
                C().haveHolder ? &C().holder : nullptr);
    }
    RaiseError(std::string(Name()) +
               ": nothing was written: the table does not hold all its 65521 slots, has "
               "no empty slot, or cannot be locked");
  }

  std::shared_ptr<InstallationHandle> inst_;
  int which_;
};

// ---------------------------------------------------------------------------
// Counters and headers.

int16_t Conference(int64_t conference, const char* what = "conference") {
  // Takes 64 bits, so that a number too large is refused with its value and not cut down to 16
  // bits: 65537 would otherwise become conference 1.
  if (conference < 0 || conference > 32767) {
    throw py::value_error(std::string(what) + " takes 0 to 32767, not " +
                          std::to_string(conference));
  }
  return int16_t(conference);
}

int16_t CheckedConference(int64_t conference) {
  const int16_t c = Conference(conference);
  // Narrower than Conference, for the change of all users, where a wrong number would touch every
  // record. The upper end is the count the library has loaded, so the message names the
  // installation's own range.
  if (c < 1 || c > MconfCount) {
    throw py::value_error("conference takes 1 to " + std::to_string(MconfCount) +
                          " (the conferences of MWORK\\MCONF.DAT), not " +
                          std::to_string(conference));
  }
  return c;
}

int16_t Amount(int64_t amount) {
  if (amount < -32768 || amount > 32767) {
    throw py::value_error("amount takes -32768 to 32767, not " + std::to_string(amount));
  }
  return int16_t(amount);
}

[[noreturn]] void RaiseWithNote(py::error_already_set& e, const std::string& note) {
  // Exceptions of older Python versions have no add_note; they are raised without the note.
  if (py::hasattr(e.value(), "add_note")) e.value().attr("add_note")(note);
  // Throws the exception being handled again, so this function may only be called from inside a
  // catch block.
  throw;
}

std::string Done(CounterStep step) {
  return step == CounterStep::kChanged ? "changed" : "not changed";
}

py::tuple RaiseCounters(InstallationHandle& inst, const py::object& first,
                        const py::object& second, int64_t conference) {
  inst.Check();
  const std::string a = TextArgument(first, "first_name");
  const std::string b = TextArgument(second, "second_name");
  const int16_t c = Conference(conference);
  // Declared outside the Call, so that the catch block can still tell how far the work came when
  // an exception cut it short.
  CounterStep one = CounterStep::kNothing, two = CounterStep::kNothing;
  bool secondTried = false;
  try {
    Call([&]() {
      const UserFiles files = InstalledUserFiles();
      one = RaiseUserCounterOf(files, FindUserNumber(a.c_str()));
      // After an interrupt or a fatal error the second counter is not tried. Without this test it
      // could be raised although the program is about to be told that the call failed.
      if (C().abort || tools::FatalErrorKept()) return;
      secondTried = true;
      two = RaiseConferenceCounterOf(files, FindUserNumber(b.c_str()), c);
    });
  } catch (py::error_already_set& e) {
    // The first counter may have been raised already, so repeating the whole call could raise it
    // twice. The note tells the program which part is done.
    RaiseWithNote(e,
                  "the user counter was " + Done(one) + "; the conference counter " +
                      (secondTried ? "was " + Done(two) : std::string("was not tried")));
  }
  return py::make_tuple(one == CounterStep::kChanged, two == CounterStep::kChanged);
}

bool AddCounter(InstallationHandle& inst, const py::object& name, int64_t conference,
                int64_t amount) {
  inst.Check();
  const std::string n = TextArgument(name, "name");
  const int16_t c = Conference(conference);
  const int16_t a = Amount(amount);
  const CounterStep step = Call([&]() {
    return AddConferenceCounterOf(InstalledUserFiles(), FindUserNumber(n.c_str()), c, a);
  });
  return step == CounterStep::kChanged;
}

int32_t AddCounterToAll(InstallationHandle& inst, int64_t conference, int64_t amount) {
  inst.Check();
  const int16_t c = CheckedConference(conference);
  const int16_t a = Amount(amount);
  // When the call raises, the count is lost with its result. The note then says what is known: the
  // users before the one waited for have their change, so a repeated call would add the amount to
  // them again.
  int32_t done = 0;
  try {
    done = Call([&]() {
      return AddConferenceCounterToAll(InstalledUserFiles(), c, a, nullptr, nullptr);
    });
  } catch (py::error_already_set& e) {
    RaiseWithNote(e,
                  "the counters of the first users were changed, up to the one "
                  "waited for; the rest were not");
  }
  return done;
}

enum class HeaderSearch { kExact, kAtOrAfter, kWithTag };

std::optional<int32_t> FindHeader(InstallationHandle& inst, int64_t conference,
                                  HeaderSearch how, int64_t key, int64_t tag) {
  inst.Check();
  const int16_t c = Conference(conference);
  if (key < INT32_MIN || key > INT32_MAX) {
    throw py::value_error("key takes a signed 32-bit number, not " + std::to_string(key));
  }
  if (tag < 0 || tag > int64_t(UINT32_MAX)) {
    throw py::value_error("tag takes an unsigned 32-bit number, not " +
                          std::to_string(tag));
  }
  const int32_t found = Call([&]() -> int32_t {
    // A search never makes a header file: one that is not there finds nothing.
    char name[32];
    // Four digits at least: conference 7 gives "MWORK\M0007.HDR" and 12345 gives
    // "MWORK\M12345.HDR". The largest, 32767, takes 16 characters, well within the buffer.
    std::snprintf(name, sizeof name, "MWORK\\M%04d.HDR", int(c));
    char path[kMaxPath + 1];
    if (!BuildPath(path, SystemDir, name)) return -1;
    // Has to come before OpenConference, which could otherwise create the file for a conference
    // that has none.
    if (!LocatePath(path).ok()) return -1;
    msgHeaderFile.OpenConference(c);
    if (!msgHeaderFile.isOpen) return -1;
    int32_t r = -1;
    switch (how) {
      case HeaderSearch::kExact:
        r = msgHeaderFile.FindHeader(int32_t(key));
        break;
      case HeaderSearch::kAtOrAfter:
        r = msgHeaderFile.FindHeaderAtOrAfter(int32_t(key));
        break;
      case HeaderSearch::kWithTag:
        r = msgHeaderFile.FindHeaderWithTag(uint32_t(tag), int32_t(key));
        break;
    }
    // Opened, searched and closed in one Call, since msgHeaderFile is one object for the process
    // and another thread may want another conference. The result is a number, so nothing of the
    // file is needed afterwards.
    msgHeaderFile.Close();
    return r;
  });
  // Records count from 1, so this covers both the -1 set above and any answer below 1 from a
  // search.
  if (found < 1) return std::nullopt;
  return found;
}

// ---------------------------------------------------------------------------
// The node queue.

class NodeQueue {
 public:
  NodeQueue(std::shared_ptr<InstallationHandle> inst, int16_t node)
      : inst_(std::move(inst)), node_(node) {}

  int16_t node() const { return node_; }

  bool Put(const py::object& c) {
    int value = 0;
    if (py::isinstance<py::int_>(c)) {
      const int64_t v = c.cast<int64_t>();
      if (v < 0 || v > 255)
        throw py::value_error("put takes 0 to 255, not " + std::to_string(v));
      value = int(v);
    } else {
      std::string bytes;
      if (py::isinstance<py::str>(c)) {
        if (Status s = Utf8ToCp437(c.cast<std::string>(), &bytes); !s.ok()) {
          throw py::value_error("put: " + s.message());
        }
      } else if (py::isinstance<py::bytes>(c)) {
        bytes = c.cast<std::string>();
      } else {
        throw py::type_error("put takes an int, a str or bytes of one character");
      }
      // Counted after the conversion to code page 437, so one accented character passes although
      // its UTF-8 form has two bytes. The empty string is refused too.
      if (bytes.size() != 1) throw py::value_error("put takes one character");
      // Through unsigned char, so that characters from 128 up stay positive; Get uses negative
      // numbers for an empty queue.
      value = static_cast<unsigned char>(bytes[0]);
    }
    const int16_t queued =
        Run([&]() { return whosonFile.QueuePutChar(node_, int16_t(value)); });
    // 0 stands both for a full queue and for a record that could not be had. Unless raises Busy
    // for the second, so a returned False means full.
    if (queued == 0) Unless();
    return queued != 0;
  }
  int16_t PutString(const py::object& text) {
    const std::string bytes = TextArgument(text, "put_string");
    const int16_t queued =
        Run([&]() { return whosonFile.QueuePutString(node_, bytes.c_str()); });
    // For an empty text 0 is the right count and no sign of a failure.
    if (queued == 0 && !bytes.empty()) Unless();
    return queued;
  }
  std::optional<int> Get() {
    const int16_t c = Run([&]() { return whosonFile.QueueGetChar(node_); });
    if (c < 0) {
      Unless();
      return std::nullopt;
    }
    return int(c);
  }
  bool Waiting() {
    const int16_t w = Run([&]() { return whosonFile.QueueHasData(node_); });
    if (w == 0) Unless();
    return w != 0;
  }

 private:
  // f run on WHOSON.DAT, opened once and kept open; the node checked first.
  template <class F>
  int16_t Run(F&& f) {
    inst_->Check();
    struct Outcome {
      int32_t count = 0;
      int16_t result = 0;
    };
    const Outcome out = Call([&]() {
      Outcome o;
      // Opened at the first use of any queue and left open, so a program that polls waiting() does
      // not open the file each time. Closing the installation closes it.
      if (!whosonFile.isOpen) whosonFile.OpenDefault();
      o.count = whosonFile.Count();
      // The count is read again at each operation, since the file may have grown. For a node
      // outside it f is not run, and the 0 left in result is not used, because the test after the
      // Call raises.
      if (node_ >= 1 && node_ <= o.count) o.result = f();
      return o;
    });
    if (node_ > out.count) {
      throw py::value_error("MWORK\\WHOSON.DAT holds records for nodes 1 to " +
                            std::to_string(out.count) + "; there is no node " +
                            std::to_string(node_));
    }
    return out.result;
  }
  // After an answer of "nothing done" (what the queue's state may also
  // answer): Busy when a wait ran out.
  void Unless() {
    // Reads gaveUp of the Call that Run has just made, so it must follow Run directly.
    if (C().gaveUp) {
      RaiseBusy("MWORK\\WHOSON.DAT: the record of node " + std::to_string(node_) +
                    " kept locked by another program for the whole wait" + HolderText() +
                    "; nothing was done",
                C().haveHolder ? &C().holder : nullptr);
    }
  }

  std::shared_ptr<InstallationHandle> inst_;
  int16_t node_;
};

// ---------------------------------------------------------------------------
// The text reader.

class Reader {
 public:
  // The generation is copied from the handle, because reader_ is valid only in the installation it
  // was opened in. The file itself is opened by Open, so that a failure can be raised with its
  // reason.
  Reader(std::shared_ptr<InstallationHandle> inst, std::string path)
      : inst_(std::move(inst)),
        generation_(inst_->generation()),
        path_(std::move(path)) {}
  ~Reader() {
    LibraryLock lock;
    CloseNow();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void Open() {
    inst_->Check();
    RequireNoNul(path_, "path");
    struct Outcome {
      Status found;
      TextReader* reader = nullptr;
    };
    const std::string path = path_;
    const Outcome out = Call([&]() {
      Outcome o;
      // Asked separately, because OpenTextReader answers only with null. This way a missing file
      // becomes FileNotFoundError and the remaining causes share one message.
      o.found = LocatePath(path.c_str());
      if (o.found.ok()) o.reader = OpenTextReader(path.c_str());
      return o;
    });
    if (!out.found.ok()) RaiseStatus(out.found);
    if (out.reader == nullptr) {
      RaiseError(Shown(path_) +
                 ": cannot be opened as a text (unreadable, its length unknown, or all " +
                 std::to_string(kReaderSlots) + " text readers of the process in use)");
    }
    reader_ = out.reader;
  }

  // The next line with its LF (none after the last line of a file that
  // lacks it), or nullopt at the end of the text.
  std::optional<std::string> NextLine() {
    // chars() may have stopped in the middle of a line. After it gave the a of "abc" and LF, this
    // returns "bc" and the LF, so that changing from one iterator to the other loses nothing.
    if (pending_ < line_.size()) {
      std::string rest = line_.substr(pending_);
      line_.clear();
      pending_ = 0;
      return rest;
    }
    Live();
    // A line cut short by a wait that ended (Ctrl-C, Busy) is kept, and the
    // next call goes on with it: no character is lost.
    std::string line = std::move(partial_);
    partial_.clear();
    TextReader* reader = reader_;
    try {
      // One Call for a whole line instead of one for each character, which would let go of the GIL
      // and the mutex every time. line is a C++ string, so it may be filled without the GIL.
      Call([&]() {
        for (;;) {
          const int c = ReaderGetChar(reader);
          if (c < 0) break;
          line += char(c);
          if (c == '\n') break;
        }
      });
    } catch (py::error_already_set&) {
      partial_ = std::move(line);
      throw;
    }
    // ReaderGetChar answers below 0 at the end of the text, and the loop also stops there when a
    // wait ran out. Without this test a locked piece would look like the end of the file, and a
    // program would silently miss the rest.
    if (C().gaveUp) {
      partial_ = std::move(line);
      RaiseBusy(Shown(path_) +
                    ": a piece of the file stayed locked by another program "
                    "for the whole wait" +
                    HolderText(),
                C().haveHolder ? &C().holder : nullptr);
    }
    // Every line but a last one without LF holds at least its LF, so an empty string can only mean
    // the end.
    if (line.empty()) return std::nullopt;
    return line;
  }

  // Takes a whole line and hands it out byte by byte, so the library is entered once for each
  // line. A line whose reading fails stays in partial_, and the next call continues it.
  std::optional<int> NextChar() {
    if (pending_ >= line_.size()) {
      std::optional<std::string> line = NextLine();
      if (!line) return std::nullopt;
      line_ = std::move(*line);
      pending_ = 0;
    }
    return static_cast<unsigned char>(line_[pending_++]);
  }

  void Close() {
    LibraryLock lock;
    CloseNow();
  }

 private:
  void Live() {
    if (reader_ == nullptr) RaiseError(Shown(path_) + ": the text reader is closed");
    // The closed installation took its readers with it, so the pointer is only forgotten. Using or
    // closing it could touch a reader that a newer installation has opened since.
    if (!S().open || S().generation != generation_) {
      reader_ = nullptr;
      RaiseError("the installation was closed, and its text readers with it");
    }
  }
  void CloseNow() {
    // Closes only within the installation that opened the reader. Afterwards the pointer is empty,
    // so close(), the end of a with block and the destructor may follow each other.
    if (reader_ != nullptr && S().open && S().generation == generation_) {
      CloseTextReader(reader_);
    }
    reader_ = nullptr;
  }

  std::shared_ptr<InstallationHandle> inst_;
  uint64_t generation_;
  std::string path_;
  TextReader* reader_ = nullptr;
  std::string line_;  // the line chars() is handing out
  size_t pending_ = 0;
  std::string partial_;  // the start of a line whose reading was cut short
};

// What lines() and chars() return: iterators over one reader.
struct LineIterator {
  // Shares the reader and has no position of its own: two iterators over one reader take turns at
  // the same text. It also keeps the reader alive when the program holds only the iterator.
  std::shared_ptr<Reader> reader;
  bool raw = false;
};
struct CharIterator {
  std::shared_ptr<Reader> reader;
  bool raw = false;
};

py::object LineValue(const std::string& line, bool raw) {
  if (raw) return py::bytes(line);
  return py::str(Cp437ToUtf8(line));
}

// ---------------------------------------------------------------------------
// Settings.

struct PolicyView {
  int attempts;
  uint32_t delayMs;
  bool retryRecordsWithoutEnd;
};

void SetPolicy(int64_t attempts, int64_t delayMs, bool withoutEnd) {
  if (attempts < 1 || attempts > INT32_MAX) {
    throw py::value_error("attempts takes 1 to " + std::to_string(INT32_MAX) + ", not " +
                          std::to_string(attempts));
  }
  if (delayMs < 0 || delayMs > int64_t(UINT32_MAX)) {
    throw py::value_error("delay_ms takes 0 to " + std::to_string(UINT32_MAX) + ", not " +
                          std::to_string(delayMs));
  }
  // The product cannot overflow: attempts is below 2 to the 31 and delayMs below 2 to the 32, so
  // it stays below 2 to the 63. Each range has to be checked before this line.
  if (uint64_t(attempts) * uint64_t(delayMs) > kMaxBudgetMs) {
    throw py::value_error("attempts x delay_ms is at most " +
                          std::to_string(kMaxBudgetMs) + " ms");
  }
  // Taken so that the policy does not change under a call of another thread, and so that Finish,
  // which restores the policy its call began with, does not undo this one.
  LibraryLock lock;
  RetryPolicy p;
  p.attempts = int(attempts);
  p.delayMs = uint32_t(delayMs);
  p.retryRecordsWithoutEnd = withoutEnd;
  SetRetryPolicy(p);
}

}  // namespace
}  // namespace kovra::python

using namespace kovra;
using namespace kovra::python;

PYBIND11_MODULE(kovra, m) {
  m.doc() = R"doc(The data files of a multi-node bulletin-board installation.

An installation is opened from one of its node directories, as the node's own
programs open it: the node's SYSDAT2.DAT names the system directory.

    import kovra
    inst = kovra.Installation("/srv/bbs/node1")
    rec = inst.read("NODE.DAT", 1)
    rec["securityLevel"] = 100
    inst.write("NODE.DAT", 1, rec)

    with inst.hold("NODE.DAT", 1) as rec:      # held from the read to the write
        rec["securityLevel"] += 1

Records are mappings by the field names kovra-dump shows; texts are str,
stored in code page 437; every field's bytes stay reachable with raw().
Every transfer locks the bytes it moves, as every node locks them. A wait for
what another program holds releases the GIL and ends with KeyboardInterrupt
on Ctrl-C, nothing written; a wait that runs out raises Busy, naming the
holder; what ends the installation's own programs raises Error instead.

The library's files are global: a process has one installation open at a
time.)doc";

  {
    // The classes are defined in the module's own dictionary, so that they belong to the module
    // and print as kovra.Error and kovra.Busy. Busy derives from Error, so a program that catches
    // Error gets both.
    py::dict scope = m.attr("__dict__");
    py::exec(R"py(
class Error(Exception):
    """A failure of the library or of the installation's files.

    Raised where the installation's own programs would stop with a message;
    the operation had no effect, and the process goes on."""


class Busy(Error):
    """Another program kept what a call waited for past the retry policy's
    wait. pid and program name the holder where the system can tell (0 and
    "" otherwise); nothing was changed."""

    def __init__(self, message, pid=0, program=""):
        super().__init__(message)
        self.pid = pid
        self.program = program
)py",
             scope);
    // Everything that can raise reads these two objects, so they are set before any other part of
    // the module is started.
    ErrorType() = m.attr("Error");
    BusyType() = m.attr("Busy");
  }

  State& s = S();
  // A new py::object holds a null pointer, which is not None: OnWait would take it for a callable.
  // It is set before the hook is installed.
  s.notice = py::none();
  s.ownPid = py::module_::import("os").attr("getpid")().cast<int>();
  (void)tools::KeepFatalErrors();
  // Never destroyed: the library's global objects may close files after the
  // module's own statics are gone.
  SetPlatform(new WatchedPlatform(CurrentPlatform()));
  // Installed after the notice and the process number are set, since OnWait reads both from its
  // first event on.
  WaitHook = OnWait;
  s.environment = ApplyWaitFromEnvironment();

  py::class_<WaitNotice>(m, "WaitEvent",
                         "What the wait notice is told of a wait (set_wait_notice).")
      .def_readonly("kind", &WaitNotice::kind,
                    "\"begin\", \"end\" or \"give_up\" (the wait ran out).")
      .def_readonly("is_range", &WaitNotice::isRange,
                    "True for a wait for locked bytes, False for a file to open.")
      .def_readonly("path", &WaitNotice::path, "The file waited for.")
      .def_readonly("description", &WaitNotice::description,
                    "One line for people, as the tools print it.")
      .def_readonly("pid", &WaitNotice::pid, "The holder's process, 0 when unknown.")
      .def_readonly("program", &WaitNotice::program,
                    "The holder's program name, \"\" when unknown.")
      .def_readonly("waited_ms", &WaitNotice::waitedMs,
                    "For \"end\" and \"give_up\": how long the wait took.")
      .def("__str__", [](const WaitNotice& n) { return n.description; })
      .def("__repr__", [](const WaitNotice& n) {
        return "<kovra.WaitEvent " + n.kind + ": " + n.description + ">";
      });

  py::class_<PolicyView>(m, "RetryPolicy",
                         "The retry policy in force (retry_policy, set_retry_policy).")
      .def_readonly("attempts", &PolicyView::attempts,
                    "Rounds of delay_ms that one wait lasts at most.")
      .def_readonly("delay_ms", &PolicyView::delayMs, "Milliseconds of one round.")
      .def_readonly("retry_records_without_end", &PolicyView::retryRecordsWithoutEnd,
                    "Whether the library's own record reads and writes wait on, round "
                    "after round, while another node keeps the record.")
      .def("__repr__", [](const PolicyView& p) {
        return "kovra.RetryPolicy(attempts=" + std::to_string(p.attempts) +
               ", delay_ms=" + std::to_string(p.delayMs) +
               ", retry_records_without_end=" +
               (p.retryRecordsWithoutEnd ? "True" : "False") + ")";
      });

  m.def(
      "retry_policy",
      []() {
        const RetryPolicy p = GetRetryPolicy();
        return PolicyView{p.attempts, p.delayMs, p.retryRecordsWithoutEnd};
      },
      "The retry policy in force: a wait lasts at most attempts x delay_ms ms.");
  m.def("set_retry_policy", &SetPolicy, py::arg("attempts"), py::arg("delay_ms"),
        py::arg("retry_records_without_end") = true,
        R"doc(Sets how long waits for other programs last: at most attempts x delay_ms
milliseconds each (the library's default, 60 x 1000 ms, gives up after about a
minute). With retry_records_without_end (the default) the library's own record
reads and writes (the counters, the name indexes' slots) wait on round after
round, as the installation's programs do; with False they raise Busy when one
wait runs out. Holds, read and write of this module wait one budget. The
environment variable KOVRA_WAIT_SECONDS, read at import, sets it as the tools
do.)doc");
  m.def(
      "set_wait_seconds",
      [](double seconds) {
        // Written as a negation so that NaN, which fails every comparison, is refused too.
        if (!(seconds >= 0 && seconds <= 86400)) {
          throw py::value_error("set_wait_seconds takes 0 to 86400 seconds");
        }
        // One round that lasts the whole time, rounded to the nearest millisecond: 2.5 seconds
        // become 1 x 2500 ms. The longest, 86400 seconds, is 86400000 ms and far below the limit
        // SetPolicy checks.
        SetPolicy(1, int64_t(seconds * 1000 + 0.5), false);
      },
      py::arg("seconds"),
      "Bounds every wait to seconds (0: try once), record waits included, as "
      "KOVRA_WAIT_SECONDS does for the tools.");
  m.def(
      "set_wait_notice",
      [](py::object notice) {
        if (!notice.is_none() && !PyCallable_Check(notice.ptr())) {
          throw py::type_error("set_wait_notice takes a callable or None");
        }
        // Waits until no call is in the library, so a wait that has begun with one notice also
        // ends with it.
        LibraryLock lock;
        S().notice = std::move(notice);
      },
      py::arg("notice"),
      R"doc(Calls notice(event) with a WaitEvent when a wait for another program
begins and when it ends or gives up; None (the default) says nothing. For the
tools' notice: set_wait_notice(lambda e: e.kind == "begin" and print(e,
file=sys.stderr)). The notice must not use the installation; an exception it
raises ends the wait, nothing written, and is raised by the call.)doc");
  m.def(
      "cp437_decode",
      [](const py::bytes& bytes) { return Cp437ToUtf8(std::string(bytes)); },
      py::arg("data"), "Bytes of code page 437 as text; every byte has a character.");
  m.def(
      "cp437_encode",
      [](const std::string& text) {
        std::string out;
        if (Status s = Utf8ToCp437(text, &out); !s.ok())
          throw py::value_error(s.message());
        return py::bytes(out);
      },
      py::arg("text"),
      "Text in code page 437; ValueError naming a character it has no code for.");

  py::class_<Record, std::shared_ptr<Record>>(
      m, "Record",
      R"doc(One record of an installation's file, as a mapping of its fields by the
names kovra-dump shows, in the format's order. Values by type: int (unsigned
and signed), str (text, through code page 437), frozenset of the flags set
(flags), bytes (bytes and reserved areas). Assignment is checked as kovra-set
checks it (ValueError naming the field for a value out of range, a text too
long for its width or outside the code page, a reserved flag or area);
reserved bytes and flags are zeroed, as every write zeroes them. Reading and
changing a record touches no file: Installation.write and hold do.)doc")
      .def(py::init([](const std::string& file) {
             const tools::RecordFormat& format = FormatForName(file);
             auto r = std::make_shared<Record>();
             r->format = &format;
             r->bytes.assign(format.recordSize, 0);
             FillDefaults(*format.layout, r->bytes.data());
             return r;
           }),
           py::arg("file"),
           "A new record of file's format (\"NODE.DAT\", \"USERS.DAT\", ...) with the "
           "format's defaults.")
      .def_property_readonly(
          "format", [](const Record& r) { return r.format->name; },
          "The format's name, as kovra-dump --format takes it.")
      .def_property_readonly(
          "file", [](const Record& r) { return r.file; }, "The file as named when read.")
      .def_property_readonly(
          "number", [](const Record& r) { return r.number; },
          "The record's number, from 1 (0 for a new record).")
      .def_property(
          "data",
          [](const Record& r) {
            // A copy: changing a record means setting data, never writing into the bytes returned.
            return py::bytes(reinterpret_cast<const char*>(r.bytes.data()),
                             r.bytes.size());
          },
          [](Record& r, const py::bytes& value) {
            const std::string data = value;
            // The size is checked before anything is stored, so a refused value leaves the record
            // whole, and the length all field offsets rely on is kept.
            if (data.size() != r.bytes.size()) {
              throw py::value_error("a record of " + std::string(r.format->name) +
                                    " has " + std::to_string(r.bytes.size()) +
                                    " bytes, not " + std::to_string(data.size()));
            }
            r.bytes.assign(data.begin(), data.end());
            if (r.format->layout != nullptr) {
              ClearReservedFields(*r.format->layout, r.bytes.data());
            }
          },
          "The whole record's bytes; set, exactly its size (reserved parts are zeroed). "
          "The one way to a record of a file whose records have no fields.")
      .def(
          "__getitem__",
          [](const Record& r, const std::string& name) {
            return FieldValue(r, FieldOf(r, name));
          },
          py::arg("field"), "The field's value; KeyError for a name the format lacks.")
      .def("__setitem__", &SetField, py::arg("field"), py::arg("value"),
           "Sets the field, checked as kovra-set checks it.")
      .def(
          "__delitem__",
          [](Record&, const std::string&) {
            throw py::type_error("a record's fields cannot be deleted");
          },
          py::arg("field"), "Refused: a record always has every field.")
      .def(
          "__contains__",
          [](const Record& r, const py::object& name) {
            // A key that is no str answers False instead of raising TypeError, as a dict does for
            // a key it lacks.
            return py::isinstance<py::str>(name) &&
                   FindField(LayoutOf(*r.format), name.cast<std::string>()) != nullptr;
          },
          py::arg("field"), "Whether the format has a field of that name.")
      .def(
          "__len__", [](const Record& r) { return LayoutOf(*r.format).count; },
          "The number of fields.")
      .def(
          "__iter__",
          [](const Record& r) {
            // The names are gathered first and the iterator runs over that list, so assigning to
            // fields inside a loop over the record does no harm to the loop.
            py::list names;
            for (const Field& f : LayoutOf(*r.format)) names.append(f.name);
            return py::iter(names);
          },
          "The field names, in the format's order.")
      .def(
          "keys",
          [](const Record& r) {
            py::list names;
            for (const Field& f : LayoutOf(*r.format)) names.append(f.name);
            return names;
          },
          "The field names, in the format's order.")
      .def(
          "values",
          [](const Record& r) {
            py::list values;
            for (const Field& f : LayoutOf(*r.format)) values.append(FieldValue(r, f));
            return values;
          },
          "The values, in the format's order.")
      .def(
          "items",
          [](const Record& r) {
            py::list items;
            for (const Field& f : LayoutOf(*r.format)) {
              items.append(py::make_tuple(f.name, FieldValue(r, f)));
            }
            return items;
          },
          "(name, value) pairs, in the format's order.")
      .def(
          "get",
          [](const Record& r, const std::string& name, py::object fallback) {
            const Field* f = FindField(LayoutOf(*r.format), name);
            return f ? FieldValue(r, *f) : fallback;
          },
          py::arg("field"), py::arg("default") = py::none(),
          "The field's value, or default for a name the format lacks.")
      .def(
          "to_dict",
          [](const Record& r) {
            py::dict d;
            for (const Field& f : LayoutOf(*r.format)) d[f.name] = FieldValue(r, f);
            return d;
          },
          "The fields as a dict.")
      .def(
          "update",
          [](Record& r, const py::dict& values) {
            // Every value is set in a copy, and only its bytes are moved over at the end. When the
            // third of three values is refused, the first two were never seen in r.
            Record trial = r;  // all or none
            for (const auto& [k, v] : values) {
              SetField(trial, k.cast<std::string>(),
                       py::reinterpret_borrow<py::object>(v));
            }
            r.bytes = std::move(trial.bytes);
          },
          py::arg("values"),
          "Sets several fields: all of them, or none when one is refused.")
      .def(
          "raw",
          [](const Record& r, const std::string& name) {
            const Field& f = FieldOf(r, name);
            return py::bytes(reinterpret_cast<const char*>(r.bytes.data() + f.offset),
                             f.width);
          },
          py::arg("field"), "The field's bytes, its whole width, as stored.")
      .def("set_raw", &SetRaw, py::arg("field"), py::arg("data"),
           "Sets the field's bytes exactly (its whole width; a text keeps a NUL in it).")
      .def(
          "fields",
          [](const Record& r) {
            py::list fields;
            for (const Field& f : LayoutOf(*r.format)) {
              fields.append(py::make_tuple(f.name, f.offset, f.width,
                                           tools::FieldTypeName(f.type)));
            }
            return fields;
          },
          "(name, offset, width, type) of every field, type as kovra-dump --json names "
          "it.")
      .def(
          "__bytes__",
          [](const Record& r) {
            return py::bytes(reinterpret_cast<const char*>(r.bytes.data()),
                             r.bytes.size());
          },
          "The whole record as stored.")
      .def(
          "copy", [](const Record& r) { return std::make_shared<Record>(r); },
          "A copy of the record.")
      .def(
          "__eq__",
          [](const Record& a, const py::object& b) {
            if (!py::isinstance<Record>(b)) return false;
            const Record& other = b.cast<const Record&>();
            // The file and number a record came from are not compared: records read from two
            // places are equal when their format and bytes are.
            return a.format == other.format && a.bytes == other.bytes;
          },
          "Whether two records are of one format with the same bytes.")
      .def("__repr__", &RecordRepr, "The record's file, number and fields.");
  // Records compare by bytes that can change, so a hash made from them could not stay true. None
  // makes Python refuse them as keys of a dict or members of a set.
  m.attr("Record").attr("__hash__") = py::none();
  // Registering makes isinstance answer true but adds no methods, which is why keys, values,
  // items, get and update are all defined above.
  py::module_::import("collections.abc")
      .attr("MutableMapping")
      .attr("register")(m.attr("Record"));

  // No constructor is given to Python, so a Hold can only come from Installation.hold, which has
  // checked the file name and the node.
  py::class_<Hold, std::shared_ptr<Hold>>(
      m, "Hold",
      R"doc(One record held exclusively from its read to its write (Installation.hold):
a context manager whose value is the record. When the block ends without an
exception the record is written back (when it changed); on any exception
nothing is written. The hold ends in both cases.)doc")
      .def("__enter__", &Hold::Enter,
           "Holds and reads the record, waiting one budget of the retry policy; Busy "
           "when another program kept it that long.")
      .def(
          "__exit__",
          [](Hold& h, py::object type, py::object, py::object) { return h.Exit(type); },
          py::arg("type"), py::arg("value"), py::arg("traceback"),
          "Writes the record back unless the block raised; ends the hold.");

  py::class_<NameIndex, std::shared_ptr<NameIndex>>(
      m, "NameIndex",
      R"doc(One of the name indexes (MWORK\USERS.IDX or MWORK\ALIAS.IDX): the hashed
table that turns a name into a user number, shared with every node. Names
are str (code page 437) or bytes, at most 60 characters, compared with the
letters a to z taken as A to Z.)doc")
      .def("lookup", &NameIndex::Lookup, py::arg("name"),
           "The slot (1 to 65521) holding name, or None. Holds the table shared for the "
           "search, waiting for another node's insert or rename.")
      .def("user_of", &NameIndex::UserOf, py::arg("name"),
           "The user number stored with name, or None when the name is not there.")
      .def(
          "__contains__",
          [](NameIndex& i, const py::object& name) { return i.Lookup(name).has_value(); },
          py::arg("name"), "Whether name is in the index.")
      .def("insert", &NameIndex::Insert, py::arg("name"), py::arg("user_number"),
           R"doc(Stores name with user_number (1 to 65534) in the first empty slot on its
probe, under the writers' gate and an exclusive hold of the table, and returns
the slot. A name already there is stored again further on. Error when nothing
could be written (a table not complete, or full); Busy when another node kept
the table for the whole wait.)doc")
      .def("rename", &NameIndex::Rename, py::arg("old_name"), py::arg("new_name"),
           R"doc(Gives the user found under old_name the name new_name, keeping the
user number, and returns the slot written; the names after it move back so
that each stays reachable. An empty new_name takes old_name out. KeyError when
old_name is not there.)doc");

  py::class_<NodeQueue, std::shared_ptr<NodeQueue>>(
      m, "NodeQueue",
      R"doc(A node's character queue in MWORK\WHOSON.DAT: characters put are taken in
the order put, by any node. Each operation holds the node's record from its
read to its write-back; a queue holds at most 1023 characters.)doc")
      .def_property_readonly("node", &NodeQueue::node, "The node the queue belongs to.")
      .def("put", &NodeQueue::Put, py::arg("char"),
           "Queues one character (an int 0 to 255, or a str or bytes of one); False when "
           "the queue is full.")
      .def("put_string", &NodeQueue::PutString, py::arg("text"),
           "Queues all of text (str in code page 437, or bytes) in one write, or nothing "
           "when it does not fit; returns the characters queued.")
      .def("get", &NodeQueue::Get,
           "Takes the next character (0 to 255), or None when "
           "none is waiting.")
      .def("waiting", &NodeQueue::Waiting, "Whether characters are waiting.");

  py::class_<Reader, std::shared_ptr<Reader>>(
      m, "TextReader",
      R"doc(A text file read as other nodes write it: in chunks, each under one lock
of its bytes, nothing locked between them. Iterating gives its lines as str
(code page 437) with their LF; CR LF comes as LF, and the first Ctrl-Z ends
the text. lines(raw=True) gives them as bytes, chars() one character at a
time; all of them go on from where the other left off. A context manager;
close() ends it.)doc")
      .def("__iter__", [](std::shared_ptr<Reader> r) { return r; })
      .def(
          "__next__",
          [](Reader& r) {
            // The same NextLine serves this and both iterators of lines() and chars(), so leaving
            // a for loop early and starting another goes on with the next line.
            std::optional<std::string> line = r.NextLine();
            if (!line) throw py::stop_iteration();
            return LineValue(*line, false);
          },
          "The next line, as str.")
      .def(
          "lines",
          [](std::shared_ptr<Reader> r, bool raw) {
            return LineIterator{std::move(r), raw};
          },
          py::arg("raw") = false, "An iterator of the lines: str, or bytes with raw.")
      .def(
          "chars",
          [](std::shared_ptr<Reader> r, bool raw) {
            return CharIterator{std::move(r), raw};
          },
          py::arg("raw") = false,
          "An iterator of the characters: str of one, or ints 0 to 255 with raw.")
      .def("close", &Reader::Close, "Closes the file; the reader gives nothing more.")
      .def(
          "__enter__", [](std::shared_ptr<Reader> r) { return r; }, "The reader itself.")
      .def(
          "__exit__",
          [](Reader& r, py::object, py::object, py::object) {
            r.Close();
            return false;
          },
          py::arg("type"), py::arg("value"), py::arg("traceback"), "Closes the reader.");

  py::class_<LineIterator>(m, "_Lines", "The lines of a TextReader.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](LineIterator& it) {
        std::optional<std::string> line = it.reader->NextLine();
        if (!line) throw py::stop_iteration();
        return LineValue(*line, it.raw);
      });
  py::class_<CharIterator>(m, "_Chars", "The characters of a TextReader.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](CharIterator& it) -> py::object {
        const std::optional<int> c = it.reader->NextChar();
        if (!c) throw py::stop_iteration();
        if (it.raw) return py::int_(*c);
        return py::str(Cp437ToUtf8(std::string(1, char(*c))));
      });

  py::class_<InstallationHandle, std::shared_ptr<InstallationHandle>>(
      m, "Installation",
      R"doc(Installation(path_to_node): the installation of a node directory, found
as its programs find it (the node's SYSDAT2.DAT names the system directory),
with the library started on it (the user files are opened, each created
empty when missing, as every node does).

The library's files are global, so a process has one installation open at a
time: Installation() with the same node directory again gives the same one;
with another, Error until the first is closed (close(), the end of a with
block, or the last reference gone).

Files are named as kovra-set names them: "SYSDAT1.DAT", "NODE.DAT",
"USERS.DAT" or "MWORK\USERS.DAT", "USERS.IDX", "M0001.HDR", "WHOSON.DAT", ...;
those of a node directory (NODE.DAT, SYSDAT2.DAT, NWORK\<name>) are the given
node's, or those of node= (one of nodes). Files whose records the library
only moves (MCONF.DAT, NETWORK.DAT, FAREA.DAT, USERS.SPF, DOORS.TMP,
NWORK\<name>) give records without fields: their bytes are Record.data.)doc")
      .def(py::init(&OpenInstallation), py::arg("path_to_node"))
      .def_property_readonly(
          "node_dir",
          [](const InstallationHandle& i) {
            // The directories live in the shared state and not in the handle. Without the check an
            // object whose installation was closed would give the directories of a later one.
            i.Check();
            return S().nodeDir;
          },
          "The node directory as the library keeps it (with its backslash).")
      .def_property_readonly(
          "system_dir",
          [](const InstallationHandle& i) {
            i.Check();
            return S().systemDir;
          },
          "The system directory as the node's SYSDAT2.DAT stores it.")
      .def_property_readonly(
          "nodes", [](const InstallationHandle& i) { return Nodes(i); },
          "The node directories (host paths): the one given, then those found beside "
          "it and beside or in the system directory whose SYSDAT2.DAT leads to the same "
          "system directory, as kovra-check finds them.")
      .def_property_readonly(
          "closed", [](const InstallationHandle& i) { return !i.IsOpen(); },
          "Whether the installation has been closed.")
      .def("read", &Read, py::arg("file"), py::arg("record"),
           py::arg("node") = py::none(),
           R"doc(Record record (from 1) of file, read under a shared lock of its bytes
(waiting one budget of the retry policy for a writer). IndexError for a record
the file does not hold; Busy when another program kept it locked.)doc")
      .def("write", &Write, py::arg("file"), py::arg("record"), py::arg("rec"),
           py::arg("node") = py::none(),
           R"doc(Writes rec as record record of file: the whole record as rec holds it,
reserved parts zeroed, under an exclusive lock of the record, as kovra-set
writes. Returns the names of the fields that changed (nothing is written when
none did). The record must exist (IndexError); a record of another format is
refused (ValueError). For a change of a record that others may change too,
use hold.)doc")
      .def(
          "hold",
          [](std::shared_ptr<InstallationHandle> inst, const std::string& file,
             int64_t record, const std::optional<std::string>& node) {
            inst->Check();
            // Placed here, so that a wrong name or node is raised by hold() itself. Whether the
            // record exists, and whether it is free, is found out only when the block is entered.
            Placed placed = Place(file, NodeArgument(*inst, node));
            return std::make_shared<Hold>(inst, std::move(placed), file, record);
          },
          py::arg("file"), py::arg("record"), py::arg("node") = py::none(),
          R"doc(A Hold of record record of file: with inst.hold("NODE.DAT", 1) as rec:
... holds the record exclusively, reads it into rec, and when the block ends
writes it back (if it changed) and lets it go; on an exception it writes
nothing. Every other program's transfer of the record waits meanwhile, this
process's other calls on it too (which raise Error rather than wait).)doc")
      .def("count", &Count, py::arg("file"), py::arg("node") = py::none(),
           "The number of whole records in file.")
      .def_property_readonly(
          "names",
          [](std::shared_ptr<InstallationHandle> inst) {
            inst->Check();
            // A new object at each access, which is cheap since it only refers to the library's
            // file. It shares the handle, so an index kept by the program keeps the installation
            // open.
            return std::make_shared<NameIndex>(inst, 0);
          },
          "The users' names index, MWORK\\USERS.IDX.")
      .def_property_readonly(
          "aliases",
          [](std::shared_ptr<InstallationHandle> inst) {
            inst->Check();
            return std::make_shared<NameIndex>(inst, 1);
          },
          "The aliases index, MWORK\\ALIAS.IDX.")
      .def(
          "find_user",
          [](InstallationHandle& inst, const py::object& name) -> std::optional<int32_t> {
            inst.Check();
            const std::string n = TextArgument(name, "name");
            const int32_t user = Call([&]() { return FindUserNumber(n.c_str()); });
            // Only a negative number means "not found". 0 is passed on, so a test of the result
            // should compare with None and not rely on its truth.
            if (user < 0) return std::nullopt;
            return user;
          },
          py::arg("name"),
          "The user number of name: from the names index, else the aliases index, else "
          "None. 0 is a name stored without a user.")
      .def("raise_counters", &RaiseCounters, py::arg("first_name"),
           py::arg("second_name"), py::arg("conference"),
           R"doc(Raises first_name's user counter (USERS.DAT) by 1, then second_name's
counter in conference (USERS.SPM) by 1, up to 32767, each record held from
its read to its write. Returns whether each was changed (a name in neither
index, or a record the files lack, changes nothing).)doc")
      .def("add_conference_counter", &AddCounter, py::arg("name"), py::arg("conference"),
           py::arg("amount"),
           "Adds amount to name's counter in conference, kept within 0 to 32767; "
           "returns whether it was changed.")
      .def("add_conference_counter_to_all", &AddCounterToAll, py::arg("conference"),
           py::arg("amount"),
           "Adds amount to every user's counter in conference, user by user, each record "
           "held from its read to its write; returns the number of users changed.")
      .def(
          "find_header",
          [](InstallationHandle& i, int64_t conference, int64_t key) {
            return FindHeader(i, conference, HeaderSearch::kExact, key, 0);
          },
          py::arg("conference"), py::arg("key"),
          "The record of conference's M<nnnn>.HDR at which the binary search by "
          "headerKey "
          "meets key, or None (also when the file is not there: a search makes none).")
      .def(
          "find_header_at_or_after",
          [](InstallationHandle& i, int64_t conference, int64_t key) {
            return FindHeader(i, conference, HeaderSearch::kAtOrAfter, key, 0);
          },
          py::arg("conference"), py::arg("key"),
          "The first record from the search point on whose headerKey is at least key, "
          "or None.")
      .def(
          "find_header_with_tag",
          [](InstallationHandle& i, int64_t conference, int64_t tag, int64_t key) {
            return FindHeader(i, conference, HeaderSearch::kWithTag, key, tag);
          },
          py::arg("conference"), py::arg("tag"), py::arg("key"),
          "The first record from the search point on whose headerKey is at least key "
          "and whose headerTag is tag, or None.")
      .def(
          "queue",
          [](std::shared_ptr<InstallationHandle> inst, int64_t node) {
            inst->Check();
            // Ensures that the number fits 16 bits and is at least 1. Whether WHOSON.DAT has such
            // a record is checked at each operation and not here, so a queue can be made without
            // opening the file.
            if (node < 1 || node > 32767) {
              throw py::value_error("node takes 1 to 32767, not " + std::to_string(node));
            }
            return std::make_shared<NodeQueue>(inst, int16_t(node));
          },
          py::arg("node"), "The character queue of node (record node of WHOSON.DAT).")
      .def(
          "open_text",
          [](std::shared_ptr<InstallationHandle> inst, const std::string& path) {
            auto reader = std::make_shared<Reader>(inst, path);
            // When Open raises, the new Reader is destroyed with its pointer still empty, so there
            // is nothing to close and no reader slot is left in use.
            reader->Open();
            return reader;
          },
          py::arg("path"),
          "A TextReader of the text file at path (an installation path: backslashes and "
          "drive letters as the installation writes them, or a host path).")
      .def(
          "close",
          [](InstallationHandle& i) {
            // Waits for a call of another thread to finish, so files are not closed under it.
            // Closing twice is allowed; the second time Close returns at once.
            LibraryLock lock;
            i.Close();
          },
          "Closes every file of the library; another installation may then be opened.")
      .def(
          "__enter__", [](std::shared_ptr<InstallationHandle> i) { return i; },
          "The installation itself.")
      .def(
          "__exit__",
          [](InstallationHandle& i, py::object, py::object, py::object) {
            LibraryLock lock;
            i.Close();
            // False lets an exception of the block go on after the files are closed.
            return false;
          },
          py::arg("type"), py::arg("value"), py::arg("traceback"),
          "Closes the installation.")
      .def("__repr__", [](const InstallationHandle& i) {
        // Asked first, because the state may by now describe another installation. repr does not
        // raise for a closed one, so it can still be printed in a traceback or a debugger.
        if (!i.IsOpen()) return std::string("<kovra.Installation (closed)>");
        return "<kovra.Installation of " + Shown(S().typedNode) + ", system directory " +
               Shown(S().systemDir) + ">";
      });
}

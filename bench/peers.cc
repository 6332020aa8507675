// This library beside other stores that several processes on one machine
// update at once: Samba's tdb with its fcntl chain locks (and with robust
// mutexes where the system has them) and SQLite in WAL mode. Each is built
// in only where its development files were found (bench/CMakeLists.txt).
//
// Three workloads over 10,000 records of 13 bytes, each update a
// read-modify-write of one record that no other process can come between
// (a 32-bit count in the record's first bytes raised by one):
//   hot     every update on record 1;
//   random  every update on a record drawn at random;
//   read95  95 of 100 operations read a random record, 5 update one.
// For 1, 2, 4, 8 and 16 processes: operations per second of all together,
// the 99th percentile and the longest single operation, the fairness (the
// operations of the process that made the fewest over those of the one that
// made the most), and lost: the updates made minus the counts found in the
// records afterwards (0 when no update was lost).
//
//   build-rel/bench/bench_peers [--benchmark_filter=...]
//
//   kovra     HoldRecords(r, 1, kovra::Deadline::AsRecords()), Read(r), Write(r) on a
//   RecordFile<13>: the
//             hold is an open-file lock of the record's 13 bytes, the reads
//             and writes pread and pwrite (four system calls an update);
//   tdb       tdb_chainlock, tdb_fetch, tdb_store, tdb_chainunlock on a
//             mapped file (fcntl locks on the chain, no copy through a
//             system call);
//   tdb-mutex the same with TDB_MUTEX_LOCKING: the chains are locked by
//             robust mutexes in the mapped file;
//   sqlite    one row per record, WAL mode, synchronous off, an UPDATE of
//             the row in autocommit (a busy timeout of 60 s).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if defined(KOVRA_BENCH_TDB)
#include <tdb.h>
#endif
#if defined(KOVRA_BENCH_SQLITE)
#include <sqlite3.h>
#endif

#include "contention.h"
#include "kovra/kovra.h"

namespace {

constexpr int kRecords = 10000;
constexpr int kRecordSize = 13;
constexpr auto kLength = std::chrono::milliseconds(700);

enum Workload { kHot, kRandom, kRead95 };
const char* const kWorkloadNames[] = {"hot", "random", "read95"};

// One store as one process sees it.
class Store {
 public:
  virtual ~Store() = default;
  // Raises record r's count; false on failure.
  virtual bool Update(int r) = 0;
  // Reads record r; false on failure.
  virtual bool Read(int r) = 0;
};

// A store kind: makes the file with every count 0, opens it in a process,
// and sums the counts afterwards (-1 on failure).
struct Kind {
  const char* name;
  bool (*make)(const std::string& path);
  std::unique_ptr<Store> (*open)(const std::string& path);
  int64_t (*sum)(const std::string& path);
};

uint32_t CountOf(const uint8_t* record) {
  uint32_t v;
  std::memcpy(&v, record, sizeof v);
  return v;
}
void RaiseCount(uint8_t* record) {
  const uint32_t v = CountOf(record) + 1;
  std::memcpy(record, &v, sizeof v);
}

// --- kovra

class Records13 : public kovra::RecordFile<kRecordSize> {};

class KovraStore : public Store {
 public:
  explicit KovraStore(const std::string& path) {
    kovra::DetectShare();
    kovra::SetRetryPolicy(kovra::RetryPolicy{});
    file_.Open(path.c_str());
  }
  bool Update(int r) override {
    const kovra::RangeHold hold = file_.HoldRecords(r, 1, kovra::Deadline::AsRecords());
    if (!hold.ok()) return false;
    file_.Read(r);
    RaiseCount(file_.record);
    file_.Write(r);
    return true;
  }
  bool Read(int r) override {
    file_.Read(r);
    return file_.isOpen != 0;
  }
  bool ok() const { return file_.isOpen != 0; }

 private:
  Records13 file_;
};

bool MakeKovra(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  const bool ok = fd >= 0 && ::ftruncate(fd, off_t(kRecords) * kRecordSize) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

std::unique_ptr<Store> OpenKovra(const std::string& path) {
  auto store = std::make_unique<KovraStore>(path);
  if (!store->ok()) return nullptr;
  return store;
}

int64_t SumKovra(const std::string& path) {
  std::vector<uint8_t> bytes(size_t(kRecords) * kRecordSize);
  const int fd = ::open(path.c_str(), O_RDONLY);
  const bool ok = fd >= 0 && ::pread(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size());
  if (fd >= 0) ::close(fd);
  if (!ok) return -1;
  int64_t sum = 0;
  for (int r = 0; r < kRecords; ++r) sum += CountOf(bytes.data() + size_t(r) * kRecordSize);
  return sum;
}

// --- tdb

#if defined(KOVRA_BENCH_TDB)

struct TdbKey {
  char text[16];
  TDB_DATA data;
  explicit TdbKey(int r) {
    const int n = std::snprintf(text, sizeof text, "r%d", r);
    data.dptr = reinterpret_cast<unsigned char*>(text);
    data.dsize = size_t(n);
  }
};

// The file is made by the parent, which keeps it open while the processes
// run, so that TDB_CLEAR_IF_FIRST does not clear it under them; each process
// reopens that handle after the fork, as tdb asks (it refuses a second open
// of one file in a process).
tdb_context* keptOpen = nullptr;

class TdbStore : public Store {
 public:
  TdbStore() : tdb_(tdb_reopen(keptOpen) == 0 ? keptOpen : nullptr) {}
  bool Update(int r) override {
    TdbKey key(r);
    if (tdb_chainlock(tdb_, key.data) != 0) return false;
    TDB_DATA value = tdb_fetch(tdb_, key.data);
    bool ok = value.dptr != nullptr && value.dsize == kRecordSize;
    if (ok) {
      RaiseCount(value.dptr);
      ok = tdb_store(tdb_, key.data, value, TDB_REPLACE) == 0;
    }
    std::free(value.dptr);
    tdb_chainunlock(tdb_, key.data);
    return ok;
  }
  bool Read(int r) override {
    TdbKey key(r);
    TDB_DATA value = tdb_fetch(tdb_, key.data);
    const bool ok = value.dptr != nullptr;
    std::free(value.dptr);
    return ok;
  }
  bool ok() const { return tdb_ != nullptr; }

 private:
  tdb_context* tdb_;
};

constexpr int kTdbFlags = TDB_NOSYNC | TDB_INCOMPATIBLE_HASH;
constexpr int kTdbMutexFlags = kTdbFlags | TDB_MUTEX_LOCKING | TDB_CLEAR_IF_FIRST;

template <int kFlags>
bool MakeTdb(const std::string& path) {
  if (keptOpen != nullptr) tdb_close(keptOpen);
  ::unlink(path.c_str());
  keptOpen = tdb_open(path.c_str(), 10007, kFlags, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (keptOpen == nullptr) return false;
  uint8_t zeros[kRecordSize] = {};
  for (int r = 1; r <= kRecords; ++r) {
    TdbKey key(r);
    if (tdb_store(keptOpen, key.data, TDB_DATA{zeros, kRecordSize}, TDB_INSERT) != 0)
      return false;
  }
  return true;
}

std::unique_ptr<Store> OpenTdb(const std::string&) {
  auto store = std::make_unique<TdbStore>();
  if (!store->ok()) return nullptr;
  return store;
}

int64_t SumTdb(const std::string&) {
  int64_t sum = 0;
  for (int r = 1; r <= kRecords; ++r) {
    TdbKey key(r);
    TDB_DATA value = tdb_fetch(keptOpen, key.data);
    if (value.dptr == nullptr) return -1;
    sum += CountOf(value.dptr);
    std::free(value.dptr);
  }
  tdb_close(keptOpen);
  keptOpen = nullptr;
  return sum;
}

#endif

// --- SQLite

#if defined(KOVRA_BENCH_SQLITE)

sqlite3* OpenSqliteConnection(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 60000);
  sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  return db;
}

class SqliteStore : public Store {
 public:
  explicit SqliteStore(const std::string& path) : db_(OpenSqliteConnection(path)) {
    if (db_ == nullptr) return;
    sqlite3_prepare_v2(db_, "UPDATE t SET v = v + 1 WHERE id = ?", -1, &update_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT v FROM t WHERE id = ?", -1, &read_, nullptr);
  }
  ~SqliteStore() override {
    sqlite3_finalize(update_);
    sqlite3_finalize(read_);
    sqlite3_close(db_);
  }
  bool Update(int r) override { return Step(update_, r) == SQLITE_DONE; }
  bool Read(int r) override { return Step(read_, r) == SQLITE_ROW; }
  bool ok() const { return update_ != nullptr && read_ != nullptr; }

 private:
  static int Step(sqlite3_stmt* statement, int r) {
    sqlite3_bind_int(statement, 1, r);
    const int result = sqlite3_step(statement);
    sqlite3_reset(statement);
    return result;
  }
  sqlite3* db_;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* read_ = nullptr;
};

bool MakeSqlite(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  sqlite3* db = OpenSqliteConnection(path);
  if (db == nullptr) return false;
  bool ok = sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL;"
                         "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, pad BLOB);"
                         "BEGIN;"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < 10000) INSERT INTO t SELECT i, 0, zeroblob(9) FROM n;"
                         "COMMIT;",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

std::unique_ptr<Store> OpenSqlite(const std::string& path) {
  auto store = std::make_unique<SqliteStore>(path);
  if (!store->ok()) return nullptr;
  return store;
}

int64_t SumSqlite(const std::string& path) {
  sqlite3* db = OpenSqliteConnection(path);
  if (db == nullptr) return -1;
  sqlite3_stmt* statement = nullptr;
  int64_t sum = -1;
  if (sqlite3_prepare_v2(db, "SELECT sum(v) FROM t", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    sum = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return sum;
}

#endif

std::string directory;

void RunPeer(benchmark::State& state, const Kind& kind, Workload workload, int processes) {
  const std::string path = directory + "/" + kind.name + ".db";
  if (!kind.make(path)) {
    state.SkipWithError("cannot make the file");
    return;
  }
  bench::ContentionResult r;
  for (auto _ : state) {
    r = bench::RunTogether(processes, kLength, [&](int p) {
      std::shared_ptr<Store> store = kind.open(path);
      if (store == nullptr) ::_exit(3);
      auto random = std::make_shared<std::mt19937>(uint32_t(1234 + p));
      return [store, random, workload]() -> int {
        const int record = workload == kHot ? 1 : int((*random)() % kRecords) + 1;
        if (workload == kRead95 && (*random)() % 100 < 95) return store->Read(record) ? 0 : -1;
        return store->Update(record) ? 1 : -1;
      };
    });
  }
  const int64_t sum = kind.sum(path);
  if (r.failed) state.SkipWithError("a process failed");
  if (sum < 0) state.SkipWithError("cannot read the counts back");
  state.counters["ops/s"] = r.updatesPerSecond;
  state.counters["p99_ms"] = r.p99Ms;
  state.counters["longest_ms"] = r.longestMs;
  state.counters["fairness"] = r.Fairness();
  state.counters["lost"] = double(int64_t(r.changes) - sum);
}

const Kind kKinds[] = {
    {"kovra", MakeKovra, OpenKovra, SumKovra},
#if defined(KOVRA_BENCH_TDB)
    {"tdb", MakeTdb<kTdbFlags>, OpenTdb, SumTdb},
    {"tdb-mutex", MakeTdb<kTdbMutexFlags>, OpenTdb, SumTdb},
#endif
#if defined(KOVRA_BENCH_SQLITE)
    {"sqlite", MakeSqlite, OpenSqlite, SumSqlite},
#endif
};

}  // namespace

int main(int argc, char** argv) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/kovra-bench-peers-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  directory = templ;
  for (const Kind& kind : kKinds) {
#if defined(KOVRA_BENCH_TDB)
    if (std::strcmp(kind.name, "tdb-mutex") == 0 && !tdb_runtime_check_for_robust_mutexes())
      continue;
#endif
    for (int w = kHot; w <= kRead95; ++w) {
      for (int processes : {1, 2, 4, 8, 16}) {
        const std::string name = std::string("BM_Peers/") + kind.name + "/" +
                                 kWorkloadNames[w] + "/processes:" + std::to_string(processes);
        benchmark::RegisterBenchmark(name.c_str(),
                                     [&kind, w, processes](benchmark::State& state) {
                                       RunPeer(state, kind, Workload(w), processes);
                                     })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(directory);
  return 0;
}

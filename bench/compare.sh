#!/usr/bin/env bash
# Builds the benchmarks (Release) and prints, for each comparison, the time
# the library takes for some work as a multiple of the time a standard tool
# or the bare system calls take for the same work in the same run, and the
# figures of waits under contention, each beside its goal:
#
#   ReaderGetLine LF          1.05x line floor  goal <= 1.1x   ok
#
# and the table of the peers (tdb, SQLite) where bench_peers has them.
#   bench/compare.sh [COMPARISON...]   (default: all of them)
#
# Each figure is the median of REPETITIONS runs (default 5). BUILD_DIR
# (default build-rel) is the build directory; KOVRA_BENCH_MB sets the size of
# the benchmarks' files. The exit code is 0 when every figure meets its goal,
# 1 otherwise.
#
# A comparison is a function below that runs its benchmark once (bench) and
# prints one row per figure (row); add it to the list at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_DIR:-build-rel}"
repetitions="${REPETITIONS:-5}"
results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT
missed=0

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOVRA_BUILD_TESTS=OFF >/dev/null
jobs="${JOBS:-4}"  # the machine is often shared

# bench TARGET FILTER [FLAGS...]: builds bench_TARGET, runs the benchmarks
# matching FILTER (with the benchmark FLAGS given) and prints the path of
# their results (JSON).
bench() {
  cmake --build "$build" -j "$jobs" --target "bench_$1" >/dev/null
  local out="$results/$1.json"
  "$build/bench/bench_$1" --benchmark_filter="$2" \
    --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
    --benchmark_out="$out" --benchmark_out_format=json "${@:3}" >&2
  echo "$out"
}

# The repetitions of the library's benchmark and the tool's taken in turn,
# so that a machine whose load changes during the run weighs on both alike.
interleaved=--benchmark_enable_random_interleaving=true

# row LABEL RESULTS MINE THEIRS TOOL GOAL: prints the median real time of
# benchmark MINE over that of THEIRS, and whether it is at most GOAL.
row() {
  local label="$1" json="$2" mine="$3" theirs="$4" tool="$5" goal="$6" ratio
  ratio="$(python3 - "$json" "$mine" "$theirs" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def median(name):
    for run in runs:
        if run.get("run_name") == name and run.get("aggregate_name") == "median":
            return run["real_time"]
    sys.exit("no median for " + name)
print("%.2f" % (median(sys.argv[2]) / median(sys.argv[3])))
PY
)"
  local verdict=ok
  if ! awk -v r="$ratio" -v g="$goal" 'BEGIN { exit !(r <= g) }'; then
    verdict=over
    missed=1
  fi
  printf '%-24s %6sx %-8s goal <= %-5s %s\n' "$label" "$ratio" "$tool" "${goal}x" "$verdict"
}

# figure LABEL RESULTS NAME COUNTER OP GOAL [UNIT]: prints counter COUNTER of
# benchmark NAME (its median when repeated) and whether it is OP GOAL
# (OP is <= or >=).
figure() {
  local label="$1" json="$2" name="$3" counter="$4" op="$5" goal="$6" unit="${7:-}" value
  value="$(python3 - "$json" "$name" "$counter" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
found = [r for r in runs if r.get("run_name") == sys.argv[2] and
         r.get("aggregate_name", "median") == "median"]
if not found:
    sys.exit("no run of " + sys.argv[2])
print("%.3g" % found[0][sys.argv[3]])
PY
)"
  verdict "$value" "$op" "$goal"
  printf '%-24s %7s%-3s %-10s goal %s %-6s %s\n' "$label" "$value" "$unit" "$counter" \
    "$op" "$goal$unit" "$verdict"
}

# verdict VALUE OP GOAL: sets verdict to ok or over (and remembers a miss).
verdict() {
  if awk -v v="$1" -v g="$3" -v op="$2" 'BEGIN { exit !(op == "<=" ? v <= g : v >= g) }'; then
    verdict=ok
  else
    verdict=over
    missed=1
  fi
}

# The text reader by lines beside the floor of reading by lines under its
# locking (a locked pread per chunk, memchr and a copy per line), and by
# characters beside wc -l on the same files; all interleaved at random.
text_reader() {
  local json
  json="$(bench text_reader 'ReadBy|WcLines|LineFloor' "$interleaved")"
  row "ReaderGetLine LF" "$json" ReadByLines/crlf:0/real_time LineFloor/crlf:0/real_time \
    "line floor" 1.1
  row "ReaderGetLine CR LF" "$json" ReadByLines/crlf:1/real_time LineFloor/crlf:1/real_time \
    "line floor" 1.1
  row "ReaderGetChar LF" "$json" ReadByChars/crlf:0/real_time WcLines/crlf:0/real_time "wc -l" 4
  row "ReaderGetChar CR LF" "$json" ReadByChars/crlf:1/real_time WcLines/crlf:1/real_time "wc -l" 4
}

# CopyFileKeepingTime beside cp --preserve=timestamps, 200 MB to a new file.
copy_file() {
  local json
  json="$(bench copy_file 'CopyKeepingTime|CpPreserveTimestamps' "$interleaved")"
  row "CopyFileKeepingTime" "$json" CopyKeepingTime/real_time \
    CpPreserveTimestamps/real_time "cp -p" 1.1
}

# A whole run of the command on the example installation beside cat of the
# two node files it reads.
kovra_run() {
  local json
  json="$(bench kovra_run 'entries:0/' "$interleaved")"
  row "kovra whole run" "$json" BM_KovraRun/entries:0/real_time \
    BM_CatNodeFiles/entries:0/real_time "cat" 1.2
}

# Name-index lookups: an absent name at load 0.99 beside the same lookups
# slot by slot (the goal: at least 20 times faster), and 8 processes looking
# up at once beside 8 processes doing only the bare lock, pread and unlock of
# a lookup (time per lookup of all of them together): the kernel's lock of
# one file's locks is the floor of how far lookups scale. 8 processes that
# only compute, beside one, show how far the machine lets 8 processes scale
# at that moment.
user_index() {
  local json
  json="$(bench user_index \
    'Lookup/load%:99/found:0$|SlotBySlot|LookupProcesses/load%:90|BareProcesses|SpinProcesses' \
    "$interleaved")"
  row "Lookup absent, load .99" "$json" "BM_Lookup/load%:99/found:0" \
    "BM_SlotBySlot/load%:99/found:0" "slot by slot" 0.05
  row "Lookups, 8 processes" "$json" \
    "BM_LookupProcesses/load%:90/found:1/processes:8/manual_time" \
    "BM_BareProcesses/processes:8/manual_time" "bare, 8" 1.5
  row "Lookups, 1 process" "$json" \
    "BM_LookupProcesses/load%:90/found:1/processes:1/manual_time" \
    "BM_BareProcesses/processes:1/manual_time" "bare, 1" 1.5
  row "Computing, 8 processes" "$json" "BM_SpinProcesses/processes:8/manual_time" \
    "BM_SpinProcesses/processes:1/manual_time" "1 process" 0.15
}

# paired LABEL RESULTS NAME TOOL GOAL: prints the median of the ratio counter
# of benchmark NAME, one that times the library and its floor in turn inside
# each repetition (bench/paired.h), and whether it is at most GOAL.
paired() {
  local label="$1" json="$2" name="$3" tool="$4" goal="$5" ratio
  ratio="$(python3 - "$json" "$name" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
found = [r for r in runs if r.get("run_name") == sys.argv[2] and
         r.get("aggregate_name") == "median"]
if not found:
    sys.exit("no median for " + sys.argv[2])
print("%.2f" % found[0]["ratio"])
PY
)"
  verdict "$ratio" "<=" "$goal"
  printf '%-24s %6sx %-8s goal <= %-5s %s\n' "$label" "$ratio" "$tool" "${goal}x" "$verdict"
}

# Work at its floor, to keep there: the counter update of every user beside a
# loop of bare system calls with a lock and unlock around each record (and
# the allocations it makes per record: none), and record transfers beside a
# bare lock, transfer and unlock. Each pair is timed in turn inside one
# benchmark, a run or a block of 64 transfers of each at a time: these
# figures are a few per cent apart, and the machine's speed moves by more
# than that between one repetition and the next.
floors() {
  local json
  json="$(bench users 'BM_PairedCounters|BM_AddConferenceCounterToAll')"
  paired "AddConferenceCounterToAll" "$json" BM_PairedCounters "locked loop" 1.10
  figure "AddConferenceCounterToAll" "$json" BM_AddConferenceCounterToAll allocs/record "<=" 0
  json="$(bench record_file 'BM_Paired')"
  local size
  for size in 4096 65; do
    paired "Record Read $size" "$json" "BM_PairedRead/$size" "locked pread" 1.07
    paired "Record Write $size" "$json" "BM_PairedWrite/$size" "locked pwrite" 1.07
  done
}

# Waits: 16 processes adding to one user's counter at once under the default
# policy (the longest single update, and the fairness: the updates of the
# process that made the fewest over those of the one that made the most), the
# processor time a waiter uses while it waits, and the updates per second of
# 16 processes on one hot record beside tdb's with fcntl locks on the same
# workload in the same run of bench_peers (a held read-modify-write of one
# 13-byte record each: the counter's update also looks the user's name up,
# which tdb's does not).
waits() {
  local json peers
  json="$(bench wait 'HotCounter/processes:16|WaitCpu' --benchmark_repetitions=1)"
  figure "Hot counter, 16" "$json" BM_HotCounter/processes:16/iterations:1 longest_ms "<=" 20 ms
  figure "Hot counter, 16" "$json" BM_HotCounter/processes:16/iterations:1 fairness ">=" 0.5
  figure "Waiting" "$json" BM_WaitCpu/iterations:1 cpu_share "<=" 0.05
  peers="$(bench peers '/(kovra|tdb)/hot/processes:16/' --benchmark_repetitions=1)"
  local ratio
  ratio="$(python3 - "$peers" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def rate(store):
    return next((r["ops/s"] for r in runs if "/%s/hot/" % store in r["run_name"]), 0)
mine, tdb = rate("kovra"), rate("tdb")
print("%.2f" % (mine / tdb) if tdb else "none")
PY
)"
  if [ "$ratio" = "none" ]; then
    echo "Hot record, 16: no tdb in this build (libtdb-dev), updates/s not compared"
    return
  fi
  verdict "$ratio" ">=" 2
  printf '%-24s %6sx %-8s goal >= %-5s %s\n' "Hot record, 16" "$ratio" "tdb fcntl" "2x" \
    "$verdict"
}

# The peers: every store, workload and number of processes of bench_peers
# (tdb and SQLite where they were found), with the check that no update was
# lost (the only goal here; the rest is the table of docs/speed.md).
peers() {
  local json
  json="$(bench peers 'BM_Peers' --benchmark_repetitions=1)"
  if ! python3 - "$json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
print("%-32s %10s %8s %10s %9s %5s" % ("peer", "ops/s", "p99 ms", "longest", "fairness", "lost"))
bad = 0
for r in runs:
    name = r["run_name"].replace("BM_Peers/", "").replace("/iterations:1", "")
    if r.get("error_occurred"):
        print("%-32s %s" % (name, r.get("error_message", "failed")))
        bad = 1
        continue
    print("%-32s %10.0f %8.3f %10.3f %9.2f %5d" % (name, r["ops/s"], r["p99_ms"],
          r["longest_ms"], r["fairness"], r["lost"]))
    bad = bad or r["lost"] != 0
sys.exit(bad)
PY
  then
    missed=1
  fi
}

# One record read from Python (Installation.read of NODE.DAT record 1, and
# the field read after it) beside the same read in C++ (bench_python_read):
# what the binding itself costs. No goal: a figure to watch.
python() {
  local json
  if ! cmake --build "$build" -j "$jobs" --target kovra_python kovra-mkinstall >/dev/null \
     2>&1; then
    echo "Python read: no Python module in this build (pybind11-dev, python3-dev)"
    return
  fi
  json="$(bench python_read 'BM_ReadAsPythonReads')"
  local site="$results/python-site"
  "$build/kovra-mkinstall" --quiet "$site" --nodes 1
  PYTHONPATH="$build/python" "${KOVRA_PYTHON_EXECUTABLE:-/usr/bin/python3}" - \
    "$json" "$site/node1" "$repetitions" <<'PY'
import json, statistics, sys, timeit
import kovra
runs = json.load(open(sys.argv[1]))["benchmarks"]
cpp = next(r["real_time"] for r in runs if r.get("aggregate_name") == "median")
inst = kovra.Installation(sys.argv[2])
def best(statement, number):
    times = timeit.repeat(statement, number=number, repeat=int(sys.argv[3]), globals=globals())
    return statistics.median(times) / number * 1e9
py = best('inst.read("NODE.DAT", 1)', 2000)
rec = inst.read("NODE.DAT", 1)
field = best('rec["securityLevel"]', 200000)
print("%-24s %8.2f us  C++ %.2f us  binding %.2f us (%.2fx)" % (
    "Python record read", py / 1000, cpp / 1000, (py - cpp) / 1000, py / cpp))
print("%-24s %8.3f us" % ("Python field read", field / 1000))
PY
}

# Whole-installation work on a tree grown as an installation grows
# (bench/whole_tree.sh: 7.5k files of 2 KB; with KOVRA_BENCH_WHOLE_MB set,
# also that many MB in 7.5k files), each program run as the operator runs it,
# the median of REPETITIONS runs taken in turn with the reference:
# kovra-backup and kovra-restore (its undo tree included) beside cp -a of the
# same tree followed by sync, kovra-check beside cat of every file; the most
# listings of one directory (any directory the run lists: the installation's,
# the copy's, /proc) in one run of each (getdents64 reaching the end, by
# strace -y), and a kovra run's system calls (strace -c) and time beside cat
# of its two files. The 2 GB the large set needs in all are made under
# BUILD_DIR and removed at the end.
whole() {
  cmake --build "$build" -j "$jobs" --target kovra kovra-mkinstall kovra-backup \
    kovra-restore kovra-check >/dev/null
  local work
  work="$(cd "$build" && pwd)/whole-bench"
  rm -rf "$work"
  mkdir -p "$work"
  bench/whole_tree.sh "$build/kovra-mkinstall" "$work/small" 7500 2048
  local sets=(small)
  if [ -n "${KOVRA_BENCH_WHOLE_MB:-}" ]; then
    bench/whole_tree.sh "$build/kovra-mkinstall" "$work/large" 7500 \
      $(( KOVRA_BENCH_WHOLE_MB * 1048576 / 7500 ))
    sets+=(large)
  fi
  # As bench_kovra_run places it: in the source tree, as deep as the example.
  local example="./kovra-whole-example-$$"
  rm -rf "$example"
  "$build/kovra-mkinstall" --quiet "$example" --nodes 2 --conferences 4 \
    --user "JOE SYSOP" --user "JOHN DOE" --alias JD
  sleep 0.3  # past the listings' margin, as an installation in use is
  if ! python3 - "$build" "$work" "$repetitions" "$example" "${sets[@]}" <<'PY'
import os, re, shutil, statistics, subprocess, sys, time
build, work, reps, example, sets = (sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4],
                                    sys.argv[5:])
tool = lambda name: os.path.join(build, name)
missed = False
def run(argv, out=subprocess.DEVNULL):
    t = time.perf_counter()
    subprocess.run(argv, check=True, stdout=out)
    return time.perf_counter() - t
def row(label, ratio, ref, goal):
    global missed
    ok = ratio <= goal
    missed |= not ok
    print("%-24s %6.2fx %-8s goal <= %-5s %s" % (label, ratio, ref, "%gx" % goal,
                                                 "ok" if ok else "over"))
def figure(label, value, what, goal):
    global missed
    ok = value <= goal
    missed |= not ok
    print("%-24s %7g   %-10s goal <= %-6g %s" % (label, value, what, goal, "ok" if ok else "over"))
def listings(argv):
    trace = os.path.join(work, "out", "trace")
    subprocess.run(["strace", "-f", "-y", "-e", "trace=getdents64", "-o", trace] + argv,
                   check=True, stdout=subprocess.DEVNULL)
    counts = {}
    for line in open(trace):
        m = re.search(r"getdents64\(\d+<([^>]*)>.*= 0$", line)
        if m:
            counts[m.group(1)] = counts.get(m.group(1), 0) + 1
    return max(counts.values()) if counts else 0
def cp_sync(src, dst):
    t = time.perf_counter()
    subprocess.run(["cp", "-a", src, dst], check=True)
    subprocess.run(["sync"], check=True)
    return time.perf_counter() - t
for name in sets:
    live = os.path.join(work, name)
    node = os.path.join(live, "node1")
    files = [os.path.join(d, f) for d, _, fs in os.walk(live) for f in fs]
    back, ref, rest, refr, chk, cat = [], [], [], [], [], []
    # Copies and undo trees go beside, never into a directory above the
    # installation: a directory changed a moment ago is listed again for
    # each path through it (posix_paths.h), which an operator's DEST is not.
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    bk = os.path.join(out, name + ".bk")
    run([tool("kovra-backup"), "-q", node, bk])
    for i in range(reps):
        dest = os.path.join(out, "%s.copy%d" % (name, i))
        back.append(run([tool("kovra-backup"), "-q", node, dest]))
        shutil.rmtree(dest)
        ref.append(cp_sync(live, dest))
        shutil.rmtree(dest)
        undo = os.path.join(out, "%s.undo%d" % (name, i))
        rest.append(run([tool("kovra-restore"), "-q", "--undo=" + undo, bk, node]))
        shutil.rmtree(undo)
        chk.append(run([tool("kovra-check"), node]))
        cat.append(run(["cat"] + files))
    m = statistics.median
    row("backup %s" % name, m(back) / m(ref), "cp+sync", 2)
    row("restore %s" % name, m(rest) / m(ref), "cp+sync", 3)
    row("check %s" % name, m(chk) / m(cat), "cat all", 1.5)
    if name == "small":
        time.sleep(0.2)
        dest = os.path.join(out, "listed")
        figure("backup listings", listings([tool("kovra-backup"), "-q", node, dest]),
               "most/dir", 1)
        time.sleep(0.2)
        undo = os.path.join(out, "listed.undo")
        figure("restore listings",
               listings([tool("kovra-restore"), "-q", "--undo=" + undo, bk, node]),
               "most/dir", 1)
        time.sleep(0.2)
        figure("check listings", listings([tool("kovra-check"), node]), "most/dir", 1)
example = os.path.join(example, "node1")
kovra = [tool("kovra"), example, "100"]
out = subprocess.run(["strace", "-f", "-c"] + kovra, check=True, capture_output=True,
                     text=True).stderr.strip().splitlines()
# The last line of the table: "100.00 SECONDS USECS/CALL CALLS [ERRORS] total".
figure("kovra run", int(out[-1].split()[3]), "syscalls", 210)
mine, theirs = [], []
cat = ["cat", os.path.join(example, "SYSDAT2.DAT"), os.path.join(example, "NODE.DAT")]
for i in range(max(reps, 1) * 40):
    mine.append(run(kovra))
    theirs.append(run(cat))
row("kovra run", statistics.median(mine) / statistics.median(theirs), "cat", 1.15)
sys.exit(1 if missed else 0)
PY
  then
    missed=1
  fi
  rm -rf "$work" "$example"
}

comparisons=(text_reader copy_file kovra_run user_index floors waits peers python whole)
for comparison in "${@:-${comparisons[@]}}"; do
  "$comparison"
done
exit "$missed"

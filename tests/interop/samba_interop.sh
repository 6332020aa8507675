#!/usr/bin/env bash
# Interoperability with Samba: a private smbd on 127.0.0.1 shares an example
# installation, and an SMB2 client (tests/interop/smb_lock.py, on impacket)
# takes byte-range locks on a node's NODE.DAT through the share, by its DOS
# name NODE1\NODE.DAT while the host directory is node1. Checked both ways:
#   1. while the client holds bytes 0..4095 (record 1), `kovra NODE 42` waits,
#      says so on standard error and leaves the file alone; once the client
#      unlocks, kovra finishes;
#   2. while a program on the library holds record 1 (kovra-hold-record),
#      the client's lock, read and write of those bytes are refused with a
#      lock conflict, a blocking lock stays pending, and all is granted once
#      the holder ends.
#
#   tests/interop/samba_interop.sh BUILD_DIR
#   tests/interop/samba_interop.sh KOVRA KOVRA_MKINSTALL KOVRA_HOLD_RECORD
#
# Needs the Debian packages samba and python3-impacket; run as root, it
# installs the missing ones with apt-get, otherwise it fails naming them. smbd
# is started as root (it serves each client as the guest account). Nothing is
# left behind: smbd is stopped by its process id and the temporary directory
# removed, on failure too. Exit code 0 when every check passed, 1 otherwise.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
py=/usr/bin/python3     # Debian's interpreter, the one python3-impacket serves
share=BBS
passed=0

say() { printf 'samba interop: %s\n' "$*"; }
fail() {
  printf 'samba interop: FAIL: %s\n' "$*" >&2
  say "$passed passed, 1 failed"
  exit 1
}
ok() {
  passed=$((passed + 1))
  printf 'ok %d - %s\n' "$passed" "$*"
}

# --- arguments ---------------------------------------------------------------
case $# in
  1)
    kovra="$1/kovra"
    mkinstall="$1/kovra-mkinstall"
    holder="$1/tests/interop/kovra-hold-record"
    ;;
  3) kovra="$1" mkinstall="$2" holder="$3" ;;
  *)
    echo "usage: $0 BUILD_DIR | $0 KOVRA KOVRA_MKINSTALL KOVRA_HOLD_RECORD" >&2
    exit 1
    ;;
esac
for program in "$kovra" "$mkinstall" "$holder"; do
  [ -x "$program" ] || fail "no program $program (build the project first)"
done
kovra="$(realpath "$kovra")"
mkinstall="$(realpath "$mkinstall")"
holder="$(realpath "$holder")"

# --- packages ----------------------------------------------------------------
smbd_path() { command -v smbd || { [ -x /usr/sbin/smbd ] && echo /usr/sbin/smbd; }; }
missing=()
smbd_path >/dev/null || missing+=(samba)
"$py" -c 'import impacket.smb3' 2>/dev/null || missing+=(python3-impacket)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    fail "missing Debian packages: ${missing[*]}; install them (apt-get install" \
      "${missing[*]}) or run this script as root"
  fi
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update >/dev/null ||
    fail "apt-get update failed: cannot install ${missing[*]} (no network?)"
  apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
    fail "apt-get install ${missing[*]} failed"
  smbd_path >/dev/null || fail "smbd still missing after installing samba"
  "$py" -c 'import impacket.smb3' ||
    fail "impacket still not importable by $py after installing python3-impacket"
fi
smbd="$(smbd_path)"
[ "$(id -u)" = 0 ] || fail "smbd has to be started as root (it serves each client" \
  "as the guest account); run this script as root"

# --- clean-up ----------------------------------------------------------------
tmp=""
smbd_pid=""
background=()   # every other process started here, by pid
# The parent process id of process $1 (empty when it has gone).
parent_of() {
  local rest ppid
  { read -r rest <"/proc/$1/stat"; } 2>/dev/null || return 0
  rest="${rest##*) }"
  read -r _ ppid _ <<<"$rest"
  echo "$ppid"
}
# The process ids whose parent is $1.
children_of() {
  local stat pid
  for stat in /proc/[0-9]*/stat; do
    pid="${stat#/proc/}"
    pid="${pid%/stat}"
    [ "$(parent_of "$pid")" = "$1" ] && echo "$pid"
  done
  return 0
}
# Whether process $1 is one of the smbd processes of our configuration (so
# that a process id reused since is left alone).
ours() { tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -qF -- "$tmp/smb.conf"; }
# Whether process $1 runs (a zombie does not: it has ended and waits to be
# reaped, by us or by whoever adopted it).
alive() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat="${stat##*) }"
  [ "${stat%% *}" != Z ]
}
stop_smbd() {
  [ -n "$smbd_pid" ] || return 0
  local pids pid
  # The parent and the helpers and connection servers it forked.
  pids="$smbd_pid $(children_of "$smbd_pid" | tr '\n' ' ')"
  kill -TERM "$smbd_pid" 2>/dev/null || true
  for _ in $(seq 50); do
    alive "$smbd_pid" || break
    sleep 0.1
  done
  for pid in $pids; do
    if alive "$pid" && ours "$pid"; then kill -TERM "$pid" 2>/dev/null; fi
  done
  sleep 0.2
  for pid in $pids; do
    if alive "$pid" && ours "$pid"; then
      echo "samba interop: smbd process $pid did not stop on SIGTERM; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  wait "$smbd_pid" 2>/dev/null || true
  smbd_pid=""
}
cleanup() {
  local status=$? pid
  set +e
  exec 7>&- 8>&-
  # Those not reaped yet (a reaped one's id may belong to another process).
  for pid in "${background[@]}"; do
    if [ "$(parent_of "$pid")" = $$ ]; then
      kill -TERM "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
  stop_smbd
  if [ $status -ne 0 ] && [ -n "$tmp" ] && [ -f "$tmp/log/smbd.log" ]; then
    echo "--- smbd log (last 30 lines)" >&2
    tail -n 30 "$tmp/log/smbd.log" >&2
  fi
  [ -n "$tmp" ] && rm -rf "$tmp"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- helpers -----------------------------------------------------------------
now_us() { echo "${EPOCHREALTIME/./}"; }
seconds_since() { # $1: a now_us value; prints the seconds since, to 0.1 s
  local d=$(($(now_us) - $1))
  printf '%d.%d' $((d / 1000000)) $((d % 1000000 / 100000))
}
# Waits up to $3 seconds for a line that grep's options $5 (default: the
# whole line, as a fixed string) match with $2 in file $1, while process $4
# (if given) lives.
wait_for_line() {
  local file="$1" line="$2" limit="$3" pid="${4:-}" how="${5:--xF}"
  for _ in $(seq $((limit * 10))); do
    grep -q "$how" -- "$line" "$file" 2>/dev/null && return 0
    if [ -n "$pid" ] && ! alive "$pid"; then
      grep -q "$how" -- "$line" "$file" 2>/dev/null && return 0
      return 1
    fi
    sleep 0.1
  done
  return 1
}
# Waits up to $2 seconds for process $1 to end; its exit status goes to
# $exit_status. Returns 1 when it is still running.
exit_status=""
wait_for_exit() {
  local pid="$1" limit="$2"
  for _ in $(seq $((limit * 10))); do
    alive "$pid" || break
    sleep 0.1
  done
  alive "$pid" && return 1
  exit_status=0
  wait "$pid" || exit_status=$?
  return 0
}
# The SMB client, with the lock holders' pipes closed for it. Started in the
# background as "${client_cmd[@]}" ... & so that $! is its own process id.
client_cmd=()
client() { "${client_cmd[@]}" "$@" 7>&- 8>&-; }
# The answer of one client request: its output, then " (exit N)".
client_answer() {
  local out rc=0
  out="$(client "$@" 2>>"$tmp/log/client.err")" || rc=$?
  printf '%s (exit %d)' "$out" "$rc"
}
hex_of() { od -An -tx1 -v -j "$2" -N "$3" "$1" | tr -d ' \n'; }

# --- installation and server -------------------------------------------------
tmp="$(mktemp -d /tmp/kovra-samba.XXXXXX)"
chmod 755 "$tmp"
mkdir -p "$tmp"/{lock,state,cache,pid,private,ncalrpc,binddns,log}
inst="$tmp/inst"
"$mkinstall" "$inst" --nodes 2 >"$tmp/log/mkinstall.out" 2>&1 ||
  fail "kovra-mkinstall failed: $(cat "$tmp/log/mkinstall.out")"
node="$inst/node1"
[ -f "$node/NODE.DAT" ] || fail "kovra-mkinstall made no $node/NODE.DAT"
# The guest account (nobody) reads and writes the installation.
chmod -R a+rwX "$inst"

version="$("$smbd" --version)"
write_config() {
  cat >"$tmp/smb.conf" <<EOF
# Private test server: loopback only, every directory in $tmp. Locking
# options are Samba's defaults (posix locking = yes, strict locking = auto).
[global]
  server role = standalone server
  netbios name = KOVRATEST
  workgroup = WORKGROUP
  smb ports = $port
  interfaces = 127.0.0.1
  bind interfaces only = yes
  disable netbios = yes
  server min protocol = SMB2_02
  lock directory = $tmp/lock
  state directory = $tmp/state
  cache directory = $tmp/cache
  pid directory = $tmp/pid
  private dir = $tmp/private
  ncalrpc dir = $tmp/ncalrpc
  binddns dir = $tmp/binddns
  log file = $tmp/log/smbd.log
  max log size = 0
  log level = 1
  passdb backend = tdbsam:$tmp/private/passdb.tdb
  map to guest = Bad User
  guest account = nobody
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  rpc start on demand helpers = no
  usershare path =

[$share]
  path = $inst
  read only = no
  guest ok = yes
  guest only = yes
EOF
}
free_port() {
  "$py" -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}
# Starts smbd on a free port; a port taken between the choice and the bind
# makes smbd exit, and another port is tried.
port=""
for _ in 1 2 3; do
  port="$(free_port)"
  write_config
  # Without --no-process-group: smbd makes a session of its own, and it ends
  # on SIGTERM by signalling its whole process group, which would otherwise
  # be ours.
  "$smbd" --foreground --configfile="$tmp/smb.conf" \
    </dev/null >"$tmp/log/smbd.out" 2>&1 &
  smbd_pid=$!
  for _ in $(seq 100); do
    alive "$smbd_pid" || break
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  echo "samba interop: smbd did not serve port $port:" >&2
  cat "$tmp/log/smbd.out" >&2
  stop_smbd
  port=""
done
[ -n "$port" ] || fail "smbd could not be started"
say "$version serving $inst as share $share on 127.0.0.1:$port (pid $smbd_pid)"
client_cmd=("$py" "$here/smb_lock.py" --port "$port" --share "$share")

# The DOS name in the share reaches the host's node1/NODE.DAT.
through_share="$(client 'NODE1\NODE.DAT' read 0 4096 2>"$tmp/log/client.err")" ||
  fail "cannot read NODE1\\NODE.DAT through the share: $(cat "$tmp/log/client.err")"
dialect="$(sed -n 's/^dialect //p' "$tmp/log/client.err" | head -n 1)"
[ "$through_share" = "$(hex_of "$node/NODE.DAT" 0 4096)" ] ||
  fail "NODE1\\NODE.DAT read through the share differs from $node/NODE.DAT"
ok "NODE1\\NODE.DAT in share $share is the host's node1/NODE.DAT (SMB dialect $dialect)"

# --- 1. the SMB client holds record 1; kovra waits -----------------------------
mkfifo "$tmp/client.in"
"${client_cmd[@]}" 'NODE1\NODE.DAT' hold 0 4096 <"$tmp/client.in" >"$tmp/log/hold.out" \
  2>>"$tmp/log/client.err" 8>&- &
hold_pid=$!
background+=("$hold_pid")
exec 7>"$tmp/client.in"
wait_for_line "$tmp/log/hold.out" locked 15 "$hold_pid" ||
  fail "the SMB client could not lock bytes 0..4095 of NODE1\\NODE.DAT:" \
    "$(cat "$tmp/log/hold.out" "$tmp/log/client.err")"
cp "$node/NODE.DAT" "$tmp/NODE.DAT.before"

kovra_start=$(now_us)
"$kovra" "$node" 42 >"$tmp/log/kovra.out" 2>"$tmp/log/kovra.err" 7>&- 8>&- &
kovra_pid=$!
background+=("$kovra_pid")
# kovra tells on standard error that it waits, and for what, once it finds
# the record held.
wait_for_line "$tmp/log/kovra.err" '^kovra: waiting for record 1 of .*NODE\.DAT' 15 \
  "$kovra_pid" -Ei ||
  fail "kovra did not tell within 15 s that it waits for record 1:" \
    "$(cat "$tmp/log/kovra.out" "$tmp/log/kovra.err")"
alive "$kovra_pid" ||
  fail "kovra finished while the SMB client held record 1:" \
    "$(cat "$tmp/log/kovra.out" "$tmp/log/kovra.err")"
ok "kovra waits for record 1 while the SMB client holds it, and says so on standard error"
cmp -s "$node/NODE.DAT" "$tmp/NODE.DAT.before" ||
  fail "NODE.DAT changed while the SMB client held record 1"
ok "NODE.DAT is unchanged while the SMB client holds record 1"

exec 7>&- # the client unlocks and ends
release=$(now_us)
wait_for_exit "$kovra_pid" 5 ||
  fail "kovra still running 5 s after the SMB client released record 1"
kovra_after_release="$(seconds_since "$release")"
kovra_waited="$(seconds_since "$kovra_start")"
ok "kovra finished ${kovra_after_release} s after the SMB client unlocked" \
  "(${kovra_waited} s after it started)"
expected=$'Old Node Security Level 0\nNew Node Security Level 42'
[ "$exit_status" = 0 ] && [ "$(cat "$tmp/log/kovra.out")" = "$expected" ] ||
  fail "kovra ended with exit $exit_status and output:" \
    "$(cat "$tmp/log/kovra.out" "$tmp/log/kovra.err")"
ok "kovra exited 0 printing the old level 0 and the new level 42"
# What it told the operator while it waited, if anything.
if [ -s "$tmp/log/kovra.err" ]; then sed 's/^/  kovra (standard error): /' "$tmp/log/kovra.err"; fi
wait_for_exit "$hold_pid" 5 && [ "$exit_status" = 0 ] &&
  grep -qxF unlocked "$tmp/log/hold.out" ||
  fail "the SMB client did not unlock cleanly: $(cat "$tmp/log/hold.out" "$tmp/log/client.err")"
level="$(client 'NODE1\NODE.DAT' read 167 2 2>>"$tmp/log/client.err")" ||
  fail "cannot read the security level through the share"
[ "$level" = 2a00 ] || fail "the security level through the share is $level, not 2a00 (42)"
ok "the SMB client reads kovra's level 42 through the share"

# --- 2. the library holds record 1; the SMB client is refused ------------------
mkfifo "$tmp/holder.in"
"$holder" "$node/NODE.DAT" <"$tmp/holder.in" >"$tmp/log/holder.out" 2>&1 7>&- &
holder_pid=$!
background+=("$holder_pid")
exec 8>"$tmp/holder.in"
wait_for_line "$tmp/log/holder.out" held 15 "$holder_pid" ||
  fail "kovra-hold-record did not hold record 1: $(cat "$tmp/log/holder.out")"
cp "$node/NODE.DAT" "$tmp/NODE.DAT.before"

is_conflict() { [[ "$1" =~ ^conflict\ (STATUS_LOCK_NOT_GRANTED|STATUS_FILE_LOCK_CONFLICT)\ 0x[0-9a-f]{8}(\ after\ .*)?\ \(exit\ 3\)$ ]]; }
answer="$(client_answer 'NODE1\NODE.DAT' try 0 4096)"
is_conflict "$answer" || fail "lock of bytes 0..4095 while the library holds them: $answer"
lock_status="${answer#conflict }"
lock_status="${lock_status% (exit 3)}"
ok "the SMB client's lock of bytes 0..4095 is refused: $lock_status"
answer="$(client_answer 'NODE1\NODE.DAT' try 4095 1)"
is_conflict "$answer" || fail "lock of byte 4095 while the library holds record 1: $answer"
ok "the SMB client's lock of byte 4095 alone is refused too"
answer="$(client_answer 'NODE1\NODE.DAT' try 4096 1)"
[ "$answer" = "granted (exit 0)" ] ||
  fail "lock of byte 4096, past the held record: $answer"
ok "the SMB client's lock of byte 4096, past the record, is granted"
answer="$(client_answer 'NODE1\NODE.DAT' read 0 4096)"
is_conflict "$answer" || fail "read of the held record through the share: $answer"
read_status="${answer#conflict }"
read_status="${read_status% (exit 3)}"
ok "the SMB client's read of the held record is refused: $read_status"
answer="$(client_answer 'NODE1\NODE.DAT' write 100 8)"
is_conflict "$answer" || fail "write into the held record through the share: $answer"
cmp -s "$node/NODE.DAT" "$tmp/NODE.DAT.before" ||
  fail "NODE.DAT changed while the library held record 1"
ok "the SMB client's write into the held record is refused and NODE.DAT is unchanged"

"${client_cmd[@]}" 'NODE1\NODE.DAT' wait 0 4096 >"$tmp/log/wait.out" \
  2>>"$tmp/log/client.err" 7>&- 8>&- &
wait_pid=$!
background+=("$wait_pid")
sleep 1.5
alive "$wait_pid" && [ ! -s "$tmp/log/wait.out" ] ||
  fail "a blocking lock did not stay pending while the library held record 1:" \
    "$(cat "$tmp/log/wait.out")"
ok "the SMB client's blocking lock of bytes 0..4095 stays pending"

exec 8>&- # the holder releases and ends
release=$(now_us)
wait_for_exit "$holder_pid" 5 && [ "$exit_status" = 0 ] &&
  grep -qxF released "$tmp/log/holder.out" ||
  fail "kovra-hold-record did not end cleanly: $(cat "$tmp/log/holder.out")"
wait_for_exit "$wait_pid" 5 ||
  fail "the blocking lock was not granted within 5 s of the release"
blocking_after_release="$(seconds_since "$release")"
[ "$exit_status" = 0 ] && grep -q '^granted after ' "$tmp/log/wait.out" ||
  fail "the blocking lock after the release: $(cat "$tmp/log/wait.out") (exit $exit_status)"
ok "the blocking lock is granted ${blocking_after_release} s after the holder ended" \
  "($(sed 's/^granted //' "$tmp/log/wait.out") of waiting)"
answer="$(client_answer 'NODE1\NODE.DAT' try 0 4096)"
[ "$answer" = "granted (exit 0)" ] || fail "lock of bytes 0..4095 after the holder ended: $answer"
ok "the SMB client's lock of bytes 0..4095 is granted after the holder ended"

say "observed: $version, SMB dialect $dialect; lock refused with $lock_status," \
  "read refused with $read_status; kovra waited ${kovra_waited} s and finished" \
  "${kovra_after_release} s after the client's unlock"
say "$passed passed, 0 failed"

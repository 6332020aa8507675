#!/usr/bin/env bash
# The bash completion against the built tools: options come from each tool's
# --help, values are left to the user, kovra-counters offers its commands.
#   completion_test.sh COMPLETION_SCRIPT TOOL_DIR
set -u
source "$1"
PATH="$(cd "$2" && pwd):$PATH"
cd "$(mktemp -d)" || exit 1
failures=0

# expect "WORD..." "EXPECTED REPLIES": completes the last word.
expect() {
  read -ra COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _kovra_complete "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" \
    "${COMP_WORDS[COMP_CWORD - 1]}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' ')
  if [[ $got != "$2" ]]; then
    echo "FAIL: '$1' gave '$got', expected '$2'"
    failures=$((failures + 1))
  fi
}

mkdir node1
expect "kovra-mkinstall --no" "--nodes="
expect "kovra-mkinstall --nodes = " ""
expect "kovra-mkinstall --user " ""
expect "kovra-mkinstall --ver" "--version"
expect "kovra-counters --" "--from= --help --quiet --version"
expect "kovra-counters --from 3 node1 a" "add add-all"
expect "kovra-counters no" "node1"
expect "kovra-counters node1 a" "add add-all"
expect "kovra-counters node1 show " ""
expect "kovra n" "node1"
touch NODE.DAT
expect "kovra-dump --format i" "index"
expect "kovra-dump --format = us" "users users.spm"
expect "kovra-dump N" "NODE.DAT"
expect "kovra-dump NODE.DAT n" "node1"
expect "kovra-dump --rec" "--records="
expect "kovra-check --re" "--repair"
expect "kovra-check node1 " ""
expect "kovra-check --node n" "node1"
expect "kovra-locks n" "node1"
expect "kovra-backup node1 n" "node1"
expect "kovra-backup node1 node1 " ""
expect "kovra-set node1 NO" "NODE.DAT"
expect "kovra-set node1 NODE.DAT " ""
expect "kovra-set --dr" "--dry-run"
expect "kovra-restore --undo n" "node1"
expect "kovra-restore node1 node1 " ""
expect "KOVRA node1 " ""
# Asking the tools for their options made nothing.
[[ $(ls | paste -sd' ') == "NODE.DAT node1" ]] || { echo "FAIL: completion left files: $(ls)"; failures=$((failures + 1)); }

echo "completion: $failures failed"
exit $((failures > 0))

#!/usr/bin/env bash
# Every manual page's SEE ALSO names every other program of the project, so
# that a reader who finds one finds them all (a new tool's page added is
# then missing from the others' until they name it).
#   see_also_test.sh MAN_DIR
set -u
cd "$1" || exit 1
failures=0
pages=(*.1)
for page in "${pages[@]}"; do
  see_also="$(sed -n '/^\.SH SEE ALSO/,/^\.SH/p' "$page" | sed 's/\\-/-/g')"
  for other in "${pages[@]}"; do
    [ "$other" = "$page" ] && continue
    name="${other%.1}"
    if ! grep -Eq "^\.BR $name \(1\)" <<<"$see_also"; then
      echo "$page: SEE ALSO does not name $name(1)" >&2
      failures=$((failures + 1))
    fi
  done
done
echo "${#pages[@]} pages, $failures missing references"
[ "$failures" -eq 0 ]

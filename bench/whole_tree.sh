#!/usr/bin/env bash
# Makes an installation grown as one does in use, for the whole-installation
# benchmarks (compare.sh, group whole):
#   bench/whole_tree.sh MKINSTALL DIR FILES BYTES
# kovra-mkinstall's installation in DIR with 4 nodes and FILES/3 conferences
# (an M*.HDR each in MWORK), and the rest of FILES spread over the nodes'
# NWORK directories as door programs leave them, BYTES each (random bytes,
# so that nothing compresses or dedups them).
set -euo pipefail
mk="$1" dir="$2" files="$3" bytes="$4"
nodes=4
conferences=$(( files / 3 ))
"$mk" --quiet "$dir" --nodes "$nodes" --conferences "$conferences"
python3 - "$dir" "$nodes" $(( (files - conferences) / nodes )) "$bytes" <<'PY'
import os, sys
root, nodes, per, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
block = os.urandom(min(size, 1 << 20)) if size else b""
for n in range(1, nodes + 1):
    for i in range(per):
        with open(os.path.join(root, "node%d" % n, "NWORK", "W%05d.TMP" % i), "wb") as f:
            left = size
            while left > 0:
                f.write(block[:min(left, len(block))])
                left -= min(left, len(block))
PY

"""The Python rows of bench/run.sh: a document read with kepmo.read (--start-only: the
interpreter, NumPy and kepmo started, nothing read, to take Python's start-up out of the ratio).
Prints the same counts as bench_import's first line does not: joints, frames, vertices."""
import sys

import kepmo

if sys.argv[1:2] == ["--start-only"]:
    print("started")
    sys.exit(0)
doc = kepmo.read(sys.argv[1], extended="--extended" in sys.argv[2:])
vertices = sum(0 if s.positions is None else len(s.positions) for s in doc.skins)
print(f"joints={len(doc.joints)} frames={doc.frames} skins={len(doc.skins)} vertices={vertices}")

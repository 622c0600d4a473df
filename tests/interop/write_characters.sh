#!/usr/bin/env bash
# Writes characters for the outside readers: each DOCUMENT read by the extended import and
# written again with its skins in the interchange profile (kepmo-collada convert --extended
# --character --interchange), as OUTDIR/written-NAME.
#   write_characters.sh TOOL OUTDIR DOCUMENT...
# Fails when a document cannot be converted.
set -euo pipefail
tool=$1
out=$2
shift 2
rm -rf "$out"
mkdir -p "$out"
status=0
for doc in "$@"; do
  name=$(basename "$doc")
  if ! "$tool" convert --extended --character --interchange "$doc" "$out/written-$name" >/dev/null; then
    echo "FAIL: $doc could not be written with its skins"
    status=1
  fi
done
ls "$out"
exit $status

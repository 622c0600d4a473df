#!/usr/bin/env bash
# Converts the skeletal models of Assimp's test models (BVH, X, SMD, MD5) to COLLADA with
# `assimp export`, for the peer checks of the extended import:
#   export_assimp_models.sh MODELS_DIR OUT_DIR
# OUT_DIR/<FORMAT>_<model file>.dae is the document; a model that assimp cannot convert gets
# OUT_DIR/<FORMAT>_<model file>.skipped with the reason instead. Exits 77 when the assimp tool
# is not installed, 1 when the models are missing or nothing could be converted.
set -u
models=$1
out=$2
command -v assimp >/dev/null || { echo "the assimp tool (assimp-utils) is not installed: skipped"; exit 77; }
[ -d "$models" ] || { echo "no Assimp test models in $models (assimp-testmodels)"; exit 1; }
rm -rf "$out"
mkdir -p "$out"
converted=0
shopt -s nullglob
for model in "$models"/BVH/*.bvh "$models"/X/*.x "$models"/X/*.X "$models"/SMD/*.smd "$models"/MD5/*.md5mesh; do
  format=$(basename "$(dirname "$model")")
  name="${format}_$(basename "$model")"
  if log=$(timeout 120 assimp export "$model" "$out/$name.dae" 2>&1) && [ -s "$out/$name.dae" ]; then
    converted=$((converted + 1))
  else
    rm -f "$out/$name.dae"
    reason=$(printf '%s\n' "$log" | grep -i -m1 -E 'error|fail' || true)
    echo "assimp export could not convert it: ${reason:-no document written}" > "$out/$name.skipped"
  fi
done
echo "converted $converted models into $out"
[ "$converted" -gt 0 ]

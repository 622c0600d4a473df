#!/usr/bin/env bash
# Benchmarks of the COLLADA import and export, side by side with a floor and with Assimp.
#
#   bench/run.sh [options] [small] [medium] [large]      (default: small medium)
#
# Options:
#   --polylist      generate the documents with a <polylist> instead of <triangles>
#   --no-extended   leave out the extended import: its row on each document, the table of the
#                   hexagon forms, the hostile documents and the bounds
#   --no-hostile    leave out the table of the hostile documents
#   --runs N        timed rounds, each running every command once (default: 10 small, 5 medium,
#                   3 large)
#   --rss-runs N    runs for the peak-memory measurement, median taken (default 3; 1 for large)
#   --no-build      use the binaries already in the build directory
#   --no-tool       leave out the "kepmo-collada inspect" row
#   --no-export     leave out the export table
#   --profile       also profile our import of the first document with perf (or callgrind when
#                   perf does not work) and print the top functions
#   --callgrind     profile with valgrind's callgrind instead of perf
#   --out DIR       scratch directory for documents and results (default bench/out)
#   --build DIR     build directory (default build-bench, a Release build)
#   --baseline DIR  also time the import of another build directory (of an earlier commit, say)
#                   as the row "baseline", in the same rounds
#
# KEPMO_JOBS=N builds with N parallel jobs (default: the number of cores).
# Needs hyperfine (timing) and GNU time at /usr/bin/time (peak memory). See bench/README.md.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$repo/bench/out"
build="$repo/build-bench"
sizes=()
polylist=0
with_extended=1
with_hostile=1
runs=""
rss_runs=""
do_build=1
with_tool=1
with_export=1
profile=0
baseline=""

die() { echo "bench/run.sh: $*" >&2; exit 2; }

while [ $# -gt 0 ]; do
  case "$1" in
    small|medium|large) sizes+=("$1") ;;
    --polylist) polylist=1 ;;
    --no-extended) with_extended=0 ;;
    --no-hostile) with_hostile=0 ;;
    --runs) [ $# -ge 2 ] || die "--runs needs a number"; runs=$2; shift ;;
    --rss-runs) [ $# -ge 2 ] || die "--rss-runs needs a number"; rss_runs=$2; shift ;;
    --no-build) do_build=0 ;;
    --no-tool) with_tool=0 ;;
    --no-export) with_export=0 ;;
    --profile) profile=1 ;;
    --callgrind) profile=2 ;;
    --out) [ $# -ge 2 ] || die "--out needs a directory"; out=$2; shift ;;
    --build) [ $# -ge 2 ] || die "--build needs a directory"; build=$2; shift ;;
    --baseline) [ $# -ge 2 ] || die "--baseline needs a directory"; baseline=$2; shift ;;
    -h|--help) sed -n '2,25p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument '$1' (see --help)" ;;
  esac
  shift
done
[ ${#sizes[@]} -gt 0 ] || sizes=(small medium)
for n in "$runs" "$rss_runs"; do
  [ -z "$n" ] || [[ "$n" =~ ^[1-9][0-9]*$ ]] || die "run counts must be positive integers"
done
command -v hyperfine >/dev/null || die "hyperfine is missing (Debian: apt-get install hyperfine)"
[ -x /usr/bin/time ] || die "GNU time is missing at /usr/bin/time (Debian: apt-get install time)"

# Both directories hold only generated files: each ignores itself for git.
mkdir -p "$out" "$build"
for d in "$out" "$build"; do [ -e "$d/.gitignore" ] || echo '*' > "$d/.gitignore"; done
results="$out/results.txt"
: > "$results"
say() { printf '%s\n' "$*" | tee -a "$results"; }

# ---- Build ---------------------------------------------------------------------------------
bin="$build/bench"
# The Python package (the "python" rows), for Debian's Python when it has pybind11 and NumPy.
python=/usr/bin/python3
python_build=()
if [ -x "$python" ] && "$python" -c "import pybind11, numpy" 2>/dev/null; then
  python_build=(-DKEPMO_BUILD_PYTHON=ON -DPython3_EXECUTABLE="$python")
fi
if [ $do_build -eq 1 ]; then
  echo "== building (Release) in $build" >&2
  # Release code generation, with debug information for the profiler's function names.
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG -g" \
    -DKEPMO_BUILD_BENCH=ON \
    -DKEPMO_BUILD_TESTS=OFF -DKEPMO_BUILD_TOOLS=ON "${python_build[@]}" >"$out/build.log" 2>&1 ||
    { tail -n 30 "$out/build.log" >&2; die "cmake configuration failed (see $out/build.log)"; }
  jobs=${KEPMO_JOBS:-$(nproc 2>/dev/null || echo 4)}
  # The generator and the floor must build; the rest is measured when it builds.
  cmake --build "$build" -j"$jobs" --target kepmo_bench_generate bench_floor >>"$out/build.log" 2>&1 ||
    { tail -n 30 "$out/build.log" >&2; die "the generator or the floor did not build"; }
  for t in bench_import bench_assimp_read kepmo-collada bench_writer bench_format_floor _kepmo; do
    if ! cmake --build "$build" -j"$jobs" --target "$t" >>"$out/build.log" 2>&1; then
      echo "   $t: not built (see $out/build.log)" >&2
    fi
  done
fi
generator="$bin/kepmo_bench_generate"
floor="$bin/bench_floor"
import="$bin/bench_import"
assimp="$bin/bench_assimp_read"
tool="$build/tools/kepmo-collada"
{ [ -x "$generator" ] && [ -x "$floor" ]; } || die "no generator or floor in $bin (build first)"
[ -z "$baseline" ] || [ -x "$baseline/bench/bench_import" ] || die "no bench/bench_import in $baseline"

# ---- Helpers -------------------------------------------------------------------------------
q() { printf '%q' "$1"; }

# Peak resident set size in kB of a command: the median of n runs of GNU time's %M.
peak_rss_kb() {
  local n=$1; shift
  local f="$out/.time.$$" values=() i
  for ((i = 0; i < n; i++)); do
    /usr/bin/time -f '%M' -o "$f" "$@" >/dev/null 2>&1 || true
    values+=("$(tail -n 1 "$f")")
  done
  rm -f "$f"
  printf '%s\n' "${values[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

fmt_time() {  # seconds -> "12.3 ms" / "1.23 s"
  awk -v t="$1" 'BEGIN { if (t < 1) printf "%.1f ms", t * 1000; else printf "%.2f s", t }'
}
# What an import run read ("parse=... joints=... ... weight_calls=..."), without its memory: two
# runs that read the same objects print the same.
read_counts() { [ -f "$1" ] && sed -n 's/ allocator_peak=.*//p' "$1" | grep '^parse=' | head -n 1; }
# "" when the runs of the logs $2 (the one measured) and $1 (its reference) read the same;
# else what the measured one read.
same_read() {
  local ref mine
  ref=$(read_counts "$1" || true); mine=$(read_counts "$2" || true)
  [ -n "$mine" ] && [ "$mine" = "$ref" ] || echo "read ${mine:-nothing}, not ${ref:-?}"
}
fmt_mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
fmt_mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b }'; }

# Times commands in rounds: each round runs every command once, one after the other, so that
# a machine that speeds up or slows down during the measurement does so for every command
# alike (hyperfine alone would run all of one command's runs, then all of the next one's).
# Each round runs the commands in an order of its own (shuffled, seeded by the round's number),
# so that no command always follows the same one: a process that has just ended leaves the
# next one memory in another state (cheaper or dearer to fault in, huge pages to be had or
# not), and a turning order only moves where the rounds start (every command would still come
# right after the same other one).
# Writes `csv` with a row "name,mean,stddev" (seconds) per command.
#   timed CSV LOG ROUNDS NAME... -- COMMAND...
timed() {
  local csv=$1 log=$2 rounds=$3 r i; shift 3
  local tnames=() tcmds=()
  while [ "$1" != -- ]; do tnames+=("$1"); shift; done
  shift
  tcmds=("$@")
  : >"$log"
  for ((r = 1; r <= rounds; r++)); do
    local hf=(hyperfine -N -i --runs 1 --style basic --export-csv "$csv.round$r")
    [ "$r" -eq 1 ] && hf+=(--warmup 1)
    local count=${#tnames[@]}
    for i in $(awk -v n="$count" -v seed="$r" 'BEGIN {
        srand(seed); for (i = 0; i < n; i++) p[i] = i
        for (i = n - 1; i > 0; i--) { j = int(rand() * (i + 1)); t = p[i]; p[i] = p[j]; p[j] = t }
        for (i = 0; i < n; i++) print p[i] }'); do
      hf+=(-n "${tnames[$i]}" "${tcmds[$i]}")
    done
    "${hf[@]}" >>"$log" 2>&1 || return 1
  done
  awk -F, 'FNR > 1 { n[$1]++; s[$1] += $2; ss[$1] += $2 * $2 }
    END {
      print "command,mean,stddev"
      for (k in n) {
        m = s[k] / n[k]; v = n[k] > 1 ? (ss[k] - n[k] * m * m) / (n[k] - 1) : 0
        printf "%s,%.9f,%.9f\n", k, m, (v > 0 ? sqrt(v) : 0)
      }
    }' "$csv".round* >"$csv"
  rm -f "$csv".round*
}

# Column `col` (1-based) of hyperfine's CSV row whose command name is `name`.
csv_field() { awk -F, -v n="$2" -v c="$3" 'NR > 1 && $1 == n { print $c }' "$1"; }

# ---- Documents -----------------------------------------------------------------------------
# Per size, for the scaling check (read there through namerefs).
# shellcheck disable=SC2034
declare -A doc_bytes import_mean import_rss floor_mean floor_rss assimp_mean assimp_rss
# Per size, the extended import's ratios for the bounds at the end.
declare -A python_ratio
declare -A import_ext_ratio hex_polylist_ratio hex_polygons_ratio import_ext_note hex_polylist_note hex_polygons_note
suffix=""; [ $polylist -eq 1 ] && suffix="-polylist"

say "# COLLADA benchmarks ($(date -u '+%Y-%m-%d %H:%M UTC'))"
say "machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null)"
changes=""; [ -n "$(git -C "$repo" status --porcelain 2>/dev/null || true)" ] && changes=" (with local changes)"
say "commit:  $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo '?')$changes"
say ""

for size in "${sizes[@]}"; do
  doc="$out/$size$suffix.dae"
  gen_args=(--size "$size" -o "$doc")
  [ $polylist -eq 1 ] && gen_args+=(--polylist)
  echo "== generating $doc" >&2
  announce=$("$generator" "${gen_args[@]}") || die "generating $doc failed"
  echo "$announce" > "$doc.info"
  bytes=$(stat -c %s "$doc")
  doc_bytes[$size]=$bytes
  get() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<"$announce"; }

  n=$runs
  if [ -z "$n" ]; then case $size in small) n=10 ;; medium) n=5 ;; large) n=3 ;; esac; fi
  rn=$rss_runs
  if [ -z "$rn" ]; then rn=3; [ "$size" = large ] && rn=1; fi

  # Each command first runs once on its own: a reader that fails is reported, not timed, and
  # our own import is timed even when it fails (marked), so that work in progress shows.
  names=(); cmds=(); notes=()
  rm -f "$out/$size$suffix".*.out
  add() {  # name, must-succeed (1/0), command...
    local name=$1 strict=$2; shift 2
    local log="$out/$size$suffix.$name.out" rc=0
    "$@" >"$log" 2>&1 || rc=$?
    if [ $rc -ne 0 ] && [ "$strict" = 1 ]; then
      say "   $name: failed (exit $rc): $(head -n 1 "$log")"
      return
    fi
    local note=""
    [ $rc -ne 0 ] && note="FAILED (exit $rc)"
    names+=("$name"); notes+=("$note")
    local c="" a
    for a in "$@"; do c+="$(q "$a") "; done
    cmds+=("$c")
  }
  add floor 1 "$floor" "$doc"
  if [ -x "$assimp" ]; then add assimp 1 "$assimp" "$doc"; fi
  if [ -x "$import" ]; then
    add import 0 "$import" "$doc"
    # The same import with every number converted in the calling thread.
    add import-1t 0 "$import" --threads 1 "$doc"
    # The same document read with the extended import.
    [ $with_extended -eq 1 ] && add import-ext 0 "$import" --extended "$doc"
  fi
  if [ -n "$baseline" ]; then add baseline 0 "$baseline/bench/bench_import" "$doc"; fi
  if [ $with_tool -eq 1 ] && [ -x "$tool" ]; then add inspect 0 "$tool" inspect "$doc"; fi
  # kepmo.read from Python, and Python's start-up with NumPy and kepmo imported (python-start),
  # whose time is taken out of the python row's for the bound below.
  if ls "$build"/python/kepmo/_kepmo*.so >/dev/null 2>&1; then
    add python 0 env PYTHONPATH="$build/python" "$python" "$repo/bench/python_read.py" "$doc"
    add python-start 0 env PYTHONPATH="$build/python" "$python" "$repo/bench/python_read.py" --start-only
  fi

  echo "== timing ${names[*]} on $size ($n rounds)" >&2
  csv="$out/$size$suffix.csv"
  timed "$csv" "$out/$size$suffix.hyperfine.txt" "$n" "${names[@]}" -- "${cmds[@]}" ||
    { tail -n 20 "$out/$size$suffix.hyperfine.txt" >&2; die "hyperfine failed on $doc"; }

  declare -A mean sd rss
  for i in "${!names[@]}"; do
    name=${names[$i]}
    mean[$name]=$(csv_field "$csv" "$name" 2)
    sd[$name]=$(csv_field "$csv" "$name" 3)
    # shellcheck disable=SC2086  # the command was built quoted, word by word
    eval "set -- ${cmds[$i]}"
    rss[$name]=$(peak_rss_kb "$rn" "$@")
  done

  say "## $size$suffix.dae: $(awk -v b="$bytes" 'BEGIN { printf "%.1f MB", b / 1e6 }'), $(get joints) joints, $(get keys) keys, $(get triangles) triangles, $(get positions) positions, $(get influences) influences"
  say "$(printf '%-9s %20s %11s %6s %11s %12s %10s %11s  %s' tool 'mean time' 'peak RSS' 'MB/s' 'time/floor' 'time/assimp' 'RSS/floor' 'RSS/assimp' '')"
  for i in "${!names[@]}"; do
    name=${names[$i]}
    m=${mean[$name]}; r=${rss[$name]}
    tf=$(ratio "$m" "${mean[floor]:-}"); ta=$(ratio "$m" "${mean[assimp]:-}")
    rf=$(ratio "$r" "${rss[floor]:-}"); ra=$(ratio "$r" "${rss[assimp]:-}")
    mbs=$(awk -v b="$bytes" -v t="$m" 'BEGIN { printf "%.0f", b / 1e6 / t }')
    t="$(fmt_time "$m") ± $(fmt_time "${sd[$name]}")"
    say "$(printf '%-9s %20s %11s %6s %11s %12s %10s %11s  %s' "$name" "$t" "$(fmt_mib "$r")" "$mbs" "$tf" "$ta" "$rf" "$ra" "${notes[$i]}")"
  done
  for name in import inspect; do
    [ -f "$out/$size$suffix.$name.out" ] || continue
    say "   $name said: $(head -n 3 "$out/$size$suffix.$name.out" | cut -c1-200 | tr '\n' ' ' || true)"
  done
  say ""
  for name in floor assimp import; do
    declare -n Mw="${name}_mean" Rw="${name}_rss"
    # shellcheck disable=SC2034  # namerefs: these write into <name>_mean and <name>_rss
    Mw["$size"]=${mean[$name]:-}
    # shellcheck disable=SC2034
    Rw["$size"]=${rss[$name]:-}
    unset -n Mw Rw
  done
  # kepmo.read, Python's start-up taken out, against the C++ import (bound 1.1 on medium and
  # larger documents: the copies into NumPy arrays are not the cost).
  python_ratio[$size]=""
  if [ -n "${mean[python]:-}" ] && [ -n "${mean[python-start]:-}" ] && [ -n "${mean[import]:-}" ]; then
    python_ratio[$size]=$(awk -v p="${mean[python]}" -v s="${mean[python-start]}" -v i="${mean[import]}" \
      'BEGIN { if (i <= 0) print "-"; else printf "%.2f", (p - s) / i }')
  fi
  import_ext_ratio[$size]=""
  # shellcheck disable=SC2034  # read through a nameref in the bounds below
  [ -n "${mean[import-ext]:-}" ] && import_ext_ratio[$size]=$(ratio "${mean[import-ext]}" "${mean[import]:-}")
  # A ratio only counts when both imports read the same objects.
  # shellcheck disable=SC2034
  import_ext_note[$size]=$(same_read "$out/$size$suffix.import.out" "$out/$size$suffix.import-ext.out")

  # ---- The hexagon forms, read with the extended import ------------------------------------
  # The same surface as convex hexagons (kepmo_bench_generate --hexagons): their fan triangles
  # as <triangles>, the hexagons as a <polylist> and as <polygons>; the same positions, normals,
  # texture coordinates and triangle count after triangulation. Timed in rounds of their own.
  if [ $with_extended -eq 1 ] && [ -x "$import" ]; then
    names=(); cmds=(); notes=()
    declare -A hex_doc hex_bytes
    for form in triangles polylist polygons; do
      hdoc="$out/$size-hexagons-$form.dae"
      hargs=(--size "$size" --hexagons -o "$hdoc")
      [ $form = triangles ] || hargs+=("--$form")
      echo "== generating $hdoc" >&2
      "$generator" "${hargs[@]}" >"$hdoc.info" || die "generating $hdoc failed"
      hex_doc[$form]=$hdoc
      hex_bytes[$form]=$(stat -c %s "$hdoc")
    done
    add hex-triangles-default 0 "$import" "${hex_doc[triangles]}"
    add hex-triangles 0 "$import" --extended "${hex_doc[triangles]}"
    add hex-polylist 0 "$import" --extended "${hex_doc[polylist]}"
    add hex-polygons 0 "$import" --extended "${hex_doc[polygons]}"
    echo "== timing ${names[*]} on $size ($n rounds)" >&2
    csv="$out/$size-hexagons.csv"
    timed "$csv" "$out/$size-hexagons.hyperfine.txt" "$n" "${names[@]}" -- "${cmds[@]}" ||
      { tail -n 20 "$out/$size-hexagons.hyperfine.txt" >&2; die "hyperfine failed on the hexagon forms of $size"; }
    for i in "${!names[@]}"; do
      name=${names[$i]}
      mean[$name]=$(csv_field "$csv" "$name" 2)
      sd[$name]=$(csv_field "$csv" "$name" 3)
      # shellcheck disable=SC2086  # the command was built quoted, word by word
      eval "set -- ${cmds[$i]}"
      rss[$name]=$(peak_rss_kb "$rn" "$@")
    done
    say "## $size as hexagons: $(get triangles) triangles after triangulation; <triangles> $(awk -v b="${hex_bytes[triangles]}" 'BEGIN { printf "%.1f MB", b / 1e6 }'), <polylist> $(awk -v b="${hex_bytes[polylist]}" 'BEGIN { printf "%.1f MB", b / 1e6 }') and <polygons> $(awk -v b="${hex_bytes[polygons]}" 'BEGIN { printf "%.1f MB", b / 1e6 }') of $(sed -n 's/.* polygons=\([0-9]*\).*/\1/p' "${hex_doc[polylist]}.info") faces"
    say "$(printf '%-22s %20s %11s %6s %15s  %s' row 'mean time' 'peak RSS' 'MB/s' 'time/triangles' '')"
    for i in "${!names[@]}"; do
      name=${names[$i]}
      form=${name#hex-}; form=${form%-default}
      m=${mean[$name]}
      mbs=$(awk -v b="${hex_bytes[$form]}" -v t="$m" 'BEGIN { printf "%.0f", b / 1e6 / t }')
      t="$(fmt_time "$m") ± $(fmt_time "${sd[$name]}")"
      say "$(printf '%-22s %20s %11s %6s %15s  %s' "$name" "$t" "$(fmt_mib "${rss[$name]}")" "$mbs" "$(ratio "$m" "${mean[hex-triangles]:-}")" "${notes[$i]}")"
    done
    for name in hex-triangles hex-polylist hex-polygons; do
      [ -f "$out/$size$suffix.$name.out" ] || continue
      say "   $name said: $(head -n 3 "$out/$size$suffix.$name.out" | cut -c1-200 | tr '\n' ' ' || true)"
    done
    say ""
    # shellcheck disable=SC2034  # read through a nameref in the bounds below
    hex_polylist_ratio[$size]=$(ratio "${mean[hex-polylist]:-}" "${mean[hex-triangles]:-}")
    # shellcheck disable=SC2034
    hex_polygons_ratio[$size]=$(ratio "${mean[hex-polygons]:-}" "${mean[hex-triangles]:-}")
    # The extended reading of the triangles must be the default's, and the hexagons' the same.
    hex_ref="$out/$size$suffix.hex-triangles-default.out"
    # shellcheck disable=SC2034
    hex_polylist_note[$size]=$(same_read "$hex_ref" "$out/$size$suffix.hex-triangles.out")
    [ -n "${hex_polylist_note[$size]}" ] ||
      hex_polylist_note[$size]=$(same_read "$hex_ref" "$out/$size$suffix.hex-polylist.out")
    # shellcheck disable=SC2034
    hex_polygons_note[$size]=$(same_read "$hex_ref" "$out/$size$suffix.hex-triangles.out")
    [ -n "${hex_polygons_note[$size]}" ] ||
      hex_polygons_note[$size]=$(same_read "$hex_ref" "$out/$size$suffix.hex-polygons.out")
    unset hex_doc hex_bytes
  fi
  unset mean sd rss
done

# ---- The extended import under hostile documents -------------------------------------------
# The small documents made against the extended import's costs (kepmo_bench_generate
# --hostile, tests/support/HostileDocuments.h), each read by bench_import --extended under the
# tool's default resample limit, timed in rounds of their own beside the medium document's
# extended import. A document the limit refuses is marked: it ends at the limit's failure.
if [ $with_extended -eq 1 ] && [ $with_hostile -eq 1 ] && [ -x "$import" ]; then
  size=hostile suffix_saved=$suffix suffix=""
  names=(); cmds=(); notes=()
  declare -A hostile_bytes
  medium_doc="$out/medium$suffix_saved.dae"
  if [ ! -f "$medium_doc" ]; then
    margs=(--size medium -o "$medium_doc"); [ $polylist -eq 1 ] && margs+=(--polylist)
    "$generator" "${margs[@]}" >"$medium_doc.info" || die "generating $medium_doc failed"
  fi
  hostile_bytes[medium-ext]=$(stat -c %s "$medium_doc")
  add medium-ext 0 "$import" --extended --max-resample 30000000 "$medium_doc"
  while IFS=$'\t' read -r hname _; do
    hdoc="$out/hostile-$hname.dae"
    "$generator" --hostile "$hname" -o "$hdoc" >"$hdoc.info" || die "generating $hdoc failed"
    hostile_bytes[$hname]=$(stat -c %s "$hdoc")
    add "$hname" 0 "$import" --extended --max-resample 30000000 "$hdoc"
  done < <("$generator" --hostile-list)
  n=${runs:-5}; rn=${rss_runs:-3}
  echo "== timing ${names[*]} ($n rounds)" >&2
  csv="$out/hostile.csv"
  timed "$csv" "$out/hostile.hyperfine.txt" "$n" "${names[@]}" -- "${cmds[@]}" ||
    { tail -n 20 "$out/hostile.hyperfine.txt" >&2; die "hyperfine failed on the hostile documents"; }
  declare -A mean sd rss
  say "## extended import under hostile documents (resample limit 30000000, the tool's default)"
  say "$(printf '%-14s %10s %20s %11s %13s  %s' document size 'mean time' 'peak RSS' 'time/medium' '')"
  for i in "${!names[@]}"; do
    name=${names[$i]}
    mean[$name]=$(csv_field "$csv" "$name" 2)
    sd[$name]=$(csv_field "$csv" "$name" 3)
    # shellcheck disable=SC2086  # the command was built quoted, word by word
    eval "set -- ${cmds[$i]}"
    rss[$name]=$(peak_rss_kb "$rn" "$@")
  done
  for i in "${!names[@]}"; do
    name=${names[$i]}
    note=${notes[$i]}
    [ -n "$note" ] && grep -q ':2140$' "$out/hostile.$name.out" && note="refused at the resample limit (2140)"
    [ -n "$note" ] && grep -q ':2040$' "$out/hostile.$name.out" && note="refused: not finite (2040)"
    t="$(fmt_time "${mean[$name]}") ± $(fmt_time "${sd[$name]}")"
    say "$(printf '%-14s %10s %20s %11s %13s  %s' "$name" "$(awk -v b="${hostile_bytes[$name]}" 'BEGIN { printf "%.1f kB", b / 1e3 }')" "$t" "$(fmt_mib "${rss[$name]}")" "$(ratio "${mean[$name]}" "${mean[medium-ext]:-}")" "$note")"
  done
  say ""
  unset mean sd rss hostile_bytes
  suffix=$suffix_saved
fi

# ---- Scaling medium -> large ---------------------------------------------------------------
if [ -n "${doc_bytes[medium]:-}" ] && [ -n "${doc_bytes[large]:-}" ]; then
  size_ratio=$(ratio "${doc_bytes[large]}" "${doc_bytes[medium]}")
  say "## scaling medium -> large (document size x$size_ratio; within 1.3x of it passes)"
  say "$(printf '%-9s %12s %12s %14s %14s  %s' tool 'time ratio' 'RSS ratio' 'time/size' 'RSS/size' verdict)"
  for name in import floor assimp; do
    declare -n M="${name}_mean" R="${name}_rss"
    if [ -z "${M[medium]:-}" ] || [ -z "${M[large]:-}" ]; then unset -n M R; continue; fi
    tr_=$(ratio "${M[large]}" "${M[medium]}"); rr=$(ratio "${R[large]}" "${R[medium]}")
    ts=$(ratio "$tr_" "$size_ratio"); rs=$(ratio "$rr" "$size_ratio")
    # Only our import is held to the bound; the others are shown for comparison.
    verdict=$(awk -v a="$ts" -v b="$rs" -v own="$([ $name = import ] && echo 1 || echo 0)" \
      'BEGIN { ok = a <= 1.3 && b <= 1.3; print ok ? "linear" (own ? " (pass)" : "") : "super-linear" (own ? " (FAIL)" : "") }')
    say "$(printf '%-9s %12s %12s %14s %14s  %s' "$name" "x$tr_" "x$rr" "$ts" "$rs" "$verdict")"
    unset -n M R
  done
  say ""
fi

# ---- The extended import's bounds ------------------------------------------------------------
# On the large document: the extended import at most 1.2x the default's time on the same
# document, and the hexagons as a <polylist> or as <polygons> at most 1.3x their triangles as
# <triangles>, both read with the extended import. The other sizes are shown beside it.
if [ $with_extended -eq 1 ]; then
  say "## extended import: time ratios (bounds held on the large document)"
  say "$(printf '%-8s %-46s %8s %7s  %s' size ratio value bound verdict)"
  for size in "${sizes[@]}"; do
    for row in "import_ext|extended / default import, $size$suffix.dae|1.2" \
               "hex_polylist|hexagon <polylist> / <triangles>, extended|1.3" \
               "hex_polygons|hexagon <polygons> / <triangles>, extended|1.3"; do
      IFS='|' read -r var label bound <<<"$row"
      declare -n V="${var}_ratio" N="${var}_note"
      value=${V[$size]:-} note=${N[$size]:-}
      unset -n V N
      [ -n "$value" ] || continue
      verdict=$(awk -v v="$value" -v b="$bound" -v held="$([ "$size" = large ] && echo 1 || echo 0)" \
        'BEGIN { if (v == "-") { print "not measured"; exit } ok = v + 0 <= b + 0
                 print (ok ? "within" : "above") (held ? (ok ? " (pass)" : " (FAIL)") : "") }')
      # Imports that did not read the same objects are not compared.
      [ -z "$note" ] || verdict="not comparable: $note"
      say "$(printf '%-8s %-46s %8s %7s  %s' "$size" "$label" "x$value" "x$bound" "$verdict")"
    done
  done
  say ""
fi

# ---- The Python package's bound --------------------------------------------------------------
# kepmo.read (python minus python-start) at most 1.1x bench_import's time, held on the medium
# and large documents.
if [ -n "${python_ratio[*]}" ]; then
  say "## Python: kepmo.read against the C++ import (bound held on medium and large)"
  say "$(printf '%-8s %-46s %8s %7s  %s' size ratio value bound verdict)"
  for size in "${sizes[@]}"; do
    value=${python_ratio[$size]:-}
    [ -n "$value" ] || continue
    verdict=$(awk -v v="$value" -v held="$([ "$size" = small ] && echo 0 || echo 1)" \
      'BEGIN { if (v == "-") { print "not measured"; exit } ok = v + 0 <= 1.1
               print (ok ? "within" : "above") (held ? (ok ? " (pass)" : " (FAIL)") : "") }')
    say "$(printf '%-8s %-46s %8s %7s  %s' "$size" "(python - python-start) / import, $size$suffix.dae" "x$value" "x1.1" "$verdict")"
  done
  say ""
fi

# ---- Export --------------------------------------------------------------------------------
if [ $with_export -eq 1 ]; then
  writer="$bin/bench_writer"
  format_floor="$bin/bench_format_floor"
  if [ -x "$writer" ] && [ -x "$format_floor" ]; then
    echo "== timing the export" >&2
    wdoc="$out/writer.dae"
    wn=${runs:-5}
    wrn=${rss_runs:-3}
    ok=1
    "$writer" "$wdoc" >"$out/export.writer.out" 2>&1 || ok=0
    "$format_floor" >"$out/export.format_floor.out" 2>&1 || ok=0
    if [ $ok -eq 1 ]; then
      timed "$out/export.csv" "$out/export.hyperfine.txt" "$wn" format_floor writer -- \
        "$(q "$format_floor")" "$(q "$writer") $(q "$wdoc")" || die "hyperfine failed on the export"
      fm=$(csv_field "$out/export.csv" format_floor 2); wm=$(csv_field "$out/export.csv" writer 2)
      fr=$(peak_rss_kb "$wrn" "$format_floor"); wr=$(peak_rss_kb "$wrn" "$writer" "$wdoc")
      say "## export: $(head -n 1 "$out/export.writer.out")"
      say "$(printf '%-13s %20s %11s %11s' tool 'mean time' 'peak RSS' 'time/floor')"
      say "$(printf '%-13s %20s %11s %11s' format_floor "$(fmt_time "$fm") ± $(fmt_time "$(csv_field "$out/export.csv" format_floor 3)")" "$(fmt_mib "$fr")" 1.00)"
      say "$(printf '%-13s %20s %11s %11s' writer "$(fmt_time "$wm") ± $(fmt_time "$(csv_field "$out/export.csv" writer 3)")" "$(fmt_mib "$wr")" "$(ratio "$wm" "$fm")")"
      say "   format_floor said: $(head -n 1 "$out/export.format_floor.out")"
      rm -f "$wdoc"
    else
      say "## export: not measured: $(head -n 1 "$out/export.writer.out" "$out/export.format_floor.out" | tr '\n' ' ')"
    fi
    say ""
    # The character: each document imported once, then written with its motion alone and with
    # its skins (SetSkins), in turn, in one process. Writing the skins takes at most 1.5x the
    # time per written byte of the motion alone (the skins' part: the difference of the two
    # documents' times and sizes); the bound is held on the large document.
    say "## export of the character: the skins' time per written byte against the motion's (bound held on the large document)"
    say "$(printf '%-8s %12s %12s %13s %13s %8s %7s  %s' size motion skins 'ns/B motion' 'ns/B skins' ratio bound verdict)"
    for size in "${sizes[@]}"; do
      doc="$out/$size$suffix.dae"
      [ -f "$doc" ] || continue
      cn=${runs:-3}
      if line=$("$writer" --character "$doc" "$out" "$cn" 2>"$out/export.character.$size.err"); then
        echo "$line" >"$out/export.character.$size.out"
        field() { awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }' <<<"$line"; }
        mb=$(field motion_bytes); cb=$(field character_bytes); ratio_=$(field ratio)
        verdict=$(awk -v v="$ratio_" -v held="$([ "$size" = large ] && echo 1 || echo 0)" \
          'BEGIN { ok = v + 0 <= 1.5; print (ok ? "within" : "above") (held ? (ok ? " (pass)" : " (FAIL)") : "") }')
        say "$(printf '%-8s %12s %12s %13s %13s %8s %7s  %s' "$size" "$(fmt_mb "$mb")" "$(fmt_mb "$((cb - mb))")" \
          "$(field ns_per_motion_byte)" "$(field ns_per_skin_byte)" "x$ratio_" x1.5 "$verdict")"
      else
        say "$(printf '%-8s not measured: %s' "$size" "$(head -n 1 "$out/export.character.$size.err")")"
      fi
    done
    say ""
  else
    say "## export: not measured (bench_writer or bench_format_floor not built)"
    say ""
  fi
fi

# ---- Profile -------------------------------------------------------------------------------
if [ $profile -ne 0 ] && [ -x "$import" ]; then
  doc="$out/${sizes[0]}$suffix.dae"
  say "## where our import's time goes (${sizes[0]}$suffix.dae)"
  rm -f "$out/perf.data"
  # perf exits with the program's status: whether it recorded shows in its data file.
  if [ $profile -eq 1 ] && command -v perf >/dev/null; then
    perf record -q --call-graph dwarf -F 20000 -o "$out/perf.data" -- "$import" "$doc" >/dev/null 2>&1 || true
  fi
  if [ -s "$out/perf.data" ]; then
    say "perf, self time (top 25):"
    perf report -i "$out/perf.data" --no-children --stdio --sort symbol -q -g none 2>/dev/null |
      grep -E '^ +[0-9]' | sed 's/ *- *- *$//' | head -n 25 | cut -c1-160 | tee -a "$results" || true
    say "perf, inclusive time (top 40):"
    perf report -i "$out/perf.data" --children --stdio --sort symbol -q -g none 2>/dev/null |
      grep -E '^ +[0-9]' | sed 's/ *- *- *$//' | head -n 40 | cut -c1-160 | tee -a "$results" || true
  elif command -v valgrind >/dev/null; then
    valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" "$import" "$doc" >/dev/null 2>&1 || true
    say "callgrind, inclusive cost (top 40):"
    callgrind_annotate --inclusive=yes "$out/callgrind.out" 2>/dev/null | grep -E '^ *[0-9,]+ ' | head -n 40 | cut -c1-160 | tee -a "$results" || true
  else
    say "   neither perf nor valgrind is available"
  fi
  say ""
fi

echo "== results in $results" >&2

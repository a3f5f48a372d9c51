#!/usr/bin/env bash
# Runs the fuzz programs of a fuzz build (make fuzz builds them) for FUZZ_SECONDS each, several
# at once, and prints executions and findings per program.
#
#   fuzz/run.sh [BUILD_DIR]            (default build-fuzz)
#
# Environment:
#   FUZZ_SECONDS   time per program (60)
#   FUZZ_PARALLEL  programs run at once (half the cores, at least 1)
#   FUZZ_WORKERS   processes per program (1)
#   FUZZ_TARGETS   the programs to run (every one that is built)
#   FUZZ_CORPORA   the shared corpora (../shared/corpora beside the project)
#
# Each program's own corpus (what it finds) and its findings stay in the build directory:
# BUILD_DIR/fuzz-work/<program>/{corpus,artifacts,log}. The shared corpora and the kept
# crashers (tests/regress/<program>) are read as seeds only: libFuzzer writes new inputs into
# its first corpus directory, which is always the program's own.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build-fuzz}" && pwd)"
seconds="${FUZZ_SECONDS:-60}"
cores="$(nproc)"
parallel="${FUZZ_PARALLEL:-$(( cores / 2 > 0 ? cores / 2 : 1 ))}"
workers="${FUZZ_WORKERS:-1}"
corpora="${FUZZ_CORPORA:-$root/../shared/corpora}"
work="$build/fuzz-work"

# Seed directories of each program, relative to the shared corpora: the format's files for
# the handler, save and index programs of a format.
seeds_of() {
  case "${1#fuzz_*_}" in
    bmp) echo "bmpsuite/g bmpsuite/q bmpsuite/b bmpsuite/x" ;;
    png) echo "pngsuite" ;;
    jpeg) echo "jpeg-turbo-testimages" ;;
    gif) echo "gif-suite/gifs" ;;
    tiff) echo "tiff-libtiff/images" ;;
    webp) echo "webp-test-data" ;;
    ico) echo "ico" ;;
    pnm) echo "pnm" ;;
    tga) echo "tga-image-rs" ;;
    heif) echo "heif-libheif heif-pillow-heif avif-av1-avif avif-link-u" ;;
    jxl) echo "jxl-conformance" ;;
    *) echo "" ;;
  esac
}

# The index programs read an image index before the file: their seeds are the format's files
# (up to 1 MiB, 400 of them) behind the indices 0, 1, 2 and 7, made in the program's work folder.
indexed_seeds() {
  local out="$1"; shift
  rm -rf "$out"
  mkdir -p "$out"
  local n=0 f
  for d in "$@"; do
    while IFS= read -r -d '' f; do
      [ "$n" -lt 400 ] || break
      n=$((n + 1))
      for i in 0 1 2 7; do
        { printf "\\$(printf '%03o' "$i")"; cat "$f"; } >"$out/$n-$i"
      done
    done < <(find "$d" -type f -size -1024k -print0 | sort -z)
  done
}

handlers="bmp png jpeg gif tiff webp ico pnm tga qoi heif jxl"
all=""
for f in $handlers; do all="$all fuzz_handler_$f"; done
all="$all fuzz_codec_rle fuzz_codec_huffman fuzz_handler_list"
for f in $handlers; do all="$all fuzz_save_$f"; done
for f in $handlers; do all="$all fuzz_index_$f"; done
all="$all fuzz_profile fuzz_file_stream"
targets=()
for t in ${FUZZ_TARGETS:-$all}; do
  if [ -x "$build/bin/$t" ]; then targets+=("$t"); else echo "fuzz: $t is not built, skipped" >&2; fi
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no fuzz program in $build/bin (make fuzz builds them)" >&2; exit 2; }

run_one() {
  local t="$1" dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  local dirs=("$dir/corpus") formats=()
  for s in $(seeds_of "$t"); do [ -d "$corpora/$s" ] && formats+=("$corpora/$s"); done
  if [[ "$t" == fuzz_index_* ]]; then
    if [ ${#formats[@]} -gt 0 ]; then indexed_seeds "$dir/seeds" "${formats[@]}"; dirs+=("$dir/seeds"); fi
  else
    dirs+=("${formats[@]}")
  fi
  [ -d "$root/tests/regress/$t" ] && dirs+=("$root/tests/regress/$t")
  [ -d "$root/fuzz/seeds/$t" ] && dirs+=("$root/fuzz/seeds/$t")
  local began=$SECONDS
  # Fork mode goes on after a finding, so one run collects them all. Inputs that take longer
  # than 30 s, or more than 2.5 GB, count as findings.
  "$build/bin/$t" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 \
    -artifact_prefix="$dir/artifacts/" "${dirs[@]}" >"$dir/log" 2>&1 || true
  echo $((SECONDS - began)) >"$dir/seconds"
}

echo "fuzz: ${#targets[@]} programs, ${seconds} s each, ${parallel} at once, ${workers} process(es) each"
running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-22s %10s %8s %s\n' program executions seconds findings
for t in "${targets[@]}"; do
  dir="$work/$t"
  # Fork mode reports its running total in the progress lines ("#N: cov: ...").
  execs="$(grep -o '^#[0-9]*:' "$dir/log" | tail -1 | tr -d '#:')"
  findings="$(find "$dir/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)"
  printf '%-22s %10s %8s %s\n' "$t" "${execs:-?}" "$(cat "$dir/seconds" 2>/dev/null || echo ?)" "$findings"
  if [ "$findings" -gt 0 ]; then
    status=1
    find "$dir/artifacts" -type f | sed 's/^/    /'
  fi
done
exit "$status"

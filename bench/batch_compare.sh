#!/usr/bin/env bash
# Batch conversions side by side: `pxl convert --jobs N` against ImageMagick and `vips copy`,
# each run once a file under `xargs -P N`, over 500 small and 50 large files (symbolic links to
# the bench pictures), PNG -> JPEG and JPEG -> PNG. Prints a Markdown table: median wall-clock
# seconds over the rounds (the contenders in an order drawn anew each round), the cores each
# kept busy (children's user + system time over wall-clock) and pxl's ratio to each.
#   batch_compare.sh PXL MAGICK VIPS PICTURES WORK ROUNDS JOBS [SMALL_FILES LARGE_FILES]
set -euo pipefail
pxl=$1 magick=$2 vips=$3 pictures=$4 work=$5 rounds=$6 jobs=$7
small_files=${8:-500} large_files=${9:-50}

rm -rf "$work"
mkdir -p "$work"
# Inputs: NAME COUNT SOURCE EXT.
make_inputs() {
  mkdir -p "$work/in-$1"
  for ((i = 0; i < $2; ++i)); do ln -s "$3" "$work/in-$1/$(printf 'f%04d' "$i").$4"; done
}
make_inputs small-png "$small_files" "$pictures/small.png" png
make_inputs large-jpg "$large_files" "$pictures/big.jpg" jpg

# One timed run: CONTENDER INPUT-DIR TO-EXT; prints "wall cpu" in seconds.
run() {
  local out=$work/out-$1 t
  rm -rf "$out"
  mkdir -p "$out"
  case $1 in
    pxl) { /usr/bin/time -o "$work/time" -f '%e %U %S' "$pxl" convert --jobs "$jobs" --to "$3" --out-dir "$out" --force \
                 "$2"/* >/dev/null 2>&1; } ;;
    magick) { ls "$2" >"$work/list"
                   /usr/bin/time -o "$work/time" -f '%e %U %S' xargs -a "$work/list" -P "$jobs" -I{} \
                     sh -c 'f=$1; exec "$2" "$3/$f" "$4/${f%.*}.$5"' _ {} "$magick" "$2" "$out" "$3" >/dev/null 2>&1; } ;;
    vips) { ls "$2" >"$work/list"
                 /usr/bin/time -o "$work/time" -f '%e %U %S' xargs -a "$work/list" -P "$jobs" -I{} \
                   sh -c 'f=$1; exec "$2" copy "$3/$f" "$4/${f%.*}.$5"' _ {} "$vips" "$2" "$out" "$3" >/dev/null 2>&1; } ;;
  esac
  t=$(tail -n 1 "$work/time")
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' <<<"$t"
  # Every input must have given an output.
  [ "$(ls "$out" | wc -l)" -eq "$(ls "$2" | wc -l)" ] || echo "batch: $1 left files out of $2" >&2
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo "### Batch conversion: pxl convert --jobs $jobs against xargs -P $jobs"
echo
echo "Median wall-clock seconds over $rounds rounds (contenders in an order drawn each round) for the"
echo "whole batch; cores = children's CPU time ÷ wall-clock; ÷ = pxl ÷ the contender. ImageMagick"
echo "and vips run once a file under \`xargs -P $jobs\` (one \`sh\` a file names the output)."
echo
echo "| Batch | pxl s | cores | ImageMagick s | cores | vips s | cores | ÷ImageMagick | ÷vips |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
for batch in "small-png jpg $small_files small PNG → JPEG" "large-jpg png $large_files large JPEG → PNG"; do
  read -r dir to count label <<<"$batch"
  declare -A wall=() cpu=()
  for ((r = 0; r < rounds; ++r)); do
    for c in $(printf '%s\n' pxl magick vips | shuf); do
      read -r w u < <(run "$c" "$work/in-$dir" "$to")
      wall[$c]+="$w " cpu[$c]+="$u "
    done
  done
  row="| $count $label"
  declare -A med=()
  for c in pxl magick vips; do
    med[$c]=$(tr ' ' '\n' <<<"${wall[$c]}" | grep . | median)
    mc=$(tr ' ' '\n' <<<"${cpu[$c]}" | grep . | median)
    row+=" | ${med[$c]} | $(awk -v c="$mc" -v w="${med[$c]}" 'BEGIN { printf "%.2f", (w > 0 ? c / w : 0) }')"
  done
  for c in magick vips; do
    row+=" | $(awk -v a="${med[pxl]}" -v b="${med[$c]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  done
  echo "$row |"
  unset wall cpu med
done
echo

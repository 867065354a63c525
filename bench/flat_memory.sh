#!/bin/sh
# Peak RSS as the input grows with the same open front: marching-squares
# segment streams (bench/gen_segments) of a synthetic surface whose
# contours all run the length of the grid, so every one stays open until
# the last row. The same width (2000 contours open at once), 1 M and 10 M
# segments (10x the length); tqb -> tqb and tqb -> shp (the segments
# chained into polylines). Prints both peaks and their ratio per output.
# What still grows is the longest polyline, which a writer gets whole
# (about 100 bytes a point over the chainer, the writer and its buffers).
#   bench/flat_memory.sh [build dir]   (default: build; needs /usr/bin/time)
# BENCH_DIR (default ${TMPDIR:-/tmp}/dorvex-flat) holds grids and outputs.
set -eu
build=${1:-build}
work=${BENCH_DIR:-${TMPDIR:-/tmp}/dorvex-flat}
mkdir -p "$work"
cmake --build "$build" --target dorvex gen_segments -j 4 >/dev/null
dorvex=$(cd "$build" && pwd)/dorvex
gen=$(cd "$build" && pwd)/gen_segments
cols=2000

# A surface rising one unit per column, with a wave along the rows: at
# interval 1 each level crosses every row once.
grid() {  # rows, output
  awk -v cols="$cols" -v rows="$1" 'BEGIN {
    printf "ncols %d\nnrows %d\nxllcorner 0\nyllcorner 0\ncellsize 10\n", cols, rows
    for (r = 0; r < rows; r++) {
      line = ""
      for (c = 0; c < cols; c++) line = line sprintf("%.3f ", c + 4 * sin(r / 9 + c / 37))
      print line
    }
  }' >"$2"
}

for rows in 400 4000; do
  [ -f "$work/flat_$rows.tqb" ] && continue
  grid "$rows" "$work/flat_$rows.asc"
  "$gen" "$work/flat_$rows.asc" 1 "$work/flat_$rows.tqb" 2>"$work/flat_$rows.txt"
  rm -f "$work/flat_$rows.asc"
done

peak() {  # input, output: sets kb and secs
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$dorvex" -i "$1" -o "$2" -seg 1 2>/dev/null
  secs=$(awk '{print $1}' "$work/time.txt")
  kb=$(awk '{print $2}' "$work/time.txt")
}

cat "$work/flat_400.txt" "$work/flat_4000.txt"
printf "%-6s %14s %14s %8s %10s %10s\n" output "RSS 1M KB" "RSS 10M KB" ratio "s 1M" "s 10M"
for out in tqb shp; do
  peak "$work/flat_400.tqb" "$work/out_small.$out"
  kb1=$kb s1=$secs
  peak "$work/flat_4000.tqb" "$work/out_large.$out"
  awk -v o="$out" -v a="$kb1" -v b="$kb" -v s="$s1" -v t="$secs" \
    'BEGIN { printf "%-6s %14d %14d %8.3f %10.2f %10.2f\n", o, a, b, b / a, s, t }'
done

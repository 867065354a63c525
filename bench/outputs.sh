#!/bin/sh
# Runs a fixed set of conversions over the sample and the fixtures and prints
# one checksum line per output file, so that two builds can be compared:
#   bench/outputs.sh build/dorvex > before.sums   (then after, and diff)
set -eu
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
shp=$top/tests/data/topobathy/topobathy_contours.shp
xyzm=$top/tests/data/topobathy_xyzm/contours_xyzm.shp
tqa=$top/examples/contours.tqa
run() { "$bin" "$@" 2>>messages.txt || echo "exit $? for $*" >>messages.txt; }
for len in 0 10000; do
  lenopt="-len $len"; [ "$len" = 0 ] && lenopt="-seg 1"
  for out in tqa tqb poly shp kml; do
    run -i "$shp" -o "shp_$len.$out" $lenopt
    run -i "$tqa" -o "tqa_$len.$out" $lenopt
    run -i "$xyzm" -o "xyzm_$len.$out" $lenopt
  done
  run -i "tqa_0.tqb" -o "tqb_$len.tqa" $lenopt
  run -i "tqa_0.poly" -o "poly_$len.tqa" $lenopt
  run -i "tqa_0.tqb" -o "compact_$len.tqa" $lenopt -compact
done
for f in "$top"/tests/data/tqa/*.tqa "$top"/tests/data/tqb/*.tqb; do
  b=$(basename "$f")
  run -i "$f" -o "fixture_$b.tqa" -seg 1
  run -i "$f" -o "fixture_$b.kml" -seg 1
done
sha256sum $(ls | sort)

#!/bin/sh
# Throughput and peak memory of shp -> shp and shp -> kml cleaning of a
# contour shapefile of about 6 M vertices, next to ogr2ogr copying the same
# file to a shapefile and to KML on the same machine in the same run.
#   bench/bench_shp.sh [build dir]   (needs /usr/bin/time; ogr2ogr optional)
# The input is made by dorvex itself from the synthetic contour stream of
# gen_contours (closed and open contours, a third of them short scraps).
set -eu
build=${1:-build}
work=${BENCH_DIR:-${TMPDIR:-/tmp}/dorvex-bench-shp}
segments=${BENCH_SEGMENTS:-6000000}
mkdir -p "$work"
cmake --build "$build" --target dorvex gen_contours -j 2 >/dev/null

big="$work/contours$segments.shp"
if [ ! -f "$big" ]; then
  "$build/gen_contours" "$segments" > "$work/contours.tqa"
  "$build/dorvex" -i "$work/contours.tqa" -o "$big" -seg 1 2>/dev/null
  rm -f "$work/contours.tqa"
fi
size() { wc -c < "$1"; }
records=$(( ($(size "${big%.shp}.shx") - 100) / 8 ))
# Every record of a dorvex shapefile is 8 + 80 + 32 * points bytes.
vertices=$(( ($(size "$big") - 100 - 88 * records) / 32 ))
echo "input: $big, $records polylines, $vertices vertices, $(size "$big") bytes"

measure() {  # label, command...
  label=$1
  shift
  /usr/bin/time -v "$@" 2>"$work/time.txt" >/dev/null || { cat "$work/time.txt"; return 1; }
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]; print s}' "$work/time.txt")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  awk -v l="$label" -v s="$secs" -v b="$(size "$big")" -v n="$vertices" -v r="$rss" 'BEGIN {
    if (s <= 0) s = 0.001;
    printf "%-34s %7.2f s %8.1f MB/s %11.0f vertices/s   peak RSS %7d KB\n", l, s, b/s/1e6, n/s, r }'
}

rm -f "$work"/out.* "$work"/ogr.*
measure "dorvex shp -> shp (-len 50)" "$build/dorvex" -i "$big" -o "$work/out.shp" -len 50
measure "dorvex shp -> kml (-len 50)" "$build/dorvex" -i "$big" -o "$work/out.kml" -len 50
if command -v ogr2ogr >/dev/null 2>&1; then
  measure "ogr2ogr -f \"ESRI Shapefile\"" ogr2ogr -f "ESRI Shapefile" "$work/ogr.shp" "$big"
  measure "ogr2ogr -f KML" ogr2ogr -f KML "$work/ogr.kml" "$big"
else
  echo "ogr2ogr not installed: no comparison"
fi

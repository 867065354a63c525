#!/bin/sh
# Wall time and peak memory of shp -> gpkg, shp -> fgb and shp -> geojsons
# through dorvex's GDAL writers, next to ogr2ogr converting the same input
# on the same machine in the same run (one run each); then dorvex's peak
# memory at two input sizes, which should be the same (flat).
#   bench/bench_ogr.sh [build dir]   (needs /usr/bin/time; ogr2ogr optional)
# Inputs are made by dorvex itself from gen_contours' synthetic stream, in a
# scratch directory (BENCH_DIR, default under /tmp), with a UTM .prj so that
# GeoJSON is reprojected to WGS 84 by both programs.
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
work=${BENCH_DIR:-${TMPDIR:-/tmp}/dorvex-bench-ogr}
segments=${BENCH_SEGMENTS:-3000000}
mkdir -p "$work"
cmake --build "$build" --target dorvex dorvex-gdal gen_contours -j 2 >/dev/null

make_input() {  # segments -> path of a shapefile of about that many segments
  shp="$work/contours$1.shp"
  if [ ! -f "$shp" ]; then
    "$build/gen_contours" "$1" > "$work/contours.tqa"
    "$build/dorvex" -i "$work/contours.tqa" -o "$shp" -seg 1 2>/dev/null
    rm -f "$work/contours.tqa"
  fi
  cp "$here/../examples/topobathy/topobathy_contours.prj" "${shp%.shp}.prj"
  echo "$shp"
}

measure() {  # label, command...: one line of wall seconds and peak RSS
  label=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" ||
    { cat "$work/err.txt"; return 1; }
  read -r secs rss < "$work/time.txt"
  printf "%-40s %8.2f s   peak RSS %8d KB\n" "$label" "$secs" "$rss"
}

big=$(make_input "$segments")
records=$(( ($(wc -c < "${big%.shp}.shx") - 100) / 8 ))
echo "input: $big, $records polylines, $(wc -c < "$big") bytes"

rm -f "$work"/out.* "$work"/ogr.*
for ext in gpkg fgb geojsons; do
  measure "dorvex shp -> $ext (-seg 1)" "$build/dorvex" -i "$big" -o "$work/out.$ext" -seg 1
done
measure "dorvex -iogr shp -> geojsons (-seg 1)" \
  "$build/dorvex" -iogr -i "$big" -o "$work/out2.geojsons" -seg 1
if command -v ogr2ogr >/dev/null 2>&1; then
  measure "ogr2ogr -f GPKG" ogr2ogr -f GPKG "$work/ogr.gpkg" "$big"
  measure "ogr2ogr -f FlatGeobuf" ogr2ogr -f FlatGeobuf "$work/ogr.fgb" "$big"
  measure "ogr2ogr -f FlatGeobuf (no index)" \
    ogr2ogr -f FlatGeobuf -lco SPATIAL_INDEX=NO "$work/ogr2.fgb" "$big"
  measure "ogr2ogr -f GeoJSONSeq" ogr2ogr -f GeoJSONSeq "$work/ogr.geojsons" "$big"
else
  echo "ogr2ogr not installed: no comparison"
fi

# Flat memory: the same run on a quarter of the input.
small=$(make_input $((segments / 4)))
for shp in "$small" "$big"; do
  n=$(( ($(wc -c < "${shp%.shp}.shx") - 100) / 8 ))
  measure "dorvex shp -> gpkg, $n polylines" "$build/dorvex" -i "$shp" -o "$work/out.gpkg" -seg 1
done
rm -f "$work"/out* "$work"/ogr*

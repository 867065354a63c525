#!/bin/sh
# dorvex side by side with its peers, in one run on one machine: wall time
# and peak RSS (medians of several runs) and their ratios, for
#   1. filter: shp -> shp, keep length >= 500, vs ogr2ogr plain copy,
#      vs ogr2ogr with a SQLite ST_Length filter and vs cat of the files;
#   2. KML of the kept contours vs ogr2ogr -f KML of the same contours;
#   3. tqb -> tqb, -len 500, vs cp, cat > out and dd bs=64k of the file
#      (also with conv=fsync: the sync dorvex does at its commit);
#   4. join: a marching-squares segment stream (bench/gen_segments) ->
#      keep length >= 1000, tqb out and shapefile out, and the same
#      segments as a soup of two-point lines in a shapefile with -join
#      (and with -snap 0.01), vs each peer's recipe: GDAL's SQLite
#      LineMerge(ST_Collect(geometry)) grouped by level (a GDAL user's
#      recipe) and over all lines at once, mapshaper -dissolve, PostGIS
#      ST_LineMerge(ST_Collect(geom)) per level and over all lines on a
#      private server (the load with ogr2ogr a row of its own, in no
#      ratio); the soup as a GeoPackage with -join vs both LineMerge
#      recipes reading the GeoPackage;
#   5. tiles: the contours cut at every TILE m (default 1000) tile edge,
#      pieces ordered tile by tile, -join -len 500, vs GDAL's LineMerge
#      per level (the pieces' z) and global (all must keep what job 1
#      keeps of the whole contours);
#   6. many tiles: the DEM upsampled to 12.5 m, cut into 16 x 16 tiles,
#      each contoured by gdal_contour into a GeoPackage of its own (256
#      files), joined into one GeoPackage with -len 500: dorvex -j 1, 4,
#      8, 16, the partitioned run (4 partitions on GNU parallel, then the
#      final run over their edges) vs ogrmerge.py + GDAL's LineMerge;
#   7. filter: the contours as a GeoPackage -> GeoPackage, -len 500, vs
#      ogr2ogr's plain copy of the same file, and that copy synced (as
#      durable as dorvex's commit);
#   8. -join memory as the input grows: the tile pieces of job 5, 4 and 16
#      copies of them one after another, and the pieces with their ends
#      moved apart so that none meets another: peak RSS and time against
#      the 1x run.
#   9. scaling: the soup shapefile with -join -len 1000 at 1x, 4x and 16x
#      (the DEM mirrored into 2 x 2 and 4 x 4 copies of itself, contoured
#      as the 1x soup is; 16x in four shapefiles of the 4x size, each size
#      read as a list): dorvex's time and peak memory against the 1x.
# Every tool must keep the same number of polylines, and where the output
# is a shapefile or a table the same total length to 1e-9; the script
# checks both.
#   bench/compare.sh [build dir]   (default: build)
# Settings: RUNS (default 5), TILE (default 1000), SLOW_RUNS for the peers that take a minute
# (default RUNS), BENCH_DIR (default /tmp/dorvex-bench) for the inputs,
# the outputs and mapshaper (npm install into BENCH_DIR/node when missing).
# ONLY=6 or ONLY=8 runs that job alone (with the inputs it needs); SCALES
# (default "4 16") the larger soups of job 9 (about 2.5 and 10 GB). Needs
# gdal-bin, python3-gdal with numpy, python-matplotlib-data (the Jacksboro
# DEM), npm, GNU parallel (job 6), postgresql with postgis (the PostGIS
# rows; skipped without them) and /usr/bin/time.
set -eu
build=${1:-build}
runs=${RUNS:-5}
slow_runs=${SLOW_RUNS:-$runs}
work=${BENCH_DIR:-/tmp/dorvex-bench}
dem_npz=${DEM_NPZ:-/usr/share/matplotlib/mpl-data/sample_data/jacksboro_fault_dem.npz}
mkdir -p "$work"
work=$(cd "$work" && pwd)
cmake --build "$build" --target dorvex gen_segments -j 8 >/dev/null
dorvex=$(cd "$build" && pwd)/dorvex
gen=$(cd "$build" && pwd)/gen_segments
py=/usr/bin/python3

# --- inputs -------------------------------------------------------------
# Contours: the DEM in UTM 17N at 25 m, every 2 m (about 13 k lines, 6 M
# vertices). Segments: the same grid every 3.6 m (about 3.2 M segments).
if [ ! -f "$work/contours.shp" ]; then
  [ -f "$dem_npz" ] || { echo "missing $dem_npz: apt-get install python-matplotlib-data"; exit 1; }
  "$py" - "$dem_npz" "$work/dem.tif" <<'PY'
import sys
import numpy as np
from osgeo import gdal, osr
d = np.load(sys.argv[1])
z = d['elevation'].astype(np.float32)
north = max(float(d['ymin']), float(d['ymax']))  # row 0 is the northern one
ds = gdal.GetDriverByName('GTiff').Create(sys.argv[2], z.shape[1], z.shape[0], 1, gdal.GDT_Float32)
ds.SetGeoTransform((float(d['xmin']), float(d['dx']), 0, north, 0, -float(d['dy'])))
s = osr.SpatialReference(); s.ImportFromEPSG(4326); ds.SetProjection(s.ExportToWkt())
ds.GetRasterBand(1).WriteArray(z); ds = None
PY
  gdalwarp -q -overwrite -t_srs EPSG:32617 -tr 25 25 -r cubicspline -dstnodata -9999 \
    "$work/dem.tif" "$work/dem25.tif"
  gdal_contour -q -3d -a elev -i 2 "$work/dem25.tif" "$work/contours.shp"
fi
only=${ONLY:-}
if [ -z "$only" ]; then
if [ ! -f "$work/contours.tqb" ]; then
  "$dorvex" -i "$work/contours.shp" -o "$work/contours.tqb" -seg 1 2>/dev/null
fi
if [ ! -f "$work/segments.shp" ]; then
  gdal_translate -q -of AAIGrid "$work/dem25.tif" "$work/dem25.asc"
  "$gen" "$work/dem25.asc" 3.6 "$work/segments.tqb" "$work/segments.csv"
  ogr2ogr -q -overwrite -f "ESRI Shapefile" -a_srs EPSG:32617 -nlt LINESTRING25D \
    -oo GEOM_POSSIBLE_NAMES=WKT -oo KEEP_GEOM_COLUMNS=NO "$work/segments.shp" "$work/segments.csv"
  rm -f "$work/segments.csv" "$work/dem25.asc"
fi
# The segment stream must read cleanly: exit 0 and nothing on stderr but
# the announcement and the summary.
if ! "$dorvex" -i "$work/segments.tqb" -o "$work/check.tqb" -seg 1 2>"$work/check.txt" ||
  grep -v -e '^removing lines' -e '^kept ' "$work/check.txt" >/dev/null; then
  echo "the segment stream does not read cleanly:"; cat "$work/check.txt"; exit 1
fi
if [ ! -f "$work/segments.gpkg" ]; then
  ogr2ogr -q -overwrite -f GPKG -nln segments "$work/segments.gpkg" "$work/segments.shp"
fi
# Larger soups for the -join scaling rows: the 25 m DEM mirrored into 2 x 2
# and 4 x 4 copies of itself (a seamless surface 2x and 4x as wide: 4x and
# 16x the cells, the segments and the width of the open front), contoured
# and written as the 1x soup is.
for k in ${SCALES:-4 16}; do
  [ -f "$work/segments_x$k.done" ] && continue  # written last: no half-built soup
  "$py" - "$work/dem25.tif" "$work/dem25_x$k.tif" "$k" <<'PY'
import sys
import numpy as np
from osgeo import gdal
src = gdal.Open(sys.argv[1])
z = src.GetRasterBand(1).ReadAsArray()
n = int(round(int(sys.argv[3]) ** 0.5))
pair = lambda a, flip: np.concatenate([a, flip(a)], axis=1 if flip is np.fliplr else 0)
while n > 1:
    z = pair(pair(z, np.fliplr), np.flipud)
    n //= 2
ds = gdal.GetDriverByName('GTiff').Create(sys.argv[2], z.shape[1], z.shape[0], 1, gdal.GDT_Float32)
ds.SetGeoTransform(src.GetGeoTransform()); ds.SetProjection(src.GetProjection())
b = ds.GetRasterBand(1); b.SetNoDataValue(src.GetRasterBand(1).GetNoDataValue()); b.WriteArray(z); ds = None
PY
  gdal_translate -q -of AAIGrid "$work/dem25_x$k.tif" "$work/dem25_x$k.asc"
  "$gen" "$work/dem25_x$k.asc" 3.6 "$work/segments_x$k.tqb" "$work/segments_x$k.csv" 2>/dev/null
  # A shapefile holds at most 4 GB (about 35 M of these records): above
  # 4x the soup is cut, in the order it was made, into files of the 4x
  # size, read as one stream (-i @list).
  parts=$((k > 4 ? k / 4 : 1))
  n=$(($(wc -l <"$work/segments_x$k.csv") - 1))
  awk -v n="$n" -v p="$parts" -v base="$work/segments_x${k}_" '
    NR == 1 { h = $0; next }
    { i = int((NR - 2) * p / n); f = base i ".csv"; if (!(f in seen)) { seen[f] = 1; print h > f } print > f }' \
    "$work/segments_x$k.csv"
  : >"$work/segments_x$k.txt"
  i=0
  while [ "$i" -lt "$parts" ]; do
    ogr2ogr -q -overwrite -f "ESRI Shapefile" -a_srs EPSG:32617 -nlt LINESTRING25D \
      -oo GEOM_POSSIBLE_NAMES=WKT -oo KEEP_GEOM_COLUMNS=NO "$work/segments_x${k}_$i.shp" "$work/segments_x${k}_$i.csv"
    rm -f "$work/segments_x${k}_$i.csv"
    echo "$work/segments_x${k}_$i.shp" >>"$work/segments_x$k.txt"
    i=$((i + 1))
  done
  rm -f "$work/segments_x$k.csv" "$work/segments_x$k.tqb" "$work/dem25_x$k".*  # only the soup is read
  : >"$work/segments_x$k.done"
done
if [ ! -f "$work/contours.gpkg" ]; then
  ogr2ogr -q -overwrite -f GPKG -nln contours "$work/contours.gpkg" "$work/contours.shp"
fi
fi
if [ -z "$only" ] || [ "$only" = 8 ]; then
# Each contour cut where it passes into another tile (a segment belongs to
# the tile of its midpoint), the pieces written tile by tile: how national
# sets arrive.
tile=${TILE:-1000}
if [ ! -f "$work/tiles_$tile.shp" ]; then
  "$py" - "$work/contours.shp" "$work/tiles_$tile.shp" "$tile" <<'PY'
import sys
from osgeo import ogr
ogr.UseExceptions()
src = ogr.Open(sys.argv[1])
layer = src.GetLayer(0)
size = float(sys.argv[3])
tiles = {}
for f in layer:
    g = f.GetGeometryRef()
    pts = g.GetPoints()
    key = lambda a, b: (((a[0] + b[0]) / 2) // size, ((a[1] + b[1]) / 2) // size)
    at = key(pts[0], pts[1])
    piece = [pts[0]]
    for a, b in zip(pts, pts[1:]):
        t = key(a, b)
        if t != at:
            tiles.setdefault(at, []).append(piece)
            piece, at = [a], t
        piece.append(b)
    tiles.setdefault(at, []).append(piece)
out = ogr.GetDriverByName('ESRI Shapefile').CreateDataSource(sys.argv[2])
dst = out.CreateLayer(sys.argv[2].rsplit('/', 1)[-1][:-4], layer.GetSpatialRef(), ogr.wkbLineString25D)
for t in sorted(tiles):
    for piece in tiles[t]:
        g = ogr.Geometry(ogr.wkbLineString25D)
        for p in piece:
            g.AddPoint(*p)
        f = ogr.Feature(dst.GetLayerDefn())
        f.SetGeometry(g)
        dst.CreateFeature(f)
out = None
PY
fi
fi
if [ -z "$only" ]; then
mapshaper="$work/node/node_modules/mapshaper/bin/mapshaper"
if [ ! -f "$mapshaper" ]; then
  mkdir -p "$work/node"
  (cd "$work/node" && npm install --no-audit --no-fund mapshaper >/dev/null 2>&1) ||
    echo "npm install mapshaper failed: no mapshaper row"
fi
fi

# --- measuring ----------------------------------------------------------
features() { ogrinfo -so -al "$1" 2>/dev/null | awk -F': ' '/^Feature Count/ {print $2}'; }
linestrings() { grep -o '<LineString>' "$1" | wc -l | tr -d ' '; }
# Polylines of a tqb segment stream, by converting it to a shapefile.
tqb_polylines() {
  "$dorvex" -i "$1" -o "$work/count.shp" -seg 1 2>/dev/null
  features "$work/count.shp"
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# measure runs output command...: sets secs and mb to the medians. The
# output (with its side files) is removed before each run: ogr2ogr
# -overwrite of an existing KML file reparses it and takes many minutes.
measure() {
  n=$1 out=$2
  shift 2
  : >"$work/times.txt"
  i=0
  while [ "$i" -lt "$n" ]; do
    rm -f "$out" "${out%.*}.shx" "${out%.*}.dbf" "${out%.*}.prj" "${out%.*}.cpg"
    /usr/bin/time -f "%e %M" -o "$work/time1.txt" "$@" >/dev/null 2>"$work/stderr.txt" ||
      { echo "failed: $*"; cat "$work/stderr.txt"; exit 1; }
    tail -n 1 "$work/time1.txt" >>"$work/times.txt"
    i=$((i + 1))
  done
  secs=$(awk '{print $1}' "$work/times.txt" | median)
  mb=$(awk '{print $2 / 1024}' "$work/times.txt" | median)
}

rows="$work/rows.txt"
: >"$rows"
# row job tool polylines: records the medians of the last measure.
row() { printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$secs" "$mb" "$3" >>"$rows"; }
mismatch=0
same() {  # what, expected, got
  if [ "$2" != "$3" ]; then
    echo "polyline counts differ: $1: $2 vs $3"
    mismatch=1
  fi
}
# Total 2D length of a shapefile's lines (%.17g), to compare tools' outputs.
total_length() {
  ogrinfo -q -dialect SQLite -sql "SELECT printf('%.17g', SUM(ST_Length(geometry))) AS s FROM \"$(basename "${1%.shp}")\"" "$1" |
    awk -F'= ' '/ s \(String\)/ {print $2}'
}
same_length() {  # what, expected, got: equal to 1e-9 relative
  if ! awk -v a="$2" -v b="$3" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(a > 0 && d <= 1e-9 * a) }'; then
    echo "total lengths differ: $1: $2 vs $3"
    mismatch=1
  fi
}

if [ -z "$only" ]; then
c=$work/contours.shp
in_lines=$(features "$c")
echo "inputs: $in_lines contours in $c ($(wc -c <"$c") bytes);" \
  "$(features "$work/segments.shp") segments in $work/segments.{tqb,shp,gpkg};" \
  "$(features "$work/tiles_$tile.shp") pieces in $work/tiles_$tile.shp; $runs runs each"

# 1. filter
measure "$runs" "$work/d_filter.shp" "$dorvex" -i "$c" -o "$work/d_filter.shp" -len 500
kept=$(features "$work/d_filter.shp")
kept_len=$(total_length "$work/d_filter.shp")  # before the tqb job's outputs remove its .shx
row filter "dorvex -len 500" "$kept"
measure "$runs" "$work/o_copy.shp" ogr2ogr -f "ESRI Shapefile" "$work/o_copy.shp" "$c"
row filter "ogr2ogr copy (no filter)" "$(features "$work/o_copy.shp")"
same "ogr2ogr copy vs input" "$in_lines" "$(features "$work/o_copy.shp")"
measure "$runs" "$work/o_filter.shp" ogr2ogr -f "ESRI Shapefile" -dialect SQLite \
  -sql "SELECT * FROM contours WHERE ST_Length(geometry) >= 500" "$work/o_filter.shp" "$c"
row filter "ogr2ogr SQLite ST_Length" "$(features "$work/o_filter.shp")"
same "filter, ogr2ogr SQLite" "$kept" "$(features "$work/o_filter.shp")"
# The I/O floor: the three files copied and synced, as dorvex commits.
measure "$runs" "$work/copy.shp" sh -c 'b=${1%.shp} o=${2%.shp}
  cat "$b.shp" >"$o.shp" && cat "$b.shx" >"$o.shx" && cat "$b.dbf" >"$o.dbf" &&
  sync "$o.shp" "$o.shx" "$o.dbf"' sh "$c" "$work/copy.shp"
row filter "cat .shp .shx .dbf, synced" "$in_lines"

# 2. KML: dorvex filters too; ogr2ogr gets the contours already kept.
measure "$runs" "$work/d.kml" "$dorvex" -i "$c" -o "$work/d.kml" -len 500
row kml "dorvex -len 500 -o kml" "$(linestrings "$work/d.kml")"
same "kml, dorvex" "$kept" "$(linestrings "$work/d.kml")"
measure "$slow_runs" "$work/o.kml" ogr2ogr -f KML "$work/o.kml" "$work/o_filter.shp"
row kml "ogr2ogr -f KML (kept contours)" "$(linestrings "$work/o.kml")"
same "kml, ogr2ogr" "$kept" "$(linestrings "$work/o.kml")"

# 3. tqb
measure "$runs" "$work/d_filter.tqb" "$dorvex" -i "$work/contours.tqb" -o "$work/d_filter.tqb" -len 500
row tqb "dorvex tqb -len 500" "$(tqb_polylines "$work/d_filter.tqb")"
same "tqb, dorvex" "$kept" "$(tqb_polylines "$work/d_filter.tqb")"
measure "$runs" "$work/copy.tqb" cp "$work/contours.tqb" "$work/copy.tqb"
row tqb "cp" "$in_lines"
# cat and cp may copy inside the kernel (copy_file_range); dd copies
# through user space, as dorvex reads and writes.
measure "$runs" "$work/copy.tqb" sh -c 'cat "$1" > "$2"' sh "$work/contours.tqb" "$work/copy.tqb"
row tqb "cat > out" "$in_lines"
measure "$runs" "$work/copy.tqb" dd if="$work/contours.tqb" of="$work/copy.tqb" bs=64k status=none
row tqb "dd bs=64k (user-space copy)" "$in_lines"
# dorvex syncs each file's data before it renames it into place: the same
# copy with its data synced shows what that costs here.
measure "$runs" "$work/copy.tqb" dd if="$work/contours.tqb" of="$work/copy.tqb" bs=64k conv=fsync status=none
row tqb "dd bs=64k conv=fsync (synced, as dorvex commits)" "$in_lines"

# 4. join
measure "$runs" "$work/d_join.tqb" "$dorvex" -i "$work/segments.tqb" -o "$work/d_join.tqb" -len 1000
joined=$(tqb_polylines "$work/d_join.tqb")
row join "dorvex -len 1000 -o tqb" "$joined"
measure "$runs" "$work/d_join.shp" "$dorvex" -i "$work/segments.tqb" -o "$work/d_join.shp" -len 1000
row join "dorvex -len 1000 -o shp" "$(features "$work/d_join.shp")"
same "join, dorvex shp vs tqb" "$joined" "$(features "$work/d_join.shp")"
measure "$runs" "$work/d_soup.shp" "$dorvex" -i "$work/segments.shp" -join -o "$work/d_soup.shp" -len 1000
row join "dorvex -join shp soup" "$(features "$work/d_soup.shp")"
same "join, dorvex shp soup vs stream" "$joined" "$(features "$work/d_soup.shp")"
# -snap over -join: ends within 1 cm (of the same z) would meet too: here none.
measure "$runs" "$work/d_snap.shp" "$dorvex" -i "$work/segments.shp" -snap 0.01 -o "$work/d_snap.shp" -len 1000
row join "dorvex -snap 0.01 shp soup" "$(features "$work/d_snap.shp")"
same "join, dorvex -snap vs -join" "$joined" "$(features "$work/d_snap.shp")"
# Merging and exploding, then the length filter: two ogr2ogr runs, timed
# together (the peak is the larger one's). With a seventh argument, the
# merge is grouped by it (the level: a GDAL user's recipe, which merges
# each level's lines alone); without it, one LineMerge of every line.
linemerge() {  # runs output input layer length [geometry column] [GROUP BY expression]
  measure "$1" "$2" sh -c '
    rm -f "${1%.shp}"_merged.* &&
    ogr2ogr -dialect SQLite -nlt LINESTRING25D -explodecollections \
      -sql "SELECT LineMerge(ST_Collect($5)) AS geometry FROM $3${6:+ GROUP BY $6}" "${1%.shp}_merged.shp" "$2" &&
    ogr2ogr -dialect SQLite -sql "SELECT * FROM $(basename "${1%.shp}")_merged WHERE ST_Length(geometry) >= $4" \
      "$1" "${1%.shp}_merged.shp"' sh "$2" "$3" "$4" "$5" "${6:-geometry}" "${7:-}"
}
join_len=$(total_length "$work/d_join.shp")
same_length "join, dorvex soup vs stream" "$join_len" "$(total_length "$work/d_soup.shp")"
linemerge "$slow_runs" "$work/o_join_lvl.shp" "$work/segments.shp" segments 1000 geometry level
row join "GDAL LineMerge per level" "$(features "$work/o_join_lvl.shp")"
same "join, GDAL LineMerge per level" "$joined" "$(features "$work/o_join_lvl.shp")"
same_length "join, GDAL LineMerge per level" "$join_len" "$(total_length "$work/o_join_lvl.shp")"
linemerge "$slow_runs" "$work/o_join.shp" "$work/segments.shp" segments 1000
row join "GDAL LineMerge global" "$(features "$work/o_join.shp")"
same "join, GDAL LineMerge global" "$joined" "$(features "$work/o_join.shp")"
same_length "join, GDAL LineMerge global" "$join_len" "$(total_length "$work/o_join.shp")"
if [ -f "$mapshaper" ]; then
  measure "$slow_runs" "$work/m_join.shp" node --max-old-space-size=16000 "$mapshaper" -i "$work/segments.shp" \
    -dissolve -explode -filter 'this.length >= 1000' -o "$work/m_join.shp" force
  row join "mapshaper -dissolve" "$(features "$work/m_join.shp")"
  same "join, mapshaper" "$joined" "$(features "$work/m_join.shp")"
  same_length "join, mapshaper" "$join_len" "$(total_length "$work/m_join.shp")"
fi
# PostGIS on a private server (a temporary folder, reached through a unix
# socket in it; parallel workers off: one core, as the other tools). The
# segments are loaded once with ogr2ogr (its own row, in no ratio), then
# ST_LineMerge(ST_Collect(geom)) per level (a database user's recipe) and
# over all lines at once, each dumped into a table with the length filter.
# The peak is the server backend's (VmHWM), the time psql's wall time.
pg_bin=
for d in /usr/lib/postgresql/17/bin /usr/lib/postgresql/16/bin /usr/lib/postgresql/15/bin; do
  [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ] && { pg_bin=$d; break; }
done
if [ -n "$pg_bin" ] && command -v psql >/dev/null; then
  pg_dir=$(mktemp -d /tmp/dorvex_pgbench_XXXXXX)
  chmod 755 "$pg_dir"
  as_pg() {
    if [ "$(id -u)" = 0 ]; then
      chown -R postgres:postgres "$pg_dir"
      (cd "$pg_dir" && setpriv --reuid="$(id -u postgres)" --regid="$(id -g postgres)" --clear-groups "$@")
    else
      "$@"
    fi
  }
  pg_stop() { as_pg "$pg_bin/pg_ctl" -D "$pg_dir/data" -m fast -w stop >/dev/null 2>&1; rm -rf "$pg_dir"; }
  as_pg "$pg_bin/initdb" -D "$pg_dir/data" -U bench --auth=trust --no-locale -E UTF8 >/dev/null
  as_pg "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w \
    -o "-c listen_addresses='' -c unix_socket_directories=$pg_dir -c max_parallel_workers_per_gather=0" \
    start >/dev/null
  trap pg_stop EXIT
  pg_psql() { psql -X -q -t -A -v ON_ERROR_STOP=1 -h "$pg_dir" -U bench -d postgres "$@"; }
  pg_psql -c 'CREATE EXTENSION postgis'
  measure 1 "$work/pg_load.none" ogr2ogr -f PostgreSQL "PG:host=$pg_dir dbname=postgres user=bench" \
    "$work/segments.shp" -nln segments -lco GEOMETRY_NAME=geom -lco SPATIAL_INDEX=NONE
  row load "PostGIS load: ogr2ogr -f PostgreSQL" "$(pg_psql -c 'SELECT count(*) FROM segments')"
  pg_psql -c 'VACUUM ANALYZE segments'
  # pg_join runs label group-by: the median wall time and backend peak.
  pg_join() {
    : >"$work/times.txt"
    i=0
    while [ "$i" -lt "$1" ]; do
      pg_psql -c 'SET client_min_messages = warning; DROP TABLE IF EXISTS joined'
      cat >"$work/pg.sql" <<SQL
SELECT pg_backend_pid() AS pid \gset
\setenv PGB_PID :pid
CREATE TABLE joined AS SELECT geom FROM
  (SELECT (ST_Dump(ST_LineMerge(ST_Collect(geom)))).geom AS geom FROM segments $3) m
  WHERE ST_Length(geom) >= 1000;
\! awk '/^VmHWM/ {print \$2}' /proc/\$PGB_PID/status >"$work/pg_hwm.txt"
SQL
      /usr/bin/time -f "%e" -o "$work/time1.txt" psql -X -q -v ON_ERROR_STOP=1 -h "$pg_dir" -U bench \
        -d postgres -f "$work/pg.sql" >/dev/null 2>"$work/stderr.txt" ||
        { echo "failed: PostGIS $2"; cat "$work/stderr.txt"; exit 1; }
      echo "$(tail -n 1 "$work/time1.txt") $(cat "$work/pg_hwm.txt")" >>"$work/times.txt"
      i=$((i + 1))
    done
    secs=$(awk '{print $1}' "$work/times.txt" | median)
    mb=$(awk '{print $2 / 1024}' "$work/times.txt" | median)
    row join "PostGIS ST_LineMerge $2" "$(pg_psql -c 'SELECT count(*) FROM joined')"
    same "join, PostGIS $2" "$joined" "$(pg_psql -c 'SELECT count(*) FROM joined')"
    same_length "join, PostGIS $2" "$join_len" "$(pg_psql -c 'SELECT SUM(ST_Length(geom)) FROM joined')"
  }
  pg_join "$slow_runs" "per level" "GROUP BY level"
  pg_join "$slow_runs" "global" ""
  pg_stop
  trap - EXIT
else
  echo "no PostgreSQL server (initdb, pg_ctl) or psql: no PostGIS rows"
fi

# The same soup as a GeoPackage, against LineMerge reading the same file.
measure "$runs" "$work/d_soup.gpkg" "$dorvex" -i "$work/segments.gpkg" -join -o "$work/d_soup.gpkg" -len 1000
row gpkg "dorvex -join gpkg soup" "$(features "$work/d_soup.gpkg")"
same "gpkg, dorvex soup vs stream" "$joined" "$(features "$work/d_soup.gpkg")"
linemerge "$slow_runs" "$work/o_gpkg_lvl.shp" "$work/segments.gpkg" segments 1000 geom level
row gpkg "GDAL LineMerge per level" "$(features "$work/o_gpkg_lvl.shp")"
same "gpkg, GDAL LineMerge per level" "$joined" "$(features "$work/o_gpkg_lvl.shp")"
same_length "gpkg, GDAL LineMerge per level" "$join_len" "$(total_length "$work/o_gpkg_lvl.shp")"
linemerge "$slow_runs" "$work/o_gpkg.shp" "$work/segments.gpkg" segments 1000 geom
row gpkg "GDAL LineMerge global" "$(features "$work/o_gpkg.shp")"
same "gpkg, GDAL LineMerge global" "$joined" "$(features "$work/o_gpkg.shp")"

# 5. tiles: joined again, the pieces keep what the whole contours keep.
t=$work/tiles_$tile.shp
measure "$runs" "$work/d_tiles.shp" "$dorvex" -i "$t" -join -o "$work/d_tiles.shp" -len 500
row tiles "dorvex -join -len 500" "$(features "$work/d_tiles.shp")"
same "tiles, dorvex -join vs whole contours" "$kept" "$(features "$work/d_tiles.shp")"
tiles_len=$(total_length "$work/d_tiles.shp")
same_length "tiles, dorvex -join vs whole contours" "$kept_len" "$tiles_len"
# The pieces carry no level field: their z is the level.
linemerge "$slow_runs" "$work/o_tiles_lvl.shp" "$t" "tiles_$tile" 500 geometry "ST_Z(ST_StartPoint(geometry))"
row tiles "GDAL LineMerge per level" "$(features "$work/o_tiles_lvl.shp")"
same "tiles, GDAL LineMerge per level vs whole contours" "$kept" "$(features "$work/o_tiles_lvl.shp")"
same_length "tiles, GDAL LineMerge per level" "$tiles_len" "$(total_length "$work/o_tiles_lvl.shp")"
linemerge "$slow_runs" "$work/o_tiles.shp" "$t" "tiles_$tile" 500
row tiles "GDAL LineMerge global" "$(features "$work/o_tiles.shp")"
same "tiles, GDAL LineMerge global vs whole contours" "$kept" "$(features "$work/o_tiles.shp")"

fi

if [ -z "$only" ] || [ "$only" = 6 ]; then
# 6. many tiles. Tiles share a column or row of pixels; each tile's
# contours are clipped to the centres of its edge pixels (gdal_contour
# carries contours on to the raster's border), so neighbours' pieces meet
# exactly there.
mt=$work/many_tiles
if [ ! -f "$mt/tiles.txt" ]; then
  rm -rf "$mt" && mkdir -p "$mt/tiles"
  gdalwarp -q -overwrite -tr 12.5 12.5 -r cubicspline "$work/dem25.tif" "$mt/dem.tif"
  gdalinfo "$mt/dem.tif" | awk -v n=16 -v dir="$mt" '
    /^Size is/ { gsub(",", ""); w = $3; h = $4 }
    /^Origin/ { gsub("[(),]", " "); x0 = $3; y0 = $4 }
    /^Pixel Size/ { gsub("[(),]", " "); px = $4; py = -$5 }
    END {
      for (r = 0; r < n; r++) for (c = 0; c < n; c++) {
        c0 = int(c * (w - 1) / n); c1 = int((c + 1) * (w - 1) / n)
        r0 = int(r * (h - 1) / n); r1 = int((r + 1) * (h - 1) / n)
        xmin = c > 0 ? x0 + (c0 + 0.5) * px : x0 - 1
        xmax = c < n - 1 ? x0 + (c1 + 0.5) * px : x0 + w * px + 1
        ymax = r > 0 ? y0 - (r0 + 0.5) * py : y0 + 1
        ymin = r < n - 1 ? y0 - (r1 + 0.5) * py : y0 - h * py - 1
        printf "t_%02d_%02d %d %d %d %d %.17g %.17g %.17g %.17g\n", r, c, c0, r0,
          c1 - c0 + 1, r1 - r0 + 1, xmin, ymin, xmax, ymax
      }
    }' >"$mt/windows.txt"
  parallel -j 8 --colsep ' ' -a "$mt/windows.txt" "
    gdal_translate -q -srcwin {2} {3} {4} {5} $mt/dem.tif $mt/{1}.tif &&
    gdal_contour -q -3d -a elev -i 2 $mt/{1}.tif $mt/{1}_raw.gpkg &&
    ogr2ogr -q -nln {1} -clipsrc {6} {7} {8} {9} $mt/tiles/{1}.gpkg $mt/{1}_raw.gpkg &&
    rm $mt/{1}.tif $mt/{1}_raw.gpkg"
  # Four partitions: the quadrants of 8 x 8 tiles.
  awk '{ r = substr($1, 3, 2) + 0; c = substr($1, 6, 2) + 0; p = (r >= 8) * 2 + (c >= 8)
         print "tiles/" $1 ".gpkg" > (dir "/part_" p ".txt") }' \
    dir="$mt" "$mt/windows.txt"
  (cd "$mt" && ls tiles/*.gpkg) >"$mt/tiles.txt"
fi
tiles_n=$(wc -l <"$mt/tiles.txt" | tr -d ' ')
echo "many tiles: $tiles_n GeoPackages in $mt/tiles"
for j in 1 4 8 16; do
  measure "$runs" "$mt/d_$j.gpkg" "$dorvex" -i "@$mt/tiles.txt" -o "$mt/d_$j.gpkg" -len 500 -join -j "$j"
  row tiles256 "dorvex -join -j $j" "$(features "$mt/d_$j.gpkg")"
done
many_kept=$(features "$mt/d_1.gpkg")
for j in 4 8 16; do
  same "many tiles, -j $j vs -j 1" "$many_kept" "$(features "$mt/d_$j.gpkg")"
done
measure "$runs" "$mt/p_final.gpkg" sh -c '
  cd "$1" && rm -f p_kept_*.gpkg p_edge_*.gpkg p_final.gpkg &&
  parallel -j 4 "$2 -i @part_{}.txt -o p_kept_{}.gpkg -border p_edge_{}.gpkg -len 500 -join -q" ::: 0 1 2 3 &&
  "$2" -o p_final.gpkg -len 500 -join -q -inputs p_edge_0.gpkg p_edge_1.gpkg p_edge_2.gpkg p_edge_3.gpkg' \
  sh "$mt" "$dorvex"
parts_kept=$(( $(features "$mt/p_kept_0.gpkg") + $(features "$mt/p_kept_1.gpkg") +
  $(features "$mt/p_kept_2.gpkg") + $(features "$mt/p_kept_3.gpkg") + $(features "$mt/p_final.gpkg") ))
row tiles256 "dorvex 4 partitions + final" "$parts_kept"
same "many tiles, partitions + final vs one run" "$many_kept" "$parts_kept"
measure "$slow_runs" "$mt/o_tiles.gpkg" sh -c '
  rm -f "$1/o_merged.gpkg" &&
  ogrmerge.py -single -f GPKG -nln merged -o "$1/o_merged.gpkg" "$1"/tiles/*.gpkg &&
  ogr2ogr -f GPKG -dialect SQLite -nlt LINESTRING25D -explodecollections -nln lines \
    -sql "SELECT LineMerge(ST_Collect(geom)) AS geom FROM merged" "$1/o_lines.gpkg" "$1/o_merged.gpkg" &&
  ogr2ogr -f GPKG -dialect SQLite -nln kept \
    -sql "SELECT * FROM lines WHERE ST_Length(geom) >= 500" "$1/o_tiles.gpkg" "$1/o_lines.gpkg" &&
  rm -f "$1/o_merged.gpkg" "$1/o_lines.gpkg"' sh "$mt"
row tiles256 "ogrmerge.py + GDAL LineMerge" "$(features "$mt/o_tiles.gpkg")"
same "many tiles, ogrmerge + LineMerge" "$many_kept" "$(features "$mt/o_tiles.gpkg")"
fi

# 7. GeoPackage filter: what writing a GeoPackage costs beside GDAL's own.
if [ -z "$only" ]; then
g=$work/contours.gpkg
measure "$runs" "$work/d_filter.gpkg" "$dorvex" -i "$g" -o "$work/d_filter.gpkg" -len 500
row gpkgf "dorvex gpkg -len 500" "$(features "$work/d_filter.gpkg")"
same "gpkg filter, dorvex vs shp" "$kept" "$(features "$work/d_filter.gpkg")"
measure "$runs" "$work/o_copy.gpkg" ogr2ogr -f GPKG "$work/o_copy.gpkg" "$g"
row gpkgf "ogr2ogr copy (no filter)" "$(features "$work/o_copy.gpkg")"
same "gpkg, ogr2ogr copy vs input" "$in_lines" "$(features "$work/o_copy.gpkg")"
measure "$runs" "$work/o_copy.gpkg" sh -c 'ogr2ogr -f GPKG "$1" "$2" && sync "$1"' sh "$work/o_copy.gpkg" "$g"
row gpkgf "ogr2ogr copy, synced" "$in_lines"
fi

# 8. -join memory as the input grows: the tile pieces of job 5 (1x), 4
# and 16 copies of them one after another, each shifted east past the
# last (the same open front, 4x and 16x the pieces), and the pieces with
# their two ends moved 1 cm apart (jittered), so that no end meets
# another and every piece stays open to the end of the input.
if [ -z "$only" ] || [ "$only" = 8 ]; then
t=$work/tiles_$tile.shp
width=$(ogrinfo -so -al "$t" | awk -F'[(), ]+' '/^Extent/ {print int($5 - $2) + 10000}')
for n in 4 16; do
  [ -f "$work/tiles_${tile}_x$n.shp" ] && continue
  rm -f "$work/tiles_${tile}_x$n".*
  k=0
  while [ "$k" -lt "$n" ]; do
    ogr2ogr -q -append -nln "tiles_${tile}_x$n" -nlt LINESTRING25D -dialect SQLite \
      -sql "SELECT ST_Translate(geometry, $((k * width)), 0, 0) AS geometry FROM tiles_$tile" \
      "$work/tiles_${tile}_x$n.shp" "$t"
    k=$((k + 1))
  done
done
if [ ! -f "$work/tiles_${tile}_jit.shp" ]; then
  "$py" - "$t" "$work/tiles_${tile}_jit.shp" <<'PY'
import sys
from osgeo import ogr
ogr.UseExceptions()
src = ogr.Open(sys.argv[1])
layer = src.GetLayer(0)
out = ogr.GetDriverByName('ESRI Shapefile').CreateDataSource(sys.argv[2])
dst = out.CreateLayer(sys.argv[2].rsplit('/', 1)[-1][:-4], layer.GetSpatialRef(), ogr.wkbLineString25D)
for f in layer:
    g = f.GetGeometryRef().Clone()
    n = g.GetPointCount()
    x, y, z = g.GetPoint(0)
    g.SetPoint(0, x + 0.01, y, z)
    x, y, z = g.GetPoint(n - 1)
    g.SetPoint(n - 1, x - 0.01, y, z)
    o = ogr.Feature(dst.GetLayerDefn())
    o.SetGeometry(g)
    dst.CreateFeature(o)
out = None
PY
fi
scale_kept=
rm -f "$work/scale.txt.new"
for scale in 1 4 16 jit; do  # measure sets n
  in=$work/tiles_${tile}_x$scale.shp
  [ "$scale" = 1 ] && in=$t
  [ "$scale" = jit ] && in=$work/tiles_${tile}_jit.shp
  measure "$runs" "$work/d_scale.shp" "$dorvex" -i "$in" -join -o "$work/d_scale.shp" -len 500
  got=$(features "$work/d_scale.shp")
  case $scale in
    1) scale_kept=$got mb1=$mb s1=$secs label="1x" ;;
    jit) label="jittered, no end meets"
      grep -q '^joined 0 ends$' "$work/stderr.txt" || { echo "jittered tiles: some ends met"; mismatch=1; } ;;
    *) same "-join ${scale}x vs $scale times 1x" "$((scale * scale_kept))" "$got"; label="${scale}x" ;;
  esac
  row joinmem "dorvex -join -len 500 $label" "$got"
  printf '%s\t%s\t%s\t%s\t%s\n' "$label" "$(features "$in")" "$secs" "$mb" "$got" >>"$work/scale.txt.new"
done
mv "$work/scale.txt.new" "$work/scale.txt"
echo
echo "-join memory as the input grows (tile pieces, -len 500, shp out):"
awk -F'\t' -v mb1="$mb1" -v s1="$s1" '
  BEGIN { printf "%-24s %10s %9s %10s %10s %9s %9s\n", "input", "pieces", "wall s", "peak MB", "kept", "RSS / 1x", "s / 1x" }
  { printf "%-24s %10s %9.2f %10.1f %10s %9.3f %9.2f\n", $1, $2, $3, $4, $5, $4 / mb1, (s1 > 0 ? $3 / s1 : 0) }' \
  "$work/scale.txt"
fi

# 9. -join as the input grows: the soup at 1x, 4x and 16x (the DEM
# mirrored, see the inputs: a wider front too), -len 1000, shp out: time
# and peak memory.
if [ -z "$only" ]; then
for k in 1 ${SCALES:-4 16}; do
  # Every size read as a list (-i @list), as the 16x parts must be.
  [ "$k" = 1 ] && echo "$work/segments.shp" >"$work/segments_x1.txt"
  s_in=@$work/segments_x$k.txt s_files=$(wc -l <"$work/segments_x$k.txt" | tr -d ' ')
  s_n=$(while read -r f; do features "$f"; done <"$work/segments_x$k.txt" | awk '{s += $1} END {print s}')
  measure "$runs" "$work/d_scale_$k.shp" "$dorvex" -i "$s_in" -join -o "$work/d_scale_$k.shp" -len 1000
  row scale "dorvex -join soup ${k}x: $s_n seg, $s_files shp" "$(features "$work/d_scale_$k.shp")"
done
same "scale, -join soup 1x vs stream" "$joined" "$(features "$work/d_scale_1.shp")"
fi

# --- table --------------------------------------------------------------
echo
awk -F'\t' '
  { job[NR] = $1; tool[NR] = $2; t[NR] = $3; m[NR] = $4; n[NR] = $5 }
  END {
    printf "%-8s %-40s %9s %10s %10s\n", "job", "tool", "wall s", "peak MB", "polylines"
    for (i = 1; i <= NR; i++)
      printf "%-8s %-40s %9.2f %10.1f %10s\n", job[i], tool[i], t[i], m[i], n[i]
    # Each dorvex row of a job against each peer row of the same job.
    printf "\n%-8s %-28s %-40s %9s %-14s %9s\n", "job", "dorvex", "peer", "time d/p", "", "RSS d/p"
    for (i = 1; i <= NR; i++) {
      if (tool[i] !~ /^dorvex/) continue
      for (j = 1; j <= NR; j++) {
        if (job[j] != job[i] || tool[j] ~ /^dorvex/) continue
        r = t[j] > 0 ? t[i] / t[j] : 0
        verdict = r <= 1 ? sprintf("%.3gx faster", r > 0 ? 1 / r : 0) : sprintf("%.3gx slower", r)
        mr = m[j] > 0 ? m[i] / m[j] : 0
        printf "%-8s %-28s %-40s %9.3g %-14s %9.3g\n", job[i], tool[i], tool[j], r, verdict, mr
      }
    }
    # The scaling rows against the first (1x) one.
    first = 0
    for (i = 1; i <= NR; i++) {
      if (job[i] != "scale") continue
      if (!first) { first = i; printf "\n%-8s %-40s %12s %12s\n", "scale", "dorvex", "time / 1x", "RSS / 1x" }
      printf "%-8s %-40s %12.3g %12.3g\n", "scale", tool[i], t[i] / t[first], m[i] / m[first]
    }
  }' "$rows"
echo
if [ "$mismatch" = 0 ]; then
  echo "polyline counts and lengths: every tool keeps the same in each job"
else
  echo "polyline counts or lengths: MISMATCH (see above)"
  exit 2
fi

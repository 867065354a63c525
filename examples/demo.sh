#!/bin/sh
# Cleans the bundled contour sample: demo.sh <dorvex binary> <output dir>
set -eu
bin=$1
out=$2
here=$(dirname "$0")
shp=$here/../tests/data/topobathy/topobathy_contours.shp  # the sample shapefile, kept once
mkdir -p "$out"
run() {
  echo "+ dorvex $*"
  "$bin" "$@"
}
# Contours shorter than 10 km go; the rest is written as tqa.
run -i "$here/contours.tqa" -o "$out/contours_10km.tqa" -len 10000
# The same cut, read through gzip.
gzip -c "$here/contours.tqa" > "$out/contours.tqa.gz"
run -i "$out/contours.tqa.gz" -o "$out/contours_10km_from_gz.tqa" -len 10000
cmp "$out/contours_10km.tqa" "$out/contours_10km_from_gz.tqa"
# The real contour shapefile (UTM zone 10N metres): kept contours as a
# shapefile (.shx, .dbf and its .prj), as a GeoPackage in the same system,
# and as KML, reprojected to longitude/latitude so that it lands on the globe.
run -i "$shp" -o "$out/contours_10km.shp" -len 10000
run -i "$shp" -o "$out/contours_10km.gpkg" -len 10000
run -i "$shp" -o "$out/contours_10km.kml" -len 10000
# A picture of the cut: the kept lines over the removed ones; open
# out/preview.html in a browser.
run -i "$shp" -o "$out/kept.svg" -removed "$out/removed.svg" -len 10000
cp "$here/preview.html" "$out/preview.html"
echo "results in $out/ (the picture: $out/preview.html)"

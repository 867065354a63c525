#!/bin/sh
# Sets up a Debian machine for dorvex, down to a minimal one without make:
#   sh setup.sh demo   build dependencies; builds and runs the demo into out/
#   sh setup.sh test   build and test dependencies; builds and runs the whole
#                      suite, where a test that would skip fails instead
#   sh setup.sh deps   build dependencies only (what make checks first)
# Run as root, it installs what is missing with apt-get; otherwise it stops
# with the command to run.
set -eu
cd "$(dirname "$0")"

usage() {
  echo "usage: sh setup.sh demo|test|deps" >&2
  exit 1
}
[ $# -eq 1 ] || usage
what=$1

missing=""
need() {
  case " $missing " in
    *" $1 "*) ;;
    *) missing="$missing $1" ;;
  esac
}
has() { command -v "$1" >/dev/null 2>&1; }
found() {
  for f in "$@"; do
    [ -e "$f" ] && return 0
  done
  return 1
}

check_build() {
  has cmake || need cmake
  has g++ || need g++
  has make || need make
  [ -f /usr/include/gtest/gtest.h ] || need libgtest-dev
  has gdal-config || [ -f /usr/include/gdal/gdal.h ] || need libgdal-dev
  [ -f /usr/include/geodesic.h ] || need libproj-dev
}

# The clients the tests check outputs with, and the tools they drive.
check_test() {
  { has ogrinfo && has ogr2ogr && has gdal_translate && has gdal_contour; } || need gdal-bin
  /usr/bin/python3 -c 'import shapefile' >/dev/null 2>&1 || need python3-pyshp
  has dbfdump || need shapelib
  /usr/bin/python3 -c 'from osgeo import ogr' >/dev/null 2>&1 || need python3-gdal
  [ -x /usr/bin/chromium ] || need chromium
  has man || need man-db
  has xmllint || need libxml2-utils
  has geod || need proj-bin
  has readelf || need binutils
  has script || need bsdutils
  has setpriv || need util-linux
  # The QGIS plugin's tests: qgis_process and the Python bindings.
  { has qgis_process && /usr/bin/python3 -c 'import qgis.core' >/dev/null 2>&1; } ||
    { need qgis; need python3-qgis; }
  # The order of a commit's syncs and renames, as the system sees it.
  has strace || need strace
  # The style and static checks CI runs after the suite.
  has clang-format || need clang-format
  has clang-tidy || need clang-tidy
  # A private server for the database tests: initdb and pg_ctl, PostGIS.
  found /usr/lib/postgresql/*/bin/initdb || need postgresql
  found /usr/share/postgresql/*/extension/postgis.control || need postgresql-15-postgis-3
}

check() {
  missing=""
  check_build
  [ "$what" = test ] && check_test
  missing=${missing# }
}

case $what in
  demo | deps) kind="build dependencies" ;;
  test) kind="build and test dependencies" ;;
  *) usage ;;
esac

check
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing $kind; install them with:" >&2
    echo "  sudo apt-get install -y $missing" >&2
    exit 1
  fi
  echo "installing $kind: $missing"
  export DEBIAN_FRONTEND=noninteractive
  # A fresh machine has no package lists yet; older ones are refreshed
  # once when an install fails. A failed install stops the script.
  had_lists=yes
  if ! found /var/lib/apt/lists/*_Packages*; then
    apt-get update
    had_lists=no
  fi
  # shellcheck disable=SC2086
  if ! apt-get install -y $missing; then
    [ "$had_lists" = yes ] || exit 1
    apt-get update
    apt-get install -y $missing
  fi
  check
  if [ -n "$missing" ]; then
    echo "still missing after apt-get install: $missing" >&2
    exit 1
  fi
fi

case $what in
  demo) exec make demo ;;
  test)
    export DORVEX_NO_SKIP=1
    exec make test
    ;;
esac

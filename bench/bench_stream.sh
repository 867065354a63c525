#!/bin/sh
# Throughput and peak memory of the binary stream and of -compact:
#   tqa -> tqb and tqb -> tqb cleaning of 10 M segments, and -compact on a
#   poly input of 1 M segments (a poly file finalizes nothing, so the
#   filter holds every segment until the end: memory follows the input).
#   bench/bench_stream.sh [build dir]   (default: build; needs /usr/bin/time)
set -eu
build=${1:-build}
work=${BENCH_DIR:-${TMPDIR:-/tmp}/dorvex-bench}
mkdir -p "$work"
cmake --build "$build" --target dorvex gen_contours -j 2 >/dev/null

measure() {  # label, segments, input, output, dorvex args...
  label=$1 segs=$2 in=$3 out=$4
  shift 4
  /usr/bin/time -v "$build/dorvex" -i "$in" -o "$out" "$@" 2>"$work/time.txt" >/dev/null
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]; print s}' "$work/time.txt")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  bytes=$(wc -c < "$in")
  awk -v l="$label" -v s="$secs" -v b="$bytes" -v n="$segs" -v r="$rss" 'BEGIN {
    if (s <= 0) s = 0.001;
    printf "%-30s %8.2f s %8.1f MB/s %10.0f segments/s   peak RSS %7d KB\n", l, s, b/s/1e6, n/s, r }'
}

convert() {  # input, output: keep every component
  "$build/dorvex" -i "$1" -o "$2" -seg 1 2>/dev/null
}

n=10000000
[ -f "$work/c$n.tqa" ] || "$build/gen_contours" "$n" > "$work/c$n.tqa"
[ -f "$work/c$n.tqb" ] || convert "$work/c$n.tqa" "$work/c$n.tqb"
measure "tqa -> tqb, $n seg" "$n" "$work/c$n.tqa" "$work/k$n.tqb" -len 50
measure "tqb -> tqb, $n seg" "$n" "$work/c$n.tqb" "$work/k$n.tqb" -len 50
rm -f "$work/k$n.tqb"

n=1000000
[ -f "$work/c$n.tqa" ] || "$build/gen_contours" "$n" > "$work/c$n.tqa"
[ -f "$work/c$n.poly" ] || convert "$work/c$n.tqa" "$work/c$n.poly"
measure "poly -> tqb, $n seg" "$n" "$work/c$n.poly" "$work/k$n.tqb" -len 50
measure "poly -compact -> tqb, $n seg" "$n" "$work/c$n.poly" "$work/k$n.tqb" -compact -len 50
grep -q 'applying filter' "$work/time.txt" || echo "  (this dorvex did not apply -compact)"
rm -f "$work/k$n.tqb"

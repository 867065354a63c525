#!/bin/sh
# Throughput and peak memory of tqa -> tqa cleaning at 1 M and 10 M segments.
# Peak memory must stay flat as the input grows with the same open front.
#   bench/bench.sh [build dir]   (default: build; needs /usr/bin/time)
set -eu
build=${1:-build}
work=${BENCH_DIR:-${TMPDIR:-/tmp}/dorvex-bench}
mkdir -p "$work"
cmake --build "$build" --target dorvex gen_contours -j 2 >/dev/null

measure() {  # label, input, output, dorvex args...
  label=$1 in=$2 out=$3
  shift 3
  /usr/bin/time -v "$build/dorvex" -i "$in" -o "$out" "$@" 2>"$work/time.txt" >/dev/null
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]; print s}' "$work/time.txt")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  bytes=$(wc -c < "$in")
  segs=$(grep -c '^l' "$in" || true)
  awk -v l="$label" -v s="$secs" -v b="$bytes" -v n="$segs" -v r="$rss" 'BEGIN {
    if (s <= 0) s = 0.001;
    printf "%-28s %8.2f s %8.1f MB/s %10.0f segments/s   peak RSS %6d KB\n", l, s, b/s/1e6, n/s, r }'
}

for n in 1000000 10000000; do
  [ -f "$work/c$n.tqa" ] || "$build/gen_contours" "$n" > "$work/c$n.tqa"
  measure "tqa -> tqa, $n seg" "$work/c$n.tqa" "$work/k$n.tqa" -len 50
done

#!/bin/sh
# smoke.sh <fuzz build dir> <seconds> <target>...: runs each target on a
# scratch copy of fuzz/corpus/<target> (the committed seeds stay as they are).
set -eu
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in "$@"; do
  mkdir -p "$scratch/$target"
  cp "$here/corpus/$target/"* "$scratch/$target/" 2>/dev/null || true
  echo "== $target: $seconds s"
  log="$scratch/$target.log"
  if ! (cd "$scratch" && "$build/$target" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len=65536 -close_fd_mask=2 -print_final_stats=1 \
        "$scratch/$target") >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "== $target FAILED"
    exit 1
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|cov:' "$log" | tail -n 3
done

#!/bin/sh
# smoke.sh <fuzz build dir> <seconds> <target>...: runs every target at once,
# each on a scratch copy of fuzz/corpus/<target> (the committed seeds stay as
# they are), and fails if any of them found something.
set -eu
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
pids=""
for target in "$@"; do
  mkdir -p "$scratch/$target" "$scratch/$target.run"
  cp "$here/corpus/$target/"* "$scratch/$target/" 2>/dev/null || true
  # Each in a folder of its own: a finding's crash file lands there.
  (cd "$scratch/$target.run" && "$build/$target" -max_total_time="$seconds" -timeout=10 \
     -rss_limit_mb=2048 -max_len=65536 -close_fd_mask=2 -print_final_stats=1 \
     "$scratch/$target" >"$scratch/$target.log" 2>&1; echo $? >"$scratch/$target.status") &
  pids="$pids $!"
done
echo "== $* : $seconds s each, at once"
# shellcheck disable=SC2086
wait $pids
failed=""
for target in "$@"; do
  if [ "$(cat "$scratch/$target.status")" != 0 ]; then
    tail -n 80 "$scratch/$target.log"
    echo "== $target FAILED"
    failed="$failed $target"
  else
    echo "== $target"
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|cov:' "$scratch/$target.log" | tail -n 3
  fi
done
[ -z "$failed" ]

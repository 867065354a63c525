#!/bin/sh
# smoke.sh <fuzz build dir> <seconds> <target>...: runs the targets side by
# side, FUZZ_JOBS at a time (default: one per processor), each on a scratch
# copy of fuzz/corpus/<target> (the committed seeds stay as they are), then
# says for each in turn how it went: its stats, or the end of its log.
set -eu
if [ "$1" = --one ]; then  # one target, from the xargs below
  build=$2 seconds=$3 scratch=$4 target=$5
  mkdir -p "$scratch/$target"
  cp "$(dirname "$0")/corpus/$target/"* "$scratch/$target/" 2>/dev/null || true
  if ! (cd "$scratch" && "$build/$target" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len=65536 -close_fd_mask=2 -print_final_stats=1 \
        "$scratch/$target") >"$scratch/$target.log" 2>&1; then
    : >"$scratch/$target.failed"
  fi
  exit 0
fi
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
echo "== $# targets, $seconds s each, $jobs at a time"
printf '%s\n' "$@" | xargs -P "$jobs" -n 1 sh "$here/smoke.sh" --one "$build" "$seconds" "$scratch"
failed=0
for target in "$@"; do
  log="$scratch/$target.log"
  if [ -f "$scratch/$target.failed" ] || [ ! -f "$log" ]; then
    [ -f "$log" ] && tail -n 80 "$log"
    echo "== $target FAILED"
    failed=1
    continue
  fi
  echo "== $target"
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|cov:' "$log" | tail -n 3
done
exit $failed

#!/usr/bin/env bash
# The figures of the waiting's goals in one run: e2e_bench, nbd_bench and dump_bench one
# after another, each printing its ratios beside the anchors it measured in the same run
# (medians of interleaved rounds, with the processor time per request), with the load
# before and after each. The whole output of each program goes to DIR/NAME.log.
#   bash bench/table.sh [BUILD_DIR [DIR]]    (default build/host, a fresh directory)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
logs=${2:-$(mktemp -d /tmp/bench-table-XXXXXX)}
mkdir -p "$logs"
for name in e2e_bench nbd_bench dump_bench; do
    program=$build/bench/$name
    if [[ ! -x $program ]]; then
        echo "$name: not built in $build" >&2
        continue
    fi
    echo "== $name (load before: $(cut -d' ' -f1-3 /proc/loadavg))"
    "$program" >"$logs/$name.log" 2>&1 || echo "$name failed: see $logs/$name.log" >&2
    # The ratios and summaries, without the table of runs.
    grep -Ev '^-+$|^Benchmark |^[^ ]+ +[0-9.]+ (ns|us|ms|s) ' "$logs/$name.log" |
        sed -n '/^Load Average/,$p' | tail -n +2 | grep -v '^\*\*\*WARNING' || true
    echo "== $name (load after: $(cut -d' ' -f1-3 /proc/loadavg))"
done
echo "whole outputs: $logs"

#!/bin/sh
# Instructions per delivered event and per plain libcurl POST, counted by
# callgrind over poll_bench, so that a change to the per-event path can be
# judged on a busy machine, where times are noise.
#
# Usage: bench/callgrind_event.sh [BUILD_DIR]   (default build-bench)
#
# The poll cycle is counted over Exporter::PollOnce alone (not the fake
# servers' threads), once for one cycle and once for two; their difference
# is one cycle of 1,000 events in a process that is already warm, with its
# one connection to each server. The plain POST is counted over
# curl_easy_perform on its already open connection. Leaves the callgrind
# files in a temporary directory and prints where; `callgrind_annotate
# --inclusive=yes FILE` shows where the instructions went.
set -eu
build=${1:-build-bench}
bench="$build/bench/poll_bench"
[ -x "$bench" ] || { echo "no $bench; build the poll_bench target first" >&2; exit 1; }
out=$(mktemp -d /tmp/callgrind-event-XXXXXX)

# collected FILE_PREFIX TOGGLE BENCH_ARGS...: total instructions collected.
collected() {
  prefix=$1 toggle=$2
  shift 2
  valgrind --tool=callgrind --fair-sched=yes --callgrind-out-file="$out/$prefix" \
    --toggle-collect="$toggle" "$bench" "$@" >"$out/$prefix.out" 2>"$out/$prefix.log"
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out/$prefix.log"
}

cycle="exporter::Exporter::PollOnce*"
one=$(collected poll.1 "$cycle" --benchmark_filter=BM_PollCycle/metrics:0 --benchmark_min_time=0.01)
two=$(collected poll.2 "$cycle" --benchmark_filter=BM_PollCycle/metrics:0 --benchmark_min_time=0.01 \
  --benchmark_repetitions=2)
plain=$(collected plain curl_easy_perform --benchmark_filter=BM_PlainPost --benchmark_min_time=1)
posts=$(callgrind_annotate --tree=caller "$out/plain" 2>/dev/null |
  sed -n 's/.*BM_PlainPost.*(\([0-9,]*\)x).*/\1/p' | head -1 | tr -d ,)

awk -v one="$one" -v two="$two" -v plain="$plain" -v posts="$posts" 'BEGIN {
  event = (two - one) / 1000
  post = plain / posts
  printf "first cycle:           %.0f instructions per event (start-up costs included)\n", one / 1000
  printf "delivered event:       %.0f instructions (a warm cycle of 1,000)\n", event
  printf "plain POST:            %.0f instructions (mean of %d)\n", post, posts
  printf "ratio event / plain:   %.2f\n", event / post
}'
echo "callgrind files: $out"

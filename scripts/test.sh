#!/usr/bin/env bash
# Installs, builds and runs every test: the normal build, the Debian packages
# and the systemd unit (scripts/package-check.sh), the packages under a real
# systemd in a container (scripts/systemd-check.sh), the unit tests once
# more under AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency
# tests under ThreadSanitizer, and a short run of each fuzz target. CI runs
# it with no arguments (.ci/run).
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/test.sh

Installs what is missing (scripts/setup.sh --tests, the arm64 tool chain
included), builds build/ and runs every
test: the unit, process and end-to-end tests; the Debian packages and the
systemd unit (scripts/package-check.sh); the packages under a real
systemd in a Debian 12 container (scripts/systemd-check.sh, needs root);
the unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer
(build-asan/) and the concurrency tests under ThreadSanitizer
(build-tsan/); a short run of each fuzz target (build-fuzz/). Ends with
each stage's time and "tests: N passed, 0 failed"; any failure stops it
with a non-zero status.

  -h, --help    show this text
EOF
}
while (($#)); do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    *) echo "test: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
jobs=$(nproc 2>/dev/null || echo 2)
# Most tests spend their time waiting on processes, sockets and clocks, not
# computing: twice as many at once as there are cores keeps the cores busy.
test_jobs=$((2 * jobs))

passed=0
# Runs ctest with the given arguments (-j included) and adds its count to
# $passed; any failure ends the script.
run_ctest() {
  local log
  log=$(mktemp)
  ctest --output-on-failure "$@" | tee "$log"
  local n
  n=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  rm -f "$log"
  passed=$((passed + ${n:-0}))
}

# Each stage's time goes to a summary at the end, so that a slow run shows
# where the time went. end_stage notes the current stage's; stage NAME ends
# it and starts NAME.
stage_times=()
stage_name="set-up and build/ (scripts/setup.sh --tests)"
stage_started=$SECONDS
end_stage() {
  stage_times+=("$(printf '%5d s  %s' $((SECONDS - stage_started)) "$stage_name")")
}
stage() {
  end_stage
  stage_name=$1
  stage_started=$SECONDS
  echo "== $1"
}

# Everything the stages below need, installed before the first build.
scripts/setup.sh --tests
stage "tests"
run_ctest -j "$test_jobs" --test-dir build

stage "packages and the systemd unit"
scripts/package-check.sh

stage "the packages under a real systemd, in a container"
scripts/systemd-check.sh

# arm64: cross-built, its tests under qemu, its packages checked.
stage "arm64"
scripts/arm64-check.sh

# The sanitizer builds use clang: it compiles the tests in about half the
# time g++ takes, and it is the compiler of the macOS build, whose warnings
# are errors here too.
stage "tests under AddressSanitizer + UndefinedBehaviorSanitizer"
configure_build build-asan
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest -j "$test_jobs" --test-dir build-asan

stage "concurrency tests under ThreadSanitizer"
configure_build build-tsan
# Only the binaries of the tests this stage runs: each test is named after
# its binary, NAME/N for a share of a sharded one.
mapfile -t tsan_targets < <(ctest --test-dir build-tsan -L concurrency -N |
  sed -n 's/^ *Test *#[0-9]*: *\([^/]*\).*/\1/p' | sort -u)
cmake --build build-tsan --target "${tsan_targets[@]}"
# ThreadSanitizer makes the tests compute-bound: one at a time per core.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_ctest -j "$jobs" --test-dir build-tsan -L concurrency

stage "fuzz targets (short runs)"
configure_build build-fuzz
cmake --build build-fuzz --target json_fuzz url_fuzz
# New inputs go to a scratch directory, never into the seed corpus in the
# repo; scripts/fuzz.sh runs them for hours.
fuzz_scratch=$(mktemp -d)
for t in json url; do
  mkdir -p "$fuzz_scratch/$t"
  build-fuzz/plugins/internal/platform/${t}_fuzz -max_total_time=15 -print_final_stats=0 \
    "$fuzz_scratch/$t" "fuzz/corpus/$t" 2>&1 | tail -n 2
done
rm -rf "$fuzz_scratch"
end_stage
echo "== time by stage"
printf '%s\n' "${stage_times[@]}"
echo "tests: $passed passed, 0 failed"

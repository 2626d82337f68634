#!/usr/bin/env bash
# A large crash campaign on demand: tavesk killed with SIGKILL at seeded
# random moments and restarted on the same state directory until every event
# has arrived. Prints events lost, unreadable cursor files, order violations
# and duplicates per crash; exits non-zero on any violation.
#   scripts/crash-campaign.sh [--crashes N] [--seed S] [other tavesk-crash-campaign flags]
set -euo pipefail
cd "$(dirname "$0")/.."
crashes=500
seed=$(date +%s)
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --crashes) crashes=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
if [ ! -d build ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVESK_TESTS=ON -DTAVESK_TOOLS=ON >/dev/null
fi
cmake --build build --target tavesk-crash-campaign
exec build/tools/faults/tavesk-crash-campaign --crashes "$crashes" --seed "$seed" "${args[@]+"${args[@]}"}"

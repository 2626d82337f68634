#!/usr/bin/env bash
# Keeping up with a flaky webhook and recorder: tavesk against a simulator
# and a receiver that each fail 5 % of requests, 200 events a second offered
# for 60 s with POLL_SECONDS=1, once without and once with RETRY_ATTEMPTS=3.
# Prints delivered events per second, events lost, out of order and
# delivered twice, and the backlog; exits non-zero on a lost or reordered
# event.
#   scripts/flaky-webhook.sh [other tavesk-flaky-webhook flags, see --help]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d build ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVESK_TESTS=ON -DTAVESK_TOOLS=ON >/dev/null
fi
cmake --build build --target tavesk-flaky-webhook
exec build/tools/faults/tavesk-flaky-webhook --attempts 0,3 --seconds 60 \
  --rate 200 --fail-rate 0.05 --poll-seconds 1 "$@"

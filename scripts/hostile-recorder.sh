#!/usr/bin/env bash
# tavesk against a hostile recorder, case by case, printed as a table: good
# page delivered, largest heartbeat gap, SIGTERM time and status, peak
# memory. Each case takes about 12 s (the trickle about 16 s); cases run in
# parallel.
#   scripts/hostile-recorder.sh [--cases dense-zeros,trickle,...] [--jobs N]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d build ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVESK_TESTS=ON -DTAVESK_TOOLS=ON >/dev/null
fi
cmake --build build --target tavesk-hostile >/dev/null
exec build/tools/faults/tavesk-hostile "$@"

#!/usr/bin/env bash
# tavesk against a hostile recorder, case by case, printed as a table: good
# page delivered, largest heartbeat gap, SIGTERM time and status, peak
# memory. Each case takes about 12 s (the trickle about 16 s); cases run in
# parallel.
set -euo pipefail
name=hostile-recorder
# shellcheck source=scripts/fault-run-lib.sh
. "$(dirname "$0")/fault-run-lib.sh"

usage() {
  cat <<'EOF'
usage: scripts/hostile-recorder.sh [--cases NAME,...] [--jobs N] [flags]

Runs tavesk against a hostile recorder on 127.0.0.1, one case per recorder,
and prints a table: good page delivered, largest heartbeat gap, SIGTERM
time and status, peak memory. Each case takes about 12 s (the trickle about
16 s); cases run in parallel. Exits 1 when a case fails. Builds
build/tools/faults/tavesk-hostile first.

  --cases NAME,...       only these cases (default all): dense-objects
                         dense-zeros small-events deep-nesting trickle cut-body
                         wrong-types huge-integers empty-200 open-length
                         open-chunked hang-lookup
  --jobs N               cases run at once
  --tavesk, --receiver PATH
                         the binaries (default: those in build/)
  --hang-library PATH    the preloaded lookup library
  -h, --help             show this text
EOF
}
args=()
while (($#)); do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --cases=* | --jobs=* | --tavesk=* | --receiver=* | --hang-library=*)
      args+=("$1"); shift ;;
    --cases | --jobs | --tavesk | --receiver | --hang-library)
      needs_value "$@"; args+=("$1" "$2"); shift 2 ;;
    *) unknown_argument "$1" ;;
  esac
done
build_fault_tool tavesk-hostile >/dev/null
exec build/tools/faults/tavesk-hostile "${args[@]+"${args[@]}"}"

#!/usr/bin/env bash
# A large crash campaign on demand: tavesk killed with SIGKILL at seeded
# random moments and restarted on the same state directory until every event
# has arrived. Prints events lost, unreadable cursor files, order violations
# and duplicates per crash; exits non-zero on any violation.
set -euo pipefail
name=crash-campaign
# shellcheck source=scripts/fault-run-lib.sh
. "$(dirname "$0")/fault-run-lib.sh"

usage() {
  cat <<'EOF'
usage: scripts/crash-campaign.sh [--crashes N] [--seed S] [flags]

Runs tavesk against tavesk-sim and tavesk-receiver on 127.0.0.1, kills it
with SIGKILL at seeded random moments and restarts it on the same state
directory until every event has arrived. Prints events lost, unreadable or
premature cursor files, order violations and duplicates per crash; exits 1
on any violation. Builds build/tools/faults/tavesk-crash-campaign first.

  --crashes N            how many times tavesk is killed (default 500)
  --seed S               seed of the kill moments (default: the time)
  --events N             backlog size; 0 for 800 per crash (min 1000)
  --burst N              events that share one millisecond
  --max-delay-ms N       a kill lands 0 to N ms after the start
  --sim-slow-ms N        simulator delay per events query
  --receiver-delay-ms N  receiver delay per delivery
  --tavesk, --sim, --receiver PATH
                         the binaries (default: those in build/)
  --dir DIR              work directory to keep (default: a temporary one)
  --verbose              one line per crash
  -h, --help             show this text
EOF
}
crashes=500
seed=$(date +%s)
args=()
while (($#)); do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --crashes=*) crashes=${1#*=}; shift ;;
    --crashes) needs_value "$@"; crashes=$2; shift 2 ;;
    --seed=*) seed=${1#*=}; shift ;;
    --seed) needs_value "$@"; seed=$2; shift 2 ;;
    --events=* | --burst=* | --max-delay-ms=* | --sim-slow-ms=* | \
      --receiver-delay-ms=* | --tavesk=* | --sim=* | --receiver=* | --dir=* | \
      --verbose)
      args+=("$1"); shift ;;
    --events | --burst | --max-delay-ms | --sim-slow-ms | --receiver-delay-ms | \
      --tavesk | --sim | --receiver | --dir)
      needs_value "$@"; args+=("$1" "$2"); shift 2 ;;
    *) unknown_argument "$1" ;;
  esac
done
build_fault_tool tavesk-crash-campaign
exec build/tools/faults/tavesk-crash-campaign --crashes "$crashes" --seed "$seed" "${args[@]+"${args[@]}"}"

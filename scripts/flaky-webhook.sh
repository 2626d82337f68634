#!/usr/bin/env bash
# Keeping up with a flaky webhook and recorder: tavesk against a simulator
# and a receiver that each fail a share of requests, events offered live,
# once without and once with retries. Prints delivered events per second,
# events lost, out of order and delivered twice, and the backlog; exits
# non-zero on a lost or reordered event.
set -euo pipefail
name=flaky-webhook
# shellcheck source=scripts/fault-run-lib.sh
. "$(dirname "$0")/fault-run-lib.sh"

usage() {
  cat <<'EOF_USAGE'
usage: scripts/flaky-webhook.sh [flags]

Runs tavesk against a tavesk-sim that answers a share of events queries 503
and a tavesk-receiver that answers the same share of deliveries 500, both on
127.0.0.1, with events offered live, once for each RETRY_ATTEMPTS value.
Prints, per run, events offered and delivered per second, lost, out of
order and delivered twice, and the backlog (offered, not yet delivered) at
its largest and at the end; exits 1 on a lost or reordered event. Builds
build/tools/faults/tavesk-flaky-webhook first. The defaults are the
README's figure.

  --attempts LIST        RETRY_ATTEMPTS values, comma-separated (default 0,3)
  --seconds N            length of each run (default 60)
  --rate X               events offered per second (default 200)
  --fail-rate X          share of queries and deliveries failed (default 0.05)
  --poll-seconds N       tavesk's POLL_SECONDS (default 1)
  --seed N               seed of the failure injection (default 1)
  --tavesk, --sim, --receiver PATH
                         the binaries (default: those in build/)
  --dir DIR              work directory to keep (default: a temporary one)
  -h, --help             show this text
EOF_USAGE
}
args=()
while (($#)); do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --attempts=* | --seconds=* | --rate=* | --fail-rate=* | --poll-seconds=* | \
      --seed=* | --tavesk=* | --sim=* | --receiver=* | --dir=*)
      args+=("$1"); shift ;;
    --attempts | --seconds | --rate | --fail-rate | --poll-seconds | --seed | \
      --tavesk | --sim | --receiver | --dir)
      needs_value "$@"; args+=("$1" "$2"); shift 2 ;;
    *) unknown_argument "$1" ;;
  esac
done
build_fault_tool tavesk-flaky-webhook
exec build/tools/faults/tavesk-flaky-webhook "${args[@]+"${args[@]}"}"

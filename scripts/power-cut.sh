#!/usr/bin/env bash
# The power-cut campaign with more seeds than the test command runs: every
# change of every scenario cut in turn, each also with N seeded choices of
# what the cut keeps. Exits non-zero on any broken promise and names it.
set -euo pipefail
name=power-cut
# shellcheck source=scripts/fault-run-lib.sh
. "$(dirname "$0")/fault-run-lib.sh"

usage() {
  cat <<'EOF_USAGE'
usage: scripts/power-cut.sh [--seeds N] [--seed S]

Runs the process's own steps (first start, poll cycles that save the cursor
or park an event, each operator request, the metrics file's rewrite) on a
file system that forgets, at a power cut, whatever was never flushed; cuts
the power at every change in turn, starts the camera again on what is left
and checks that no event is lost or parked twice, that the cursor never
passes an event neither delivered nor parked, that no file stops the camera
and that a request is carried out at most once. Each cut is tried with every
unflushed change dropped, with names kept but data dropped, and with N
seeded mixes (lines cut anywhere). Builds build/.../power_cut_test first.
Exits 1 naming each broken promise ("BROKEN <promise>: ...").

  --seeds N   seeded mixes per cut (default 20)
  --seed S    the first seed (default: the time)
  -h, --help  show this text
EOF_USAGE
}
seeds=20
seed=$(date +%s)
while (($#)); do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --seeds=*) seeds=${1#*=}; shift ;;
    --seeds) needs_value "$@"; seeds=$2; shift 2 ;;
    --seed=*) seed=${1#*=}; shift ;;
    --seed) needs_value "$@"; seed=$2; shift 2 ;;
    *) unknown_argument "$1" ;;
  esac
done
cd "$(dirname "$0")/.." || exit
configure_build build
cmake --build build --target power_cut_test
echo "$name: $seeds seeded mixes per cut from seed $seed"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
TAVESK_POWER_CUT_SEED=$seed TAVESK_POWER_CUT_SEEDS=$seeds \
  build/plugins/tavesk/cmd/tavesk/power_cut_test >"$log" 2>&1 || status=$?
if [ "$status" -eq 0 ]; then
  echo "$name: every promise held"
  exit 0
fi
grep '^BROKEN ' "$log" || cat "$log"
echo "$name: broken promises (seed $seed):" >&2
grep -o '^BROKEN [^:]*' "$log" | sort | uniq -c >&2 || true
exit 1

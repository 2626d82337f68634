#!/usr/bin/env bash
# Shows tavesk at work: the recorder simulator, a signature-checking webhook
# receiver and tavesk itself on 127.0.0.1, with every delivery printed as it
# arrives. Ctrl-C or --seconds N stops all three, tavesk first; the metrics
# files' status table closes the run.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/demo.sh [--seconds N] [--cameras N] [--no-setup] [--standard-signature]

Installs what is missing and builds the programs it runs
(scripts/setup.sh), then runs on 127.0.0.1:
  tavesk-sim       the recorder's plugin API, with events for camera
                   "front-door": a few already there, then about 5 a second
                   in bursts that share one millisecond, with text that needs
                   escaping
  tavesk-receiver  the webhook, verifying each delivery's signature
  tavesk           polling every second, its cursor and its metrics file
                   (METRICS_FILE) in a temporary directory
and prints one line per delivery as the receiver judged it, plus any line that
tavesk logs (a healthy tavesk logs nothing).

Ctrl-C, or the end of --seconds N, stops tavesk (SIGTERM, and waits for it),
then the simulator, then the receiver, whose summary follows; tavesk-status's
table of the metrics files, one line per camera, closes the run. Exits 0
when tavesk stopped with status 0 and no delivery had a bad signature.

  --seconds N   stop after N seconds; 0 (the default) runs until Ctrl-C
  --cameras N   run N tavesk processes, one per camera (cam-01, cam-02, ...),
                against the same simulator and receiver, as on a recorder box
                with many cameras; deliveries are not printed one by one, and
                the run ends with a line per camera: delivered, duplicates,
                out of order, heartbeat failures and exit status
  --no-setup    skip scripts/setup.sh and use the binaries already built
  --standard-signature
                tavesk also sends the Standard Webhooks headers
                (WEBHOOK_STANDARD_SIGNATURE=true); each line then shows both
                verdicts, sig= for X-Omrik-Signature and std= for
                webhook-signature, and a bad one of either fails the run
  -h, --help    show this text

BUILD_DIR names the build directory (default: build).
EOF
}

seconds=0
cameras=1
setup=1
standard_signature=
while (($#)); do
  case "$1" in
    --seconds=*) seconds=${1#*=}; shift ;;
    --seconds)
      if (($# < 2)); then echo "demo: --seconds needs a value" >&2; exit 2; fi
      seconds=$2; shift 2 ;;
    --cameras=*) cameras=${1#*=}; shift ;;
    --cameras)
      if (($# < 2)); then echo "demo: --cameras needs a value" >&2; exit 2; fi
      cameras=$2; shift 2 ;;
    --no-setup) setup=0; shift ;;
    --standard-signature) standard_signature=true; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "demo: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
if ! [[ $seconds =~ ^[0-9]+$ ]]; then
  echo "demo: --seconds takes a whole number of seconds, not '$seconds'" >&2
  exit 2
fi
seconds=$((10#$seconds))
if ! [[ $cameras =~ ^[0-9]+$ ]] || ((10#$cameras < 1 || 10#$cameras > 500)); then
  echo "demo: --cameras takes a whole number from 1 to 500, not '$cameras'" >&2
  exit 2
fi
cameras=$((10#$cameras))

cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
if ((setup)); then
  # Only what the demo runs; scripts/test.sh builds the rest.
  scripts/setup.sh tavesk tavesk-sim tavesk-receiver tavesk-status
fi
build=${BUILD_DIR:-build}
sim_bin=$build/tools/tavesk-sim
receiver_bin=$build/tools/tavesk-receiver
tavesk_bin=$build/plugins/tavesk/cmd/tavesk/tavesk
status_bin=$build/tools/tavesk-status
for bin in "$sim_bin" "$receiver_bin" "$tavesk_bin" "$status_bin"; do
  if [[ ! -x $bin ]]; then
    echo "demo: $bin is missing; run scripts/setup.sh" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavesk-demo.XXXXXX")
sim_pid=
receiver_pid=
tavesk_pids=()
tail_pid=
# On any way out, ends what this script started and is still running (only
# those, by pid) and removes the temporary directory.
cleanup() {
  local pid
  for pid in "${tavesk_pids[@]}" $sim_pid $receiver_pid $tail_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${tavesk_pids[@]}" $sim_pid $receiver_pid $tail_pid; do
    reap "$pid"
  done
  rm -rf "$work"
}
trap cleanup EXIT
stopping=0
trap 'stopping=1' INT TERM

# Runs a command in the background in a process group of its own: Ctrl-C on
# the terminal then reaches only this script, which stops the three in order.
# Sets last_pid.
spawn() {
  set -m
  "$@" </dev/null &
  last_pid=$!
  set +m
}

# Waits for one of our children to end, at most 30 s, then kills it; a
# second Ctrl-C meanwhile does not cut the wait short. Sets exit_status.
reap() {
  local pid=$1 i
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1 || true
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "demo: process $pid did not stop; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  exit_status=0
  wait "$pid" || exit_status=$?
}

# Random, so that no two runs share them.
secret=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
# One camera keeps the name the simulator's help shows; many are numbered.
camera_ids=()
if ((cameras == 1)); then
  camera_ids=(front-door)
else
  width=${#cameras}
  ((width >= 2)) || width=2
  for ((i = 1; i <= cameras; i++)); do
    camera_ids+=("$(printf 'cam-%0*d' "$width" "$i")")
  done
fi
receiver_flags=()
if ((cameras > 1)); then receiver_flags=(--quiet --per-camera); fi

spawn "$sim_bin" --listen 127.0.0.1:0 --token "$token" --preload 12 \
  --rate 5 --burst 3 --fancy >"$work/sim.out"
sim_pid=$last_pid
spawn env WEBHOOK_SECRET="$secret" "$receiver_bin" --listen 127.0.0.1:0 \
  "${receiver_flags[@]}" >"$work/receiver.out"
receiver_pid=$last_pid
sim_url=$(url_of "$work/sim.out" "$sim_pid")
hook_url=$(url_of "$work/receiver.out" "$receiver_pid")

echo "demo: recorder simulator  $sim_url (pid $sim_pid)"
echo "demo: webhook receiver    $hook_url (pid $receiver_pid)"
mkdir "$work/metrics"
# Every setting is given, so nothing leaks in from the caller's environment.
# With one camera tavesk shares this script's standard error (inherited, not
# reopened: reopening /dev/stderr would truncate a file that the demo's
# output is redirected to); with many, each logs to its own file.
for camera in "${camera_ids[@]}"; do
  state=$work/state
  if ((cameras > 1)); then state=$work/state/$camera; fi
  tavesk_cmd=(env OMRIK_BASE_URL="$sim_url" OMRIK_API_TOKEN="$token"
    WEBHOOK_URL="$hook_url" WEBHOOK_SECRET="$secret" CAMERA_ID="$camera"
    WEBHOOK_STANDARD_SIGNATURE="$standard_signature"
    EVENT_TYPE= OMRIK_PLUGIN_STATE_DIR="$state" POLL_SECONDS=1
    LOOKBACK_SECONDS=60 METRICS_FILE="$work/metrics/$camera.prom"
    "$tavesk_bin")
  if ((cameras > 1)); then
    spawn "${tavesk_cmd[@]}" 2>"$work/$camera.err"
  else
    spawn "${tavesk_cmd[@]}"
  fi
  tavesk_pids+=("$last_pid")
done
if ((cameras == 1)); then
  echo "demo: tavesk              camera ${camera_ids[0]}, cursor in $work/state (pid ${tavesk_pids[0]})"
else
  echo "demo: tavesk              $cameras processes, cameras ${camera_ids[0]} to ${camera_ids[-1]}, cursors in $work/state"
fi
echo "demo: metrics files       $work/metrics"
shown="deliveries as the receiver sees them"
((cameras == 1)) || shown="a line per camera at the end"
if ((seconds > 0)); then
  echo "demo: $shown; stopping after ${seconds}s (or Ctrl-C)"
else
  echo "demo: $shown; Ctrl-C stops"
fi

# The receiver's lines after its first, live, up to its summary.
if ((cameras == 1)); then
  spawn tail -n +2 -s 0.2 -f --pid="$receiver_pid" "$work/receiver.out"
  tail_pid=$last_pid
fi

started=$SECONDS
failed=0
while ((!stopping)); do
  if ((seconds > 0 && SECONDS - started >= seconds)); then
    break
  fi
  for pid in "${tavesk_pids[@]}" $sim_pid $receiver_pid; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "demo: process $pid ended on its own" >&2
      failed=1
      stopping=1
    fi
  done
  sleep 0.2 || true
done

# The table of the metrics files, taken while tavesk still runs: a clean
# stop removes each file. It closes the run below.
status_table=0
"$status_bin" --dir "$work/metrics" >"$work/status.txt" 2>&1 || status_table=$?

echo "demo: stopping tavesk"
for pid in "${tavesk_pids[@]}"; do
  kill -TERM "$pid" 2>/dev/null || true
done
tavesk_status=0
statuses=()
for pid in "${tavesk_pids[@]}"; do
  reap "$pid"
  statuses+=("$exit_status")
  ((exit_status == 0)) || tavesk_status=$exit_status
done
tavesk_pids=()
if ((cameras == 1)); then
  echo "demo: tavesk exited with status $tavesk_status"
fi
kill -TERM "$sim_pid" 2>/dev/null || true
reap "$sim_pid"
sim_pid=
kill -TERM "$receiver_pid" 2>/dev/null || true
reap "$receiver_pid"
receiver_pid=
# tail ends by itself once it has shown the receiver's last lines.
if [[ -n $tail_pid ]]; then
  reap "$tail_pid"
  tail_pid=
fi

summary=$(grep '^tavesk-receiver summary:' "$work/receiver.out" || true)
if [[ $summary =~ bad_signatures=([0-9]+) ]]; then
  bad_signatures=${BASH_REMATCH[1]}
else
  echo "demo: the receiver printed no summary" >&2
  bad_signatures=unknown
fi
if ((cameras > 1)); then
  # The receiver's line per camera, with what only tavesk's log tells.
  heartbeat_failures=0
  for i in "${!camera_ids[@]}"; do
    camera=${camera_ids[i]}
    line=$(grep "^tavesk-receiver camera $camera: " "$work/receiver.out" || true)
    counts=${line#*: }
    [[ -n $line ]] || counts="delivered=0 duplicates=0 out_of_order=0"
    beats=$(grep -c 'msg=heartbeat' "$work/$camera.err" || true)
    heartbeat_failures=$((heartbeat_failures + beats))
    echo "demo: camera $camera: $counts heartbeat_failures=$beats exit=${statuses[i]}"
  done
  echo "demo: $cameras cameras, heartbeat failures in all: $heartbeat_failures"
  echo "$summary"
  if ((tavesk_status != 0)); then
    echo "demo: a tavesk exited with status $tavesk_status" >&2
  fi
fi
# The table is for reading: its own exit status does not decide the run's.
echo "demo: tavesk-status --dir $work/metrics (before the stop)"
cat "$work/status.txt"
if ((status_table != 0)); then
  echo "demo: tavesk-status exited with status $status_table" >&2
fi
if ((tavesk_status != 0)); then
  failed=1
fi
if [[ $summary =~ bad_standard_signatures=([0-9]+) ]] && ((BASH_REMATCH[1] != 0)); then
  echo "demo: bad Standard Webhooks signatures: ${BASH_REMATCH[1]}" >&2
  failed=1
fi
if [[ $bad_signatures != 0 ]]; then
  echo "demo: bad signatures: $bad_signatures" >&2
  failed=1
fi
exit "$failed"

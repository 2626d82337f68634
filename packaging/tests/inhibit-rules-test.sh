#!/usr/bin/env bash
# The Alertmanager inhibition rules that the README shows, loaded as they
# are into a real Alertmanager on 127.0.0.1: one cause pages once. Sends the
# alerts that one cause sets off together and checks which stay active.
# usage: inhibit-rules-test.sh README.md
set -euo pipefail

readme=$1
for tool in prometheus-alertmanager amtool curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool not found: scripts/setup.sh installs it"
    exit 77
  fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/tavesk-inhibit.XXXXXX")
am_pid=
cleanup() {
  if [[ -n $am_pid ]]; then
    kill -TERM "$am_pid" 2>/dev/null || true
    wait "$am_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "inhibit-rules-test: $*" >&2
  [[ -f $work/am.log ]] && cat "$work/am.log" >&2
  exit 1
}

# The README's YAML block that holds inhibit_rules, under a route that
# sends nowhere.
{
  printf 'route:\n  receiver: none\nreceivers:\n  - name: none\n'
  awk '/^```yaml$/ {block = ""; inside = 1; next}
       /^```$/ && inside {if (block ~ /inhibit_rules:/) printf "%s", block; inside = 0; next}
       inside {block = block $0 "\n"}' "$readme"
} >"$work/alertmanager.yml"
grep -q '^inhibit_rules:' "$work/alertmanager.yml" || fail "no inhibit_rules block in $readme"
amtool check-config "$work/alertmanager.yml" >"$work/check.log" 2>&1 ||
  fail "amtool check-config: $(cat "$work/check.log")"

# A port below Linux's ephemeral range (so no outgoing connection holds it)
# that nobody listened on a moment ago; another process may still take it
# first, so a start that finds it taken tries another.
start_alertmanager() {
  local candidate
  for ((i = 0; i < 50; i++)); do
    candidate=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
      port=$candidate
      break
    fi
  done
  [[ -n $port ]] || fail "no free port"
  url=http://127.0.0.1:$port
  prometheus-alertmanager --config.file="$work/alertmanager.yml" \
    --storage.path="$work/data" --web.listen-address="127.0.0.1:$port" \
    --cluster.listen-address= --log.level=warn >"$work/am.log" 2>&1 &
  am_pid=$!
  for ((i = 0; i < 300; i++)); do
    curl -fsS "$url/-/ready" >/dev/null 2>&1 && return 0
    if ! kill -0 "$am_pid" 2>/dev/null; then
      wait "$am_pid" 2>/dev/null || true
      am_pid=
      return 1
    fi
    sleep 0.1
  done
  return 0
}
for ((attempt = 0; attempt < 5; attempt++)); do
  port=
  start_alertmanager && break
  grep -q 'address already in use' "$work/am.log" || fail "alertmanager ended"
done
[[ -n $am_pid ]] || fail "alertmanager ended"
curl -fsS "$url/-/ready" >/dev/null || fail "alertmanager not ready"

# What each cause sets off, per camera, on one box:
#   dead:     stale file, and the old file still says unhealthy and behind;
#   refused:  deliveries failing, so every poll fails: unhealthy, behind;
#   beatless: the recorder is down: heartbeats failing, polls failing, behind;
#   unsaved:  cursor saves failing, so polls fail;
#   query:    only the events query fails: unhealthy is all there is;
#   slow:     behind, nothing else.
alert() {
  printf '{"labels":{"alertname":"%s","camera":"%s","instance":"box:9100","severity":"critical"}}' "$1" "$2"
}
alerts=(
  "$(alert TaveskMetricsStale dead)" "$(alert TaveskUnhealthy dead)" "$(alert TaveskFallingBehind dead)"
  "$(alert TaveskDeliveriesFailing refused)" "$(alert TaveskUnhealthy refused)" "$(alert TaveskFallingBehind refused)"
  "$(alert TaveskHeartbeatsFailing beatless)" "$(alert TaveskUnhealthy beatless)" "$(alert TaveskFallingBehind beatless)"
  "$(alert TaveskCursorSavesFailing unsaved)" "$(alert TaveskUnhealthy unsaved)"
  "$(alert TaveskUnhealthy query)"
  "$(alert TaveskFallingBehind slow)"
)
body=$(IFS=,; echo "[${alerts[*]}]")
curl -fsS -X POST -H 'Content-Type: application/json' --data "$body" \
  "$url/api/v2/alerts" >/dev/null || fail "posting alerts failed"

want="TaveskCursorSavesFailing unsaved
TaveskDeliveriesFailing refused
TaveskFallingBehind slow
TaveskHeartbeatsFailing beatless
TaveskMetricsStale dead
TaveskUnhealthy query"
got=
for ((i = 0; i < 100; i++)); do
  got=$(amtool alert query --alertmanager.url="$url" -o extended |
    awk 'NR > 1 {for (f = 1; f <= NF; f++) {
           if ($f ~ /^alertname=/) a = substr($f, 11);
           if ($f ~ /^camera=/) c = substr($f, 8)}
         print a " " c}' | tr -d '"' | sort)
  [[ $got == "$want" ]] && break
  sleep 0.1
done
if [[ $got != "$want" ]]; then
  diff -u <(echo "$want") <(echo "$got") >&2 || true
  fail "the active alerts differ from one per cause (- expected, + got)"
fi
echo "inhibit-rules-test: one alert per cause"

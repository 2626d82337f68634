#!/usr/bin/env bash
# Tries the Debian packages as an administrator would, under a real systemd:
# boots Debian 12 in a container (systemd-nspawn, its own network namespace,
# so only the container's loopback is ever used), installs the freshly built
# packages, runs two cameras as tavesk@ instances against the simulator and
# the receiver, and checks what the README promises about the unit and the
# maintainer scripts. Prints one line per check and a summary.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/systemd-check.sh [--rebuild-root]

Boots a Debian 12 container under systemd-nspawn (a real systemd as its
PID 1, a private network namespace), installs the tavesk and tavesk-tools
packages built from this tree, runs two cameras as tavesk@ instances
against the simulator and the receiver on the container's 127.0.0.1, and
checks: delivery and resume across systemctl restart, warnings in the
journal at their priority, a bad setting failing without a restart loop,
the state directory's lock (status 75, restarted), systemctl stop, kill -9
(restarted, resumed), metrics written into node_exporter's textfile
directory and served by node_exporter, one instance per camera, a missing
env file, the status line, the security exposure of a running instance
(at most 1.5), an upgrade with no event lost, remove and
purge. Prints "ok" or "FAIL" per check; exits 1 if any failed.

Needs root. The container's root file system is made once with debootstrap
from the Debian archive that apt uses and kept in
/var/cache/tavesk-systemd-check (ROOT_CACHE); it is made again when missing
or when its recipe in this script changes. Every run boots it with a
throw-away overlay, so runs never change it. The whole run is bounded by
SYSTEMD_CHECK_TIMEOUT seconds (default 900, a first build of the root
included).

BUILD_DIR (default build) must be configured with the tools; what of it is
not yet built is built.

  --rebuild-root  make the container's root file system again
  -h, --help      show this text
EOF
}
rebuild_root=0
while (($#)); do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --rebuild-root) rebuild_root=1; shift ;;
    *) echo "systemd-check: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
# shellcheck source=scripts/exposure-lib.sh
. scripts/exposure-lib.sh

fail() {
  echo "systemd-check: $*" >&2
  exit 1
}
[[ $(id -u) == 0 ]] || fail "needs root (systemd-nspawn, debootstrap)"
for tool in systemd-nspawn debootstrap nsenter dpkg-deb curl timeout flock; do
  command -v "$tool" >/dev/null || fail "$tool is missing; run scripts/setup.sh"
done

# One bound for the whole run: timeout signals its whole process group, the
# container's systemd-nspawn included, and the EXIT trap below cleans up.
if [[ -z ${TAVESK_SYSTEMD_CHECK_BOUNDED:-} ]]; then
  export TAVESK_SYSTEMD_CHECK_BOUNDED=1
  args=()
  ((rebuild_root)) && args+=(--rebuild-root)
  exec timeout --kill-after=30 "${SYSTEMD_CHECK_TIMEOUT:-900}" "$0" "${args[@]}"
fi
started=$(date +%s)

# ---------------------------------------------------------------------------
# The container's root file system, cached per recipe.

# The first Debian archive apt is configured with (not the security one).
debian_mirror() {
  local uri
  uri=$( (sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; break } }' \
      /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null) |
    tr ' ' '\n' | grep -E '^https?://' | grep -v security | head -n 1) || true
  echo "${uri:-http://deb.debian.org/debian}"
}
suite=bookworm
mirror=$(debian_mirror)
# What the two packages need to run (their Depends), systemd as PID 1, and
# node_exporter for the metrics files. util-linux (flock) is essential.
root_packages=systemd,systemd-sysv,dbus,libcurl4,libssl3,libcpp-httplib0.11,prometheus-node-exporter
# The root is made again when this text changes: raise the number when
# make_root does something else to it.
recipe="debootstrap --variant=minbase --include=$root_packages $suite $mirror; recipe 1"
cache=${ROOT_CACHE:-/var/cache/tavesk-systemd-check}
recipe_id=$(echo "$recipe" | sha256sum | cut -c1-12)
root=$cache/root-$recipe_id

make_root() {
  local tmp=$cache/building-$$
  # Also what a run stopped while building left.
  rm -rf "$cache"/building-*
  echo "== container root: debootstrap $suite from $mirror (once per recipe)"
  if ! debootstrap --variant=minbase --include="$root_packages" "$suite" "$tmp" "$mirror" \
    >"$cache/debootstrap.log" 2>&1; then
    tail -n 20 "$cache/debootstrap.log" >&2
    rm -rf "$tmp"
    fail "debootstrap failed (log: $cache/debootstrap.log)"
  fi
  chroot "$tmp" apt-get clean
  # A container that is booted only to be tested needs no login prompt.
  ln -sf /dev/null "$tmp/etc/systemd/system/console-getty.service"
  echo "$recipe" >"$tmp/.tavesk-recipe"
  rm -rf "$root"
  mv "$tmp" "$root"
  # Roots of older recipes are of no further use.
  find "$cache" -maxdepth 1 -name 'root-*' ! -path "$root" -exec rm -rf {} +
}
mkdir -p "$cache"
(
  # Two runs at once build the root once.
  flock 9
  if ((rebuild_root)) || [[ ! -f $root/.tavesk-recipe ]]; then make_root; fi
) 9>"$cache/lock"

# ---------------------------------------------------------------------------
# Packages: as built from this tree, and the same again with a higher version
# and a changed unit for the upgrade.

build=${BUILD_DIR:-build}
work=$(mktemp -d /var/tmp/tavesk-systemd-check.XXXXXX)
nspawn_pid=
cleanup() {
  local status=$?
  if [[ -n $nspawn_pid ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # systemd-nspawn powers the container off on SIGTERM.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    local i
    for ((i = 0; i < 300; i++)); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'echo "systemd-check: stopped (time bound or signal)" >&2; exit 1' TERM INT

echo "== packages"
cmake --build "$build" --target tavesk tavesk-sim tavesk-receiver tavesk-status packaging_docs >/dev/null
if ! BUILD_DIR=$build scripts/package.sh "$work/dist" >"$work/package.log" 2>&1; then
  cat "$work/package.log" >&2
  fail "scripts/package.sh failed"
fi
version=$(sed -n 's/^project(tavesk VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
mkdir -p "$work/in"
cp "$work/dist/tavesk_${version}_${arch}.deb" "$work/in/tavesk.deb"
cp "$work/dist/tavesk-tools_${version}_${arch}.deb" "$work/in/tavesk-tools.deb"
# The upgrade: the same files under a higher version, and a unit that
# differs, so that a missing daemon-reload shows.
next_version=$version+check1
dpkg --compare-versions "$next_version" gt "$version" || fail "$next_version is not above $version"
repack() {
  local name=$1 tree=$work/repack-$1
  dpkg-deb -R "$work/in/$name.deb" "$tree"
  sed -i "s/^Version: .*/Version: $next_version/" "$tree/DEBIAN/control"
  if [[ $name == tavesk ]]; then
    sed -i 's/^Description=.*/& (upgraded)/' "$tree/usr/lib/systemd/system/tavesk@.service"
    (cd "$tree" && find usr -type f -exec md5sum {} + >DEBIAN/md5sums)
  fi
  dpkg-deb -b --root-owner-group "$tree" "$work/in/$name-next.deb" >/dev/null
}
repack tavesk
repack tavesk-tools
echo "tavesk $version and $next_version"

# ---------------------------------------------------------------------------
# The container.

echo "== booting Debian $suite under systemd-nspawn"
machine=tavesk-check-$$
boot_started=$(date +%s%N)
systemd-nspawn --quiet --boot --directory="$root" --volatile=overlay \
  --register=no --keep-unit --private-network --machine="$machine" \
  --bind-ro="$work/in:/check" </dev/null >"$work/boot.log" 2>&1 &
nspawn_pid=$!
# The container's PID 1 is systemd-nspawn's child once it runs systemd.
leader=
for ((i = 0; i < 300; i++)); do
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$work/boot.log" >&2; fail "systemd-nspawn ended"; }
  for pid in $(pgrep -P "$nspawn_pid" || true); do
    if [[ $(cat "/proc/$pid/comm" 2>/dev/null) == systemd ]]; then leader=$pid; fi
  done
  [[ -n $leader ]] && break
  sleep 0.1
done
[[ -n $leader ]] || { cat "$work/boot.log" >&2; fail "no systemd in the container after 30 s"; }

# Runs a command in the container, as root, with a clean environment.
inside() {
  timeout 60 nsenter --target "$leader" --all \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# Runs a host command (curl) in the container's network namespace.
on_net() {
  timeout 20 nsenter --target "$leader" --net "$@"
}
for ((i = 0; i < 300; i++)); do
  state=$(inside systemctl is-system-running --wait 2>/dev/null || true)
  # is-system-running fails until the manager answers at all.
  [[ $state == running || $state == degraded ]] && break
  sleep 0.1
done
# A failed unit at boot would blur what the checks see.
[[ $state == running ]] || {
  inside systemctl --failed --no-pager >&2 || true
  fail "the container's systemd is '$state', not running"
}
echo "systemd $(inside systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p') running as PID 1 after $((($(date +%s%N) - boot_started) / 1000000)) ms"

# ---------------------------------------------------------------------------
# Helpers for the checks.

passed=0
failed=0
# check NAME FUNCTION: runs the function; what it writes to standard error
# says why it failed, and its lines indented by 8 are figures shown anyway.
check() {
  local name=$1 fn=$2 out
  out=$work/check.out
  if "$fn" 2>"$out"; then
    echo "ok    $name"
    grep '^        ' "$out" || true
    passed=$((passed + 1))
  else
    echo "FAIL  $name"
    sed 's/^/        /' "$out"
    failed=$((failed + 1))
  fi
}
# The checks after this one need what it sets up.
check_or_stop() {
  local before=$failed
  check "$@"
  ((failed == before)) && return 0
  echo "systemd-check: $passed passed, $failed failed; the rest needs what failed" >&2
  exit 1
}
why() {
  echo "$*" >&2
  return 1
}
# wait_for SECONDS DESCRIPTION COMMAND...: polls the command until it
# succeeds; false (with the description) when the time runs out.
wait_for() {
  local seconds=$1 what=$2 deadline
  shift 2
  deadline=$(($(date +%s) + seconds))
  until "$@"; do
    if (($(date +%s) >= deadline)); then
      why "not within ${seconds} s: $what"
      return 1
    fi
    sleep 0.1
  done
}
prop() { inside systemctl show -P "$2" "$1"; }
is_prop() { [[ $(prop "$1" "$2") == "$3" ]]; }
unit_journal() { inside journalctl --no-pager -o cat -u "$@"; }

sim=http://127.0.0.1:8080
hook=http://127.0.0.1:8081
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
secret=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
cameras=(front-door back-yard)
textfiles=/var/lib/prometheus/node-exporter

receiver_stat() {
  on_net curl -sf "$hook/debug/stats" | sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"
}
# How many of the camera's events the receiver accepted, each counted once.
delivered() {
  on_net curl -sf "$hook/debug/deliveries" | grep -o "\"$1:ev-[0-9]*\"" | sort -u | wc -l
}
delivered_at_least() { (($(delivered "$1") >= $2)); }
# How many events the simulator holds for the camera.
sim_events() {
  on_net curl -sf "$sim/debug/stats" | sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"
}
# True when the receiver accepted each of the camera's first N events.
delivered_all() {
  local camera=$1 n=$2
  on_net curl -sf "$hook/debug/deliveries" | grep -o "\"$camera:ev-[0-9]*\"" | sort -u >"$work/got"
  seq 1 "$n" | sed "s/.*/\"$camera:ev-&\"/" | sort -u >"$work/want"
  [[ -z $(comm -23 "$work/want" "$work/got") ]]
}
# Writes /etc/tavesk/NAME.env for a camera; more settings as arguments.
env_file() {
  local name=$1 camera=$2
  shift 2
  {
    echo "OMRIK_BASE_URL=$sim"
    echo "OMRIK_API_TOKEN=$token"
    echo "WEBHOOK_URL=$hook/hook"
    echo "WEBHOOK_SECRET=$secret"
    echo "CAMERA_ID=$camera"
    echo "POLL_SECONDS=1"
    local line
    for line in "$@"; do echo "$line"; done
  } >"$work/in/$name.env"
  inside install -D -m 0600 "/check/$name.env" "/etc/tavesk/$name.env"
}
main_status() { prop "$1" ExecMainStatus; }
# True when a unit ended with the status and was not restarted (nor is it
# about to be): systemd decided at the exit, so no waiting proves more.
failed_once_with() {
  local unit=$1 status=$2
  is_prop "$unit" ActiveState failed && [[ $(main_status "$unit") == "$status" ]] &&
    is_prop "$unit" NRestarts 0
}

# ---------------------------------------------------------------------------
# The checks, in the order an administrator meets them.

check_install() {
  inside dpkg -i /check/tavesk.deb /check/tavesk-tools.deb >"$work/dpkg.log" 2>&1 ||
    why "dpkg -i failed: $(tail -n 5 "$work/dpkg.log")" || return 1
  inside getent group tavesk-metrics >/dev/null || why "no group tavesk-metrics" || return 1
  is_prop tavesk@x.service LoadState loaded || why "tavesk@.service is not loaded" || return 1
  # The one step per box that lets instances write metrics files.
  inside chgrp tavesk-metrics "$textfiles" && inside chmod g+w "$textfiles"
}

check_deliver() {
  inside systemd-run --quiet --unit=check-sim -p StandardOutput=file:/run/sim.out \
    /usr/bin/tavesk-sim --listen 127.0.0.1:8080 --token "$token" --preload 5 --rate 4 ||
    why "cannot start the simulator" || return 1
  # Some deliveries fail, so that tavesk has warnings to log.
  inside systemd-run --quiet --unit=check-receiver -p StandardOutput=file:/run/receiver.out \
    -E WEBHOOK_SECRET="$secret" /usr/bin/tavesk-receiver --listen 127.0.0.1:8081 \
    --quiet --fail-rate 0.05 || why "cannot start the receiver" || return 1
  wait_for 10 "the simulator answers" on_net curl -sf -o /dev/null "$sim/debug/stats" || return 1
  wait_for 10 "the receiver answers" on_net curl -sf -o /dev/null "$hook/debug/stats" || return 1
  env_file front-door front-door "METRICS_FILE=$textfiles/front-door.prom"
  # back-yard's token and secret are systemd credentials, not environment.
  env_file back-yard back-yard "METRICS_FILE=$textfiles/back-yard.prom"
  inside sed -i '/^OMRIK_API_TOKEN=/d; /^WEBHOOK_SECRET=/d' /etc/tavesk/back-yard.env
  printf '%s\n' "$token" >"$work/in/token"
  printf '%s\n' "$secret" >"$work/in/secret"
  inside install -m 0600 /check/token /etc/tavesk/back-yard.token
  inside install -m 0600 /check/secret /etc/tavesk/back-yard.secret
  printf '%s\n' "[Service]" "LoadCredential=token:/etc/tavesk/back-yard.token" \
    "LoadCredential=webhook-secret:/etc/tavesk/back-yard.secret" \
    "Environment=OMRIK_API_TOKEN_FILE=%d/token WEBHOOK_SECRET_FILE=%d/webhook-secret" \
    >"$work/in/credentials.conf"
  inside install -D -m 0644 /check/credentials.conf \
    /etc/systemd/system/tavesk@back-yard.service.d/credentials.conf
  inside systemctl daemon-reload
  inside systemctl enable --quiet --now tavesk@front-door tavesk@back-yard ||
    why "systemctl enable --now failed" || return 1
  for camera in "${cameras[@]}"; do
    wait_for 20 "5 deliveries of $camera" delivered_at_least "$camera" 5 || return 1
  done
  [[ $(receiver_stat bad_signatures) == 0 ]] || why "bad signatures" || return 1
  # The credentials' values are nowhere in back-yard's environment.
  ! inside grep -qa "$secret" "/proc/$(prop tavesk@back-yard MainPID)/environ" ||
    why "the webhook secret is in back-yard's environment" || return 1
  echo "        $(delivered front-door) and $(delivered back-yard) events delivered, back-yard's secrets as credentials" >&2
}

check_restart() {
  local before pid
  before=$(delivered front-door)
  pid=$(prop tavesk@front-door MainPID)
  inside systemctl restart tavesk@front-door || why "systemctl restart failed" || return 1
  [[ $(prop tavesk@front-door MainPID) != "$pid" ]] || why "same MainPID after restart" || return 1
  wait_for 20 "more deliveries after the restart" delivered_at_least front-door $((before + 3)) ||
    return 1
  [[ $(receiver_stat duplicates) == 0 ]] || why "the receiver saw $(receiver_stat duplicates) duplicates" ||
    return 1
  [[ $(receiver_stat out_of_order) == 0 ]] || why "events out of order" || return 1
  [[ $(receiver_stat bad_signatures) == 0 ]] || why "bad signatures" || return 1
}

journal_warns() {
  unit_journal tavesk@front-door -u tavesk@back-yard -p warning | grep -q 'level=WARN msg=poll'
}
check_journal() {
  wait_for 30 "a failed delivery's warning in journalctl -p warning" journal_warns || return 1
  # Filed at warning, not error.
  ! unit_journal tavesk@front-door -u tavesk@back-yard -p err | grep -q 'level=WARN' ||
    why "a WARN line is filed at priority err or above"
}

check_bad_setting() {
  env_file bad bad-camera POLL_SECONDS=often
  ! inside systemctl start tavesk@bad 2>/dev/null || why "systemctl start succeeded for a bad setting" ||
    return 1
  wait_for 10 "tavesk@bad failed with status 2" failed_once_with tavesk@bad 2 || return 1
  unit_journal tavesk@bad -p err | grep -q 'level=ERROR msg=config' ||
    why "no config error in the journal" || return 1
  is_prop tavesk@bad Result exit-code || why "Result=$(prop tavesk@bad Result)"
}

lock_held() { ! inside flock -n /var/lib/private/tavesk/back-yard true; }
restarted_after_75() {
  (($(prop tavesk@back-yard NRestarts) >= 1)) && [[ $(main_status tavesk@back-yard) == 75 ]]
}
check_lock() {
  inside systemd-run --quiet --unit=check-holder \
    flock /var/lib/private/tavesk/back-yard sleep infinity || return 1
  wait_for 10 "the holder takes the lock" lock_held || return 1
  inside systemctl restart --no-block tavesk@back-yard
  wait_for 20 "status 75 and a restart" restarted_after_75 || return 1
  unit_journal tavesk@back-yard -p err | grep -q 'level=ERROR msg="lock state dir"' ||
    unit_journal tavesk@back-yard -p err | grep -q 'level=ERROR msg=lock' ||
    why "no lock error in the journal" || return 1
  inside systemctl stop check-holder
  local before
  before=$(delivered back-yard)
  wait_for 20 "back-yard delivering again" delivered_at_least back-yard $((before + 3)) || return 1
  is_prop tavesk@back-yard ActiveState active
}

check_stop() {
  local t0 ms
  t0=$(date +%s%N)
  inside systemctl stop tavesk@front-door || why "systemctl stop failed" || return 1
  ms=$((($(date +%s%N) - t0) / 1000000))
  is_prop tavesk@front-door ActiveState inactive || why "not inactive after stop" || return 1
  is_prop tavesk@front-door Result success || why "Result=$(prop tavesk@front-door Result)" || return 1
  [[ $(main_status tavesk@front-door) == 0 ]] || why "status $(main_status tavesk@front-door)" ||
    return 1
  ((ms < 5000)) || why "systemctl stop took $ms ms" || return 1
  echo "        systemctl stop took $ms ms, status 0" >&2
  inside systemctl start tavesk@front-door
}

restarted_once() { is_prop tavesk@front-door NRestarts 1 && is_prop tavesk@front-door ActiveState active; }
check_kill9() {
  local before dups
  before=$(delivered front-door)
  dups=$(receiver_stat duplicates)
  inside systemctl kill --signal=KILL tavesk@front-door || return 1
  wait_for 20 "restarted after kill -9" restarted_once || return 1
  wait_for 20 "delivering again" delivered_at_least front-door $((before + 3)) || return 1
  # A delivery cut by the kill may go again: at least once, never lost.
  (($(receiver_stat duplicates) <= dups + 1)) ||
    why "$(($(receiver_stat duplicates) - dups)) duplicates after kill -9"
}

scraped() {
  on_net curl -sf http://127.0.0.1:9100/metrics >"$work/scrape" || return 1
  grep -q '^tavesk_events_delivered_total{camera="front-door"} [1-9]' "$work/scrape" &&
    grep -q '^tavesk_events_delivered_total{camera="back-yard"} [1-9]' "$work/scrape"
}
check_metrics() {
  wait_for 15 "metrics files written" inside test -s "$textfiles/front-door.prom" || return 1
  local mode
  mode=$(inside stat -c %a "$textfiles/front-door.prom")
  [[ $mode == 644 ]] || why "metrics file mode $mode" || return 1
  wait_for 15 "node_exporter serving both cameras' metrics" scraped || return 1
  grep -q '^node_textfile_scrape_error 0' "$work/scrape" || why "node_exporter: textfile scrape error"
}

status_counts() { [[ $(prop tavesk@front-door StatusText) =~ [1-9][0-9]*\ delivered ]]; }
check_status_line() {
  wait_for 15 "a status text with what was delivered" status_counts || return 1
  inside systemctl status --no-pager tavesk@front-door >"$work/status" 2>&1 || true
  grep -Eq 'Status: ".+; [0-9]+ delivered, ' "$work/status" ||
    why "no Status line in systemctl status: $(cat "$work/status")" || return 1
  echo "        $(grep 'Status: ' "$work/status" | sed 's/^ *//')" >&2
}

check_missing_env() {
  ! inside systemctl start tavesk@nosuch 2>"$work/start.err" ||
    why "systemctl start tavesk@nosuch succeeded" || return 1
  grep -q 'Assertion failed on job for tavesk@nosuch.service' "$work/start.err" ||
    why "systemctl start said: $(cat "$work/start.err")" || return 1
  # systemd decided when the start failed: no restart is pending.
  local state
  state=$(prop tavesk@nosuch ActiveState)
  [[ $state == inactive || $state == failed ]] || why "tavesk@nosuch is $state" || return 1
  is_prop tavesk@nosuch NRestarts 0 || why "restarted $(prop tavesk@nosuch NRestarts) times" ||
    return 1
  # The unit is unloaded once its start failed, so its status tells no
  # more than this line of the journal.
  unit_journal tavesk@nosuch | grep -q 'Assertion failed for tavesk@nosuch.service' ||
    why "no 'Assertion failed' in the journal"
}

check_state_dir_pinned() {
  env_file moved moved-camera OMRIK_PLUGIN_STATE_DIR=/var/tmp/elsewhere
  inside systemctl start tavesk@moved || why "systemctl start tavesk@moved failed" || return 1
  wait_for 15 "a cursor in the unit's state directory" \
    inside test -s /var/lib/private/tavesk/moved/cursor.json || return 1
  ! inside test -e /var/tmp/elsewhere || why "/var/tmp/elsewhere was made" || return 1
  unit_journal tavesk@moved -p warning | grep -q 'OMRIK_PLUGIN_STATE_DIR=/var/tmp/elsewhere is ignored' ||
    why "no warning that OMRIK_PLUGIN_STATE_DIR is ignored" || return 1
  inside systemctl stop tavesk@moved
}

refused_75() { [[ $(main_status "$1") == 75 ]]; }
check_duplicate_camera() {
  local dups pid
  dups=$(receiver_stat duplicates)
  pid=$(prop tavesk@front-door MainPID)
  # A copied settings file, and another camera writing front-door's metrics
  # file: both started at once, both refused after the 5 s wait.
  inside cp /etc/tavesk/front-door.env /etc/tavesk/copy.env
  env_file samemetrics other-camera "METRICS_FILE=$textfiles/front-door.prom"
  inside systemctl start --no-block tavesk@copy tavesk@samemetrics
  wait_for 20 "tavesk@copy refused with status 75" refused_75 tavesk@copy || return 1
  wait_for 20 "tavesk@samemetrics refused with status 75" refused_75 tavesk@samemetrics || return 1
  inside systemctl stop tavesk@copy tavesk@samemetrics
  unit_journal tavesk@copy -p err | grep -q 'level=ERROR msg="lock camera" err="camera front-door ' ||
    why "no Error record naming the camera" || return 1
  unit_journal tavesk@samemetrics -p err |
    grep -q "level=ERROR msg=\"lock metrics file\" err=\"metrics file $textfiles/front-door.prom" ||
    why "no Error record naming the metrics file" || return 1
  # The first instance kept running, and nothing went twice.
  [[ $(prop tavesk@front-door MainPID) == "$pid" ]] || why "tavesk@front-door was disturbed" || return 1
  [[ $(receiver_stat duplicates) == "$dups" ]] || why "duplicates delivered" || return 1
}

check_busy_port() {
  local status=0
  inside timeout 10 tavesk-receiver --listen 127.0.0.1:8081 >"$work/busy.out" 2>&1 || status=$?
  ((status != 0 && status != 124)) || why "a second receiver on the busy port: status $status" || return 1
  inside timeout 10 tavesk-sim --listen 127.0.0.1:8080 >>"$work/busy.out" 2>&1 || status=$?
  ((status != 0 && status != 124)) || why "a second simulator on the busy port: status $status" || return 1
  echo "        $(head -n 1 "$work/busy.out")" >&2
}

not_deleted_exe() { [[ $(inside readlink "/proc/$1/exe") == /usr/bin/tavesk ]]; }
check_upgrade() {
  local camera old_ids=() dups n
  for camera in "${cameras[@]}"; do old_ids+=("$(prop "tavesk@$camera" InvocationID)"); done
  dups=$(receiver_stat duplicates)
  inside dpkg -i /check/tavesk-next.deb /check/tavesk-tools-next.deb >"$work/dpkg.log" 2>&1 ||
    why "dpkg -i failed: $(tail -n 5 "$work/dpkg.log")" || return 1
  [[ $(inside dpkg-query -W -f='${Version}' tavesk) == "$next_version" ]] || why "not upgraded" || return 1
  is_prop tavesk@front-door NeedDaemonReload no ||
    why "the unit changed on disk and no daemon-reload followed" || return 1
  [[ $(prop tavesk@front-door Description) == *"(upgraded)" ]] ||
    why "systemd runs the old unit" || return 1
  local i=0
  for camera in "${cameras[@]}"; do
    is_prop "tavesk@$camera" ActiveState active || why "tavesk@$camera is not active" || return 1
    [[ $(prop "tavesk@$camera" InvocationID) != "${old_ids[i]}" ]] ||
      why "tavesk@$camera was not restarted" || return 1
    not_deleted_exe "$(prop "tavesk@$camera" MainPID)" || why "tavesk@$camera runs a deleted binary" ||
      return 1
    i=$((i + 1))
  done
  # A failed instance is left as it was.
  is_prop tavesk@bad ActiveState failed || why "tavesk@bad is $(prop tavesk@bad ActiveState)" ||
    return 1
  # No event lost: every event the simulator holds now reaches the
  # receiver, across every restart, kill and upgrade of this run.
  for camera in "${cameras[@]}"; do
    n=$(sim_events "$camera")
    wait_for 20 "all $n events of $camera delivered" delivered_all "$camera" "$n" || return 1
  done
  [[ $(receiver_stat duplicates) == "$dups" ]] || why "duplicates during the upgrade" || return 1
  echo "        $(sim_events front-door) + $(sim_events back-yard) events, none lost" >&2
}

# The exposure as this systemd works it out for a running instance, to the
# bound package-check holds the unit file to offline.
check_security() {
  inside systemd-analyze security --no-pager tavesk@front-door.service >"$work/security" 2>&1 || true
  local exposure
  exposure=$(exposure_check "$work/security") || return 1
  echo "        exposure $exposure" >&2
}

tavesk_running() { inside sh -c 'for e in /proc/[0-9]*/exe; do readlink "$e"; done 2>/dev/null' | grep -q '^/usr/bin/tavesk'; }
check_remove() {
  inside dpkg -r tavesk >"$work/dpkg.log" 2>&1 || why "dpkg -r failed: $(tail -n 5 "$work/dpkg.log")" ||
    return 1
  local camera
  for camera in "${cameras[@]}"; do
    is_prop "tavesk@$camera" ActiveState inactive || is_prop "tavesk@$camera" ActiveState failed ||
      why "tavesk@$camera is $(prop "tavesk@$camera" ActiveState) after remove" || return 1
  done
  ! tavesk_running || why "a tavesk process still runs after remove" || return 1
  # Kept for a later install: settings, cursors, enable links.
  inside test -s /var/lib/private/tavesk/front-door/cursor.json || why "remove dropped a cursor" ||
    return 1
  inside test -L /etc/systemd/system/multi-user.target.wants/tavesk@front-door.service ||
    why "remove dropped an enable link"
}

check_purge() {
  inside dpkg -P tavesk >"$work/dpkg.log" 2>&1 || why "dpkg -P failed: $(tail -n 5 "$work/dpkg.log")" ||
    return 1
  local links
  links=$(inside find /etc/systemd/system -type l -name 'tavesk@*' 2>/dev/null)
  [[ -z $links ]] || why "enable links left after purge: $links" || return 1
  ! inside test -e /var/lib/private/tavesk || why "cursors left after purge" || return 1
  ! inside test -e "$textfiles/front-door.prom" || why "metrics file left after purge" || return 1
  ! inside test -e /run/lock/tavesk || why "/run/lock/tavesk left after purge" || return 1
  # The administrator's files and the group stay.
  inside test -s /etc/tavesk/front-door.env || why "purge dropped /etc/tavesk" || return 1
  inside getent group tavesk-metrics >/dev/null || why "purge dropped the group"
}

check_or_stop "install both packages" check_install
check_or_stop "two cameras deliver through tavesk@ instances" check_deliver
check "systemctl restart: resumes, no duplicate" check_restart
check "journalctl -p warning holds tavesk's warnings" check_journal
check "a bad setting fails once with status 2, no restart loop" check_bad_setting
check "the state directory's lock: status 75, restarted, resumes" check_lock
check "systemctl stop: quick, status 0" check_stop
check "kill -9: restarted, resumes" check_kill9
check "metrics in node_exporter's directory, served by node_exporter" check_metrics
check "the status line in systemctl status" check_status_line
check "systemd-analyze security of a running instance: at most 1.5" check_security
check "a missing env file fails once" check_missing_env
check "an env file cannot move the state directory" check_state_dir_pinned
check "a second instance of the same camera or metrics file: status 75" check_duplicate_camera
check "a second simulator or receiver on a busy port fails" check_busy_port
check "upgrade: units reloaded, instances restarted, no event lost" check_upgrade
check "remove stops the instances, keeps settings, cursors, links" check_remove
check "purge drops links, cursors, metrics files; keeps /etc/tavesk, group" check_purge

echo "systemd-check: $passed passed, $failed failed in $(($(date +%s) - started)) s"
((failed == 0))

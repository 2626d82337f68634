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
the group tavesk-locks and its lock and claim directories, every
instance stopped and started again (as at a boot), the state
directory's lock (status 75, restarted), the lock files' modes, another
local user taking no lock, a flock on the state directory itself no
longer stopping a camera, a FIFO under a lock's name (no hang),
systemctl stop, kill -9 (restarted, resumed), metrics written into
node_exporter's textfile directory and served by node_exporter, a
missing env file, the status line, the security exposure of a running
instance (at most 1.5), STATE_DIRECTORY or OMRIK_PLUGIN_STATE_DIR in an
env file (status 2), a copied env file (status 78 at every start, never
restarted, never delivering, while the real instance restarts), a camera
moved on purpose with tavesk-ctl claim, a shared metrics file (status
78), the README's incidents (skip, redeliver, drop, rewind) on
a running and a stopped camera with its secrets as credentials, the
metrics file after a stop with and without parked events, a secret
rotation, secret files (empty, CRLF, /dev/zero), a key in the webhook
URL kept out of the journal, an upgrade from the previous release's
packages and a downgrade back to them with no event lost, remove and
purge. Each check runs with set -e in force. Prints "ok" or "FAIL" per
check; exits 1 if any failed.

Needs root. The container's root file system is made once with debootstrap
from the Debian archive that apt uses and kept in
/var/cache/tavesk-systemd-check (ROOT_CACHE); it is made again when missing
or when its recipe in this script changes. Every run boots it with a
throw-away overlay, so runs never change it. The previous release's
packages (the newest commit "Release x.y.z: ..." before this one, or the
commit PREVIOUS_RELEASE) are built once from its commit and kept there
too. The whole run is bounded by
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
# Packages: the previous release's, built once from its commit and cached
# beside the root, and this tree's under a version above it.

# The newest release before this commit: the one a box upgrades from.
release_commit=${PREVIOUS_RELEASE:-$(git log -n 1 --format=%H --grep='^Release [0-9][0-9.]*:' HEAD~1)}
[[ $release_commit =~ ^[0-9a-f]{40}$ ]] || fail "no previous release found (a commit 'Release x.y.z: ...')"
release_dir=$cache/release-${release_commit:0:12}

# Builds the release's packages from its commit as its own package.sh did
# (cmake with only what the packages hold, then cpack), with the
# compiler and libraries of this machine.
make_release() {
  local src=$cache/release-src-$$ out=$cache/release-out-$$
  rm -rf "$cache"/release-src-* "$cache"/release-out-*
  echo "== release ${release_commit:0:12}: building its packages (once per release)"
  mkdir -p "$src" "$out"
  git archive "$release_commit" | tar -x -C "$src"
  if ! { cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTAVESK_WERROR=ON -DTAVESK_TESTS=OFF -DTAVESK_BENCH=OFF -DTAVESK_TOOLS=ON &&
    cmake --build "$src/build" --target tavesk tavesk-ctl tavesk-sim tavesk-receiver \
      tavesk-status packaging_docs &&
    (cd "$src/build" && cpack -G DEB -B "$out"); } >"$cache/release-build.log" 2>&1; then
    tail -n 20 "$cache/release-build.log" >&2
    rm -rf "$src" "$out"
    fail "building release ${release_commit:0:12} failed (log: $cache/release-build.log)"
  fi
  rm -rf "$release_dir"
  mkdir -p "$release_dir"
  mv "$out"/tavesk_*.deb "$release_dir/tavesk.deb"
  rm -rf "$src" "$out"
  # Releases this run no longer upgrades from are of no further use.
  find "$cache" -maxdepth 1 -name 'release-*' -type d ! -path "$release_dir" -exec rm -rf {} +
}
(
  flock 9
  [[ -f $release_dir/tavesk.deb ]] || make_release
) 9>"$cache/lock"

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
cmake --build "$build" --target tavesk tavesk-ctl tavesk-sim tavesk-receiver tavesk-status \
  packaging_docs >/dev/null
if ! BUILD_DIR=$build scripts/package.sh "$work/dist" >"$work/package.log" 2>&1; then
  cat "$work/package.log" >&2
  fail "scripts/package.sh failed"
fi
version=$(sed -n 's/^project(tavesk VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
release_version=$(dpkg-deb -f "$release_dir/tavesk.deb" Version)
mkdir -p "$work/in"
cp "$release_dir/tavesk.deb" "$work/in/tavesk-release.deb"
cp "$work/dist/tavesk-tools_${version}_${arch}.deb" "$work/in/tavesk-tools.deb"
current_version=$version
dpkg --compare-versions "$version" ge "$release_version" ||
  fail "this tree's $version is below the previous release's $release_version"
if [[ $version == "$release_version" ]]; then
  # Between a release and the next version's first change the two are
  # equal: this tree's tavesk goes in under a version above the release's,
  # as the next release will have (its postrm compares with its own
  # version, so that changes too), and with a unit whose description
  # differs, so that a missing daemon-reload shows.
  current_version=$version+check1
  tree=$work/repack
  dpkg-deb -R "$work/dist/tavesk_${version}_${arch}.deb" "$tree"
  sed -i "s/^Version: .*/Version: $current_version/" "$tree/DEBIAN/control"
  sed -i "s/lt '$version'/lt '$current_version'/" "$tree/DEBIAN/postrm"
  grep -c "lt '$current_version'" "$tree/DEBIAN/postrm" >/dev/null ||
    fail "the postrm compares with no version: $tree/DEBIAN/postrm"
  sed -i 's/^Description=.*/& (current)/' "$tree/usr/lib/systemd/system/tavesk@.service"
  (cd "$tree" && find usr -type f -exec md5sum {} + >DEBIAN/md5sums)
  dpkg-deb -b --root-owner-group "$tree" "$work/in/tavesk-current.deb" >/dev/null
else
  cp "$work/dist/tavesk_${version}_${arch}.deb" "$work/in/tavesk-current.deb"
fi
# Each package's unit as it should be loaded once the package is in: its
# description and command line (for front-door). A unit that differs in
# neither from the other package's can show no missing daemon-reload.
unit_of() {
  dpkg-deb --fsys-tarfile "$1" | tar -xO ./usr/lib/systemd/system/tavesk@.service |
    sed -n "s/^Description=//p; s/^ExecStart=//p" | sed 's/%i/front-door/g; s|%S|/var/lib|g'
}
unit_of "$work/in/tavesk-release.deb" >"$work/unit.release"
unit_of "$work/in/tavesk-current.deb" >"$work/unit.current"
(($(wc -l <"$work/unit.current") == 2)) || fail "no Description= and ExecStart= in this tree's unit"
echo "tavesk $release_version (release ${release_commit:0:12}) and $current_version (this tree)"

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
# check NAME FUNCTION: runs the function in a subshell with set -e in
# force, so that any step that fails ends it (a function called inside if,
# && or || would run with set -e off); what it writes to standard error
# says why it failed, and its lines indented by 8 are figures shown anyway.
check() {
  local name=$1 fn=$2 out=$work/check.out status
  set +e
  (
    set -e
    "$fn"
  ) 2>"$out"
  status=$?
  set -e
  if ((status == 0)); then
    echo "ok    $name"
    grep '^        ' "$out" || true
    passed=$((passed + 1))
  else
    echo "FAIL  $name (status $status)"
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
# status_is WANT COMMAND...: true when the command exits with WANT; what it
# printed is in $work/cmd.out and $work/cmd.err.
status_is() {
  local want=$1 status=0
  shift
  "$@" >"$work/cmd.out" 2>"$work/cmd.err" || status=$?
  ((status == want)) && return 0
  why "status $status, not $want: $* ($(head -c 500 "$work/cmd.err"))"
}
# has FILE PATTERN / lacks FILE PATTERN (grep -E): a grep that cannot read
# the file makes both false, never a pass.
has() { grep -Ec -e "$2" -- "$1" >/dev/null; }
lacks() {
  local status=0
  grep -Eq -e "$2" -- "$1" || status=$?
  ((status == 1))
}
prop() { inside systemctl show -P "$2" "$1"; }
is_prop() { [[ $(prop "$1" "$2") == "$3" ]]; }
# unit_journal UNIT [journalctl options]: the unit's journal into
# $work/journal.
unit_journal() { inside journalctl --no-pager -o cat -u "$@" >"$work/journal"; }
# The unit's last journal lines, on one line: why it failed.
last_lines() { inside journalctl --no-pager -o cat -n 3 -u "$1" | tr '\n' ' '; }
# journal_has UNIT PRIORITY PATTERN
journal_has() {
  unit_journal "$1" -p "$2" || return 2
  has "$work/journal" "$3"
}
# gone PATH: true when nothing is at PATH in the container; false when
# something is, or when the container cannot be asked.
gone() {
  local s
  s=$(inside sh -c '[ -e "$1" ] || [ -L "$1" ]; echo $?' sh "$1") || return 2
  [[ $s == 1 ]]
}

sim=http://127.0.0.1:8080
hook=http://127.0.0.1:8081
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
secret=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
cameras=(front-door back-yard)
textfiles=/var/lib/prometheus/node-exporter

# receiver_stat NAME [URL]: one count of the receiver's /debug/stats.
receiver_stat() {
  on_net curl -sf "${2:-$hook}/debug/stats" | sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"
}
# The delivery IDs of the camera's events the receiver accepted, in
# arrival order: list=deliveries, each once; list=arrivals, repeats too.
receiver_list() {
  local camera=$1 list=${2:-deliveries} url=${3:-$hook}
  on_net curl -sf "$url/debug/$list" >"$work/list.json" || return 2
  grep -o "\"$camera:ev-[0-9]*\"" "$work/list.json" | tr -d '"' || true
}
# How many of the camera's events the receiver accepted, each counted once.
delivered() { receiver_list "$1" deliveries "${2:-$hook}" | sort -u | wc -l; }
delivered_at_least() { (($(delivered "$1" "${3:-$hook}") >= $2)); }
# How many events the simulator holds for the camera.
sim_events() {
  on_net curl -sf "$sim/debug/stats" | sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"
}
# True when the receiver accepted each of the camera's first N events.
delivered_all() {
  local camera=$1 n=$2
  receiver_list "$camera" >"$work/got" || return 2
  sort -u "$work/got" -o "$work/got"
  seq 1 "$n" | sed "s/.*/$camera:ev-&/" | sort -u >"$work/want"
  [[ -z $(comm -23 "$work/want" "$work/got") ]]
}
# Writes /etc/tavesk/NAME.env for a camera; more settings as arguments,
# which win over the ones before them.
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
# credentials NAME [SECRET_TEXT]: the instance's token and webhook secret
# as systemd credentials, as the README shows, out of its env file; the
# secret file holds SECRET_TEXT as given (default: the secret and a line
# feed).
credentials() {
  local name=$1
  inside sed -i '/^OMRIK_API_TOKEN=/d; /^WEBHOOK_SECRET=/d' "/etc/tavesk/$name.env"
  printf '%s\n' "$token" >"$work/in/$name.token"
  printf '%s' "${2-$secret$'\n'}" >"$work/in/$name.secret"
  inside install -m 0600 "/check/$name.token" "/etc/tavesk/$name.token"
  inside install -m 0600 "/check/$name.secret" "/etc/tavesk/$name.secret"
  printf '%s\n' "[Service]" "LoadCredential=token:/etc/tavesk/$name.token" \
    "LoadCredential=webhook-secret:/etc/tavesk/$name.secret" \
    "Environment=OMRIK_API_TOKEN_FILE=%d/token WEBHOOK_SECRET_FILE=%d/webhook-secret" \
    >"$work/in/$name-credentials.conf"
  inside install -D -m 0644 "/check/$name-credentials.conf" \
    "/etc/systemd/system/tavesk@$name.service.d/credentials.conf"
  inside systemctl daemon-reload
}
main_status() { prop "$1" ExecMainStatus; }
# True when a unit ended with the status and was not restarted (nor is it
# about to be): systemd decided at the exit, so no waiting proves more.
failed_once_with() {
  local unit=$1 status=$2
  is_prop "$unit" ActiveState failed && [[ $(main_status "$unit") == "$status" ]] &&
    is_prop "$unit" NRestarts 0
}
# starts_failing NAME STATUS: systemctl start fails, the unit ends with
# STATUS and is not restarted; the time it took in ms in $work/ms.
starts_failing() {
  local t0
  t0=$(date +%s%N)
  status_is 1 inside systemctl start "tavesk@$1" || return 1
  echo $((($(date +%s%N) - t0) / 1000000)) >"$work/ms"
  wait_for 10 "tavesk@$1 failed with status $2, not restarted" failed_once_with "tavesk@$1" "$2"
}
# apt_install ARGS...: as the README installs a package file.
apt_install() {
  inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@" >"$work/apt.log" 2>&1 ||
    why "apt-get install $* failed: $(tail -n 5 "$work/apt.log")"
}
# An instance's binary as the kernel names it: "/usr/bin/tavesk (deleted)"
# once the package replaced the file it runs.
exe_of() { inside readlink "/proc/$1/exe"; }

# ---------------------------------------------------------------------------
# The checks, in the order an administrator meets them.

# The previous release first: the upgrade from it comes next.
check_install() {
  apt_install /check/tavesk-release.deb /check/tavesk-tools.deb
  [[ $(inside dpkg-query -W -f='${Version}' tavesk) == "$release_version" ]] ||
    why "tavesk $release_version is not installed" || return 1
  inside getent group tavesk-metrics >/dev/null || why "no group tavesk-metrics" || return 1
  is_prop tavesk@x.service LoadState loaded || why "tavesk@.service is not loaded" || return 1
  # The one step per box that lets instances write metrics files.
  inside chgrp tavesk-metrics "$textfiles"
  inside chmod g+w "$textfiles"
}

check_deliver() {
  inside systemd-run --quiet --unit=check-sim -p StandardOutput=file:/run/sim.out \
    /usr/bin/tavesk-sim --listen 127.0.0.1:8080 --token "$token" --preload 5 --rate 4
  # Some deliveries fail, so that tavesk has warnings to log.
  inside systemd-run --quiet --unit=check-receiver -p StandardOutput=file:/run/receiver.out \
    -E WEBHOOK_SECRET="$secret" /usr/bin/tavesk-receiver --listen 127.0.0.1:8081 \
    --quiet --fail-rate 0.05
  wait_for 10 "the simulator answers" on_net curl -sf -o /dev/null "$sim/debug/stats" || return 1
  wait_for 10 "the receiver answers" on_net curl -sf -o /dev/null "$hook/debug/stats" || return 1
  env_file front-door front-door "METRICS_FILE=$textfiles/front-door.prom"
  # back-yard's token and secret are systemd credentials, not environment.
  env_file back-yard back-yard "METRICS_FILE=$textfiles/back-yard.prom"
  credentials back-yard
  inside systemctl enable --quiet --now tavesk@front-door tavesk@back-yard
  local camera
  for camera in "${cameras[@]}"; do
    wait_for 20 "5 deliveries of $camera" delivered_at_least "$camera" 5 || return 1
  done
  [[ $(receiver_stat bad_signatures) == 0 ]] || why "bad signatures" || return 1
  # The credentials' values are nowhere in back-yard's environment: grep
  # finds nothing (1), neither the secret (0) nor an error (2).
  local pid
  pid=$(prop tavesk@back-yard MainPID)
  ((pid > 0)) || why "back-yard has no MainPID" || return 1
  status_is 1 inside grep -c -a -e "$secret" "/proc/$pid/environ" ||
    why "the webhook secret is in back-yard's environment, or it cannot be read" || return 1
  echo "        $(delivered front-door) and $(delivered back-yard) events delivered, back-yard's secrets as credentials" >&2
}

# The MainPID of each camera's instance, one a line.
main_pids() {
  local camera
  for camera in "${cameras[@]}"; do prop "tavesk@$camera" MainPID; done
}
# The description and command line of front-door's unit as systemd has it
# loaded, as unit_of gives them.
loaded_unit() {
  prop tavesk@front-door Description
  prop tavesk@front-door ExecStart | sed -n 's/.*argv\[\]=\(.*\) ; ignore_errors=.*/\1/p'
}
# install_as VERSION WHICH PACKAGE [apt options]: the package (WHICH:
# release or current) replaces the installed one while both cameras
# deliver; systemd then runs the package's unit, and each instance runs
# again on the package's binary (a new process, whose binary is no deleted
# file), and every event the simulator holds reaches the receiver once, in
# order.
install_as() {
  local want=$1 which=$2 pkg=$3
  shift 3
  main_pids >"$work/pids.before"
  apt_install "$@" "$pkg" || return 1
  [[ $(inside dpkg-query -W -f='${Version}' tavesk) == "$want" ]] || why "tavesk $want is not installed" ||
    return 1
  is_prop tavesk@front-door NeedDaemonReload no ||
    why "the unit changed on disk and no daemon-reload followed" || return 1
  loaded_unit >"$work/unit.loaded"
  cmp -s "$work/unit.loaded" "$work/unit.$which" ||
    why "systemd runs another unit: $(cat "$work/unit.loaded")" || return 1
  main_pids >"$work/pids.after"
  local camera i=0 pid exe before
  for camera in "${cameras[@]}"; do
    i=$((i + 1))
    is_prop "tavesk@$camera" ActiveState active || why "tavesk@$camera is not active" \
      "(status $(main_status "tavesk@$camera")): $(last_lines "tavesk@$camera")" || return 1
    pid=$(sed -n "${i}p" "$work/pids.after")
    before=$(sed -n "${i}p" "$work/pids.before")
    [[ $pid != "$before" ]] || why "tavesk@$camera was not restarted (MainPID $pid)" || return 1
    exe=$(exe_of "$pid")
    [[ $exe == /usr/bin/tavesk ]] || why "tavesk@$camera runs $exe" || return 1
  done
  # A failed instance is left as it was.
  is_prop tavesk@bad ActiveState failed || why "tavesk@bad is $(prop tavesk@bad ActiveState)" ||
    return 1
  local dups n
  dups=$(receiver_stat duplicates)
  for camera in "${cameras[@]}"; do
    n=$(sim_events "$camera")
    wait_for 20 "all $n events of $camera delivered" delivered_all "$camera" "$n" || return 1
  done
  [[ $(receiver_stat duplicates) == "$dups" ]] || why "duplicates after the package changed" || return 1
  [[ $(receiver_stat out_of_order) == 0 ]] || why "events out of order" || return 1
  echo "        $(sim_events front-door) + $(sim_events back-yard) events, none lost, none out of order" >&2
}
check_upgrade() {
  # The failed instance of the later checks, as the release runs it.
  env_file bad bad-camera POLL_SECONDS=often
  status_is 1 inside systemctl start tavesk@bad
  install_as "$current_version" current /check/tavesk-current.deb
}
check_downgrade() {
  install_as "$release_version" release /check/tavesk-release.deb --allow-downgrades
}
check_upgrade_again() { install_as "$current_version" current /check/tavesk-current.deb; }

check_restart() {
  local before pid
  before=$(delivered front-door)
  pid=$(prop tavesk@front-door MainPID)
  inside systemctl restart tavesk@front-door
  [[ $(prop tavesk@front-door MainPID) != "$pid" ]] || why "same MainPID after restart" || return 1
  wait_for 20 "more deliveries after the restart" delivered_at_least front-door $((before + 3)) ||
    return 1
  [[ $(receiver_stat duplicates) == 0 ]] || why "the receiver saw $(receiver_stat duplicates) duplicates" ||
    return 1
  [[ $(receiver_stat out_of_order) == 0 ]] || why "events out of order" || return 1
  [[ $(receiver_stat bad_signatures) == 0 ]] || why "bad signatures" || return 1
}

journal_warns() { journal_has tavesk@front-door warning 'level=WARN msg=poll'; }
check_journal() {
  wait_for 30 "a failed delivery's warning in journalctl -p warning" journal_warns || return 1
  # Filed at warning, not error.
  unit_journal tavesk@front-door -p err
  lacks "$work/journal" 'level=WARN' || why "a WARN line is filed at priority err or above"
}

check_bad_setting() {
  inside systemctl reset-failed tavesk@bad
  status_is 1 inside systemctl start tavesk@bad ||
    why "systemctl start of a bad setting did not fail" || return 1
  wait_for 10 "tavesk@bad failed with status 2" failed_once_with tavesk@bad 2 || return 1
  journal_has tavesk@bad err 'level=ERROR msg=config' || why "no config error in the journal" ||
    return 1
  is_prop tavesk@bad Result exit-code || why "Result=$(prop tavesk@bad Result)"
}

# The box-wide lock and claim directories, as the package makes them.
check_lock_dirs() {
  inside getent group tavesk-locks >/dev/null || why "no group tavesk-locks" || return 1
  inside stat -c '%a %U %G' /run/lock/tavesk /var/lib/tavesk-claims >"$work/dirs"
  [[ $(cat "$work/dirs") == $'3770 root tavesk-locks\n2770 root tavesk-locks' ]] ||
    why "the lock and claim directories are: $(tr '\n' ',' <"$work/dirs")"
}

# Every instance stopped, as at a boot, so that systemd makes their
# dynamic user again: they all start (no group takes the user's name).
check_start_all_stopped() {
  inside systemctl stop 'tavesk@*'
  status_is 0 inside systemctl start tavesk@front-door tavesk@back-yard || return 1
  local camera
  for camera in "${cameras[@]}"; do
    is_prop "tavesk@$camera" ActiveState active ||
      why "tavesk@$camera is not active (status $(main_status "tavesk@$camera")): $(last_lines "tavesk@$camera")" ||
      return 1
  done
}

state_lock=/var/lib/private/tavesk/front-door/tavesk.lock
# The lock files of the running cameras, one a line: front-door's state
# directory's and every box-wide one.
lock_files() {
  {
    echo "$state_lock"
    inside find /run/lock/tavesk -maxdepth 1 -name '*.lock'
  } >"$work/lockfiles"
}
check_lock_modes() {
  inside stat -c %a "$state_lock" >"$work/mode"
  [[ $(cat "$work/mode") == 600 ]] || why "$state_lock is mode $(cat "$work/mode")" || return 1
  # A camera and a metrics file lock for each of the two cameras.
  inside find /run/lock/tavesk -maxdepth 1 -name '*.lock' -printf '%m %g %f\n' >"$work/modes"
  (($(wc -l <"$work/modes") >= 4)) || why "lock files: $(cat "$work/modes")" || return 1
  awk '$1 != 640 || $2 != "tavesk-locks" { bad = 1 } END { exit bad }' "$work/modes" ||
    why "lock files not 640 group tavesk-locks: $(tr '\n' ',' <"$work/modes")"
}

other=nobody
# as_other COMMAND...: the command as another local user, in the container.
as_other() { inside runuser -u "$other" -- "$@"; }
# Another local user can neither take a lock nor plant a file in their
# place: flock cannot even open them (status 66), whoever holds them.
check_other_user_locks() {
  lock_files
  local file
  mapfile -t files <"$work/lockfiles"
  ((${#files[@]} >= 3)) || why "lock files: ${files[*]}" || return 1
  for file in "${files[@]}"; do
    status_is 66 as_other flock -n -x "$file" true || return 1
    has "$work/cmd.err" 'Permission denied' || why "flock $file: $(cat "$work/cmd.err")" || return 1
  done
  status_is 1 as_other mkfifo /run/lock/tavesk/planted || return 1
  inside systemctl restart tavesk@front-door
  is_prop tavesk@front-door ActiveState active || why "front-door is not active" || return 1
  is_prop tavesk@front-door NRestarts 0 ||
    why "front-door restarted $(prop tavesk@front-door NRestarts) times" || return 1
  echo "        $other: 'Permission denied' on ${#files[@]} lock files" >&2
}

# flock -n fails with 1 when another process holds the lock.
dir_held() { status_is 1 inside flock -n /var/lib/private/tavesk/front-door true; }
# A lock on the state directory itself is no longer the camera's.
check_dir_flock() {
  inside systemd-run --quiet --unit=check-dir-holder \
    flock /var/lib/private/tavesk/front-door sleep infinity
  wait_for 10 "the holder takes the directory's lock" dir_held || return 1
  status_is 0 inside systemctl restart tavesk@front-door || return 1
  is_prop tavesk@front-door ActiveState active || why "front-door is not active" || return 1
  is_prop tavesk@front-door NRestarts 0 ||
    why "front-door restarted $(prop tavesk@front-door NRestarts) times" || return 1
  status_is 0 inside tavesk-ctl --state-dir /var/lib/tavesk/front-door show || return 1
  has "$work/cmd.out" '^process: running' ||
    why "tavesk-ctl show: $(cat "$work/cmd.out")" || return 1
  inside systemctl stop check-dir-holder
}

# The state directory's lock held by root: status 75, restarted until it
# is free.
state_lock_held() {
  status_is 1 inside flock -n /var/lib/private/tavesk/back-yard/tavesk.lock true 2>/dev/null
}
restarted_after_75() {
  (($(prop tavesk@back-yard NRestarts) >= 1)) && [[ $(main_status tavesk@back-yard) == 75 ]]
}
check_lock() {
  inside systemd-run --quiet --unit=check-holder \
    flock /var/lib/private/tavesk/back-yard/tavesk.lock sleep infinity
  wait_for 10 "the holder takes the lock" state_lock_held || return 1
  inside systemctl restart --no-block tavesk@back-yard
  wait_for 20 "status 75 and a restart" restarted_after_75 || return 1
  journal_has tavesk@back-yard err 'level=ERROR msg="lock state dir"' ||
    why "no lock error in the journal" || return 1
  inside systemctl stop check-holder
  local before
  before=$(delivered back-yard)
  wait_for 20 "back-yard delivering again" delivered_at_least back-yard $((before + 3)) || return 1
  is_prop tavesk@back-yard ActiveState active || why "back-yard is not active"
}

# A FIFO under a new camera's lock name, planted by root (no one else
# can): the start neither hangs nor follows it, and says why the check is
# off.
check_lock_fifo() {
  env_file fifo fifo-camera
  inside find /run/lock/tavesk -maxdepth 1 -name 'camera-*.lock' >"$work/before"
  inside systemctl start tavesk@fifo
  inside systemctl stop tavesk@fifo
  inside find /run/lock/tavesk -maxdepth 1 -name 'camera-*.lock' >"$work/after"
  sort -o "$work/before" "$work/before"
  sort -o "$work/after" "$work/after"
  comm -13 "$work/before" "$work/after" >"$work/new"
  (($(wc -l <"$work/new") == 1)) || why "fifo-camera's lock: $(cat "$work/new")" || return 1
  local fifo t0 ms
  fifo=$(cat "$work/new")
  inside rm "$fifo"
  # Open to all, so that only the kind of file keeps tavesk from it.
  inside mkfifo -m 0666 "$fifo"
  t0=$(date +%s%N)
  inside systemctl start --no-block tavesk@fifo
  wait_for 5 "tavesk@fifo active" is_prop tavesk@fifo ActiveState active || return 1
  ms=$((($(date +%s%N) - t0) / 1000000))
  journal_has tavesk@fifo warning 'level=WARN msg="lock camera" err=".*not a regular file' ||
    why "no warning that the lock is not a regular file" || return 1
  wait_for 20 "fifo-camera delivering" delivered_at_least fifo-camera 3 || return 1
  inside systemctl stop tavesk@fifo
  inside rm "$fifo"
  echo "        active after $ms ms, warned: not a regular file" >&2
}

# A clean stop with no event parked leaves no metrics file behind.
check_stop() {
  local t0 ms
  inside test -s "$textfiles/front-door.prom" || why "no metrics file before the stop" || return 1
  t0=$(date +%s%N)
  inside systemctl stop tavesk@front-door
  ms=$((($(date +%s%N) - t0) / 1000000))
  is_prop tavesk@front-door ActiveState inactive || why "not inactive after stop" || return 1
  is_prop tavesk@front-door Result success || why "Result=$(prop tavesk@front-door Result)" || return 1
  [[ $(main_status tavesk@front-door) == 0 ]] || why "status $(main_status tavesk@front-door)" ||
    return 1
  ((ms < 5000)) || why "systemctl stop took $ms ms" || return 1
  gone "$textfiles/front-door.prom" || why "the metrics file is left after a clean stop" || return 1
  echo "        systemctl stop took $ms ms, status 0, metrics file removed" >&2
  inside systemctl start tavesk@front-door
}

restarted_once() { is_prop tavesk@front-door NRestarts 1 && is_prop tavesk@front-door ActiveState active; }
check_kill9() {
  local before dups
  before=$(delivered front-door)
  dups=$(receiver_stat duplicates)
  inside systemctl kill --signal=KILL tavesk@front-door
  wait_for 20 "restarted after kill -9" restarted_once || return 1
  wait_for 20 "delivering again" delivered_at_least front-door $((before + 3)) || return 1
  # A delivery cut by the kill may go again: at least once, never lost.
  (($(receiver_stat duplicates) <= dups + 1)) ||
    why "$(($(receiver_stat duplicates) - dups)) duplicates after kill -9"
}

scraped() {
  on_net curl -sf http://127.0.0.1:9100/metrics >"$work/scrape" || return 1
  has "$work/scrape" '^tavesk_events_delivered_total\{camera="front-door"\} [1-9]' &&
    has "$work/scrape" '^tavesk_events_delivered_total\{camera="back-yard"\} [1-9]'
}
check_metrics() {
  wait_for 15 "metrics files written" inside test -s "$textfiles/front-door.prom" || return 1
  local mode
  mode=$(inside stat -c %a "$textfiles/front-door.prom")
  [[ $mode == 644 ]] || why "metrics file mode $mode" || return 1
  wait_for 15 "node_exporter serving both cameras' metrics" scraped || return 1
  has "$work/scrape" '^node_textfile_scrape_error 0' || why "node_exporter: textfile scrape error"
}

status_counts() { [[ $(prop tavesk@front-door StatusText) =~ [1-9][0-9]*\ delivered ]]; }
check_status_line() {
  wait_for 15 "a status text with what was delivered" status_counts || return 1
  # systemctl status exits 0 for an active unit.
  inside systemctl status --no-pager tavesk@front-door >"$work/status" 2>&1
  has "$work/status" 'Status: ".+; [0-9]+ delivered, ' ||
    why "no Status line in systemctl status: $(cat "$work/status")" || return 1
  echo "        $(sed -n 's/^ *\(Status: \)/\1/p' "$work/status")" >&2
}

check_missing_env() {
  status_is 1 inside systemctl start tavesk@nosuch || return 1
  has "$work/cmd.err" 'Assertion failed on job for tavesk@nosuch.service' ||
    why "systemctl start said: $(cat "$work/cmd.err")" || return 1
  # systemd decided when the start failed: no restart is pending.
  local state
  state=$(prop tavesk@nosuch ActiveState)
  [[ $state == inactive || $state == failed ]] || why "tavesk@nosuch is $state" || return 1
  is_prop tavesk@nosuch NRestarts 0 || why "restarted $(prop tavesk@nosuch NRestarts) times" ||
    return 1
  # The unit is unloaded once its start failed, so its status tells no
  # more than this line of the journal.
  unit_journal tavesk@nosuch
  has "$work/journal" 'Assertion failed for tavesk@nosuch.service' ||
    why "no 'Assertion failed' in the journal"
}

# Either setting in an env file names another directory than the unit's:
# status 2 at once, not restarted, rather than a cursor thrown away at
# every stop.
check_state_dir_pinned() {
  env_file moved moved-camera STATE_DIRECTORY=/var/tmp/x
  starts_failing moved 2 || return 1
  journal_has tavesk@moved err \
    "STATE_DIRECTORY=/var/tmp/x cannot move the unit's state directory /var/lib/tavesk/moved" ||
    why "no error that STATE_DIRECTORY cannot move the state directory" || return 1
  env_file moved moved-camera OMRIK_PLUGIN_STATE_DIR=/srv/x
  inside systemctl reset-failed tavesk@moved
  starts_failing moved 2 || return 1
  journal_has tavesk@moved err \
    "OMRIK_PLUGIN_STATE_DIR=/srv/x cannot move the unit's state directory" ||
    why "no error that OMRIK_PLUGIN_STATE_DIR cannot move the state directory"
}

# A copied env file: refused at every start with status 78 and not
# restarted, also each time the real instance is stopped, when nothing
# else would keep it from the camera; it never delivers.
check_copied_env() {
  local dups before i
  dups=$(receiver_stat duplicates)
  inside cp /etc/tavesk/front-door.env /etc/tavesk/copy.env
  starts_failing copy 78 || return 1
  journal_has tavesk@copy err 'level=ERROR msg="claim camera" err="camera front-door .*belongs to the state directory /var/lib/tavesk/front-door;' ||
    why "no Error record naming the claim" || return 1
  for i in 1 2 3; do
    before=$(delivered front-door)
    inside systemctl stop tavesk@front-door
    starts_failing copy 78 || return 1
    inside systemctl start tavesk@front-door
    wait_for 20 "front-door delivering after restart $i" \
      delivered_at_least front-door $((before + 2)) || return 1
  done
  gone /var/lib/private/tavesk/copy/cursor.json || why "the copy saved a cursor" || return 1
  [[ $(receiver_stat duplicates) == "$dups" ]] ||
    why "$(($(receiver_stat duplicates) - dups)) duplicates" || return 1
  echo "        tavesk@copy refused with 78 at 4 starts, NRestarts 0, no cursor" >&2
}

# Moving a camera on purpose, as the README says: claimed from the new
# state directory, its cursor copied along; the old instance is refused.
check_move_camera() {
  env_file shed shed
  inside systemctl start tavesk@shed
  wait_for 20 "shed delivering" delivered_at_least shed 3 || return 1
  inside cp /etc/tavesk/shed.env /etc/tavesk/shed-new.env
  # Refused, and so the new state directory is made.
  starts_failing shed-new 78 || return 1
  inside systemctl disable --quiet --now tavesk@shed
  status_is 3 inside tavesk-ctl --state-dir /var/lib/tavesk/shed-new claim || return 1
  inside sh -c 'cd /var/lib/private/tavesk && cp shed/cursor.json shed-new/ &&
    chown --reference=shed-new shed-new/cursor.json'
  local dups n
  dups=$(receiver_stat duplicates)
  n=$(delivered shed)
  inside systemctl restart tavesk@shed-new
  wait_for 20 "shed delivering from shed-new" delivered_at_least shed $((n + 3)) || return 1
  [[ $(receiver_stat duplicates) == "$dups" ]] ||
    why "$(($(receiver_stat duplicates) - dups)) duplicates after the move" || return 1
  status_is 0 inside tavesk-ctl --state-dir /var/lib/tavesk/shed-new show || return 1
  has "$work/cmd.out" ': claim, done .*taken over from the state directory /var/lib/tavesk/shed$' ||
    why "tavesk-ctl show: $(cat "$work/cmd.out")" || return 1
  starts_failing shed 78 || return 1
  journal_has tavesk@shed err 'belongs to the state directory /var/lib/tavesk/shed-new;' ||
    why "no Error record naming the new state directory" || return 1
  inside systemctl stop tavesk@shed-new
}

# Another camera writing front-door's metrics file: status 78 after the
# 5 s wait, not restarted; front-door undisturbed.
check_shared_metrics() {
  local pid
  pid=$(prop tavesk@front-door MainPID)
  env_file samemetrics other-camera "METRICS_FILE=$textfiles/front-door.prom"
  starts_failing samemetrics 78 || return 1
  journal_has tavesk@samemetrics err \
    "level=ERROR msg=\"lock metrics file\" err=\"metrics file $textfiles/front-door.prom" ||
    why "no Error record naming the metrics file" || return 1
  [[ $(prop tavesk@front-door MainPID) == "$pid" ]] || why "tavesk@front-door was disturbed"
}

check_busy_port() {
  local status=0
  inside timeout 10 tavesk-receiver --listen 127.0.0.1:8081 >"$work/busy.out" 2>&1 || status=$?
  ((status != 0 && status != 124)) || why "a second receiver on the busy port: status $status" || return 1
  status=0
  inside timeout 10 tavesk-sim --listen 127.0.0.1:8080 >>"$work/busy.out" 2>&1 || status=$?
  ((status != 0 && status != 124)) || why "a second simulator on the busy port: status $status" || return 1
  echo "        $(head -n 1 "$work/busy.out")" >&2
}

# The exposure as this systemd works it out for a running instance, to the
# bound package-check holds the unit file to offline.
check_security() {
  inside systemd-analyze security --no-pager tavesk@front-door.service >"$work/security" 2>&1 || true
  local exposure
  exposure=$(exposure_check "$work/security") || return 1
  echo "        exposure $exposure" >&2
}

# ---------------------------------------------------------------------------
# The README's Incidents, on a running camera whose secrets are systemd
# credentials: porch's events come from a simulator of its own, started
# with it, so that they are numbered from its start; they go to a receiver
# of its own that refuses two of them (ev-8 and ev-12) until mended.
# tavesk-ctl gets no settings.

incident=http://127.0.0.1:8082
incident_sim=http://127.0.0.1:8084
porch_dir=/var/lib/tavesk/porch
# ctl ARGS...: tavesk-ctl on porch's state directory, as root; its status
# in $ctl_status, what it printed in $work/ctl.out and $work/ctl.err.
ctl() {
  ctl_status=0
  inside tavesk-ctl --state-dir "$porch_dir" "$@" >"$work/ctl.out" 2>"$work/ctl.err" ||
    ctl_status=$?
}
# ctl_said STATUS FILE PATTERN: the last tavesk-ctl exited with STATUS and
# printed a line matching PATTERN to FILE (out or err).
ctl_said() {
  ((ctl_status == $1)) && has "$work/ctl.$2" "$3" && return 0
  why "tavesk-ctl: status $ctl_status, not $1; out: $(cat "$work/ctl.out"); err: $(cat "$work/ctl.err")"
}
porch_arrivals() { receiver_list porch arrivals "$incident"; }
# replayed_in_order FROM N: among the arrivals after the first N, the
# last ev-FROM is followed by the next events in order, at least four.
replayed_in_order() {
  local from=$1 n=$2
  porch_arrivals | tail -n +$((n + 1)) | sed 's/.*:ev-//' >"$work/replay"
  awk -v from="$from" '$1 == from { n = 0; bad = 0 } n > 0 && $1 != prev + 1 { bad = 1 }
    $1 == from || n > 0 { n++; prev = $1 } END { exit bad || n < 5 }' "$work/replay"
}
# The time of porch's ev-8 as parked lists it (RFC 3339, milliseconds).
parked_time() { sed -n 's/^\([^ ]*\)  porch:ev-8  .*/\1/p' "$work/ctl.out"; }

check_incident_skip() {
  inside systemd-run --quiet --unit=check-incident -E WEBHOOK_SECRET="$secret" \
    /usr/bin/tavesk-receiver --listen 127.0.0.1:8082 --quiet \
    --refuse-id porch:ev-8 --refuse-containing porch:ev-12
  inside systemd-run --quiet --unit=check-incident-sim /usr/bin/tavesk-sim \
    --listen 127.0.0.1:8084 --token "$token" --preload 5 --rate 4
  wait_for 10 "the incident receiver answers" on_net curl -sf -o /dev/null "$incident/debug/stats" ||
    return 1
  wait_for 10 "the incident simulator answers" \
    on_net curl -sf -o /dev/null "$incident_sim/debug/stats" || return 1
  env_file porch porch "OMRIK_BASE_URL=$incident_sim" "WEBHOOK_URL=$incident/hook" \
    "METRICS_FILE=$textfiles/porch.prom"
  credentials porch
  inside systemctl start tavesk@porch
  # Stuck on ev-8: skip parks it and the camera goes on, to ev-12.
  wait_for 20 "porch's first 7 events" delivered_at_least porch 7 "$incident" || return 1
  ctl skip
  ctl_said 0 out '^parked porch:ev-8 of 20[0-9-]+T[0-9:.]+Z; the camera goes on after it$' || return 1
  wait_for 20 "porch's events up to ev-11" delivered_at_least porch 10 "$incident" || return 1
  ctl skip
  ctl_said 0 out '^parked porch:ev-12 of .*; the camera goes on after it$' || return 1
  wait_for 20 "porch going on after ev-12" delivered_at_least porch 13 "$incident" || return 1
  ctl parked
  ctl_said 0 out '  porch:ev-8  attempts=0  skipped by tavesk-ctl$' || return 1
  has "$work/ctl.out" '  porch:ev-12  attempts=0  skipped by tavesk-ctl$' ||
    why "ev-12 is not parked: $(cat "$work/ctl.out")" || return 1
  echo "        $(head -n 1 "$work/ctl.out")" >&2
}

check_incident_drop() {
  # Still refused: redeliver stops at the first, and says so.
  ctl redeliver
  ctl_said 1 err 'redeliver porch:ev-8: post webhook: HTTP 400; 2 events stay parked' || return 1
  ctl drop porch:ev-12
  ctl_said 0 out '^dropped 1 parked events; 1 left$' || return 1
  ctl parked --json
  ctl_said 0 out '"delivery_id":"porch:ev-8"' || return 1
  (($(wc -l <"$work/ctl.out") == 1)) || why "parked --json: $(cat "$work/ctl.out")"
}

# A clean stop with an event parked leaves the stopped camera's metrics
# file, so that the alert on parked events stays.
check_stopped_with_parked() {
  inside systemctl stop tavesk@porch
  inside cat "$textfiles/porch.prom" >"$work/porch.prom" ||
    why "no metrics file after a stop with an event parked" || return 1
  has "$work/porch.prom" '^tavesk_events_parked\{camera="porch"\} 1$' ||
    why "no parked count of 1 in: $(cat "$work/porch.prom")" || return 1
  has "$work/porch.prom" '^tavesk_stopped_timestamp_seconds\{camera="porch"\} ' ||
    why "no stopped time in the file" || return 1
  lacks "$work/porch.prom" '^tavesk_metrics_timestamp_seconds' ||
    why "a stopped camera's file says it is being written"
}

# Asked of a stopped camera, a rewind waits for its next start.
check_incident_queued() {
  ctl parked
  parked_time >"$work/to"
  [[ -s $work/to ]] || why "no time for ev-8 in: $(cat "$work/ctl.out")" || return 1
  ctl rewind --to "$(cat "$work/to")"
  ctl_said 3 err 'queued: no tavesk runs on /var/lib/tavesk/porch; its next start carries it out' ||
    return 1
  on_net curl -sf -d "" "$incident/debug/mend"
  local n
  n=$(porch_arrivals | wc -l)
  inside systemctl start tavesk@porch
  wait_for 20 "a replay from ev-8 in order after the start" replayed_in_order 8 "$n" || return 1
  # Carried out before the first poll: nothing came before the replay.
  [[ $(head -n 1 "$work/replay") == 8 ]] ||
    why "after the start: $(head -n 3 "$work/replay" | tr '\n' ' ')before the replay" || return 1
  ctl show
  ctl_said 0 out 'rewind, done' || return 1
}

# How many times ev-8 reached porch's receiver.
ev8_arrivals() { porch_arrivals | grep -c ':ev-8$' || true; }
check_incident_redeliver() {
  local before
  before=$(ev8_arrivals)
  ctl redeliver
  ctl_said 0 out '^redelivered porch:ev-8$' || return 1
  (($(ev8_arrivals) == before + 1)) || why "ev-8 arrived $(ev8_arrivals) times, not $((before + 1))" ||
    return 1
  ctl parked
  ((ctl_status == 0)) && [[ ! -s $work/ctl.out ]] || why "still parked: $(cat "$work/ctl.out")" ||
    return 1
  [[ $(receiver_stat bad_signatures "$incident") == 0 ]] || why "bad signatures" || return 1
}

check_incident_rewind() {
  local n
  n=$(porch_arrivals | wc -l)
  ctl rewind --to "$(cat "$work/to")"
  ctl_said 0 out '^position: .*; the camera delivers every event from then on again$' || return 1
  wait_for 20 "a replay from ev-8 in order" replayed_in_order 8 "$n" || return 1
  [[ $(receiver_stat bad_signatures "$incident") == 0 ]] || why "bad signatures" || return 1
  inside systemctl stop tavesk@porch
  gone "$textfiles/porch.prom" || why "the metrics file is left after a clean stop with none parked"
}

# ---------------------------------------------------------------------------
# Secrets: rotated as the README says, files that hold no usable secret,
# and a key in the webhook URL's query.

rotation=http://127.0.0.1:8083
# rotation_receiver SECRET...: (re)starts the rotation's receiver, which
# accepts a delivery signed with any of them.
rotation_receiver() {
  local args=() s
  for s in "$@"; do args+=(--secret "$s"); done
  inside systemctl stop check-rotation 2>/dev/null || true
  inside systemd-run --quiet --unit=check-rotation /usr/bin/tavesk-receiver \
    --listen 127.0.0.1:8083 --quiet "${args[@]}"
  wait_for 10 "the rotation receiver answers" on_net curl -sf -o /dev/null "$rotation/debug/stats"
}
# A few deliveries of gate since the receiver started, none refused.
gate_delivers() {
  wait_for 20 "gate delivering" delivered_at_least gate 3 "$rotation" || return 1
  local s
  for s in bad_signatures bad_standard_signatures bad_requests; do
    [[ $(receiver_stat "$s" "$rotation") == 0 ]] || why "$s: $(receiver_stat "$s" "$rotation")" ||
      return 1
  done
}
check_rotation() {
  local new
  new=whsec_$(openssl rand -base64 32)
  rotation_receiver "$secret"
  env_file gate gate "WEBHOOK_URL=$rotation/hook" WEBHOOK_STANDARD_SIGNATURE=true
  credentials gate
  inside systemctl start tavesk@gate
  gate_delivers || return 1
  # The receiver takes both; tavesk signs with the new one and, in the
  # list of Standard Webhooks signatures, with the old one too.
  rotation_receiver "$new" "$secret"
  printf '%s\n' "$new" >"$work/in/gate.new"
  inside sh -c 'cd /etc/tavesk && cp -p gate.secret gate.secret-previous &&
    install -m 0600 /check/gate.new gate.secret'
  printf '%s\n' "[Service]" \
    "LoadCredential=webhook-secret-previous:/etc/tavesk/gate.secret-previous" \
    "Environment=WEBHOOK_SECRET_PREVIOUS_FILE=%d/webhook-secret-previous" >"$work/in/rotation.conf"
  inside install -m 0644 /check/rotation.conf /etc/systemd/system/tavesk@gate.service.d/override.conf
  inside systemctl daemon-reload
  inside systemctl restart tavesk@gate
  local n
  n=$(delivered gate "$rotation")
  wait_for 20 "gate delivering on both secrets" delivered_at_least gate $((n + 3)) "$rotation" ||
    return 1
  gate_delivers || return 1
  # The rotation ends; the receiver keeps only the new one.
  inside rm /etc/systemd/system/tavesk@gate.service.d/override.conf
  inside systemctl daemon-reload
  inside systemctl restart tavesk@gate
  inside rm /etc/tavesk/gate.secret-previous
  rotation_receiver "$new"
  gate_delivers || return 1
  inside systemctl stop tavesk@gate
}

check_secret_files() {
  # Empty: no start, rather than deliveries unsigned.
  env_file empty empty-camera
  credentials empty ''
  starts_failing empty 2 || return 1
  journal_has tavesk@empty err 'WEBHOOK_SECRET_FILE: .*holds no secret' ||
    why "no 'holds no secret' in the journal" || return 1
  # /dev/zero: refused at once, not read for ever.
  env_file zero zero-camera WEBHOOK_SECRET_FILE=/dev/zero
  inside sed -i '/^WEBHOOK_SECRET=/d' /etc/tavesk/zero.env
  starts_failing zero 2 || return 1
  (($(cat "$work/ms") < 4000)) || why "/dev/zero refused after $(cat "$work/ms") ms" || return 1
  journal_has tavesk@zero err 'level=ERROR msg=config err=.*WEBHOOK_SECRET_FILE.*/dev/zero' ||
    why "no config error naming /dev/zero" || return 1
  # CRLF: the line end dropped, every delivery signed right.
  env_file crlf crlf-camera
  credentials crlf "$secret"$'\r\n'
  local bad
  bad=$(receiver_stat bad_signatures)
  inside systemctl start tavesk@crlf
  wait_for 20 "crlf-camera delivering" delivered_at_least crlf-camera 3 || return 1
  [[ $(receiver_stat bad_signatures) == "$bad" ]] || why "bad signatures from the CRLF secret" ||
    return 1
  inside systemctl stop tavesk@crlf
}

# The query's value is masked wherever the URL reaches the journal.
check_url_key_masked() {
  local key
  key=k$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  # A port nothing listens on: every poll fails, naming the URL.
  env_file keyed keyed-camera "WEBHOOK_URL=http://127.0.0.1:8089/hook?key=$key"
  inside systemctl start tavesk@keyed
  wait_for 20 "a failed poll naming the masked URL" \
    journal_has tavesk@keyed warning '127\.0\.0\.1:8089/hook\?key=xxxxx' || return 1
  inside systemctl stop tavesk@keyed
  inside journalctl --no-pager -o cat >"$work/journal"
  lacks "$work/journal" "$key" || why "the key is in the journal"
}

# ---------------------------------------------------------------------------
# Removal.

# The instances' binary exactly: the simulator and the receiver are
# /usr/bin/tavesk-sim and /usr/bin/tavesk-receiver.
tavesk_processes() {
  inside sh -c 'for e in /proc/[0-9]*/exe; do readlink "$e"; done 2>/dev/null; true' >"$work/exes"
  grep -Ec '^/usr/bin/tavesk( \(deleted\))?$' "$work/exes" || true
}
active_instances() { inside systemctl list-units --no-legend --state=active 'tavesk@*' | wc -l; }
check_remove() {
  local n
  n=$(active_instances)
  ((n >= 2)) && (($(tavesk_processes) == n)) ||
    why "$(tavesk_processes) tavesk processes for $n instances before remove" || return 1
  inside dpkg -r tavesk >"$work/dpkg.log" 2>&1 || why "dpkg -r failed: $(tail -n 5 "$work/dpkg.log")" ||
    return 1
  local camera state
  for camera in "${cameras[@]}"; do
    state=$(prop "tavesk@$camera" ActiveState)
    [[ $state == inactive || $state == failed ]] || why "tavesk@$camera is $state after remove" ||
      return 1
  done
  (($(tavesk_processes) == 0)) || why "$(tavesk_processes) tavesk processes still run after remove" ||
    return 1
  # Kept for a later install: settings, cursors, enable links.
  inside test -s /var/lib/private/tavesk/front-door/cursor.json || why "remove dropped a cursor" ||
    return 1
  inside test -L /etc/systemd/system/multi-user.target.wants/tavesk@front-door.service ||
    why "remove dropped an enable link"
}

check_purge() {
  inside dpkg -P tavesk >"$work/dpkg.log" 2>&1 || why "dpkg -P failed: $(tail -n 5 "$work/dpkg.log")" ||
    return 1
  inside find /etc/systemd/system -name 'tavesk@*' -type l >"$work/links"
  [[ ! -s $work/links ]] || why "enable links left after purge: $(cat "$work/links")" || return 1
  gone /var/lib/private/tavesk || why "cursors left after purge" || return 1
  gone "$textfiles/front-door.prom" || why "metrics file left after purge" || return 1
  gone /run/lock/tavesk || why "/run/lock/tavesk left after purge" || return 1
  gone /var/lib/tavesk-claims || why "/var/lib/tavesk-claims left after purge" || return 1
  # The administrator's files and the groups stay.
  inside test -s /etc/tavesk/front-door.env || why "purge dropped /etc/tavesk" || return 1
  inside getent group tavesk-metrics >/dev/null || why "purge dropped tavesk-metrics" || return 1
  inside getent group tavesk-locks >/dev/null || why "purge dropped the group tavesk-locks"
}

# One line a check. Checks that need other users or settings of their own
# go beside the ones of the same kind (the locks after check_lock, the
# env file's after check_state_dir_pinned).
check_or_stop "install the previous release ($release_version) and the tools" check_install
check_or_stop "two cameras deliver through tavesk@ instances" check_deliver
check "upgrade: units reloaded, instances on the new binary, none lost" check_upgrade
check "the group tavesk-locks owns the lock and claim directories" check_lock_dirs
check "every instance stopped, as at a boot: all start again" check_start_all_stopped
check "systemctl restart: resumes, no duplicate" check_restart
check "journalctl -p warning holds tavesk's warnings" check_journal
check "a bad setting fails once with status 2, no restart loop" check_bad_setting
check "the state directory's lock: status 75, restarted, resumes" check_lock
check "lock files: the state directory's 600, the box-wide 640 group tavesk-locks" check_lock_modes
check "another local user can take no lock: the camera restarts untouched" check_other_user_locks
check "a flock on the state directory itself no longer stops the camera" check_dir_flock
check "a FIFO under a camera's lock name: no hang, a warning" check_lock_fifo
check "systemctl stop: quick, status 0, metrics file removed" check_stop
check "kill -9: restarted, resumes" check_kill9
check "metrics in node_exporter's directory, served by node_exporter" check_metrics
check "the status line in systemctl status" check_status_line
check "systemd-analyze security of a running instance: at most 1.5" check_security
check "a missing env file fails once" check_missing_env
check "STATE_DIRECTORY or OMRIK_PLUGIN_STATE_DIR in an env file: status 2" check_state_dir_pinned
check "a copied env file: status 78 at every start, never restarted nor delivering" check_copied_env
check "a camera moved on purpose with tavesk-ctl claim; the old instance 78" check_move_camera
check "a second instance of a metrics file: status 78, not restarted" check_shared_metrics
check "a second simulator or receiver on a busy port fails" check_busy_port
check "incident: skip parks the event a running camera is stuck on" check_incident_skip
check "incident: redeliver refused says why; drop" check_incident_drop
check "stopped with an event parked: the stopped camera's metrics file" check_stopped_with_parked
check "incident: rewind asked of a stopped camera, done at its start" check_incident_queued
check "incident: redeliver once mended, signed" check_incident_redeliver
check "incident: rewind a running camera, replayed in order" check_incident_rewind
check "secret rotation as the README does it: none refused" check_rotation
check "secret files: empty and /dev/zero status 2, CRLF works" check_secret_files
check "a key in the webhook URL's query never reaches the journal" check_url_key_masked
check "downgrade to $release_version: reloaded, restarted, none lost" check_downgrade
check "upgrade again to this tree" check_upgrade_again
check "remove stops the instances, keeps settings, cursors, links" check_remove
check "purge drops links, cursors, claims, metrics files; keeps /etc/tavesk, groups" check_purge

echo "systemd-check: $passed passed, $failed failed in $(($(date +%s) - started)) s"
((failed == 0))

#!/usr/bin/env bash
# Checks what an operator gets: the install rules, the two Debian packages
# (contents, metadata, lintian), the systemd unit (verify and the security
# exposure), and the packaged tavesk delivering signed events from the
# packaged simulator to the packaged receiver on 127.0.0.1; for this
# machine's architecture or, under qemu, for arm64. Needs no root and changes
# nothing outside a temporary directory.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/package-check.sh [--arch ARCH]

Checks what an operator gets, without root and changing nothing outside a
temporary directory:
  - the install rules (cmake --install of both components);
  - one version everywhere: project(VERSION) in CMakeLists.txt, the newest
    entry of packaging/changelog, the manual pages, tavesk --version and the
    packages;
  - every setting that tavesk reads (the names in its config.cc) in its
    manual page, the example camera.env and tavesk --help;
  - tavesk-ctl installed with tavesk, with its manual page, --help and
    status 2 for an unknown option;
  - the two Debian packages (scripts/package.sh): contents, metadata,
    lintian, the maintainer scripts;
  - the systemd unit: systemd-analyze verify, security at most 1.5, the
    write access of metrics files and the package's group for it;
  - the packaged tavesk delivering signed events from the packaged
    simulator to the packaged receiver on 127.0.0.1, with metrics on: its
    metrics file (mode 0644) counts what the receiver accepted, and a
    clean stop removes it.

BUILD_DIR (default build) must be configured with the tools; what of it is
not yet built is built.

  --arch ARCH   the packages of ARCH: this machine's (the default) or arm64,
                cross-built in BUILD_DIR (default build-arm64, configured
                with cmake/aarch64-linux-gnu.cmake and the tools). The arm64
                programs run under qemu-aarch64-static, and the packaged
                arm64 tavesk delivers from this machine's simulator to its
                receiver, built in HOST_BUILD_DIR (default build).
  -h, --help    show this text
EOF
}
native_arch=$(dpkg --print-architecture)
arch=$native_arch
while (($#)); do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --arch=*) arch=${1#*=}; shift ;;
    --arch)
      if (($# < 2)); then echo "package-check: --arch needs a value" >&2; exit 2; fi
      arch=$2; shift 2 ;;
    *) echo "package-check: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
# shellcheck source=scripts/exposure-lib.sh
. scripts/exposure-lib.sh
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
# run: what starts a program of $arch here; machine: how file(1) names its
# processor.
run=()
case $arch in
  "$native_arch") build=${BUILD_DIR:-build} ;;
  arm64)
    build=${BUILD_DIR:-build-arm64}
    host_build=${HOST_BUILD_DIR:-build}
    qemu=$(command -v qemu-aarch64-static) ||
      { echo "package-check: qemu-aarch64-static is missing; run scripts/setup.sh --arm64" >&2; exit 1; }
    # Debian's arm64 C library and loader (libc6:arm64), as on an arm64 box.
    run=("$qemu" -L /)
    ;;
  *) echo "package-check: cannot check '$arch': this machine's architecture or arm64" >&2; exit 2 ;;
esac
case $arch in
  amd64) machine=x86-64 ;;
  arm64) machine="ARM aarch64" ;;
  *) machine= ;;
esac
work=$(mktemp -d "${TMPDIR:-/tmp}/tavesk-package.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package-check: $*" >&2
  exit 1
}
# Compares the sorted lines of a file with the expected text.
same_list() {
  local what=$1 got=$2 want=$3
  if ! diff -u <(echo "$want") "$got"; then fail "$what differs (- expected, + got)"; fi
}

for tool in cpack dpkg-deb dpkg-shlibdeps file lintian systemd-analyze; do
  command -v "$tool" >/dev/null || fail "$tool is missing; run scripts/setup.sh"
done

echo "== install rules"
cmake --build "$build" --target tavesk tavesk-ctl tavesk-sim tavesk-receiver tavesk-status packaging_docs >/dev/null
for component in service tools; do
  cmake --install "$build" --prefix "$work/prefix" --component "$component" >/dev/null
done
(cd "$work/prefix" && find . -type f | sort) >"$work/installed"
same_list "installed files" "$work/installed" "./bin/tavesk
./bin/tavesk-ctl
./bin/tavesk-receiver
./bin/tavesk-sim
./bin/tavesk-status
./lib/systemd/system/tavesk@.service
./lib/sysusers.d/tavesk.conf
./lib/tmpfiles.d/tavesk.conf
./share/doc/tavesk-tools/changelog.gz
./share/doc/tavesk-tools/copyright
./share/doc/tavesk/changelog.gz
./share/doc/tavesk/copyright
./share/doc/tavesk/examples/camera.env
./share/doc/tavesk/examples/tavesk-alerts.yml
./share/man/man1/tavesk-ctl.1.gz
./share/man/man1/tavesk-receiver.1.gz
./share/man/man1/tavesk-sim.1.gz
./share/man/man1/tavesk-status.1.gz
./share/man/man1/tavesk.1.gz"

echo "== one version"
version=$(sed -n 's/^project(tavesk VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || fail "no project(tavesk VERSION ...) in CMakeLists.txt"
changelog_version=$(zcat "$work/prefix/share/doc/tavesk/changelog.gz" |
  sed -n '1s/^tavesk (\([^)]*\)).*/\1/p')
[[ $changelog_version == "$version" ]] ||
  fail "the newest entry of packaging/changelog is '$changelog_version', the project is $version: add an entry for $version"
for page in tavesk tavesk-ctl tavesk-sim tavesk-receiver; do
  th=$(zcat "$work/prefix/share/man/man1/$page.1.gz" | sed -n 's/^\.TH [^"]*"\([^"]*\)".*/\1/p')
  [[ $th == "tavesk $version" ]] || fail "$page.1 says '$th', not 'tavesk $version'"
done
got=$("${run[@]}" "$work/prefix/bin/tavesk" --version)
[[ $got == "tavesk $version" ]] || fail "tavesk --version says '$got', not 'tavesk $version'"
echo "tavesk $version: changelog, manual pages, --version"

echo "== every setting documented"
# A setting is an all-capital name in quotes in config.cc, the one file that
# reads the environment.
settings=$(grep -oE '"[A-Z][A-Z0-9]*(_[A-Z0-9]+)+"' plugins/tavesk/cmd/tavesk/config.cc |
  tr -d '"' | sort -u)
[[ -n $settings ]] || fail "no settings found in config.cc"
zcat "$work/prefix/share/man/man1/tavesk.1.gz" >"$work/tavesk.1"
"${run[@]}" "$work/prefix/bin/tavesk" --help >"$work/help"
for setting in $settings; do
  grep -qx "\.B $setting" "$work/tavesk.1" || fail "$setting is read by tavesk but missing from packaging/tavesk.1"
  grep -qw "$setting" packaging/camera.env || fail "$setting is read by tavesk but missing from packaging/camera.env"
  grep -qw "$setting" "$work/help" || fail "$setting is read by tavesk but missing from tavesk --help"
done
echo $settings
# tavesk-ctl: packaged with tavesk, it answers --help and refuses what it
# does not know with status 2.
"${run[@]}" "$work/prefix/bin/tavesk-ctl" --help | grep -q '^usage: tavesk-ctl ' ||
  fail "tavesk-ctl --help does not print its usage"
status=0
"${run[@]}" "$work/prefix/bin/tavesk-ctl" --no-such-option 2>/dev/null || status=$?
((status == 2)) || fail "tavesk-ctl answers an unknown option with status $status, not 2"
echo "tavesk-ctl: --help, unknown option status 2"

echo "== packages"
if ! BUILD_DIR=$build scripts/package.sh --arch "$arch" "$work/dist" >"$work/package.log" 2>&1; then
  cat "$work/package.log" >&2
  fail "scripts/package.sh failed"
fi
service_deb=$work/dist/tavesk_${version}_${arch}.deb
tools_deb=$work/dist/tavesk-tools_${version}_${arch}.deb
for deb in "$service_deb" "$tools_deb"; do
  [[ -f $deb ]] || fail "no $(basename "$deb") (built: $(ls "$work/dist"))"
done
# Field checks: exact for what is typed, computed for Depends.
check_fields() {
  local deb=$1 package=$2 section=$3 needs=$4 field
  [[ $(dpkg-deb -f "$deb" Package) == "$package" ]] || fail "$deb: Package"
  [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "$deb: Version"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$deb: Architecture"
  [[ $(dpkg-deb -f "$deb" Section) == "$section" ]] || fail "$deb: Section"
  [[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "$deb: no Maintainer"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  for field in libc6 libstdc++6 $needs; do
    [[ $depends =~ (^|, )"$field"\ \(\>=\ [^\)]+\) ]] ||
      fail "$deb: Depends lacks a versioned $field: $depends"
  done
  echo "$package $version $arch: Depends: $depends"
}
check_fields "$service_deb" tavesk net "libcurl4 libssl3"
check_fields "$tools_deb" tavesk-tools devel "libssl3"
dpkg-deb -c "$service_deb" | awk '{print $1, $2, $6}' | sort -k3 >"$work/service.list"
same_list "tavesk contents" "$work/service.list" "drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/tavesk
-rwxr-xr-x root/root ./usr/bin/tavesk-ctl
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/system/
-rw-r--r-- root/root ./usr/lib/systemd/system/tavesk@.service
drwxr-xr-x root/root ./usr/lib/sysusers.d/
-rw-r--r-- root/root ./usr/lib/sysusers.d/tavesk.conf
drwxr-xr-x root/root ./usr/lib/tmpfiles.d/
-rw-r--r-- root/root ./usr/lib/tmpfiles.d/tavesk.conf
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/tavesk/
-rw-r--r-- root/root ./usr/share/doc/tavesk/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tavesk/copyright
drwxr-xr-x root/root ./usr/share/doc/tavesk/examples/
-rw-r--r-- root/root ./usr/share/doc/tavesk/examples/camera.env
-rw-r--r-- root/root ./usr/share/doc/tavesk/examples/tavesk-alerts.yml
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/tavesk-ctl.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tavesk.1.gz"
dpkg-deb -c "$tools_deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k3 >"$work/tools.list"
same_list "tavesk-tools contents" "$work/tools.list" "-rwxr-xr-x root/root ./usr/bin/tavesk-receiver
-rwxr-xr-x root/root ./usr/bin/tavesk-sim
-rwxr-xr-x root/root ./usr/bin/tavesk-status
-rw-r--r-- root/root ./usr/share/doc/tavesk-tools/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tavesk-tools/copyright
-rw-r--r-- root/root ./usr/share/man/man1/tavesk-receiver.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tavesk-sim.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tavesk-status.1.gz"
# Binaries are stripped (a package's debug info belongs in a -dbgsym) and
# built for the package's architecture.
for deb in "$service_deb" "$tools_deb"; do
  dpkg-deb -x "$deb" "$work/root"
done
for bin in tavesk tavesk-ctl tavesk-sim tavesk-receiver tavesk-status; do
  kind=$(file "$work/root/usr/bin/$bin")
  [[ $kind == *", stripped"* ]] || fail "$bin is not stripped"
  [[ -z $machine || $kind == *", $machine,"* ]] || fail "$bin is not for $machine: $kind"
done

echo "== lintian"
lintian --tag-display-limit 0 "$service_deb" "$tools_deb" | tee "$work/lintian" || true
if grep -q '^E: ' "$work/lintian"; then fail "lintian reports errors"; fi

echo "== systemd unit"
# A concrete instance whose ExecStart is the extracted binary, so verify can
# find it without the package being installed.
unit=$work/units/tavesk@check.service
mkdir -p "$work/units"
# The state directory goes on the command line, where no env file reaches.
exec_start='ExecStart=/usr/bin/env TAVESK_UNIT_STATE_DIR=%S/tavesk/%i'
sed "s|^$exec_start /usr/bin/tavesk$|$exec_start $work/root/usr/bin/tavesk|" \
  "$work/root/usr/lib/systemd/system/tavesk@.service" >"$unit"
grep -qxF "$exec_start $work/root/usr/bin/tavesk" "$unit" ||
  fail "unit has no $exec_start /usr/bin/tavesk"
systemd-analyze verify --man=no "$unit"
# The exposure is printed; above 1.5 fails. The unit is the same with
# metrics on: METRICS_FILE is a line of the env file, and the write access
# to node_exporter's textfile directory is in the unit for every instance.
systemd-analyze security --offline=true --no-pager "$unit" >"$work/security" || true
grep -E '✗|Overall exposure' "$work/security"
exposure_check "$work/security" >/dev/null || fail "the unit's security exposure"
for line in "SupplementaryGroups=tavesk-metrics" \
  "ReadWritePaths=-/var/lib/prometheus/node-exporter"; do
  grep -qx "$line" "$unit" || fail "unit lacks $line (metrics files)"
done
grep -qx 'g tavesk-metrics -' "$work/root/usr/lib/sysusers.d/tavesk.conf" ||
  fail "sysusers.d/tavesk.conf does not make the group tavesk-metrics"
dpkg-deb -I "$service_deb" postinst | grep -q 'systemd-sysusers tavesk.conf' ||
  fail "the tavesk package's postinst does not make the group"
for line in "Type=notify" "AssertPathExists=/etc/tavesk/%i.env" \
  "StateDirectory=tavesk/%i" "ReadWritePaths=-/run/lock/tavesk" \
  "ReadWritePaths=-/var/lib/tavesk-claims" "SupplementaryGroups=tavesk-locks" \
  "RestartPreventExitStatus=2 78"; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done
grep -qx 'g tavesk-locks -' "$work/root/usr/lib/sysusers.d/tavesk.conf" ||
  fail "sysusers.d/tavesk.conf does not make the group tavesk-locks"
! grep -q '^Environment=OMRIK_PLUGIN_STATE_DIR' "$unit" ||
  fail "the unit sets OMRIK_PLUGIN_STATE_DIR, which an env file could override"
# Only the instances (the group tavesk-locks) can reach the locks and the claims.
for line in 'd /run/lock/tavesk 3770 root tavesk-locks -' \
  'd /var/lib/tavesk-claims 2770 root tavesk-locks -'; do
  grep -qxF "$line" "$work/root/usr/lib/tmpfiles.d/tavesk.conf" ||
    fail "tmpfiles.d/tavesk.conf lacks: $line"
done
# The maintainer scripts, as Debian's own service packages have them.
check_script() {
  local script=$1 want=$2
  dpkg-deb -I "$service_deb" "$script" | grep -qF -- "$want" ||
    fail "the tavesk package's $script lacks: $want"
}
check_script postinst 'systemctl --system daemon-reload'
check_script postinst "deb-systemd-invoke try-restart 'tavesk@*.service'"
check_script postinst 'systemd-tmpfiles --create tavesk.conf'
check_script prerm "deb-systemd-invoke stop 'tavesk@*.service'"
check_script postrm "deb-systemd-helper purge 'tavesk@.service'"
check_script postrm 'systemctl --system daemon-reload'
for script in postinst prerm postrm; do
  sh -n <(dpkg-deb -I "$service_deb" "$script") || fail "$script: syntax"
done
echo "unit: Type=notify, AssertPathExists, StateDirectory, lock and claim directories; maintainer scripts"

echo "== packaged tavesk on loopback"
# The simulator and the receiver: the packaged ones, or this machine's when
# the packages are for another architecture.
if ((${#run[@]})); then
  cmake --build "$host_build" --target tavesk-sim tavesk-receiver >/dev/null
  sim=$host_build/tools/tavesk-sim
  receiver=$host_build/tools/tavesk-receiver
else
  sim=$work/root/usr/bin/tavesk-sim
  receiver=$work/root/usr/bin/tavesk-receiver
fi
secret=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
"$sim" --listen 127.0.0.1:0 --token "$token" \
  --preload 5 --rate 5 --fancy >"$work/sim.out" </dev/null &
pids+=($!)
sim_pid=$!
WEBHOOK_SECRET=$secret "$receiver" \
  --listen 127.0.0.1:0 >"$work/receiver.out" </dev/null &
pids+=($!)
receiver_pid=$!
sim_url=$(url_of "$work/sim.out" "$sim_pid") || fail "the simulator gave no URL"
hook_url=$(url_of "$work/receiver.out" "$receiver_pid") || fail "the receiver gave no URL"
mkdir "$work/textfiles"
env -i OMRIK_BASE_URL="$sim_url" OMRIK_API_TOKEN="$token" WEBHOOK_URL="$hook_url" \
  WEBHOOK_SECRET="$secret" CAMERA_ID=front-door OMRIK_PLUGIN_STATE_DIR="$work/state" \
  POLL_SECONDS=1 METRICS_FILE="$work/textfiles/front-door.prom" LOCK_DIR="$work/locks" \
  "${run[@]}" "$work/root/usr/bin/tavesk" </dev/null 2>"$work/tavesk.err" &
tavesk_pid=$!
pids+=("$tavesk_pid")
# Waits (at most 30 s) for 10 deliveries that the receiver accepted with a
# valid signature.
for ((i = 0; i < 300; i++)); do
  (($(grep -c ' 204 .* sig=ok' "$work/receiver.out" || true) >= 10)) && break
  kill -0 "$tavesk_pid" 2>/dev/null || fail "tavesk ended: $(cat "$work/tavesk.err")"
  sleep 0.1
done
# The metrics file, rewritten every 5 s, comes to count those deliveries
# (at most 30 s more); it is read while tavesk runs, since a clean stop
# removes it.
metrics=$work/textfiles/front-door.prom
delivered=0
for ((i = 0; i < 300; i++)); do
  delivered=$(sed -n 's/^tavesk_events_delivered_total{camera="front-door"} //p' "$metrics" 2>/dev/null || true)
  ((${delivered:-0} >= 10)) && break
  sleep 0.1
done
((${delivered:-0} >= 10)) || fail "the metrics file counts ${delivered:-no} deliveries, not 10"
[[ $(stat -c %a "$metrics") == 644 ]] || fail "metrics file mode $(stat -c %a "$metrics"), not 644"
kill -TERM "$tavesk_pid"
status=0
wait "$tavesk_pid" || status=$?
((status == 0)) || fail "tavesk exited with status $status after SIGTERM"
kill -TERM "$sim_pid" "$receiver_pid"
wait "$sim_pid" "$receiver_pid" || true
pids=()
summary=$(grep '^tavesk-receiver summary:' "$work/receiver.out") || fail "no receiver summary"
echo "$summary"
[[ $summary =~ accepted=([0-9]+) ]] && ((BASH_REMATCH[1] >= 10)) ||
  fail "fewer than 10 deliveries accepted"
for zero in bad_signatures bad_requests out_of_order; do
  [[ $summary == *" $zero=0"* ]] || fail "$zero is not 0"
done
[[ -s $work/state/cursor.json ]] || fail "no cursor file"
# Read before the receiver's count, which it can only trail.
[[ $summary =~ accepted=([0-9]+) ]] && ((delivered <= BASH_REMATCH[1])) ||
  fail "metrics say $delivered delivered; the receiver: $summary"
echo "metrics: $delivered delivered, of the receiver's ${BASH_REMATCH[1]}"
[[ ! -e $metrics ]] || fail "the metrics file is still there after a clean stop"
[[ ! -s $work/tavesk.err ]] || fail "tavesk logged: $(cat "$work/tavesk.err")"
echo "package-check: $arch passed"

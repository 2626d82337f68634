#!/usr/bin/env bash
# The arm64 build, proved on this machine: cross-builds the programs and
# their tests with Debian's aarch64 cross compiler, runs the unit and process
# tests under qemu-aarch64-static, and checks the arm64 packages as the
# native ones are checked, the packaged tavesk delivering from this machine's
# simulator to its receiver on 127.0.0.1.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/arm64-check.sh

Installs the cross compiler, the arm64 libraries and qemu-user-static when
missing (scripts/setup.sh --arm64), cross-builds into build-arm64/
(cmake/aarch64-linux-gnu.cmake; no benchmarks or fuzz targets), runs the unit
and process tests there under qemu-aarch64-static, called directly (no
binfmt), then checks the arm64 packages (scripts/package-check.sh --arch
arm64): contents, metadata, lintian, one version everywhere, and the packaged
arm64 tavesk delivering signed events from the simulator and to the receiver
of build/ on 127.0.0.1.

Left out under emulation: the tests labelled "hostile" (they bound tavesk's
peak memory as /proc shows it, which under qemu is the emulator's, and
preload a library that the script starting qemu would get too), "campaign"
(fault runs that restart tavesk dozens of times: minutes each under qemu)
and "layers" (compile-only checks, the same on every architecture).

  -h, --help    show this text
EOF
}
while (($#)); do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    *) echo "arm64-check: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
jobs=$(nproc 2>/dev/null || echo 2)

scripts/setup.sh --no-build --arm64
build=build-arm64
configure_build "$build"

echo "== arm64 tests under qemu-aarch64-static"
excluded='hostile|campaign|layers'
# Only what runs: the programs and the test programs of the tests selected,
# each named after its target.
mapfile -t targets < <(ctest --test-dir "$build" -N -V -LE "$excluded" |
  sed -n 's/^[0-9]*: Test command: //p' | grep -o "$PWD/$build/[^\" ]*" | xargs -n 1 basename | sort -u)
cmake --build "$build" --target tavesk tavesk-sim tavesk-receiver tavesk-status \
  packaging_docs "${targets[@]}"
# Most tests wait on processes and sockets, under the emulator as well:
# twice as many at once as there are cores.
ctest --test-dir "$build" --output-on-failure -j "$((2 * jobs))" -LE "$excluded"

echo "== arm64 packages"
BUILD_DIR=$build scripts/package-check.sh --arch arm64

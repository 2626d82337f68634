#!/usr/bin/env bash
# Builds the Debian packages: tavesk_<version>_<arch>.deb (the service, its
# systemd template unit and docs) and tavesk-tools_<version>_<arch>.deb (the
# simulator and the receiver), into dist/ or the directory given.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/package.sh [OUT_DIR]

Builds the Debian packages tavesk_<version>_<arch>.deb (the service, its
systemd template unit, tavesk-ctl, manual pages and example settings) and
tavesk-tools_<version>_<arch>.deb (the simulator and the receiver) into
OUT_DIR (default dist/). The version is project(tavesk VERSION ...) in
CMakeLists.txt.

Builds in build-package/ with only what the packages hold (no tests, no
benchmarks); BUILD_DIR names another, already configured, build directory.

  -h, --help    show this text
EOF
}
out_arg=
while (($#)); do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    -*) echo "package: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    *)
      if [[ -n $out_arg ]]; then
        echo "package: one OUT_DIR only" >&2; usage >&2; exit 2
      fi
      out_arg=$1; shift ;;
  esac
done
cd "$(dirname "$0")/.."
out=$(realpath -m "${out_arg:-dist}")

scripts/setup.sh --no-build
build=${BUILD_DIR:-build-package}
if [[ -z ${BUILD_DIR:-} ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVESK_WERROR=ON -DTAVESK_TESTS=OFF -DTAVESK_BENCH=OFF \
    -DTAVESK_TOOLS=ON >/dev/null
fi
cmake --build "$build" --target tavesk tavesk-ctl tavesk-sim tavesk-receiver tavesk-status packaging_docs
mkdir -p "$out"
# CPack installs each component into its own staging tree, strips the
# binaries, and asks dpkg-shlibdeps for the Depends line.
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb

#!/usr/bin/env bash
# Builds the Debian packages: tavesk_<version>_<arch>.deb (the service, its
# systemd template unit and docs) and tavesk-tools_<version>_<arch>.deb (the
# simulator and the receiver), into dist/ or the directory given; for this
# machine's architecture or, cross-built, for arm64.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/package.sh [--arch ARCH] [OUT_DIR]

Builds the Debian packages tavesk_<version>_<arch>.deb (the service, its
systemd template unit, tavesk-ctl, manual pages and example settings) and
tavesk-tools_<version>_<arch>.deb (the simulator and the receiver) into
OUT_DIR (default dist/). The version is project(tavesk VERSION ...) in
CMakeLists.txt.

Builds in build-package/ (build-package-<ARCH>/ when cross-built) with only
what the packages hold (no tests, no benchmarks); BUILD_DIR names another,
already configured, build directory for the same architecture.

  --arch ARCH   the Debian architecture of the packages: this machine's
                (the default, amd64 on a PC) or arm64, cross-built with
                cmake/aarch64-linux-gnu.cmake (scripts/setup.sh --arm64
                installs what that needs)
  -h, --help    show this text
EOF
}
out_arg=
arch=$(dpkg --print-architecture)
while (($#)); do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --arch=*) arch=${1#*=}; shift ;;
    --arch)
      if (($# < 2)); then echo "package: --arch needs a value" >&2; exit 2; fi
      arch=$2; shift 2 ;;
    -*) echo "package: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    *)
      if [[ -n $out_arg ]]; then
        echo "package: one OUT_DIR only" >&2; usage >&2; exit 2
      fi
      out_arg=$1; shift ;;
  esac
done
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
out=$(realpath -m "${out_arg:-dist}")

if [[ $arch == "$(dpkg --print-architecture)" ]]; then
  scripts/setup.sh --no-build --package
  build=${BUILD_DIR:-build-package}
elif [[ $arch == arm64 ]]; then
  # The packages' architecture and the Depends worked out for arm64 follow
  # from the toolchain (packaging/CMakeLists.txt).
  scripts/setup.sh --no-build --package --arm64
  build=${BUILD_DIR:-build-package-arm64}
else
  echo "package: cannot build for '$arch': this machine's architecture or arm64" >&2
  exit 2
fi
if [[ -z ${BUILD_DIR:-} ]]; then
  configure_build "$build"
fi
cmake --build "$build" --target tavesk tavesk-ctl tavesk-sim tavesk-receiver tavesk-status packaging_docs
mkdir -p "$out"
# CPack installs each component into its own staging tree, strips the
# binaries, and asks dpkg-shlibdeps for the Depends line.
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/*_"$arch".deb

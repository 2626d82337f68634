#!/usr/bin/env bash
# Installs what the build needs from Debian packages (only what is missing),
# with --tests what the test command needs too, and builds the service, its
# tools, tests and benchmarks into build/. Safe to run again: with
# everything present it only rebuilds what changed.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/setup.sh [--package] [--arm64] [--tests] [--no-build | TARGET...]

Installs what building and the demo need from Debian packages, only what
is missing (apt-get, through sudo unless run as root), then configures
build/ and builds.

  (no arguments)  build everything: service, tools, tests, benchmarks
  TARGET...       build only these CMake targets, e.g. tavesk
  --no-build      install only
  --package       also install what building the Debian packages needs
                  (dpkg-dev, file)
  --arm64         also install what cross-building for arm64 and running
                  the result here needs: the arm64 architecture in dpkg,
                  Debian's cross compiler, the arm64 libraries and
                  qemu-user-static (scripts/arm64-check.sh asks for it)
  --tests         also install everything scripts/test.sh runs: the
                  above, clang for the sanitizer and fuzz builds, lintian,
                  Prometheus, Alertmanager, node_exporter, the container
                  tools and the npm package of the Standard Webhooks
                  end-to-end test
  -h, --help      show this text
EOF
}
build_only=0
package=0
arm64=0
tests=0
targets=()
while (($#)); do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --no-build) build_only=1; shift ;;
    --package) package=1; shift ;;
    --arm64) arm64=1; shift ;;
    --tests) tests=1; package=1; arm64=1; shift ;;
    -*) echo "setup: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ((build_only && ${#targets[@]})); then
  echo "setup: --no-build takes no targets" >&2
  usage >&2
  exit 2
fi
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

# What build/ needs (the tests and benchmarks are part of it) and so the
# demo: nothing more.
packages=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
)
# Packaging: dpkg-shlibdeps, file (CPack's test for binaries).
if ((package)); then packages+=(dpkg-dev file); fi
if ((tests)); then
  # The sanitizer and fuzz builds; the packages' checks: lintian,
  # systemd-analyze.
  packages+=(clang libclang-rt-14-dev lintian systemd)
  # Node.js runs the official Standard Webhooks library in an end-to-end
  # test.
  packages+=(nodejs)
  # promtool checks the alerting rules and the metrics text; node_exporter
  # serves the metrics files in the monitoring test, as it does on a box.
  packages+=(prometheus prometheus-node-exporter)
  # Alertmanager checks the README's inhibition rules; curl talks to it.
  packages+=(prometheus-alertmanager curl)
  # scripts/systemd-check.sh boots Debian in a container to try the
  # packages under a real systemd.
  packages+=(systemd-container debootstrap)
fi
# Cross-building for arm64, only when asked: the arm64 builds of the
# libraries sit beside the amd64 ones (multiarch), and qemu runs the
# results without binfmt.
if ((arm64)); then
  packages+=(crossbuild-essential-arm64 qemu-user-static
    libcurl4-openssl-dev:arm64 libssl-dev:arm64 libcpp-httplib-dev:arm64
    libgtest-dev:arm64 libgmock-dev:arm64)
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if ((arm64)) && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "setup: adding the arm64 architecture to dpkg"
  $sudo dpkg --add-architecture arm64
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Some nodejs builds bring npm with them, and Debian's npm package would
# conflict with those.
if ((tests)) && ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  # Others may be running apt on a shared machine: wait for its lock.
  $sudo apt-get update -qq -o DPkg::Lock::Timeout=600
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
fi

# The library exactly as the committed lock file pins it, into that folder's
# node_modules (git-ignored); again only when the lock file changed.
standard_webhooks=tools/e2e/standard-webhooks
if ((tests)) && { [ ! -f "$standard_webhooks/node_modules/.package-lock.json" ] ||
  [ "$standard_webhooks/package-lock.json" -nt "$standard_webhooks/node_modules/.package-lock.json" ]; }; then
  echo "setup: installing the standardwebhooks npm package (npm ci)"
  (cd "$standard_webhooks" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

if ((build_only)); then exit 0; fi
configure_build build
if ((${#targets[@]})); then
  cmake --build build --target "${targets[@]}"
else
  cmake --build build
fi

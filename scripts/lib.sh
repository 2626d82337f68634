# shellcheck shell=bash
# Sourced by the scripts: the steps several of them take, written once.
# Its functions run at the top of the checkout.

# One compile per core, for every build: Ninja's default of two more made a
# full build on two cores over a quarter slower, the extra compiles only
# contending for memory.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}

# configure_build DIR: configures the build directory DIR with the one set
# of flags it has, whichever script asks first (a directory configured by
# hand with other flags gets them back). The directories:
#   build                everything: service, tools, tests, benchmarks
#   build-package        what the packages hold, for this machine
#   build-package-arm64  the same, cross-built for arm64
#   build-arm64          the tests too, cross-built for arm64
#   build-asan           the tests under AddressSanitizer + UBSan (clang)
#   build-tsan           the tests under ThreadSanitizer (clang)
#   build-fuzz           the fuzz targets (clang, libFuzzer)
configure_build() {
  local dir=$1 compiler=()
  local release=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVESK_WERROR=ON)
  local sanitized=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++
    -DTAVESK_WERROR=ON -DTAVESK_BENCH=OFF -DTAVESK_TOOLS=OFF)
  local package=("${release[@]}" -DTAVESK_TESTS=OFF -DTAVESK_BENCH=OFF -DTAVESK_TOOLS=ON)
  local arm64=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake")
  local flags
  case "$dir" in
    build) flags=("${release[@]}" -DTAVESK_TESTS=ON -DTAVESK_TOOLS=ON -DTAVESK_BENCH=ON) ;;
    build-package) flags=("${package[@]}") ;;
    build-package-arm64) flags=("${package[@]}" "${arm64[@]}") ;;
    build-arm64)
      flags=("${release[@]}" "${arm64[@]}" -DTAVESK_TESTS=ON -DTAVESK_TOOLS=ON -DTAVESK_BENCH=OFF)
      if command -v ccache >/dev/null; then
        flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
      fi ;;
    build-asan) flags=("${sanitized[@]}" "-DTAVESK_SANITIZE=address,undefined") ;;
    build-tsan) flags=("${sanitized[@]}" -DTAVESK_SANITIZE=thread) ;;
    build-fuzz)
      compiler=(CXX=clang++)
      flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVESK_FUZZ=ON
        "-DTAVESK_SANITIZE=address,undefined" -DTAVESK_TESTS=OFF -DTAVESK_BENCH=OFF
        -DTAVESK_TOOLS=OFF) ;;
    *) echo "configure_build: no flags for the build directory '$dir'" >&2; return 2 ;;
  esac
  env "${compiler[@]}" cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
}

# url_of OUT [PID]: prints the URL from a tool's first line "<name>
# listening on <url>" in the file OUT, waiting at most 10 s for it, or less
# when the process PID ends first; false, with OUT's content on standard
# error, when none came.
url_of() {
  local out=$1 pid=${2:-} line i
  for ((i = 0; i < 200; i++)); do
    if IFS= read -r line <"$out" && [[ $line == *" listening on "* ]]; then
      echo "${line##* listening on }"
      return 0
    fi
    if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  echo "no URL from $(basename "$out" .out):" >&2
  cat "$out" >&2
  return 1
}

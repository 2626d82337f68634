# Cross-builds for 64-bit ARM (Debian arm64) with Debian's cross compiler
# and the arm64 libraries of the multiarch archive:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# scripts/setup.sh --arm64 installs the compiler, the libraries and qemu.
# Tests run under qemu-user (no binfmt needed): ctest prefixes each test
# program with CMAKE_CROSSCOMPILING_EMULATOR.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TAVESK_CROSS_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${TAVESK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAVESK_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TAVESK_CROSS_TRIPLET})

# Debian's multiarch layout: the arm64 libraries live beside the build
# machine's under /usr/lib/aarch64-linux-gnu, found through
# CMAKE_LIBRARY_ARCHITECTURE, so there is no separate sysroot.
# pkg-config reads only the arm64 .pc files (Debian ships no
# aarch64-linux-gnu-pkg-config wrapper in bookworm).
set(ENV{PKG_CONFIG_LIBDIR}
    /usr/lib/${TAVESK_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The arm64 C library the programs run with is Debian's multiarch libc6:arm64
# (its loader is /lib/ld-linux-aarch64.so.1), as on an arm64 box: -L /, not
# the cross compiler's own older copy in /usr/aarch64-linux-gnu, which lacks
# the fix for condition variables' lost wake-ups.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /)

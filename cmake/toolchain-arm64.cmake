# Cross build for arm64 (aarch64) Debian 12 with Debian's cross compiler (g++-aarch64-linux-gnu),
# used by the arm64 preset. Headers, static libraries and CMake packages come from the arm64
# packages that scripts/cross-sysroot unpacks into build/sysroot/arm64/dev, never from the host;
# the built programs run under qemu-aarch64-static with the arm64 libraries of
# build/sysroot/arm64/runtime (also in the tests: see scripts/emulate).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Relative to this file, so that CMake's own test projects, which read it again, find it too.
get_filename_component(FENWARP_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/sysroot/arm64" ABSOLUTE)
if(NOT EXISTS "${FENWARP_SYSROOT}/packages")
  message(FATAL_ERROR "no arm64 packages in ${FENWARP_SYSROOT}: run scripts/setup")
endif()

# Libraries, headers and packages from the arm64 trees only; programs (gzip, dpkg-shlibdeps,
# clang) from the host.
set(CMAKE_FIND_ROOT_PATH "${FENWARP_SYSROOT}/dev" "${FENWARP_SYSROOT}/runtime")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# OpenSSL's configuration headers sit in the multiarch include folder, which the cross compiler
# looks for in its own tree only.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${FENWARP_SYSROOT}/dev/usr/include/aarch64-linux-gnu")
# pkg-config, which FindOpenSSL asks first, reads the arm64 .pc files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${FENWARP_SYSROOT}/dev/usr/lib/aarch64-linux-gnu/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${FENWARP_SYSROOT}/dev")

# How CMake runs an arm64 program at build time (GoogleTest's test discovery) and CTest runs the
# tests it starts itself.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L "${FENWARP_SYSROOT}/runtime")

# Cross build for 64-bit ARM Linux (the Jetson boards) with Debian's aarch64-linux-gnu toolchain.
#
# The C library and libstdc++ come with the cross compiler (/usr/aarch64-linux-gnu). Every other
# library (Boost, OpenSSL, GoogleTest, the image codecs, nlohmann-json) is taken from an arm64
# sysroot: a folder holding Debian's arm64 packages unpacked with `dpkg-deb -x`, so the host's own
# amd64 development packages are never touched. scripts/cross-arm64 fills it; any other arm64
# root with the same libraries (a copy of a board's root file system) works too.
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake \
#         [-DEDGE_ARM64_SYSROOT=/path/to/sysroot]
#
# Test executables run through qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), which is what
# gtest_discover_tests and CTest use, so no binfmt registration is needed.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The sysroot path reaches try_compile projects through CMAKE_TRY_COMPILE_PLATFORM_VARIABLES; the
# environment and the default beside the build folder cover a first configure by hand.
if(NOT EDGE_ARM64_SYSROOT)
  if(DEFINED ENV{EDGE_ARM64_SYSROOT})
    set(EDGE_ARM64_SYSROOT "$ENV{EDGE_ARM64_SYSROOT}")
  else()
    get_filename_component(EDGE_ARM64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-arm64/sysroot" ABSOLUTE)
  endif()
endif()
set(EDGE_ARM64_SYSROOT "${EDGE_ARM64_SYSROOT}" CACHE PATH "arm64 root holding the target's libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EDGE_ARM64_SYSROOT)
if(NOT EXISTS "${EDGE_ARM64_SYSROOT}/usr/include")
  message(FATAL_ERROR "arm64 sysroot '${EDGE_ARM64_SYSROOT}' has no usr/include: run scripts/cross-arm64 "
                      "or pass -DEDGE_ARM64_SYSROOT=<arm64 root>")
endif()

set(_edge_lib "${EDGE_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu")

# Libraries, headers and CMake packages only from the target roots; programs from the host.
set(CMAKE_FIND_ROOT_PATH "${EDGE_ARM64_SYSROOT}" /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's cross compiler also searches the host's /usr/include; the sysroot's headers (with the
# arm64 multiarch folder, where OpenSSL's configuration.h lives) must come first.
set(_edge_inc "-isystem ${EDGE_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu -isystem ${EDGE_ARM64_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${_edge_inc}")
# -fpch-preprocess lets ccache cache the compiles that use the precompiled header (with
# CCACHE_SLOPPINESS=pch_defines,time_macros, set by scripts/cross-arm64); it changes nothing else.
set(CMAKE_CXX_FLAGS_INIT "${_edge_inc} -fpch-preprocess")
# -rpath-link lets the linker follow the sysroot libraries' own dependencies (libpng needs libz).
set(_edge_link "-L${_edge_lib} -Wl,-rpath-link,${_edge_lib}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_edge_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_edge_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_edge_link}")

# qemu-user runs the arm64 test programs: its -L root supplies the dynamic loader, libc and
# libstdc++ of the cross toolchain; the sysroot's libraries come through the guest's library path.
find_program(EDGE_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(EDGE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${EDGE_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu;-E;LD_LIBRARY_PATH=${_edge_lib}")
else()
  message(WARNING "qemu-aarch64 not found: arm64 test programs cannot run on this machine "
                  "(apt-get install qemu-user-static)")
endif()

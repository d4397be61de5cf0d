# Cross-compiling the POSIX build for 64-bit ARM with Debian's
# g++-aarch64-linux-gnu; programs and tests run under qemu-user:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(MEMBW_AARCH64_PREFIX aarch64-linux-gnu)
find_program(MEMBW_AARCH64_CXX NAMES ${MEMBW_AARCH64_PREFIX}-g++)
find_program(MEMBW_AARCH64_CC NAMES ${MEMBW_AARCH64_PREFIX}-gcc)
if(NOT MEMBW_AARCH64_CXX OR NOT MEMBW_AARCH64_CC)
  message(FATAL_ERROR "${MEMBW_AARCH64_PREFIX}-g++ not found: tools/setup aarch64 installs it")
endif()
set(CMAKE_C_COMPILER ${MEMBW_AARCH64_CC})
set(CMAKE_CXX_COMPILER ${MEMBW_AARCH64_CXX})

# Headers and libraries of the target only; programs of the build machine.
set(MEMBW_AARCH64_SYSROOT /usr/${MEMBW_AARCH64_PREFIX})
set(CMAKE_FIND_ROOT_PATH ${MEMBW_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs run under qemu's user-mode emulation, with the target's
# loader and libraries from the cross toolchain's folder.
find_program(MEMBW_QEMU_AARCH64 qemu-aarch64)
if(MEMBW_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MEMBW_QEMU_AARCH64} -L ${MEMBW_AARCH64_SYSROOT})
endif()

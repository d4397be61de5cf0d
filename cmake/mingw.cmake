# What the MinGW-w64 toolchain files share: the target is Windows, the
# compilers those named MEMBW_MINGW_PREFIX (i686-w64-mingw32,
# x86_64-w64-mingw32), and MEMBW_MINGW_PACKAGE the Debian package that has
# them.
set(CMAKE_SYSTEM_NAME Windows)

# Debian ships the compilers with two thread models; GoogleTest needs the
# standard library's threads, which only the POSIX-model one has.
find_program(MEMBW_MINGW_CXX NAMES ${MEMBW_MINGW_PREFIX}-g++-posix ${MEMBW_MINGW_PREFIX}-g++)
find_program(MEMBW_MINGW_CC NAMES ${MEMBW_MINGW_PREFIX}-gcc-posix ${MEMBW_MINGW_PREFIX}-gcc)
if(NOT MEMBW_MINGW_CXX OR NOT MEMBW_MINGW_CC)
  message(FATAL_ERROR "${MEMBW_MINGW_PREFIX}-g++ not found: apt-get install ${MEMBW_MINGW_PACKAGE}")
endif()
set(CMAKE_C_COMPILER ${MEMBW_MINGW_CC})
set(CMAKE_CXX_COMPILER ${MEMBW_MINGW_CXX})
set(CMAKE_RC_COMPILER ${MEMBW_MINGW_PREFIX}-windres)

# Headers and libraries of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MEMBW_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A self-contained program: the compiler's run-time libraries linked in, so
# the executables need no DLL beyond the system's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

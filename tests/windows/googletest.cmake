# GoogleTest for the Windows build, compiled from source with the cross
# compiler (Debian's googletest package puts the sources in /usr/src).
# Sets MEMBW_WINDOWS_TESTS when the Windows tests can be built and run.
set(MEMBW_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")
set(MEMBW_WINDOWS_TESTS OFF)
if(NOT EXISTS ${MEMBW_GOOGLETEST_SOURCE}/googletest/CMakeLists.txt)
  message(FATAL_ERROR "Windows tests cannot be built: no GoogleTest sources in ${MEMBW_GOOGLETEST_SOURCE} "
                  "(tools/setup windows-test installs it, or set MEMBW_GOOGLETEST_SOURCE)")
elseif(NOT MEMBW_WINE OR NOT MEMBW_WINEBOOT OR NOT MEMBW_WINESERVER)
  message(FATAL_ERROR "Windows tests cannot run: they run under Wine, which is missing "
                  "(tools/setup windows-test installs it)")
else()
  set(MEMBW_WINDOWS_TESTS ON)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  # Defines GTest::gtest and GTest::gtest_main.
  add_subdirectory(${MEMBW_GOOGLETEST_SOURCE}/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

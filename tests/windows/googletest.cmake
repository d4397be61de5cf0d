# GoogleTest for the Windows build, compiled from source with the cross
# compiler (Debian's googletest package puts the sources in /usr/src).
set(MEMBW_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")
if(NOT EXISTS ${MEMBW_GOOGLETEST_SOURCE}/googletest/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${MEMBW_GOOGLETEST_SOURCE}: install Debian's googletest "
                      "package or set MEMBW_GOOGLETEST_SOURCE (or configure with -DMEMBW_TESTS=OFF)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${MEMBW_GOOGLETEST_SOURCE}/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)  # defines GTest::gtest and GTest::gtest_main

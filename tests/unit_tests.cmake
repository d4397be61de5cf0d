# The unit tests of the program's code, built by tests/CMakeLists.txt for
# this system and by tests/cross_unit_tests.cmake for the cross builds
# (Windows, 64-bit ARM), each with its own
# membw_unit_test(name SOURCES <files>... [LINK <libraries>...]
# [DEFINITIONS <definitions>...]).
set(MEMBW_TESTS_SOURCE ${PROJECT_SOURCE_DIR}/tests)
# The scripted platform layer, in place of the real one, built once.
membw_library(membw_scripted_platform OBJECT SOURCES ${MEMBW_TESTS_SOURCE}/support/scripted_platform.cpp LINK membw_core)
foreach(target membw_scripted_platform membw_scripted_platform_sanitized)
  if(TARGET ${target})
    target_include_directories(${target} PUBLIC ${MEMBW_TESTS_SOURCE})
  endif()
endforeach()

membw_unit_test(render_test SOURCES ${MEMBW_TESTS_SOURCE}/render_test.cpp LINK membw_scripted_platform)
membw_unit_test(lines_test SOURCES ${MEMBW_TESTS_SOURCE}/lines_test.cpp LINK membw_scripted_platform)
# The run under scripted clocks, on arrays of 1000.
membw_unit_test(driver_test
  SOURCES ${MEMBW_TESTS_SOURCE}/driver_test.cpp ${PROJECT_SOURCE_DIR}/bench/driver.cpp
          ${PROJECT_SOURCE_DIR}/bench/probes.cpp LINK membw_scripted_platform
  DEFINITIONS MEMBW_N=1000)
# The console integer entry, from memory and through a scripted standard input.
membw_unit_test(entry_test SOURCES ${MEMBW_TESTS_SOURCE}/entry_test.cpp LINK membw_scripted_platform)
membw_unit_test(messages_test SOURCES ${MEMBW_TESTS_SOURCE}/messages_test.cpp LINK membw_scripted_platform)
membw_unit_test(kernels_test SOURCES ${MEMBW_TESTS_SOURCE}/kernels_test.cpp)
membw_unit_test(platform_common_test SOURCES ${MEMBW_TESTS_SOURCE}/platform_common_test.cpp)

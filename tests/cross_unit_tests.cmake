# The unit tests of tests/unit_tests.cmake for a cross build, run through
# the build's emulator (Wine, qemu). MEMBW_CROSS_TEST_PROPERTIES holds the
# test properties the emulator needs besides a timeout.
function(membw_unit_test name)
  cmake_parse_arguments(TEST "" "" "SOURCES;LINK;DEFINITIONS" ${ARGN})
  add_executable(${name} ${TEST_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE ${TEST_DEFINITIONS})
  target_link_libraries(${name} PRIVATE ${TEST_LINK} membw_core GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})  # through the emulator
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 ${MEMBW_CROSS_TEST_PROPERTIES})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/unit_tests.cmake)

# The run's parameters: their defaults live in config.h; -DMEMBW_N=...,
# -DMEMBW_OFFSET=... and -DMEMBW_NTIMES=... override them for one build.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/config.h MEMBW_CONFIG_LINES REGEX "^#define MEMBW_[A-Z]+ [0-9]+")
foreach(line IN LISTS MEMBW_CONFIG_LINES)
  string(REGEX MATCH "^#define (MEMBW_[A-Z]+) ([0-9]+)" _ "${line}")
  set(MEMBW_DEFAULT_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()

set(MEMBW_N "" CACHE STRING "Elements per array (empty: the default of config.h)")
set(MEMBW_OFFSET "" CACHE STRING "Extra elements after each array (empty: the default of config.h)")
set(MEMBW_NTIMES "" CACHE STRING "Timed repetitions (empty: the default of config.h)")

set(MEMBW_PARAMETER_DEFINITIONS "")
foreach(name N OFFSET NTIMES)
  set(value "${MEMBW_${name}}")
  if(value STREQUAL "")
    set(value ${MEMBW_DEFAULT_MEMBW_${name}})
  else()
    if(NOT value MATCHES "^[0-9]+$")
      message(FATAL_ERROR "MEMBW_${name} must be a non-negative integer, not '${value}'")
    endif()
    list(APPEND MEMBW_PARAMETER_DEFINITIONS MEMBW_${name}=${value})
  endif()
  set(MEMBW_EFFECTIVE_${name} ${value})
endforeach()

# The wall clock: whole hundredths of a second, or the system's finest step.
set(MEMBW_CLOCK hundredths CACHE STRING "The wall clock: hundredths (1/100 s steps) or fine (the system's finest)")
set_property(CACHE MEMBW_CLOCK PROPERTY STRINGS hundredths fine)
if(MEMBW_CLOCK STREQUAL "fine")
  list(APPEND MEMBW_PARAMETER_DEFINITIONS MEMBW_FINE_CLOCK=1)
elseif(NOT MEMBW_CLOCK STREQUAL "hundredths")
  message(FATAL_ERROR "MEMBW_CLOCK must be hundredths or fine, not '${MEMBW_CLOCK}'")
endif()

if(MEMBW_EFFECTIVE_N LESS 1 OR MEMBW_EFFECTIVE_NTIMES LESS 1)
  message(FATAL_ERROR "MEMBW_N and MEMBW_NTIMES must be at least 1")
endif()
math(EXPR MEMBW_ARRAY_LENGTH "${MEMBW_EFFECTIVE_N} + ${MEMBW_EFFECTIVE_OFFSET}")
if(MEMBW_ARRAY_LENGTH GREATER 2147483647)
  message(FATAL_ERROR "MEMBW_N + MEMBW_OFFSET is ${MEMBW_ARRAY_LENGTH}; an array holds at most 2147483647 elements")
endif()

# The static region: three arrays of doubles. In MiB, to stay within
# CMake's 64-bit arithmetic and keep the messages readable.
math(EXPR MEMBW_REGION_MIB "(24 * ${MEMBW_ARRAY_LENGTH}) / 1048576")
set(MEMBW_CODE_MODEL_OPTIONS "")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # A 32-bit process has 2 GiB of address space for its code, stacks and data.
  if(MEMBW_REGION_MIB GREATER_EQUAL 1536)
    message(FATAL_ERROR
      "The arrays need ${MEMBW_REGION_MIB} MiB (3 x 8 x (MEMBW_N + MEMBW_OFFSET) bytes), "
      "more than a 32-bit process can hold (at most 1535 MiB here). Choose a smaller MEMBW_N.")
  endif()
elseif(MEMBW_REGION_MIB GREATER_EQUAL 1792 AND WIN32)
  # A Windows program image, its static data included, holds at most 2 GiB:
  # larger arrays come from the system when the run starts.
  list(APPEND MEMBW_PARAMETER_DEFINITIONS MEMBW_REGION_AT_START=1)
  message(STATUS "membw: the arrays are too large for a Windows program image: obtained when the run starts")
elseif(MEMBW_REGION_MIB GREATER_EQUAL 1792 AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  # Static data near or beyond 2 GiB needs 64-bit addressing of large data.
  set(MEMBW_CODE_MODEL_OPTIONS -mcmodel=medium)
elseif(MEMBW_REGION_MIB GREATER_EQUAL 3584 AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  # Static data near or beyond 4 GiB is out of reach of ADRP: every routine
  # addresses its data through full 64-bit addresses, which only a program
  # at a fixed address can have.
  add_compile_options(-mcmodel=large -fno-pie)
  add_link_options(-no-pie)
endif()
message(STATUS "membw: N=${MEMBW_EFFECTIVE_N} OFFSET=${MEMBW_EFFECTIVE_OFFSET} NTIMES=${MEMBW_EFFECTIVE_NTIMES} CLOCK=${MEMBW_CLOCK}, arrays ${MEMBW_REGION_MIB} MiB")

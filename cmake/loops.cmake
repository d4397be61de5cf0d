# The compiler flags of the loops that are measured, for every build that
# compiles one (native, cross, the tests', the benchmarks'):
#   -O3                                optimised in every build type: at -O0
#                                      the loops run at half the memory's
#                                      speed, and a Debug build would say so
#   -fno-tree-loop-distribute-patterns never turned into memcpy or memset
#                                      calls (GCC would, for copy and fill
#                                      loops and the loops' plain C heads
#                                      and tails)
# (-ffp-contract=off, which the loops' arithmetic relies on too, is every
# file's: the top CMakeLists.txt.)
set(MEMBW_LOOP_OPTIONS -O3 -fno-tree-loop-distribute-patterns)

# membw_loop_sources(TARGET target [INSTRUCTIONS flags...] SOURCES files...):
# target compiles files as loops, with the flags above and, for the loops
# of one vector width or a benchmark's baseline, the instruction set
# INSTRUCTIONS names (-mavx2, -march=native).
function(membw_loop_sources)
  cmake_parse_arguments(LOOPS "" "TARGET" "INSTRUCTIONS;SOURCES" ${ARGN})
  if(NOT LOOPS_TARGET OR NOT LOOPS_SOURCES OR LOOPS_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "membw_loop_sources(TARGET target [INSTRUCTIONS flags...] SOURCES files...)")
  endif()
  foreach(source ${LOOPS_SOURCES})
    get_filename_component(path ${source} ABSOLUTE)
    set_property(SOURCE ${path} TARGET_DIRECTORY ${LOOPS_TARGET} APPEND PROPERTY COMPILE_OPTIONS
                 ${MEMBW_LOOP_OPTIONS} ${LOOPS_INSTRUCTIONS})
  endforeach()
endfunction()

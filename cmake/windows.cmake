# Settings of the Windows build (cross-compiled with cmake/mingw-i686.cmake).

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # Double arithmetic in SSE2 registers: every result is rounded to a double
  # where it is made, so no extended-precision intermediate reaches a
  # comparison or a stored value, whatever the x87 unit is set to.
  add_compile_options(-msse2 -mfpmath=sse)
endif()
# Frame pointers in every routine: the traceback of a fault walks them.
add_compile_options(-fno-omit-frame-pointer)

if(CMAKE_CROSSCOMPILING)
  # Tests run the Windows programs under Wine, in a prefix of this build's
  # own. The first test sets the prefix up; every Wine test needs it.
  find_program(MEMBW_WINE wine)
  find_program(MEMBW_WINEBOOT wineboot)
  find_program(MEMBW_WINESERVER wineserver)
  set(MEMBW_WINE_ENVIRONMENT
    WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
    WINEDEBUG=-all
    "WINEDLLOVERRIDES=mscoree,mshtml=")
  if(MEMBW_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${MEMBW_WINE_ENVIRONMENT} ${MEMBW_WINE})
  endif()
endif()

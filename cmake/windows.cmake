# Settings of the Windows builds (cross-compiled with cmake/mingw-i686.cmake
# or cmake/mingw-x86_64.cmake).

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # Double arithmetic in SSE2 registers: every result is rounded to a double
  # where it is made, so no extended-precision intermediate reaches a
  # comparison or a stored value, whatever the x87 unit is set to.
  add_compile_options(-msse2 -mfpmath=sse)
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  # The program's image below 4 GiB, where the 32-bit build's is: the
  # addresses of its own frames then fit the traceback's 8 digits.
  add_link_options(-Wl,--image-base=0x400000 -Wl,--disable-high-entropy-va)
endif()
# Frame pointers in every routine: the traceback of a fault walks them.
add_compile_options(-fno-omit-frame-pointer)

if(CMAKE_CROSSCOMPILING)
  # Tests run the Windows programs under Wine, in a prefix of this build's
  # own. The first test sets the prefix up; every Wine test needs it.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    # Debian's wine command starts the 32-bit loader, which hands a 64-bit
    # program to a process of its own, out of reach of the signals a test
    # sends: the 64-bit loader runs it itself.
    find_program(MEMBW_WINE wine64 PATHS /usr/lib/wine)
  else()
    find_program(MEMBW_WINE wine)
  endif()
  find_program(MEMBW_WINEBOOT wineboot)
  find_program(MEMBW_WINESERVER wineserver)
  set(MEMBW_WINE_ENVIRONMENT
    WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
    WINEDEBUG=-all
    "WINEDLLOVERRIDES=mscoree,mshtml=")
  if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND MEMBW_WINE)
    list(APPEND MEMBW_WINE_ENVIRONMENT WINELOADER=${MEMBW_WINE})
  endif()
  if(MEMBW_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${MEMBW_WINE_ENVIRONMENT} ${MEMBW_WINE})
  endif()
endif()

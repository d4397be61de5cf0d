# Every source is compiled once per build into the library of its layer,
# which the programs and the tests link; with the tests, once more with the
# sanitizers for the sanitized unit tests. A test build that sets a knob of
# its own (config.h) compiles again only the file that reads it.
#
# membw_library(name STATIC|OBJECT SOURCES <files>... [LINK <libraries>...]):
# the library, and with the native tests name_sanitized, the same sources
# built with MEMBW_SANITIZE_FLAGS on the sanitized twins of what it links
# (a library without a twin is linked as it is). A twin is built only when
# a test links it. A layer the executable chooses (the platform: real or
# scripted) is an OBJECT library, linked in whole by each executable that
# names it; the others are STATIC, of which a test takes only what it calls.
function(membw_library name kind)
  cmake_parse_arguments(LIBRARY "" "" "SOURCES;LINK" ${ARGN})
  if(NOT kind MATCHES "^(STATIC|OBJECT)$" OR NOT LIBRARY_SOURCES OR LIBRARY_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "membw_library(name STATIC|OBJECT SOURCES files... [LINK libraries...])")
  endif()
  set(variants "")
  if(MEMBW_SANITIZE_FLAGS)
    list(APPEND variants _sanitized)
  endif()
  foreach(variant "" ${variants})
    add_library(${name}${variant} ${kind} ${LIBRARY_SOURCES})
    target_include_directories(${name}${variant} PUBLIC ${PROJECT_SOURCE_DIR})
    membw_variant_libraries(links "${variant}" ${LIBRARY_LINK})
    target_link_libraries(${name}${variant} PUBLIC ${links})
    if(variant)
      target_compile_options(${name}${variant} PUBLIC ${MEMBW_SANITIZE_FLAGS})
      target_link_options(${name}${variant} PUBLIC ${MEMBW_SANITIZE_FLAGS})
      set_target_properties(${name}${variant} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
  endforeach()
endfunction()

# membw_variant_libraries(out variant <libraries>...): each library's twin of
# that variant ("" or _sanitized) where it has one, else the library.
function(membw_variant_libraries out variant)
  set(result "")
  foreach(library ${ARGN})
    if(variant AND TARGET ${library}${variant})
      list(APPEND result ${library}${variant})
    else()
      list(APPEND result ${library})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

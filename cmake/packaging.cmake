# The Debian packages (make package, CPack's DEB generator): one package a
# component of the install rules.
#   membw         membw and its manual page
#   membw-sweep   membw-sweep, membw-latency, membw-report and their pages;
#                 it recommends membw-plot
#   membw-plot    membw-plot and its page (it needs Matplotlib, which the
#                 measuring programs do not)
#   membw-mpi     membw-sweep-mpi, membw-cluster
# Every install rule names its component; membw_install_man_page installs a
# manual page the way Debian wants it. The version is the project's, from
# project(VERSION) in the top CMakeLists.txt: the programs, the manual pages
# and the packages all take it from there.
include(GNUInstallDirs)

set(MEMBW_PACKAGE_CONTACT "the membw developers <membw@users.noreply.invalid>")
# The day the version was released, for the packages' change log.
set(MEMBW_RELEASE_DATE "Fri, 25 Dec 2026 00:00:00 +0000")
set(MEMBW_PACKAGING_DIR ${PROJECT_BINARY_DIR}/packaging)

# membw_install_man_page(PAGE COMPONENT): installs the manual page PAGE (a
# path from the calling folder) into the component, compressed as gzip -9n
# does, with the version of its title line set to the project's.
find_program(MEMBW_GZIP gzip REQUIRED)
function(membw_install_man_page page component)
  get_filename_component(source ${page} ABSOLUTE)
  get_filename_component(name ${page} NAME)
  string(REGEX MATCH "[0-9]+$" section ${name})
  set(versioned ${MEMBW_PACKAGING_DIR}/man/${name})
  # Made again whenever the page or the version changes.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(REGEX REPLACE "^(\\.TH [^\n]*\")membw [0-9.]+(\")" "\\1membw ${PROJECT_VERSION}\\2" text "${text}")
  file(CONFIGURE OUTPUT ${versioned} CONTENT "${text}" @ONLY)
  add_custom_command(OUTPUT ${versioned}.gz
    COMMAND ${MEMBW_GZIP} -9nc ${versioned} > ${versioned}.gz
    DEPENDS ${versioned}
    VERBATIM)
  add_custom_target(man_${name} ALL DEPENDS ${versioned}.gz)
  install(FILES ${versioned}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

# membw_install_man_link(NAME TARGET COMPONENT): a page NAME that shows the
# page TARGET (both as man1/name.1), for a program documented in another's.
function(membw_install_man_link name target component)
  string(REGEX MATCH "[0-9]+$" section ${name})
  set(link ${MEMBW_PACKAGING_DIR}/man/${name})
  file(WRITE ${link} ".so man${section}/${target}\n")
  add_custom_command(OUTPUT ${link}.gz
    COMMAND ${MEMBW_GZIP} -9nc ${link} > ${link}.gz
    DEPENDS ${link}
    VERBATIM)
  add_custom_target(man_${name} ALL DEPENDS ${link}.gz)
  install(FILES ${link}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

# The licence as Debian's copyright file, and the change log of this
# version, which every package carries in its documentation folder.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE MEMBW_LICENCE_LINES)
list(POP_FRONT MEMBW_LICENCE_LINES)  # the title, "MIT License"
set(MEMBW_LICENCE_TEXT "")
foreach(line IN LISTS MEMBW_LICENCE_LINES)
  if(line STREQUAL "")
    string(APPEND MEMBW_LICENCE_TEXT " .\n")
  else()
    string(APPEND MEMBW_LICENCE_TEXT " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n" "" MEMBW_LICENCE_TEXT "${MEMBW_LICENCE_TEXT}")
file(WRITE ${MEMBW_PACKAGING_DIR}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: membw\n"
  "Upstream-Contact: ${MEMBW_PACKAGE_CONTACT}\n"
  "\n"
  "Files: *\n"
  "Copyright: 2026 the membw developers\n"
  "License: Expat\n"
  "${MEMBW_LICENCE_TEXT}")
file(WRITE ${MEMBW_PACKAGING_DIR}/changelog
  "membw (${PROJECT_VERSION}) unstable; urgency=medium\n"
  "\n"
  "  * Release ${PROJECT_VERSION}.\n"
  "\n"
  " -- ${MEMBW_PACKAGE_CONTACT}  ${MEMBW_RELEASE_DATE}\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
add_custom_command(OUTPUT ${MEMBW_PACKAGING_DIR}/changelog.gz
  COMMAND ${MEMBW_GZIP} -9nc ${MEMBW_PACKAGING_DIR}/changelog > ${MEMBW_PACKAGING_DIR}/changelog.gz
  DEPENDS ${MEMBW_PACKAGING_DIR}/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${MEMBW_PACKAGING_DIR}/changelog.gz)

# Runs once the whole tree is read, when every install rule is known: a
# package for each component that has one, the components left out where
# their libraries are missing.
function(membw_finish_packaging)
  set(components membw)
  if(TARGET membw-sweep OR TARGET membw-latency)
    list(APPEND components membw-sweep membw-plot)
  endif()
  if(TARGET membw-sweep-mpi)
    list(APPEND components membw-mpi)
  endif()
  foreach(component IN LISTS components)
    install(FILES ${MEMBW_PACKAGING_DIR}/copyright ${MEMBW_PACKAGING_DIR}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${component} COMPONENT ${component})
  endforeach()

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME membw)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_CONTACT ${MEMBW_PACKAGE_CONTACT})
  set(CPACK_PACKAGE_VENDOR "the membw developers")
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
  set(CPACK_COMPONENTS_ALL ${components})
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SOURCE membw)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends from the shared libraries each program links (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

  set(CPACK_DEBIAN_MEMBW_PACKAGE_NAME membw)
  # Its first lines: what the build's clock makes of the figures, and what
  # gives figures that mean something.
  if(MEMBW_CLOCK STREQUAL "fine")
    set(clock_note
      "This build times the kernels with a fine clock (the system's finest),\n"
      "so its rates are measured ones. membw-sweep (package membw-sweep)\n"
      "measures every core at once.\n")
  else()
    set(clock_note
      "Its report's clock counts hundredths of a second, which a current\n"
      "machine's kernels last only one or two of: each rate is then one of a\n"
      "few values. For figures that mean something, measure every core at\n"
      "once with membw-sweep (package membw-sweep: membw-sweep -t 1 for one\n"
      "thread), or build membw with a fine clock from its sources\n"
      "(make run CLOCK=fine).\n")
  endif()
  string(CONCAT CPACK_COMPONENT_MEMBW_DESCRIPTION
    "sustainable memory bandwidth of one thread\n"
    ${clock_note}
    "\n"
    "membw fills three large arrays of doubles, times four vector kernels\n"
    "(Copy, Scale, Add, Triad) over them with the wall clock and prints the\n"
    "best rate of each in a fixed-format report. All of its parameters are\n"
    "fixed when it is built; it needs no arguments and reads no files.")

  set(CPACK_DEBIAN_MEMBW-SWEEP_PACKAGE_NAME membw-sweep)
  # The charts of its results, a package of their own.
  set(CPACK_DEBIAN_MEMBW-SWEEP_PACKAGE_RECOMMENDS membw-plot)
  string(CONCAT CPACK_COMPONENT_MEMBW-SWEEP_DESCRIPTION
    "memory bandwidth of the whole machine, on every core\n"
    "membw-sweep runs membw's four kernels on many threads at once, placed\n"
    "per memory domain, over a list of thread counts or of array sizes, and\n"
    "reports the machine's rate of each as a table, JSON or CSV.\n"
    "membw-plot (package membw-plot) draws its JSON results as charts.")
  if(TARGET membw-latency)
    string(APPEND CPACK_COMPONENT_MEMBW-SWEEP_DESCRIPTION
      "\nmembw-latency measures the memory's latency.")
  endif()
  if(TARGET membw-report)
    string(APPEND CPACK_COMPONENT_MEMBW-SWEEP_DESCRIPTION
      "\nmembw-report measures the whole memory hierarchy in one run and writes\n"
      "it as one self-contained HTML page and one JSON document.")
  endif()

  # membw-plot is a Python 3 script drawing with Matplotlib: one package
  # for every architecture.
  set(CPACK_DEBIAN_MEMBW-PLOT_PACKAGE_NAME membw-plot)
  set(CPACK_DEBIAN_MEMBW-PLOT_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_MEMBW-PLOT_PACKAGE_DEPENDS "python3, python3-matplotlib")
  string(CONCAT CPACK_COMPONENT_MEMBW-PLOT_DESCRIPTION
    "charts of membw-sweep's and membw-latency's results\n"
    "membw-plot draws the JSON results of membw-sweep (bandwidth against\n"
    "threads or array size) and membw-latency (latency against size or\n"
    "against the load's bandwidth) as PNG or SVG charts, with Matplotlib.")

  set(CPACK_DEBIAN_MEMBW-MPI_PACKAGE_NAME membw-mpi)
  set(CPACK_COMPONENT_MEMBW-MPI_DEPENDS membw-sweep)
  # It runs under mpirun, and a rank started alone needs Open MPI's daemon.
  set(CPACK_DEBIAN_MEMBW-MPI_PACKAGE_DEPENDS openmpi-bin)
  string(CONCAT CPACK_COMPONENT_MEMBW-MPI_DESCRIPTION
    "memory bandwidth of every machine of a cluster, with MPI\n"
    "membw-sweep-mpi is membw-sweep on every rank of an MPI job (Open MPI):\n"
    "each machine is measured, one at a time or all together, and one table\n"
    "shows every machine's rates and marks the slow ones. membw-cluster runs\n"
    "it on the hosts of a host file and ends the whole job soon after a host\n"
    "is lost.")

  include(CPack)
endfunction()
# Packages of the build machine's own system only.
if(NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
  cmake_language(DEFER CALL membw_finish_packaging)
endif()

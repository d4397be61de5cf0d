# membw-plot, the chart script: copied beside membw-sweep in the build tree
# (so that ./build/sweep/membw-plot works as the README says) with the
# project's version, and installed from there beside it, with its man page
# beside membw-sweep's.
file(READ ${CMAKE_CURRENT_LIST_DIR}/membw-plot MEMBW_PLOT_TEXT)
string(REGEX REPLACE "\nVERSION = \"[^\"]*\"\n" "\nVERSION = \"${PROJECT_VERSION}\"\n" MEMBW_PLOT_TEXT "${MEMBW_PLOT_TEXT}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/membw-plot CONTENT "${MEMBW_PLOT_TEXT}" @ONLY)
file(CHMOD ${CMAKE_CURRENT_BINARY_DIR}/membw-plot PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/membw-plot)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/membw-plot DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT membw-sweep)
membw_install_man_page(membw-plot.1 membw-sweep)

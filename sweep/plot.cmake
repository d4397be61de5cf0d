# membw-plot, the chart script: copied beside membw-sweep in the build tree
# (so that ./build/sweep/membw-plot works as the README says) and installed
# beside it, with its man page beside membw-sweep's.
configure_file(${CMAKE_CURRENT_LIST_DIR}/membw-plot ${CMAKE_CURRENT_BINARY_DIR}/membw-plot COPYONLY)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/membw-plot DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/membw-plot.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# membw-sweep-mpi: its summary and the ranks' shares as units, and the
# program itself under mpirun (and its test build whose chosen rank fails).
# The libraries' imported targets, which belong to the folder that found them.
find_package(CLI11 QUIET CONFIG)
find_package(nlohmann_json 3 QUIET CONFIG)
find_package(PkgConfig QUIET)
pkg_check_modules(CLUSTER_HWLOC QUIET IMPORTED_TARGET hwloc)
membw_unit_test(cluster_summary_test
  SOURCES sweep/cluster_summary_test.cpp ${PROJECT_SOURCE_DIR}/sweep/cluster_summary.cpp
          ${PROJECT_SOURCE_DIR}/sweep/results.cpp ${PROJECT_SOURCE_DIR}/sweep/records.cpp
          ${PROJECT_SOURCE_DIR}/sweep/options.cpp
  LIBRARIES CLI11::CLI11 nlohmann_json::nlohmann_json)
membw_unit_test(cluster_share_test
  SOURCES sweep/cluster_share_test.cpp ${PROJECT_SOURCE_DIR}/sweep/cluster_share.cpp
  LIBRARIES PkgConfig::CLUSTER_HWLOC)

membw_script_test(cluster_test sweep/cluster_test.py)
set_tests_properties(cluster_test PROPERTIES TIMEOUT 300)
set_property(TEST cluster_test APPEND PROPERTY ENVIRONMENT "MPIEXEC=${MPIEXEC_EXECUTABLE}")

# membw-sweep-mpi: its summary and the ranks' shares as units, and the
# program itself under mpirun (with its test build whose chosen rank fails).
sweep_unit_test(cluster_summary_test
  SOURCES cluster_summary_test.cpp ${SWEEP_SOURCE}/cluster_summary.cpp ${SWEEP_SOURCE}/results.cpp
          ${SWEEP_SOURCE}/records.cpp ${SWEEP_SOURCE}/options.cpp ${SWEEP_SOURCE}/texts.cpp)
sweep_unit_test(cluster_share_test SOURCES cluster_share_test.cpp ${SWEEP_SOURCE}/cluster_share.cpp)

# An MPI without threads, preloaded: the program refuses it.
find_package(MPI REQUIRED COMPONENTS CXX)
add_library(single_thread_mpi MODULE single_thread_mpi.cpp)
target_link_libraries(single_thread_mpi PRIVATE MPI::MPI_CXX)

add_test(NAME cluster_test COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cluster_test.py)
set_tests_properties(cluster_test PROPERTIES ENVIRONMENT
  "MEMBW_SWEEP_MPI=$<TARGET_FILE:membw-sweep-mpi>;MEMBW_SWEEP_MPI_FAILING=$<TARGET_FILE:membw-sweep-mpi-failing>;MEMBW_SINGLE_THREAD_MPI=$<TARGET_FILE:single_thread_mpi>;MPIEXEC=${MPIEXEC_EXECUTABLE}"
  TIMEOUT 300)

# Across three hosts made as network namespaces with their own sshd (as root).
add_test(NAME cluster_hosts_test COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cluster_hosts_test.py)
set_tests_properties(cluster_hosts_test PROPERTIES ENVIRONMENT
  "MEMBW_SWEEP_MPI=$<TARGET_FILE:membw-sweep-mpi>;MPIEXEC=${MPIEXEC_EXECUTABLE}"
  TIMEOUT 600 RUN_SERIAL TRUE)

// For the tests: an MPI library that offers no threads. Preloaded, it
// answers MPI_Init_thread as such a library does: initialised, at
// MPI_THREAD_SINGLE whatever was asked.
#include <mpi.h>

extern "C" int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
    const int status = PMPI_Init_thread(argc, argv, required, provided);
    *provided = MPI_THREAD_SINGLE;
    return status;
}

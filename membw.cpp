// membw: sustainable main-memory bandwidth, measured by four vector kernels
// and reported on standard output. Arguments are accepted and ignored.
#include "bench/driver.h"
#include "platform/platform.h"
#include "shell/messages.h"
#include "shell/startup.h"

int main(int, char**) {
    start_up();
    platform_run_guarded(run_benchmark, report_processor_exception);
    platform_exit(0);  // whatever the run leaves behind is already written
}

// membw-sweep: the memory bandwidth of the whole machine, every core and
// memory domain, against the thread count or the array size.
#include "platform/platform.h"
#include "sweep/program.h"

int main(int argc, char** argv) {
    platform_exit(static_cast<uint32_t>(sweep_main(argc, argv)));
}

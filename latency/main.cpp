// membw-latency: the memory's load-to-use latency, idle against size, under
// load against bandwidth, and between every pair of memory domains.
#include "latency/program.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    platform_exit(static_cast<uint32_t>(latency_main(argc, argv)));
}

// membw-report: the machine's memory hierarchy in one run and one page.
#include "platform/platform.h"
#include "report/program.h"

int main(int argc, char** argv) {
    platform_exit(static_cast<uint32_t>(report_main(argc, argv)));
}

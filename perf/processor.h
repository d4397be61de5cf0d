// The processor's model name for a benchmark's heading, as the kernel
// reports it; only a label, never a figure.
#ifndef MEMBW_PERF_PROCESSOR_H
#define MEMBW_PERF_PROCESSOR_H

#include <fstream>
#include <string>

inline std::string processor_model() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown processor";
}

#endif

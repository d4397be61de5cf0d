#include "core/records.h"

#include <algorithm>

const char* kernel_name(SweepKernel kernel) {
    return kernel >= 0 && kernel < SWEEP_KERNELS ? KERNEL_TABLE[kernel].name : "?";
}

const char* isa_name(KernelIsa isa) {
    return isa >= 0 && isa < KERNEL_ISAS ? KERNEL_ISA_TABLE[isa].name : "?";
}

const char* store_kind_name(StoreKind kind) {
    return kind == STORES_NT ? "nt" : "plain";
}

const char* bind_policy_name(BindPolicy policy) {
    switch (policy) {
    case BIND_SPREAD: return "spread";
    case BIND_COMPACT: return "compact";
    case BIND_NONE: return "none";
    }
    return "?";
}

int kernel_bytes_per_element(SweepKernel kernel) {
    return KERNEL_TABLE[kernel].bytes_per_element;
}

void summarise_timings(SweepRecord* record, const double* timings, int count, size_t stride) {
    if (count <= 0) return;
    const double repeats = static_cast<double>(record->repeats_per_timing);
    double sum = 0.0;
    for (int k = 0; k < count; ++k) {
        const double seconds = timings[static_cast<size_t>(k) * stride] / repeats;
        record->min_time_s = k == 0 ? seconds : std::min(record->min_time_s, seconds);
        record->max_time_s = k == 0 ? seconds : std::max(record->max_time_s, seconds);
        sum += seconds;
    }
    record->avg_time_s = sum / count;
    const double bytes = static_cast<double>(kernel_bytes_per_element(record->kernel)) *
                         static_cast<double>(record->array_bytes / 8);
    record->best_rate_mbs = bytes / record->min_time_s * 1.0e-6;
}

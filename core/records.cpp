/*
 * Puts names to the sweep's choices and turns a point's timings into its record's times and rates.
 * The byte counts are worked out from KERNEL_TABLE and the record's kernel, pattern, size, stores
 * and vector width. summarise_timings divides them by the fastest pass, so those fields and
 * repeats_per_timing must be set before it is called.
 */
#include "core/records.h"

#include <algorithm>

const char* kernel_name(SweepKernel kernel) {
    return kernel >= 0 && kernel < SWEEP_KERNELS ? KERNEL_TABLE[kernel].name : "?";
}

const char* isa_name(KernelIsa isa) {
    return isa >= 0 && isa < KERNEL_ISAS ? KERNEL_ISA_TABLE[isa].name : "?";
}

std::string isa_names(uint32_t isas) {
    std::string names;
    // Bits beyond the table are ignored, so a mask with only such bits gives "none".
    for (int isa = 0; isa < KERNEL_ISAS; ++isa)
        if ((isas >> isa & 1) != 0) names += (names.empty() ? "" : ", ") + std::string(KERNEL_ISA_TABLE[isa].name);
    return names.empty() ? "none" : names;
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
    // The kernel must be a valid table index; there is no "?" to fall back on here.
    return KERNEL_TABLE[kernel].bytes_per_element;
}

std::string pattern_text(const AccessPattern& pattern) {
    if (pattern.kind < 0 || pattern.kind >= SWEEP_PATTERNS) return "?";
    std::string text = PATTERN_TABLE[pattern.kind].name;
    if (PATTERN_TABLE[pattern.kind].steps) text += ":" + std::to_string(pattern.stride);
    return text;
}

namespace {

int arrays(unsigned set) {
    // Counts the arrays in the set, each comparison adding 0 or 1.
    return static_cast<int>((set & ARRAY_A) != 0) + static_cast<int>((set & ARRAY_B) != 0) +
           static_cast<int>((set & ARRAY_C) != 0);
}

}  // namespace

std::string kernel_mix(SweepKernel kernel) {
    return std::to_string(arrays(KERNEL_TABLE[kernel].reads)) + ":" + std::to_string(arrays(KERNEL_TABLE[kernel].writes));
}

int64_t record_elements_touched(const SweepRecord& record) {
    const int64_t elements = record.array_bytes / 8;
    const int64_t stride = std::max<int64_t>(record.pattern.stride, 1);
    // Rounds up because the first element is always touched: 1000 elements at stride 16 give 1015
    // / 16 = 63. The minimum of 1 on the stride prevents a division by zero.
    return record.pattern.kind == PATTERN_STRIDE ? (elements + stride - 1) / stride : elements;
}

int64_t record_index_bytes(const SweepRecord& record) {
    if (record.pattern.kind != PATTERN_RANDOM) return 0;
    // One 32-bit index entry per whole cache line of the array, not per element.
    return static_cast<int64_t>(sizeof(uint32_t)) * (record.array_bytes / 8 / KERNEL_LINE_ELEMENTS);
}

double record_lines_per_access(const AccessPattern& pattern) {
    const int64_t stride = pattern.kind == PATTERN_STRIDE ? std::max<int64_t>(pattern.stride, 1) : 1;
    return static_cast<double>(std::min(stride, KERNEL_LINE_ELEMENTS)) / KERNEL_LINE_ELEMENTS;
}

double record_bytes(const SweepRecord& record) {
    return static_cast<double>(kernel_bytes_per_element(record.kernel)) *
               static_cast<double>(record_elements_touched(record)) +
           static_cast<double>(record_index_bytes(record));
}

double record_traffic_bytes(const SweepRecord& record) {
    const KernelEntry& entry = KERNEL_TABLE[record.kernel];
    int lines = arrays(entry.reads) + arrays(entry.writes);
    // Both are needed to skip the extra read: non-temporal stores asked for, and a vector width
    // that has them. The range test guards the table lookup.
    const bool streams = record.stores == STORES_NT && record.isa >= 0 && record.isa < KERNEL_ISAS &&
                         KERNEL_ISA_TABLE[record.isa].streams;
    // Arrays written but not read are fetched first by plain stores: one array read and another
    // written count 3 with plain stores, 2 when streaming.
    if (!streams) lines += arrays(entry.writes & ~entry.reads);
    const double line_bytes = 8.0 * KERNEL_LINE_ELEMENTS;
    const double elements = static_cast<double>(record.array_bytes / 8);
    // At such strides each touched element costs a whole line: 8000 elements at stride 16 are 500
    // lines of 64 bytes, 32000 bytes and not the array's 64000.
    const double per_array =
        record.pattern.kind == PATTERN_STRIDE && record.pattern.stride >= KERNEL_LINE_ELEMENTS
            ? line_bytes * static_cast<double>(record_elements_touched(record))
            : 8.0 * elements;  // every line of the array
    return lines * per_array + static_cast<double>(record_index_bytes(record));
}

void summarise_timings(SweepRecord* record, const double* timings, int count, size_t stride) {
    // Without timings the record keeps what it held.
    if (count <= 0) return;
    const double repeats = static_cast<double>(record->repeats_per_timing);
    double sum = 0.0;
    for (int k = 0; k < count; ++k) {
        const double seconds = timings[static_cast<size_t>(k) * stride] / repeats;
        // The first timing seeds both extremes, so values already in the record have no influence.
        record->min_time_s = k == 0 ? seconds : std::min(record->min_time_s, seconds);
        record->max_time_s = k == 0 ? seconds : std::max(record->max_time_s, seconds);
        sum += seconds;
    }
    record->avg_time_s = sum / count;
    // Taken from the undivided timings and scaled afterwards; one common divisor does not change
    // their order.
    const PassPercentiles percentiles = pass_percentiles(timings, count, stride);
    record->p10_time_s = percentiles.p10 / repeats;
    record->median_time_s = percentiles.median / repeats;
    record->p90_time_s = percentiles.p90 / repeats;
    // Needs the finished minimum from the loop. 32000000 bytes in 0.004 s give 8000.
    record->best_rate_mbs = record_bytes(*record) / record->min_time_s * 1.0e-6;
    record->traffic_mbs = record_traffic_bytes(*record) / record->min_time_s * 1.0e-6;
}

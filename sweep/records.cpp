/*
 * Gives the names and per-element byte counts that reports use for the sweep's enum values.
 */
#include "sweep/records.h"

const char* kernel_name(SweepKernel kernel) {
    switch (kernel) {
    case KERNEL_COPY: return "Copy";
    case KERNEL_SCALE: return "Scale";
    case KERNEL_ADD: return "Add";
    case KERNEL_TRIAD: return "Triad";
    }
    return "?";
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

// Elements are 8 bytes: one array read and one written make 16, two read and one written make 24.
int kernel_bytes_per_element(SweepKernel kernel) {
    return kernel == KERNEL_COPY || kernel == KERNEL_SCALE ? 16 : 24;
}

// Build-time knobs of membw. Every parameter of a run is fixed here when the
// program is built. The run's size has CMake options (-DMEMBW_N=...,
// -DMEMBW_OFFSET=..., -DMEMBW_NTIMES=...); any other knob changes here, or
// as a compiler definition of the same name.
#ifndef MEMBW_CONFIG_H
#define MEMBW_CONFIG_H

// Elements in each of the three arrays: raise it until every kernel takes at
// least 20 clock ticks (the report's advice block says when it is too small).
#ifndef MEMBW_N
#define MEMBW_N 18901234
#endif

// Extra elements at the end of each array: shifts the arrays' relative
// placement in memory, e.g. to move them off cache-aliasing boundaries.
#ifndef MEMBW_OFFSET
#define MEMBW_OFFSET 0
#endif

// Timed repetitions of the four kernels: more gives a steadier best time
// and a longer run.
#ifndef MEMBW_NTIMES
#define MEMBW_NTIMES 10
#endif

// 1: SECOND reads the local time of day as finely as the system keeps it
// (nanoseconds on POSIX) instead of in whole hundredths of a second.
#ifndef MEMBW_FINE_CLOCK
#define MEMBW_FINE_CLOCK 0
#endif

// Alignment in bytes of the static array region: a page keeps every array
// start on the same cache-line and page phase in every build.
#ifndef MEMBW_REGION_ALIGNMENT
#define MEMBW_REGION_ALIGNMENT 4096
#endif

// 1: the array region is obtained from the system when the run starts
// instead of being static data; set by CMake where the arrays are too large
// for a program image (a Windows image holds at most 2 GiB).
#ifndef MEMBW_REGION_AT_START
#define MEMBW_REGION_AT_START 0
#endif

// Longest fixed-layout line the writer can build, in characters: the
// program's own lines are all below 80; anything past this is cut off.
#ifndef MEMBW_LAYOUT_LINE_CAPACITY
#define MEMBW_LAYOUT_LINE_CAPACITY 1024
#endif

// Bytes the console entry asks standard input for in one read: larger
// means fewer system calls on long lines, at this much static memory.
#ifndef MEMBW_INPUT_CHUNK
#define MEMBW_INPUT_CHUNK 65536
#endif

// Significant digits of a number the console entry keeps: a number may have
// any number of digits, those past these are only counted. 55 decide every
// 32-bit result exactly; fewer may round a long decimal to another value.
#ifndef MEMBW_NUMBER_DIGITS_KEPT
#define MEMBW_NUMBER_DIGITS_KEPT 64
#endif

// 1: the word-size probe never finds a power of ten that vanishes against
// 1.0, so the run always asks for the word size (the membw-ask program).
#ifndef MEMBW_ASK_WORD_SIZE
#define MEMBW_ASK_WORD_SIZE 0
#endif

// Seconds a console event's line is attempted before the program ends as
// if it were written (standard error a full pipe nobody reads).
#ifndef MEMBW_EVENT_WRITE_SECONDS
#define MEMBW_EVENT_WRITE_SECONDS 1
#endif

// Bytes of the stack the fault handler runs on: it must hold the handler,
// the traceback and the unwinder, since the faulting stack may be full.
#ifndef MEMBW_FAULT_STACK_BYTES
#define MEMBW_FAULT_STACK_BYTES 65536
#endif

// A fault at most this many bytes below the lowest address the main stack
// may grow to is reported as a stack overflow rather than an access
// violation; a larger value also catches frames with big local arrays.
#ifndef MEMBW_STACK_GUARD_BYTES
#define MEMBW_STACK_GUARD_BYTES 1048576
#endif

// The word that opens every run-time message on standard error.
#define MEMBW_RUNTIME_TAG "membw"

// ---- the run's quality, every all-core program -----------------------------
// A point is disturbed when its measuring threads waited, runnable, for a
// processor this share of the point's span or more (a spinning thread on a
// quiet processor waits well under 0.1 %; one sharing it with a busy loop
// about half the span).
#ifndef MEMBW_QUALITY_WAIT_SHARE
#define MEMBW_QUALITY_WAIT_SHARE 0.02
#endif

// ... or a hypervisor ran something else on their processors this share of
// the span or more (steal).
#ifndef MEMBW_QUALITY_STEAL_SHARE
#define MEMBW_QUALITY_STEAL_SHARE 0.02
#endif

// ... or, where the system keeps no waiting time, the scheduler took a
// measuring thread's processor this many times a second or more.
#ifndef MEMBW_QUALITY_SWITCHES_PER_SECOND
#define MEMBW_QUALITY_SWITCHES_PER_SECOND 50
#endif

// ---- membw-sweep ----------------------------------------------------------

// A small array's pass is repeated inside one timing until a timing of the
// kernel lasts this many nanoseconds: long enough that the arrays reach the
// caches' steady state and that a thread's brief stop costs little of it.
#ifndef MEMBW_SWEEP_TIMING_TARGET_NS
#define MEMBW_SWEEP_TIMING_TARGET_NS 20000000
#endif
// Trials of a repeat count that must all last that long before it is kept.
#ifndef MEMBW_SWEEP_CALIBRATION_TRIALS
#define MEMBW_SWEEP_CALIBRATION_TRIALS 3
#endif

// --isa auto: a narrower width than the widest runs instead when it is this
// much faster (0.03: 3 %) in short trials. Where the widths differ by about
// this much the choice may go either way, so it is also the most a rate can
// lose by it; below the trials' noise, noise would choose.
#ifndef MEMBW_SWEEP_NARROWER_MARGIN
#define MEMBW_SWEEP_NARROWER_MARGIN 0.03
#endif
// Each trial lasts about MEMBW_SWEEP_TIMING_TARGET_NS over this ...
#ifndef MEMBW_SWEEP_WIDTH_TRIAL_DIVISOR
#define MEMBW_SWEEP_WIDTH_TRIAL_DIVISOR 8
#endif
// ... and every width is tried this many times, in turn, forward and back.
#ifndef MEMBW_SWEEP_WIDTH_TRIALS
#define MEMBW_SWEEP_WIDTH_TRIALS 2
#endif

// Most timed passes per point (--reps): the arrays' values grow 15-fold a
// pass and must stay finite for their check to mean something.
#ifndef MEMBW_SWEEP_MAX_REPS
#define MEMBW_SWEEP_MAX_REPS 200
#endif

// Most seconds --until-clean may spend measuring disturbed points again.
#ifndef MEMBW_SWEEP_MAX_UNTIL_CLEAN_S
#define MEMBW_SWEEP_MAX_UNTIL_CLEAN_S 86400
#endif

// Most threads under --bind none (pinned threads are limited by the
// processing units instead).
#ifndef MEMBW_SWEEP_MAX_THREADS
#define MEMBW_SWEEP_MAX_THREADS 1024
#endif

// Alignment in bytes of the arrays' region: a large page, so that every
// array can be backed by large pages from its first element (and large
// arrays start an odd number of them apart: core/engine.h, array_layout).
#ifndef MEMBW_SWEEP_REGION_ALIGNMENT
#define MEMBW_SWEEP_REGION_ALIGNMENT 2097152
#endif

// The arrays' layout in their region (core/engine.h, array_layout): modulo
// this many bytes, the address bits a processor compares a load with the
// stores before it by (4 KiB: a store aliases a load that far away), ...
#ifndef MEMBW_SWEEP_ALIAS_BYTES
#define MEMBW_SWEEP_ALIAS_BYTES 4096
#endif
// ... b, c and a start this many cache lines apart (a third of it: a store
// aliases no load less than that far ahead of it, walking either way).
#ifndef MEMBW_SWEEP_ARRAY_SPACING_LINES
#define MEMBW_SWEEP_ARRAY_SPACING_LINES 21
#endif

// Nanoseconds a sweep runs before its progress line appears on a terminal.
#ifndef MEMBW_SWEEP_PROGRESS_DELAY_NS
#define MEMBW_SWEEP_PROGRESS_DELAY_NS 1000000000
#endif

// The seed of membw-sweep's random pattern: the same order of lines every run.
#ifndef MEMBW_SWEEP_RANDOM_SEED
#define MEMBW_SWEEP_RANDOM_SEED UINT64_C(0x6D656D6277726E64)
#endif

// The largest N --pattern stride:N takes, in elements.
#ifndef MEMBW_SWEEP_MAX_STRIDE
#define MEMBW_SWEEP_MAX_STRIDE (INT64_C(1) << 24)
#endif

// 1: one element is spoiled after the passes, before the arrays' check
// (a test build that shows the check fails the run).
#ifndef MEMBW_SWEEP_SPOIL_ARRAY
#define MEMBW_SWEEP_SPOIL_ARRAY 0
#endif

// Seconds a named pipe given as a result file may stay without a reader
// after the run before the program gives up on it.
#ifndef MEMBW_RESULT_READER_WAIT_S
#define MEMBW_RESULT_READER_WAIT_S 10
#endif

// Bytes of stack every thread of the all-core programs gets at least,
// however small the stack limit (ulimit -s) they were started under.
#ifndef MEMBW_THREAD_STACK_BYTES
#define MEMBW_THREAD_STACK_BYTES (1024 * 1024)
#endif

// Bytes of stack their first thread may need: a smaller hard stack limit
// is refused before the run.
#ifndef MEMBW_MAIN_STACK_BYTES
#define MEMBW_MAIN_STACK_BYTES (256 * 1024)
#endif

// 1: each result file's write pauses (up to a minute) once its bytes are in
// the temporary (a test build for signals that land during the write).
#ifndef MEMBW_SWEEP_SLOW_RESULT_WRITE
#define MEMBW_SWEEP_SLOW_RESULT_WRITE 0
#endif

// ---- membw-latency --------------------------------------------------------

// An idle timing's loads are doubled from MEMBW_LATENCY_LEAST_LOADS until
// one timing lasts MEMBW_LATENCY_TIMING_TARGET_NS; then the best of at
// least MEMBW_LATENCY_TIMINGS such timings, MEMBW_LATENCY_POINT_NS of them
// in all, counts.
#ifndef MEMBW_LATENCY_TIMING_TARGET_NS
#define MEMBW_LATENCY_TIMING_TARGET_NS 5000000
#endif
#ifndef MEMBW_LATENCY_LEAST_LOADS
#define MEMBW_LATENCY_LEAST_LOADS 1000000
#endif
#ifndef MEMBW_LATENCY_TIMINGS
#define MEMBW_LATENCY_TIMINGS 5
#endif
#ifndef MEMBW_LATENCY_POINT_NS
#define MEMBW_LATENCY_POINT_NS 100000000
#endif

// Under load: nanoseconds the load runs at a new delay before the
// measurement, and the measurement's interval, over which both the
// latency and the load's bandwidth are taken.
#ifndef MEMBW_LATENCY_SETTLE_NS
#define MEMBW_LATENCY_SETTLE_NS 50000000
#endif
#ifndef MEMBW_LATENCY_LOADED_INTERVAL_NS
#define MEMBW_LATENCY_LOADED_INTERVAL_NS 200000000
#endif
// The interval is timed in this many parts: the point's latency is their
// median (another process may take the processor), its bandwidth theirs.
#ifndef MEMBW_LATENCY_LOADED_PARTS
#define MEMBW_LATENCY_LOADED_PARTS 20
#endif

// The loaded curve's lightest point equals the idle reference measured
// beside it when they differ by no more than this share (or its noise).
#ifndef MEMBW_LATENCY_REFERENCE_SHARE
#define MEMBW_LATENCY_REFERENCE_SHARE 0.05
#endif

// A test build's load threads stand still once they have touched their
// arrays, as threads another process keeps off their processors (1).
#ifndef MEMBW_LATENCY_STALLED_LOAD
#define MEMBW_LATENCY_STALLED_LOAD 0
#endif

// Nanoseconds the chase runs before a run's first idle timing, so that the
// processor has reached its working clock.
#ifndef MEMBW_LATENCY_WARM_UP_NS
#define MEMBW_LATENCY_WARM_UP_NS 200000000
#endif

// Small pages cost more than large ones at a size (the TLB's reach) when
// they add more than this many nanoseconds a load and this share of the
// large pages' latency, and more than the curves' noise.
#ifndef MEMBW_LATENCY_PAGE_WALK_NS
#define MEMBW_LATENCY_PAGE_WALK_NS 1.0
#endif
#ifndef MEMBW_LATENCY_PAGE_WALK_SHARE
#define MEMBW_LATENCY_PAGE_WALK_SHARE 0.03
#endif
// The curves' noise at a latency is read from the drops that reach within
// this factor of it either way.
#ifndef MEMBW_LATENCY_PAGE_WALK_NOISE_RANGE
#define MEMBW_LATENCY_PAGE_WALK_NOISE_RANGE 2.0
#endif

// The idle curve's levels: two neighbouring stretches are levels of their
// own only when their latencies differ by more than this share (levels
// differ by 3 times and more; within one, page walks and partial hits move
// the latency by less than half).
#ifndef MEMBW_LATENCY_LEVEL_STEP
#define MEMBW_LATENCY_LEVEL_STEP 0.5
#endif
// A level's knee disagrees with hwloc's size of its cache when the two
// differ by more than this factor either way.
#ifndef MEMBW_LATENCY_SIZE_DISAGREEMENT
#define MEMBW_LATENCY_SIZE_DISAGREEMENT 1.5
#endif
// Under load with the default delays: delays are placed after the coarse
// pass until at least this many points lie between half the peak
// bandwidth and the peak.
#ifndef MEMBW_LATENCY_KNEE_POINTS
#define MEMBW_LATENCY_KNEE_POINTS 5
#endif

// ---- membw-report ---------------------------------------------------------

// Timing targets of a kernel's timing in the report's runs (default,
// --quick, --full), in nanoseconds: shorter than membw-sweep's, so that
// the whole hierarchy fits in about a minute.
// Seconds the report's runs (default, --quick, --full) spend by default
// measuring disturbed points again (--until-clean): a sixth of each run's
// time or less, so that a disturbed machine's run stays near its length.
#ifndef MEMBW_REPORT_UNTIL_CLEAN_S
#define MEMBW_REPORT_UNTIL_CLEAN_S 10
#endif
#ifndef MEMBW_REPORT_QUICK_UNTIL_CLEAN_S
#define MEMBW_REPORT_QUICK_UNTIL_CLEAN_S 3
#endif
#ifndef MEMBW_REPORT_FULL_UNTIL_CLEAN_S
#define MEMBW_REPORT_FULL_UNTIL_CLEAN_S 30
#endif
#ifndef MEMBW_REPORT_TIMING_NS
#define MEMBW_REPORT_TIMING_NS 4000000
#endif
#ifndef MEMBW_REPORT_QUICK_TIMING_NS
#define MEMBW_REPORT_QUICK_TIMING_NS 2000000
#endif
#ifndef MEMBW_REPORT_FULL_TIMING_NS
#define MEMBW_REPORT_FULL_TIMING_NS 20000000
#endif
// Two neighbouring stretches of a curve are levels of their own only when
// their values differ by more than this share.
#ifndef MEMBW_REPORT_LEVEL_STEP
#define MEMBW_REPORT_LEVEL_STEP 0.25
#endif
// The thread count where memory bandwidth saturates: the fewest threads
// that reach this share of the most bandwidth measured.
#ifndef MEMBW_REPORT_SATURATION_SHARE
#define MEMBW_REPORT_SATURATION_SHARE 0.9
#endif
// Two of the report's figures are told apart only when they differ by more
// than this share (or than their spreads, where those are larger).
#ifndef MEMBW_REPORT_NOISE_FLOOR
#define MEMBW_REPORT_NOISE_FLOOR 0.05
#endif
// A point whose timed passes differ by more than this share (its spread)
// places no level and gives no level's figure.
#ifndef MEMBW_REPORT_DISTURBED_SPREAD
#define MEMBW_REPORT_DISTURBED_SPREAD 1.0
#endif
// A level found from a curve disagrees with hwloc's size when the two differ
// by more than this factor either way.
#ifndef MEMBW_REPORT_SIZE_DISAGREEMENT
#define MEMBW_REPORT_SIZE_DISAGREEMENT 2.0
#endif
// The most bytes --compare reads of a document: far more than any run
// writes (a full run's is well under 1 MiB).
#ifndef MEMBW_REPORT_LARGEST_DOCUMENT
#define MEMBW_REPORT_LARGEST_DOCUMENT (size_t{16} << 20)
#endif
// The deepest nesting of arrays and objects --compare reads: a document
// nests 5 deep.
#ifndef MEMBW_REPORT_DEEPEST_DOCUMENT
#define MEMBW_REPORT_DEEPEST_DOCUMENT 32
#endif
// --compare calls two runs' figures different beyond their spread only
// when they differ by more than this share too: two steady runs of one
// machine differ by about this much however small each one's spread.
#ifndef MEMBW_REPORT_COMPARE_FLOOR
#define MEMBW_REPORT_COMPARE_FLOOR 0.03
#endif

// ---- membw-sweep-mpi ------------------------------------------------------

// Default of --slow-below: a machine whose rate in any kernel is below this
// share of the median machine's is marked slow.
#ifndef MEMBW_SWEEP_SLOW_BELOW
#define MEMBW_SWEEP_SLOW_BELOW 0.90
#endif

// Default of --node-timeout: seconds a rank of membw-sweep-mpi waits for the
// others at a pass's exchange before it ends the job naming those missing.
#ifndef MEMBW_SWEEP_NODE_TIMEOUT
#define MEMBW_SWEEP_NODE_TIMEOUT 60.0
#endif

// 1: a test build with a hidden --fail-rank R, whose rank R pins its last
// thread to a processing unit no machine has, so that its run fails, and
// --late-rank R, whose rank R comes half a second late to the first exchange.
#ifndef MEMBW_SWEEP_FAIL_RANK_OPTION
#define MEMBW_SWEEP_FAIL_RANK_OPTION 0
#endif

// 1: a test build that measures the machine the hwloc synthetic description
// in MEMBW_TEST_TOPOLOGY names as if it were this one (its processing units
// this machine's of the same numbers); the programs refuse HWLOC_SYNTHETIC.
#ifndef MEMBW_TEST_TOPOLOGY_SEAM
#define MEMBW_TEST_TOPOLOGY_SEAM 0
#endif

#endif

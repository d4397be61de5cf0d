// membw-sweep-mpi: membw-sweep on every rank of an MPI job at once, the
// ranks of one machine dividing it between them, and one result for the
// cluster on rank 0.
//
// Every rank takes part in the same collectives in the same order, so that
// no rank is ever left waiting: the command line is checked on rank 0 and
// its outcome broadcast; during the measurement every hook is one exchange
// that also carries a "failed" flag, so that a rank whose run fails answers
// the exchange the others are in with it and all of them stop; then the
// statuses are gathered before any result is.
//
// MPI bounds no blocking collective, and a host that drops off the network
// leaves its peers waiting for ever. So every exchange of the measurement
// is point to point with the first rank of its communicator, polled against
// a deadline (--node-timeout, and several times the longest pass so far):
// the first rank knows who did not answer, names those ranks' hosts and
// ends the job through MPI_Abort; the others, should the first rank be the
// one lost, give up a while later and name it. What must stay a collective
// (MPI_Init, the set-up before the measurement, the gathering after it) runs
// under a bound kept by a thread of each rank's own, which ends the rank
// when such a stretch outlasts the deadline.
#include <mpi.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "config.h"
#include "platform/common.h"
#include "platform/platform.h"
#include "platform/sweep_services.h"
#include "cluster/cluster_share.h"
#include "cluster/cluster_summary.h"
#include "cluster/lost_host.h"
#include "core/options.h"
#include "core/outputs.h"
#include "core/results.h"
#include "core/topology.h"

namespace {

constexpr int HOST_BYTES = 256;
constexpr int TEXT_BYTES = 512;
constexpr double STOPPED_SECONDS = 1.0e9;  // a pass time that ends the repeat calibration at once
constexpr int ANSWERED = -1;  // --help or --version answered: every rank ends with success
constexpr int NO_SUCH_UNIT = 1 << 20;  // a processing unit no machine has (--fail-rank)
constexpr double LATE_SECONDS = 0.5;  // how late --late-rank's rank comes to the first exchange
constexpr int EXCHANGE_VALUES = 3;  // an exchange's values: the value, "failed", "turn over"
constexpr int EXCHANGE_TAG = 2101;
constexpr int HEARTBEAT_TAG = 2102;
// A rank waiting for the first rank's answer tells it it is there this
// often; one the first rank heard nothing from for the silence (at most
// half the deadline) when the deadline passes is cut off from it too.
constexpr double HEARTBEAT_SECONDS = 0.25;
constexpr double SILENCE_SECONDS = 1.0;
constexpr double PASSES_PER_DEADLINE = 5.0;  // a deadline is at least this many of the longest pass
// Seconds every exchange waits at least, the first (before any pass is
// timed) included: more than a loaded machine takes to answer.
constexpr double DEADLINE_FLOOR = 1.0;
// The ranks waiting for the first rank give it the longest pass more (it
// may start its wait that much later) and a few seconds, so that it names
// the missing host, and the job ends, when it is not the one lost.
constexpr double FOLLOWERS_EXTRA_SECONDS = 4.0;
// MPI's start and the machine's topology take seconds on a loaded machine
// (a test run's, or ranks oversubscribed): the start's bound gives them this.
constexpr double START_EXTRA_SECONDS = 10.0;

// What rank 0 learns of every rank before the command line is checked.
struct RankFacts {
    int status;  // CORE_SUCCESS, or the exit status after saying problem
    int cores;
    int processing_units;
    int local_rank;
    int machine;
    int64_t last_level_cache_bytes;
    uint64_t available_memory_bytes;
    int memory_domains;
    int64_t memory_bytes;
    char host[HOST_BYTES];
    char processor[HOST_BYTES];
    char operating_system[HOST_BYTES];
    uint32_t isas;  // the vector widths it runs: bit 1 << KernelIsa
    char problem[TEXT_BYTES];
};

// Each rank's outcome of the measurement.
struct RankStatus {
    int failed_here;  // this rank's own run failed (not stopped by another's)
    char failure[TEXT_BYTES];
};

struct ClusterOptions {
    bool together;
    bool one_at_a_time;
    double slow_below;
    double node_timeout;  // seconds
    int fail_rank;  // test builds: the rank made to fail, -1 none
    int late_rank;  // test builds: the rank that comes late to the first exchange, -1 none
};

// The ranks of a communicator exchanging values within a deadline, with
// their buffers made once.
struct Exchange {
    MPI_Comm comm;
    int rank;
    int size;
    std::vector<int> world_ranks;       // of the communicator's ranks
    std::vector<MPI_Request> requests;  // one per rank
    std::vector<double> values;         // EXCHANGE_VALUES per rank
    std::vector<double> heard;          // the first rank's: when it last heard from each rank (MPI_Wtime)
};

// What the deadlines of the whole job go by.
struct Watch {
    double node_timeout;
    double longest_pass;             // the longest value any exchange carried: passes and set-up
    std::vector<std::string> hosts;  // every rank's, to name those that do not answer
};
Watch watch{MEMBW_SWEEP_NODE_TIMEOUT, 0.0, {}};

// The hooks' state on one rank for one run of the engine.
struct PassSync {
    Exchange* comm;         // the ranks in step: those measured together, or every rank
    bool stopped;           // another rank's run failed: no more collectives in this run
    bool check_failed;      // some rank's arrays' check failed: every rank knows it
    bool said_failed;       // this rank's failure went to the others through the check hook
    int timed_passes;       // reps x kernels: the passes before each check that make the records
    Exchange* machine;      // the ranks on this rank's machine
    std::vector<double> machine_seconds;  // its machine's time of every pass since the last check
    std::vector<std::vector<double>> machine_timed;  // per check, the timed passes' machine times
    ProgressLine* progress;  // rank 0's, else null
};

void say(const std::string& text) { complain_as(CLUSTER_PROGRAM, text); }

void copy_text(const std::string& text, char* into, size_t size) {
    (void)copy_cut_to_fit(into, size, text.data(), text.size());
}

std::string rank_name(const RankFacts& facts, int rank) {
    return "rank " + std::to_string(rank) + " on " + (facts.host[0] != '\0' ? facts.host : "an unnamed host");
}

// ---- exchanges with a deadline ----------------------------------------------

Exchange exchange_over(MPI_Comm comm) {
    Exchange exchange;
    exchange.comm = comm;
    MPI_Comm_rank(comm, &exchange.rank);
    MPI_Comm_size(comm, &exchange.size);
    MPI_Group group;
    MPI_Group world;
    MPI_Comm_group(comm, &group);
    MPI_Comm_group(MPI_COMM_WORLD, &world);
    std::vector<int> ranks(static_cast<size_t>(exchange.size));
    for (int r = 0; r < exchange.size; ++r) ranks[static_cast<size_t>(r)] = r;
    exchange.world_ranks.resize(ranks.size());
    MPI_Group_translate_ranks(group, exchange.size, ranks.data(), world, exchange.world_ranks.data());
    MPI_Group_free(&group);
    MPI_Group_free(&world);
    exchange.requests.assign(ranks.size(), MPI_REQUEST_NULL);
    exchange.heard.assign(ranks.size(), MPI_Wtime());
    exchange.values.assign(ranks.size() * EXCHANGE_VALUES, 0.0);
    return exchange;
}

double deadline_seconds() {
    return std::max({DEADLINE_FLOOR, watch.node_timeout, PASSES_PER_DEADLINE * watch.longest_pass});
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", seconds);
    return text;
}

// ---- a bound on the collectives --------------------------------------------

// A stretch of collectives under way, and when it must be over. The bound's
// own thread makes no MPI call: it only says which stretch did not end and
// ends the rank, after which mpirun ends the rest of the job.
struct Bound {
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false;
    bool quit = false;
    std::chrono::steady_clock::time_point until;
    double seconds = 0.0;         // the deadline the line names
    const char* stretch = "";     // what was under way, in the line's words
    std::thread keeper;
};
Bound bound;

void keep_bound() {
    std::unique_lock<std::mutex> held(bound.lock);
    while (!bound.quit) {
        if (!bound.armed) {
            bound.changed.wait(held);
        } else if (std::chrono::steady_clock::now() < bound.until) {
            bound.changed.wait_until(held, bound.until);
        } else {
            say(NO_ANSWER + seconds_text(bound.seconds) + " s (--node-timeout) from the other ranks " + bound.stretch +
                ": one of them stopped or its host was lost; no result written, the job ends");
            platform_exit(CORE_FAILURE);
        }
    }
}

// Until disarm_bound, the stretch ends this rank if it outlasts deadline
// seconds and extra more (the other ranks may come that much later).
void arm_bound(double deadline, double extra, const char* stretch) {
    std::lock_guard<std::mutex> held(bound.lock);
    bound.armed = true;
    bound.seconds = deadline;
    bound.stretch = stretch;
    const double waited = deadline + watch.longest_pass + extra;
    bound.until = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(waited));
    bound.changed.notify_one();
}

void disarm_bound() {
    std::lock_guard<std::mutex> held(bound.lock);
    bound.armed = false;
    bound.changed.notify_one();
}

void stop_bound() {
    {
        std::lock_guard<std::mutex> held(bound.lock);
        bound.quit = true;
        bound.changed.notify_one();
    }
    if (bound.keeper.joinable()) bound.keeper.join();
}

// The --node-timeout of the command line, read before MPI starts and rank 0
// checks it (the same on every rank): a value it would refuse counts as the
// default, the check then ending the job at once.
double node_timeout_given(int argc, char** argv) {
    double seconds = MEMBW_SWEEP_NODE_TIMEOUT;
    static const char OPTION[] = "--node-timeout";
    const size_t length = sizeof OPTION - 1;
    for (int i = 1; i < argc; ++i) {
        const char* value = nullptr;
        if (std::strcmp(argv[i], OPTION) == 0 && i + 1 < argc)
            value = argv[i + 1];
        else if (std::strncmp(argv[i], OPTION, length) == 0 && argv[i][length] == '=')
            value = argv[i] + length + 1;
        double given = 0.0;
        if (value != nullptr && parse_decimal(value, &given) && given >= MIN_NODE_TIMEOUT && given <= MAX_NODE_TIMEOUT)
            seconds = given;
    }
    return std::max(DEADLINE_FLOOR, seconds);
}

// The signs of life that came to the first rank of the exchange.
void take_heartbeats(Exchange& exchange) {
    for (;;) {
        int waiting = 0;
        MPI_Status status;
        MPI_Iprobe(MPI_ANY_SOURCE, HEARTBEAT_TAG, exchange.comm, &waiting, &status);
        if (!waiting) return;
        char beat = 0;
        MPI_Recv(&beat, 1, MPI_CHAR, status.MPI_SOURCE, HEARTBEAT_TAG, exchange.comm, MPI_STATUS_IGNORE);
        exchange.heard[static_cast<size_t>(status.MPI_SOURCE)] = MPI_Wtime();
    }
}

// Polls the exchange's first count requests until all are done (true) or
// the deadline passes (false: those still open are left as they are). The
// first rank notes whom it heard from (answers, with answers, and signs
// of life); another rank sends it signs of life meanwhile.
bool wait_until(Exchange& exchange, int count, double deadline, bool answers) {
    static char beat = 0;  // a sign of life's byte: its value is not read
    MPI_Request* requests = exchange.requests.data();
    double next_beat = MPI_Wtime() + HEARTBEAT_SECONDS;
    for (;;) {
        bool open = false;
        const double now = MPI_Wtime();
        for (int i = 0; i < count; ++i) {
            if (requests[i] == MPI_REQUEST_NULL) continue;
            int done = 0;
            MPI_Test(&requests[i], &done, MPI_STATUS_IGNORE);
            if (done && answers) exchange.heard[static_cast<size_t>(i)] = now;
            open = open || !done;
        }
        if (exchange.rank == 0) {
            take_heartbeats(exchange);
        } else if (now >= next_beat) {
            MPI_Request request;
            MPI_Isend(&beat, 1, MPI_CHAR, 0, HEARTBEAT_TAG, exchange.comm, &request);
            MPI_Request_free(&request);
            next_beat = now + HEARTBEAT_SECONDS;
        }
        if (!open) return true;
        if (now > deadline) return false;
    }
}

// Said by the first rank of the exchange: the ranks whose requests are
// still open did not answer; by another: the first rank did not. Names
// their hosts and ends the job without a result.
// When the first rank has heard from no rank on another host (there being
// some) for the silence, neither an answer nor a sign of life, the host it
// is on is the one cut off: the line says so. A rank other than the first
// ends at once, not through MPI_Abort, which waits on the very daemons it
// can no longer reach.
[[noreturn]] void end_job_unanswered(Exchange& exchange, double seconds) {
    if (exchange.rank == 0) take_heartbeats(exchange);
    const double silence = std::min(SILENCE_SECONDS, 0.5 * seconds);
    const double now = MPI_Wtime();
    std::string names;
    int count = 0;
    const int own_rank = exchange.world_ranks[static_cast<size_t>(exchange.rank)];
    const std::string& own_host = watch.hosts[static_cast<size_t>(own_rank)];
    bool other_hosts = false;    // ranks of the exchange on other hosts
    bool others_silent = true;   // and none of them answered
    for (int r = 0; r < exchange.size; ++r) {
        const bool answered = exchange.rank == 0 ? exchange.requests[static_cast<size_t>(r)] == MPI_REQUEST_NULL : r != 0;
        const int rank = exchange.world_ranks[static_cast<size_t>(r)];
        const std::string& host = watch.hosts[static_cast<size_t>(rank)];
        if (host != own_host) {
            other_hosts = true;
            others_silent = others_silent && (!answered || now - exchange.heard[static_cast<size_t>(r)] > silence);
        }
        if (answered) continue;
        names += (count++ == 0 ? "" : ", ") + ("rank " + std::to_string(rank) + " on " + host);
    }
    if (exchange.rank == 0 && other_hosts && others_silent) {
        names.clear();
        count = 0;
        for (int r = 0; r < exchange.size; ++r) {
            const int rank = exchange.world_ranks[static_cast<size_t>(r)];
            const std::string& host = watch.hosts[static_cast<size_t>(rank)];
            if (host == own_host) continue;
            names += (count++ == 0 ? "" : ", ") + ("rank " + std::to_string(rank) + " on " + host);
        }
    }
    const std::string within = NO_ANSWER + seconds_text(seconds) + " s (--node-timeout) from ";
    if (exchange.rank == 0 && other_hosts && others_silent)
        say(within + "any other host: this host, " + own_host + ", lost every other one (" + names +
            "); no result written, the job ends");
    else
        say(within + names + "; no result written, the job ends");
    if (exchange.rank != 0) platform_exit(CORE_FAILURE);
    MPI_Abort(MPI_COMM_WORLD, CORE_FAILURE);
    platform_exit(CORE_FAILURE);  // MPI_Abort does not return
}

// Every rank's values combined by their maximum, each element apart. Each
// rank sends its values to the first rank of the exchange, which answers
// with the maximum: it alone knows which ranks answered. Ends the job when
// the deadline passes.
void exchange_max(Exchange& exchange, double (&values)[EXCHANGE_VALUES]) {
    if (exchange.size > 1) {
        const double seconds = deadline_seconds();
        MPI_Request* requests = exchange.requests.data();
        double* buffers = exchange.values.data();
        if (exchange.rank == 0) {
            const double deadline = MPI_Wtime() + seconds;
            for (int r = 1; r < exchange.size; ++r)
                MPI_Irecv(buffers + r * EXCHANGE_VALUES, EXCHANGE_VALUES, MPI_DOUBLE, r, EXCHANGE_TAG, exchange.comm,
                          &requests[r]);
            if (!wait_until(exchange, exchange.size, deadline, true)) end_job_unanswered(exchange, seconds);
            for (int r = 1; r < exchange.size; ++r)
                for (int v = 0; v < EXCHANGE_VALUES; ++v)
                    values[v] = std::max(values[v], buffers[r * EXCHANGE_VALUES + v]);
            for (int r = 1; r < exchange.size; ++r)
                MPI_Isend(values, EXCHANGE_VALUES, MPI_DOUBLE, r, EXCHANGE_TAG, exchange.comm, &requests[r]);
            if (!wait_until(exchange, exchange.size, deadline, false)) end_job_unanswered(exchange, seconds);
        } else {
            const double waited = seconds + watch.longest_pass + FOLLOWERS_EXTRA_SECONDS;
            const double deadline = MPI_Wtime() + waited;
            std::copy(values, values + EXCHANGE_VALUES, buffers);
            MPI_Isend(buffers, EXCHANGE_VALUES, MPI_DOUBLE, 0, EXCHANGE_TAG, exchange.comm, &requests[1]);
            MPI_Irecv(values, EXCHANGE_VALUES, MPI_DOUBLE, 0, EXCHANGE_TAG, exchange.comm, &requests[0]);
            if (!wait_until(exchange, 2, deadline, false))
                end_job_unanswered(exchange, waited);
        }
    }
    watch.longest_pass = std::max(watch.longest_pass, values[0]);
}

// ---- the hooks: one exchange (MAX) of {value, failed} each ------------------

double exchange(PassSync& sync, double value, double failed) {
    double values[EXCHANGE_VALUES] = {value, failed, 0.0};
    exchange_max(*sync.comm, values);
    if (values[1] > 0.0) sync.stopped = true;
    return values[0];
}

void before_pass(void* context) {
    PassSync& sync = *static_cast<PassSync*>(context);
    if (!sync.stopped) (void)exchange(sync, 0.0, 0.0);
}

// The pass that counts lasts until the slowest rank measured together
// ends; the machine's pass until the slowest rank on this machine ends.
// Every rank takes the same branches, so the collectives match.
double combine_pass_time(double seconds, void* context) {
    PassSync& sync = *static_cast<PassSync*>(context);
    double machine_seconds = seconds;
    double longest = STOPPED_SECONDS;
    if (!sync.stopped) longest = exchange(sync, seconds, 0.0);
    if (!sync.stopped) {
        double values[EXCHANGE_VALUES] = {seconds, 0.0, 0.0};
        exchange_max(*sync.machine, values);
        machine_seconds = values[0];
    }
    sync.machine_seconds.push_back(machine_seconds);  // reserved: no allocation between passes
    return sync.stopped ? STOPPED_SECONDS : longest;
}

bool combine_check(bool passed, void* context) {
    PassSync& sync = *static_cast<PassSync*>(context);
    // Passes since the last call: an arrays' check, the timed passes last.
    // None: the point's memory and threads were just set up.
    const size_t n = sync.machine_seconds.size();
    if (n > 0) {
        const size_t timed = std::min(n, static_cast<size_t>(sync.timed_passes));
        sync.machine_timed.emplace_back(sync.machine_seconds.end() - static_cast<std::ptrdiff_t>(timed),
                                        sync.machine_seconds.end());
        sync.machine_seconds.clear();
    }
    if (!passed) sync.said_failed = true;
    if (sync.stopped) return false;
    const double failures = exchange(sync, passed ? 0.0 : 1.0, 0.0);
    if (sync.stopped) return false;
    if (failures > 0.0) sync.check_failed = true;
    return failures == 0.0;
}

void progress(int point, int points, const SweepPoint& at, void* context) {
    PassSync& sync = *static_cast<PassSync*>(context);
    if (sync.progress != nullptr) draw_progress(point, points, at, sync.progress);
}

// The records again, over the machine's pass times.
std::vector<SweepRecord> machine_records(const std::vector<SweepRecord>& records, const PassSync& sync, size_t kernels) {
    std::vector<SweepRecord> on_machine = records;
    for (size_t i = 0; i < on_machine.size(); ++i) {
        const size_t check = i / kernels;
        if (check >= sync.machine_timed.size()) break;
        const std::vector<double>& times = sync.machine_timed[check];
        const size_t position = i % kernels;
        if (position >= times.size()) continue;
        summarise_timings(&on_machine[i], times.data() + position, static_cast<int>(times.size() / kernels), kernels);
    }
    return on_machine;
}

// One run of the engine with the ranks of comm. Returns whether it
// completed; *failed_here when this rank's own run failed (it has told
// the others).
bool measure(const SweepPlan& plan, Exchange* comm, Exchange* machine, ProgressLine* line,
             std::vector<SweepRecord>* records, std::vector<SweepRecord>* on_machine, bool* failed_here,
             std::string* failure) {
    PassSync sync;
    sync.comm = comm;
    sync.machine = machine;
    sync.stopped = false;
    sync.check_failed = false;
    sync.said_failed = false;
    sync.timed_passes = plan.reps * static_cast<int>(plan.kernels.size());
    sync.machine_seconds.reserve(64 + static_cast<size_t>(sync.timed_passes));
    sync.progress = line;
    SweepHooks hooks{};
    hooks.before_pass = before_pass;
    hooks.combine_pass_time = combine_pass_time;
    hooks.combine_check = combine_check;
    hooks.progress = progress;
    hooks.context = &sync;
    bool done = false;
    try {
        done = run_sweep(plan, hooks, records, failure);
    } catch (const std::bad_alloc&) {
        *failure = "out of memory";
    } catch (const std::exception& error) {
        *failure = error.what();
    }
    *failed_here = !done && (sync.said_failed || (!sync.stopped && !sync.check_failed));
    // Failed before any collective of its point: the others are in one,
    // which this notice answers.
    if (*failed_here && !sync.said_failed) (void)exchange(sync, 0.0, 1.0);
    if (done) *on_machine = machine_records(*records, sync, plan.kernels.size());
    return done;
}

// ---- the command line, on rank 0 -------------------------------------------

std::string slow_below_text(double ratio) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ratio);
    return text;
}

// --node-timeout's check, in the words of the other options' complaints.
CLI::Validator seconds_check() {
    return CLI::Validator(
        [](std::string& value) {
            double seconds = 0.0;
            if (parse_decimal(value, &seconds) && seconds >= MIN_NODE_TIMEOUT && seconds <= MAX_NODE_TIMEOUT)
                return std::string();
            char range[64];
            std::snprintf(range, sizeof range, "from %.7g to %.7g", MIN_NODE_TIMEOUT, MAX_NODE_TIMEOUT);
            return "'" + value + "' is not a number of seconds " + range;
        },
        "");
}

void add_cluster_options(CLI::App* app, void* context) {
    ClusterOptions& options = *static_cast<ClusterOptions*>(context);
    app->name(CLUSTER_PROGRAM);
    app->description("membw-sweep-mpi measures the memory bandwidth of every machine of an MPI job: membw-sweep "
                     "on every rank, the ranks that share a machine dividing its memory domains or cores between "
                     "them, and one table for the cluster on rank 0. Thread counts and sizes are per rank.");
    CLI::Option* together = app->add_flag("--together", options.together,
                                          "Start every pass on all ranks at once; a pass lasts as long as its "
                                          "slowest rank, so the total is what the cluster moves at once (default)");
    CLI::Option* alone = app->add_flag("--one-at-a-time", options.one_at_a_time,
                                       "Measure the machines in turn, each alone while the others wait, for a "
                                       "clean figure per machine");
    together->excludes(alone);
    app->add_option("--node-timeout", options.node_timeout,
                    "End the job, naming the hosts that did not answer, when a pass's exchange waits longer than "
                    "S seconds for them, or five times the longest pass so far if that is longer (default " +
                        seconds_text(MEMBW_SWEEP_NODE_TIMEOUT) + ")")
        ->type_name("S")
        ->check(seconds_check());
    app->add_option("--slow-below", options.slow_below,
                    "Mark a machine whose rate in any kernel is below R times the median machine's (default " +
                        slow_below_text(MEMBW_SWEEP_SLOW_BELOW) + ")")
        ->type_name("R")
        ->check(CLI::Validator(
            [](std::string& value) {
                double ratio = 0.0;
                return parse_decimal(value, &ratio) && ratio >= 0.0 && ratio <= 1.0
                           ? std::string()
                           : "'" + value + "' is not a number from 0 to 1";
            },
            ""));
#if MEMBW_SWEEP_FAIL_RANK_OPTION
    app->add_option("--fail-rank", options.fail_rank, "")->group("");
    app->add_option("--late-rank", options.late_rank, "")->group("");
#endif
    app->footer("Run it under mpirun, for example: mpirun --hostfile nodes --map-by ppr:1:node membw-sweep-mpi -t all; "
                "without a batch system, membw-cluster nodes -t all ends the whole job soon after a host is lost. "
                "The ranks of one machine divide its cores and memory domains; rank 0 prints one table. "
                "Exit status: 0 success; 1 run-time failure (on any rank) or a lost host; 2 bad command line, more "
                "ranks on a machine than it has processing units, or a topology not the machine's; 3 a machine was "
                "marked slow; Open MPI's own 132 (the program not started on a host), 205 (a daemon lost), 243 "
                "(the remote shell not found) and 255 (a host not reached).");
}

MachineLimits limits_of(const RankFacts& facts) {
    MachineLimits limits;
    limits.cores = facts.cores;
    limits.processing_units = facts.processing_units;
    limits.last_level_cache_bytes = facts.last_level_cache_bytes;
    limits.available_memory_bytes = facts.available_memory_bytes;
    limits.isas = facts.isas;
    return limits;
}

// The smallest share of any rank: what every rank can run.
MachineLimits smallest_limits(const std::vector<RankFacts>& all) {
    MachineLimits limits = limits_of(all.front());
    for (const RankFacts& facts : all) {
        limits.cores = std::min(limits.cores, facts.cores);
        limits.processing_units = std::min(limits.processing_units, facts.processing_units);
        limits.last_level_cache_bytes = std::min(limits.last_level_cache_bytes, facts.last_level_cache_bytes);
        limits.isas &= facts.isas;  // the widths every rank runs
        if (facts.available_memory_bytes > 0 &&
            (limits.available_memory_bytes == 0 || facts.available_memory_bytes < limits.available_memory_bytes))
            limits.available_memory_bytes = facts.available_memory_bytes;
    }
    return limits;
}

bool same_limits(const RankFacts& x, const RankFacts& y) {
    return x.cores == y.cores && x.processing_units == y.processing_units &&
           x.last_level_cache_bytes == y.last_level_cache_bytes && x.available_memory_bytes == y.available_memory_bytes && x.isas == y.isas;
}

// CORE_SUCCESS with *options to run, or the status to end with after
// saying why (or after --help): checked against every rank's share.
int check_command_line(int argc, const char* const argv[], const std::vector<RankFacts>& all,
                       SweepOptions* options, ClusterOptions* cluster) {
    OptionsExtension extension{add_cluster_options, cluster, false, 1u << FORMAT_JSON | 1u << FORMAT_CSV};
    std::string text;
    // Only --help and --version are answered when answers_only.
    const auto check = [&](size_t r, bool answers_only) {
        switch (parse_sweep_options(argc, argv, limits_of(all[r]), options, &text, &extension)) {
        case OPTIONS_ANSWERED: {
            const int error = platform_write(PLATFORM_OUTPUT, text.data(), text.size());
            if (error == 0) return ANSWERED;
            say("cannot write standard output: " + error_text(error));
            return CORE_FAILURE;
        }
        case OPTIONS_BAD:
            if (answers_only) break;
            say(r == 0 ? text : rank_name(all[r], static_cast<int>(r)) + ": " + text);
            return CORE_BAD_USAGE;
        case OPTIONS_RUN: break;
        }
        return CORE_SUCCESS;
    };
    // Rank 0's share first, so that --help is answered and a bad argument
    // said whatever the other ranks' state.
    int status = check(0, all[0].status != CORE_SUCCESS);
    if (status != CORE_SUCCESS) return status;
    for (size_t r = 0; r < all.size(); ++r) {
        if (all[r].status != CORE_SUCCESS) {
            say(rank_name(all[r], static_cast<int>(r)) + ": " + all[r].problem);
            return all[r].status;
        }
    }
    for (size_t r = 1; r < all.size(); ++r) {
        if (same_limits(all[r], all[0])) continue;  // checked as rank 0's
        status = check(r, false);
        if (status != CORE_SUCCESS) return status;
    }
    // The defaults (thread counts, size) from the smallest share, so that
    // every rank runs the same points.
    if (parse_sweep_options(argc, argv, smallest_limits(all), options, &text, &extension) != OPTIONS_RUN) {
        say(text);
        return CORE_BAD_USAGE;
    }
    return check_result_files(CLUSTER_PROGRAM, options->results);
}

// What every rank needs of the options, as text for a broadcast.
std::string options_message(const SweepOptions& options, const ClusterOptions& cluster) {
    nlohmann::json message;
    message["threads"] = options.thread_counts;
    message["sizes"] = options.array_bytes;
    message["size_sweep"] = options.size_sweep;
    message["bind"] = static_cast<int>(options.bind);
    message["reps"] = options.reps;
    std::vector<int> stores;
    for (StoreKind kind : options.stores) stores.push_back(static_cast<int>(kind));
    message["stores"] = stores;
    std::vector<int> kernels(options.kernels.begin(), options.kernels.end());
    message["kernels"] = kernels;
    message["isa"] = static_cast<int>(options.isa);
    message["narrower_if_faster"] = options.narrower_if_faster;
    message["size_cut_to_memory"] = options.size_cut_to_memory;
    message["one_at_a_time"] = cluster.one_at_a_time;
    message["node_timeout"] = cluster.node_timeout;
    message["fail_rank"] = cluster.fail_rank;
    message["late_rank"] = cluster.late_rank;
    return message.dump();
}

void read_options_message(const std::string& text, SweepOptions* options, ClusterOptions* cluster) {
    const nlohmann::json message = nlohmann::json::parse(text);
    options->thread_counts = message["threads"].get<std::vector<int>>();
    options->array_bytes = message["sizes"].get<std::vector<int64_t>>();
    options->size_sweep = message["size_sweep"].get<bool>();
    options->bind = static_cast<BindPolicy>(message["bind"].get<int>());
    options->reps = message["reps"].get<int>();
    options->stores.clear();
    for (int kind : message["stores"].get<std::vector<int>>()) options->stores.push_back(static_cast<StoreKind>(kind));
    options->kernels.clear();
    for (int kernel : message["kernels"].get<std::vector<int>>()) options->kernels.push_back(static_cast<SweepKernel>(kernel));
    options->isa = static_cast<KernelIsa>(message["isa"].get<int>());
    options->narrower_if_faster = message["narrower_if_faster"].get<bool>();
    options->size_cut_to_memory = message["size_cut_to_memory"].get<bool>();
    cluster->one_at_a_time = message["one_at_a_time"].get<bool>();
    cluster->node_timeout = message["node_timeout"].get<double>();
    cluster->fail_rank = message["fail_rank"].get<int>();
    cluster->late_rank = message["late_rank"].get<int>();
}

// Rank 0's string to every rank.
void broadcast_text(std::string* text, int rank) {
    int length = rank == 0 ? static_cast<int>(text->size()) : 0;
    MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
    text->resize(static_cast<size_t>(length));
    MPI_Bcast(&(*text)[0], length, MPI_CHAR, 0, MPI_COMM_WORLD);
}

int broadcast_status(int status) {
    MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
    return status;
}

// ---- the results, gathered on rank 0 ---------------------------------------

// Every rank's n records on rank 0 (the same build on every machine: plain values as bytes).
std::vector<SweepRecord> gather_records(const std::vector<SweepRecord>& mine, int rank, int ranks) {
    std::vector<SweepRecord> all(rank == 0 ? mine.size() * static_cast<size_t>(ranks) : 0);
    const int bytes = static_cast<int>(mine.size() * sizeof(SweepRecord));
    MPI_Gather(mine.data(), bytes, MPI_BYTE, all.data(), bytes, MPI_BYTE, 0, MPI_COMM_WORLD);
    return all;
}

std::vector<std::vector<int>> gather_units(const std::vector<int>& mine, int rank, int ranks) {
    int count = static_cast<int>(mine.size());
    std::vector<int> counts(static_cast<size_t>(ranks));
    MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<int> offsets(static_cast<size_t>(ranks));
    int total = 0;
    for (int r = 0; r < ranks && rank == 0; ++r) {
        offsets[static_cast<size_t>(r)] = total;
        total += counts[static_cast<size_t>(r)];
    }
    std::vector<int> units(static_cast<size_t>(std::max(total, 1)));
    MPI_Gatherv(mine.data(), count, MPI_INT, units.data(), counts.data(), offsets.data(), MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<std::vector<int>> by_rank(rank == 0 ? static_cast<size_t>(ranks) : 0);
    for (size_t r = 0; r < by_rank.size(); ++r)
        by_rank[r].assign(units.begin() + offsets[r], units.begin() + offsets[r] + counts[r]);
    return by_rank;
}

// ---- the whole job ------------------------------------------------------------

struct Machine {
    hwloc_topology_t topology;
    hwloc_bitmap_t share;
    MachineFacts facts;
};

// This rank's facts for rank 0: its share of its machine.
RankFacts rank_facts(Machine* machine, MPI_Comm node, int machine_number) {
    RankFacts facts{};
    facts.status = CORE_FAILURE;
    int local_rank;
    int local_ranks;
    MPI_Comm_rank(node, &local_rank);
    MPI_Comm_size(node, &local_ranks);
    facts.local_rank = local_rank;
    facts.machine = machine_number;
    char name[MPI_MAX_PROCESSOR_NAME];
    int length = 0;
    MPI_Get_processor_name(name, &length);
    copy_text(std::string(name, static_cast<size_t>(length)), facts.host, sizeof facts.host);

    std::string problem;
    // Test builds may take the machine from MEMBW_TEST_TOPOLOGY.
    const char* emulated =
        MEMBW_TEST_TOPOLOGY_SEAM ? platform_environment_variable("MEMBW_TEST_TOPOLOGY") : nullptr;
    machine->topology = load_machine_topology(&problem, emulated);
    if (machine->topology == nullptr) {
        copy_text(problem, facts.problem, sizeof facts.problem);
        return facts;
    }
    const std::string foreign = foreign_topology(machine->topology);
    if (!foreign.empty()) {
        facts.status = CORE_BAD_USAGE;
        copy_text("the topology hwloc reads is not this machine's (" + foreign +
                      "): its threads could not be pinned by it, so nothing is measured",
                  facts.problem, sizeof facts.problem);
        return facts;
    }
    // Started by mpirun's daemon (or a batch system's), which may have bound
    // the rank to a core or two: the processing units the daemon may use
    // are the machine's share of the job.
    const bool launched = platform_environment_variable("OMPI_COMM_WORLD_RANK") != nullptr ||
                          platform_environment_variable("PMIX_RANK") != nullptr ||
                          platform_environment_variable("PMI_RANK") != nullptr;
    hwloc_bitmap_t allowed = process_allowed_set(machine->topology, launched);
    machine->share = rank_share(machine->topology, allowed, local_rank, local_ranks);
    const int units = allowed_processing_units(machine->topology, allowed);
    hwloc_bitmap_free(allowed);
    if (machine->share == nullptr) {
        facts.status = CORE_BAD_USAGE;
        copy_text(std::to_string(local_ranks) + " ranks on a machine of " + std::to_string(units) +
                      " processing units: each rank needs one of its own (start fewer ranks there)",
                  facts.problem, sizeof facts.problem);
        return facts;
    }
    machine->facts = machine_facts(machine->topology, machine->share);
    machine->facts.isas = kernel_isas_supported(platform_processor_features());
    if (!machine->facts.host.empty()) copy_text(machine->facts.host, facts.host, sizeof facts.host);
    machine->facts.host = facts.host;
    const MachineLimits limits = machine_limits(machine->facts);
    facts.status = CORE_SUCCESS;
    facts.cores = limits.cores;
    facts.processing_units = limits.processing_units;
    facts.last_level_cache_bytes = limits.last_level_cache_bytes;
    facts.memory_domains = machine->facts.memory_domains;
    facts.memory_bytes = machine->facts.memory_bytes;
    copy_text(machine->facts.processor, facts.processor, sizeof facts.processor);
    copy_text(machine->facts.operating_system, facts.operating_system, sizeof facts.operating_system);
    facts.isas = limits.isas;
    // The ranks of a machine share its free memory.
    facts.available_memory_bytes = limits.available_memory_bytes / static_cast<uint64_t>(local_ranks);
    return facts;
}

// A rank's share of its machine, as rank 0 learnt it (the same build everywhere: the same compiler).
MachineFacts facts_of(const RankFacts& facts, const std::string& compiler) {
    MachineFacts machine;
    machine.host = facts.host;
    machine.processor = facts.processor;
    machine.cores = facts.cores;
    machine.processing_units = facts.processing_units;
    machine.memory_domains = facts.memory_domains;
    machine.last_level_cache_bytes = facts.last_level_cache_bytes;
    machine.memory_bytes = facts.memory_bytes;
    machine.operating_system = facts.operating_system;
    machine.isas = facts.isas;
    machine.compiler = compiler;
    return machine;
}

// Machines numbered 0, 1, ... in order of their first rank.
int machine_number(MPI_Comm node, int ranks) {
    int rank;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    int first = rank;
    MPI_Bcast(&first, 1, MPI_INT, 0, node);
    std::vector<int> firsts(static_cast<size_t>(ranks));
    MPI_Allgather(&first, 1, MPI_INT, firsts.data(), 1, MPI_INT, MPI_COMM_WORLD);
    std::sort(firsts.begin(), firsts.end());
    firsts.erase(std::unique(firsts.begin(), firsts.end()), firsts.end());
    return static_cast<int>(std::lower_bound(firsts.begin(), firsts.end(), first) - firsts.begin());
}

int run_job(int argc, const char* const argv[], Machine* machine) {
    int rank;
    int ranks;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    MPI_Comm node;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &node);
    const int number = machine_number(node, ranks);
    int machines = number + 1;
    MPI_Allreduce(MPI_IN_PLACE, &machines, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);

    // Every rank's share and facts on rank 0, which checks the command line.
    const RankFacts mine = rank_facts(machine, node, number);
    std::vector<char> hosts(static_cast<size_t>(ranks) * HOST_BYTES);
    MPI_Allgather(mine.host, HOST_BYTES, MPI_CHAR, hosts.data(), HOST_BYTES, MPI_CHAR, MPI_COMM_WORLD);
    for (int r = 0; r < ranks; ++r) {
        const char* host = &hosts[static_cast<size_t>(r) * HOST_BYTES];
        watch.hosts.push_back(host[0] != '\0' ? host : "an unnamed host");
    }
    std::vector<RankFacts> all(rank == 0 ? static_cast<size_t>(ranks) : 0);
    MPI_Gather(&mine, sizeof mine, MPI_BYTE, all.data(), sizeof mine, MPI_BYTE, 0, MPI_COMM_WORLD);
    SweepOptions options;
    ClusterOptions cluster{false, false, MEMBW_SWEEP_SLOW_BELOW, MEMBW_SWEEP_NODE_TIMEOUT, -1, -1};
    std::string message;
    int status = CORE_SUCCESS;
    if (rank == 0) {
        status = check_command_line(argc, argv, all, &options, &cluster);
        if (status == CORE_SUCCESS) message = options_message(options, cluster);
    }
    status = broadcast_status(status);
    if (status != CORE_SUCCESS) {
        MPI_Comm_free(&node);
        return status == ANSWERED ? CORE_SUCCESS : status;
    }
    broadcast_text(&message, rank);
    if (rank != 0) read_options_message(message, &options, &cluster);
    watch.node_timeout = cluster.node_timeout;

    SweepPlan plan = sweep_plan(options, machine->topology, machine->share);
    if (MEMBW_SWEEP_FAIL_RANK_OPTION && cluster.fail_rank == rank)
        for (SweepPoint& point : plan.points)
            if (!point.processing_units.empty()) point.processing_units.back() = NO_SUCH_UNIT;

    if (MEMBW_SWEEP_FAIL_RANK_OPTION && cluster.late_rank == rank) {
        const double start = MPI_Wtime();
        while (MPI_Wtime() - start < LATE_SECONDS) {
        }
    }

    disarm_bound();  // the measurement's exchanges have deadlines of their own
    ProgressLine line = progress_line_start();
    std::vector<SweepRecord> records;
    std::vector<SweepRecord> on_machine;
    bool failed_here = false;
    std::string failure;
    Exchange everyone = exchange_over(MPI_COMM_WORLD);
    Exchange on_this_machine = exchange_over(node);
    if (cluster.one_at_a_time) {
        // The machine whose turn it is exchanges with every rank, the others
        // answering with nothing to add, so that a host lost during any
        // turn is noticed within the deadline.
        for (int turn = 0; turn < machines; ++turn) {
            double values[EXCHANGE_VALUES] = {0.0, 0.0, 0.0};
            if (turn == number) {
                (void)measure(plan, &everyone, &on_this_machine, rank == 0 ? &line : nullptr, &records, &on_machine,
                              &failed_here, &failure);
                values[1] = failed_here ? 1.0 : 0.0;
                values[2] = 1.0;  // the turn is over
                exchange_max(everyone, values);
            } else {
                do {
                    values[0] = values[1] = values[2] = 0.0;
                    exchange_max(everyone, values);
                } while (values[2] == 0.0);
            }
            if (values[1] > 0.0) break;  // a rank of this turn failed
        }
    } else {
        (void)measure(plan, &everyone, &on_this_machine, rank == 0 ? &line : nullptr, &records, &on_machine,
                      &failed_here, &failure);
    }
    if (rank == 0) erase_progress(&line);

    // Every rank's outcome before any result.
    RankStatus outcome{};
    outcome.failed_here = failed_here ? 1 : 0;
    copy_text(failure, outcome.failure, sizeof outcome.failure);
    // Every rank there (within the deadline) before the gathering.
    double values[EXCHANGE_VALUES] = {0.0, failed_here ? 1.0 : 0.0, 0.0};
    exchange_max(everyone, values);
    arm_bound(deadline_seconds(), FOLLOWERS_EXTRA_SECONDS, "while the results were gathered");
    std::vector<RankStatus> outcomes(rank == 0 ? static_cast<size_t>(ranks) : 0);
    MPI_Gather(&outcome, sizeof outcome, MPI_BYTE, outcomes.data(), sizeof outcome, MPI_BYTE, 0, MPI_COMM_WORLD);
    if (values[1] > 0.0) {
        if (rank == 0) {
            int count = 0;
            int first = -1;
            for (int r = 0; r < ranks; ++r) {
                if (!outcomes[static_cast<size_t>(r)].failed_here) continue;
                if (first < 0) first = r;
                ++count;
            }
            say(rank_name(all[static_cast<size_t>(first)], first) + ": " + outcomes[static_cast<size_t>(first)].failure +
                (count > 1 ? " (and " + std::to_string(count - 1) + " more ranks failed)" : std::string()) +
                "; every rank stopped");
        }
        MPI_Comm_free(&node);
        return CORE_FAILURE;
    }

    const std::vector<SweepRecord> all_records = gather_records(records, rank, ranks);
    const std::vector<SweepRecord> all_on_machine = gather_records(on_machine, rank, ranks);
    // The units of the summary's point, the last.
    const std::vector<std::vector<int>> all_units = gather_units(plan.points.back().processing_units, rank, ranks);
    if (rank == 0) {
        std::vector<RankResults> results(static_cast<size_t>(ranks));
        const size_t n = records.size();
        for (size_t r = 0; r < results.size(); ++r) {
            RankResults& result = results[r];
            result.rank = static_cast<int>(r);
            result.local_rank = all[r].local_rank;
            result.machine = all[r].machine;
            result.host = all[r].host;
            result.facts = facts_of(all[r], machine->facts.compiler);
            result.processing_units = all_units[r];
            result.records.assign(all_records.begin() + static_cast<std::ptrdiff_t>(r * n),
                                  all_records.begin() + static_cast<std::ptrdiff_t>((r + 1) * n));
            result.machine_records.assign(all_on_machine.begin() + static_cast<std::ptrdiff_t>(r * n),
                                          all_on_machine.begin() + static_cast<std::ptrdiff_t>((r + 1) * n));
        }
        const ClusterSummary summary = summarise_cluster(results, cluster.slow_below);
        const SweepDescription sweep{options.size_sweep, options.reps, options.bind, options.size_cut_to_memory};
        const ClusterMode mode = cluster.one_at_a_time ? CLUSTER_ONE_AT_A_TIME : CLUSTER_TOGETHER;
        status = write_report(CLUSTER_PROGRAM, options.results,
                              cluster_report(machine->facts, sweep, mode, summary, results));
        if (status == CORE_SUCCESS && summary.any_slow) status = SWEEP_SLOW_MACHINE;
    }
    MPI_Comm_free(&node);
    return broadcast_status(status);
}

int cluster_main(int argc, char** argv) {
    if (provide_stacks(CLUSTER_PROGRAM) != CORE_SUCCESS) return CORE_FAILURE;  // whatever ulimit -s says
    // MPI_Init waits for every rank too.
    try {
        bound.keeper = std::thread(keep_bound);
    } catch (const std::system_error& error) {
        say(std::string("cannot start a thread: ") + error.what());
        return CORE_FAILURE;
    }
    arm_bound(node_timeout_given(argc, argv), START_EXTRA_SECONDS, "while the job started");
    int provided;
    if (MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) {
        say("cannot start MPI");
        stop_bound();
        return CORE_FAILURE;
    }
    // The measuring threads are started by the thread that calls MPI: the
    // library must allow threads at all.
    if (provided < MPI_THREAD_FUNNELED) {
        int rank = 0;
        MPI_Comm_rank(MPI_COMM_WORLD, &rank);
        if (rank == 0)
            say("this MPI library offers no threads (MPI_THREAD_FUNNELED or more), and every rank measures with "
                "threads: run it with an MPI built with thread support");
        MPI_Finalize();
        stop_bound();
        return CORE_FAILURE;
    }
    platform_take_over_standard_streams();  // a reader that goes away is a failed write
    Machine machine{nullptr, nullptr, MachineFacts{}};
    int status = CORE_FAILURE;
    try {
        status = run_job(argc, argv, &machine);
    } catch (const std::bad_alloc&) {
        say("out of memory");
        MPI_Abort(MPI_COMM_WORLD, CORE_FAILURE);  // outside the measurement: the others cannot be told otherwise
    } catch (const std::exception& error) {
        say(error.what());
        MPI_Abort(MPI_COMM_WORLD, CORE_FAILURE);
    }
    // Rank 0 has said everything: no rank ends (and has the launcher end
    // the job) before.
    MPI_Barrier(MPI_COMM_WORLD);
    if (machine.share != nullptr) hwloc_bitmap_free(machine.share);
    if (machine.topology != nullptr) hwloc_topology_destroy(machine.topology);
    MPI_Finalize();
    stop_bound();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    platform_exit(static_cast<uint32_t>(cluster_main(argc, argv)));
}

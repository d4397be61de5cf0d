// membw-cluster: membw-sweep-mpi on the hosts of a host file, for clusters
// without a batch system. It builds the mpirun line with what bounds a lost
// host (ssh that never prompts and gives up on a silent host, every daemon
// straight from mpirun, keepalives on the daemons' links timed from the
// deadline), runs it as a process group of its own, relays its standard
// output and error, and once the program has named a lost host ends what
// is left of the job on this host within a couple of seconds: Open MPI
// alone would wait for the lost host's TCP to give up.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "platform/common.h"
#include "platform/platform.h"
#include "platform/sweep_services.h"
#include "cluster/cluster_summary.h"
#include "cluster/lost_host.h"
#include "core/options.h"
#include "core/outputs.h"
#include "core/texts.h"

namespace {

constexpr const char LAUNCHER[] = "membw-cluster";
constexpr double ENDING_GRACE = 1.0;   // seconds mpirun has to end by itself after the line
constexpr double KILLING_GRACE = 1.0;  // seconds more before what is left is killed
constexpr double LEFT_OVER_WAIT = 2.0;  // seconds the last processes have to go
constexpr int MOST_KEEPALIVE_PROBES = 120;  // under Linux's limit of 127
constexpr int SSH_CONNECT_TIMEOUT = 10;  // seconds to reach a host at the start
constexpr size_t LINE_BYTES = 4096;  // of a line kept to look for the notice
constexpr int STANDARD_OUTPUT = 1;  // its descriptor
constexpr size_t HOSTFILE_BYTES = 4 << 20;  // a host file of more is no list of hosts
constexpr size_t HOST_NAME_BYTES = 253;  // a host name's longest (RFC 1035), its trailing dot aside
constexpr size_t HOST_LABEL_BYTES = 63;  // a part of it between dots
constexpr size_t USER_NAME_BYTES = 32;   // the longest user name useradd makes
constexpr size_t IPV6_ADDRESS_BYTES = 45;  // the longest IPv6 address in text
constexpr size_t SHOWN_LINE_BYTES = 300;  // of a refused line quoted

struct Launch {
    std::string hostfile;
    std::string mpirun = "mpirun";
    std::string ssh = "ssh";
    std::string program;  // membw-sweep-mpi, beside this program by default
    double deadline = MEMBW_SWEEP_NODE_TIMEOUT;  // seconds: its --node-timeout
    int ranks_per_host = 1;
    bool print = false;
    std::vector<std::string> arguments;  // membw-sweep-mpi's
};

void say(const std::string& text) { complain_as(LAUNCHER, text); }

double seconds_now() { return static_cast<double>(platform_monotonic_nanoseconds()) * 1e-9; }

const char USAGE[] =
    "Usage: membw-cluster [--ranks-per-host N] [--ssh COMMAND] [--mpirun PROGRAM] [--program PATH] [--print]\n"
    "                     HOSTFILE [membw-sweep-mpi options]\n"
    "Runs membw-sweep-mpi under mpirun on the hosts of HOSTFILE (Open MPI's host file: one host a line),\n"
    "one rank per host, with ssh and Open MPI set so that a host lost during the run ends the whole job\n"
    "within the deadline (--node-timeout) and a few seconds.\n"
    "  --ranks-per-host N  ranks on each host (default 1); they divide its memory domains or cores\n"
    "  --ssh COMMAND       the remote shell with its own options (default ssh); the launcher adds\n"
    "                      BatchMode, ConnectTimeout and ServerAlive options after its first word\n"
    "  --mpirun PROGRAM    Open MPI's mpirun (default mpirun, searched on the PATH)\n"
    "  --program PATH      membw-sweep-mpi, at the same path on every host (default: beside membw-cluster)\n"
    "  --print             print the mpirun command line and end without running it\n"
    "  --help, --version   this text, the version\n"
    "Exit status: membw-sweep-mpi's (0, 1, 2, 3; 1 when a host was lost), or mpirun's own\n"
    "(132 the program not started on a host, 205 a daemon lost before the program named it,\n"
    "243 the remote shell not found, 255 a host that cannot be reached); 2 a bad command line\n"
    "or host file of membw-cluster. See membw-sweep(1), MPI BUILD.\n";

// The value of an option given as "--name value" or "--name=value" at
// argv[*i]; advances *i past it. False when argv[*i] is not that option.
bool option_value(int argc, const char* const argv[], int* i, const char* name, std::string* value, bool* missing) {
    const size_t length = std::strlen(name);
    const char* argument = argv[*i];
    if (std::strncmp(argument, name, length) != 0) return false;
    if (argument[length] == '=') {
        *value = argument + length + 1;
        return true;
    }
    if (argument[length] != '\0') return false;
    if (*i + 1 >= argc) {
        *missing = true;
        return true;
    }
    *value = argv[++*i];
    return true;
}

// ---- the host file -----------------------------------------------------------
//
// Open MPI's host file: a host a line (user@host allowed), each followed by
// settings (slots=4, max_slots=8, "slots = 4"), blank lines, comments from
// '#'. Each host becomes a word on ssh's command line, so a line that is no
// host name (one starting with '-' would be an option of ssh's) is refused
// before anything starts.

// text as it can be shown in one line of a terminal: printable ASCII as it
// is, every other byte as \t, \n, \r or \xHH, cut after SHOWN_LINE_BYTES.
std::string shown(const std::string& text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == SHOWN_LINE_BYTES) return result + "...";
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\t') result += "\\t";
        else if (c == '\n') result += "\\n";
        else if (c == '\r') result += "\\r";
        else if (c >= 0x20 && c < 0x7f) result += static_cast<char>(c);
        else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            result += code;
        }
    }
    return result;
}

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Why name is no host name or address, "" when it is one: labels of
// letters, digits, '-' and '_' (not first or last) between dots, or an IPv6
// address.
std::string host_name_fault(const std::string& name) {
    if (name.empty()) return "a host name is empty";
    if (name[0] == '-') return "a host name cannot start with '-'";
    if (name.find(':') != std::string::npos) {
        const size_t bad = name.find_first_not_of("0123456789abcdefABCDEF:.");
        if (bad != std::string::npos) return "an IPv6 address cannot hold '" + shown(name.substr(bad, 1)) + "'";
        if (name.size() > IPV6_ADDRESS_BYTES)
            return "an IPv6 address is at most " + std::to_string(IPV6_ADDRESS_BYTES) + " characters";
        return "";
    }
    for (char c : name)
        if (!is_letter_or_digit(c) && c != '-' && c != '_' && c != '.')
            return "a host name cannot hold '" + shown(std::string(1, c)) + "'";
    const std::string whole = name.back() == '.' ? name.substr(0, name.size() - 1) : name;  // "node01." is rooted
    if (whole.size() > HOST_NAME_BYTES)
        return "a host name is at most " + std::to_string(HOST_NAME_BYTES) + " characters";
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(whole.find('.', start), whole.size());
        const std::string label = whole.substr(start, end - start);
        if (label.empty()) return "a part of a host name between dots is empty";
        if (label.size() > HOST_LABEL_BYTES)
            return "a part of a host name between dots is at most " + std::to_string(HOST_LABEL_BYTES) + " characters";
        if (label.front() == '-' || label.back() == '-') return "a part of a host name cannot start or end with '-'";
        if (end == whole.size()) return "";
        start = end + 1;
    }
}

// Why the host (user@name or name) of a line is none, "" when it is one.
std::string host_fault(const std::string& host) {
    const size_t at = host.find('@');
    if (at == std::string::npos) return host_name_fault(host);
    const std::string user = host.substr(0, at);
    if (user.empty()) return "the user name before '@' is empty";
    const bool user_name = user.size() <= USER_NAME_BYTES && user[0] != '-' && user[0] != '.' &&
                           user.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                  "0123456789._-") == std::string::npos;
    if (!user_name) return "'" + shown(user) + "' is not a user name";
    return host_name_fault(host.substr(at + 1));
}

// Why line is neither blank nor a host with its settings, "" when it is
// one of those; *hosts counts a host.
std::string host_line_fault(const std::string& line, int* hosts) {
    const std::string text = line.substr(0, line.find('#'));
    const char* const blanks = " \t\r";
    size_t at = text.find_first_not_of(blanks);
    if (at == std::string::npos) return "";
    size_t end = std::min(text.find_first_of(blanks, at), text.size());
    const std::string fault = host_fault(text.substr(at, end - at));
    if (!fault.empty()) return fault;
    ++*hosts;
    // Settings: name=value, blanks allowed around '='; the name a word of
    // small letters, the value a number or a name, neither an option.
    for (at = text.find_first_not_of(blanks, end); at != std::string::npos; at = text.find_first_not_of(blanks, end)) {
        end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz_-", at);
        size_t value = end == std::string::npos ? end : text.find_first_not_of(blanks, end);
        bool setting = text[at] >= 'a' && text[at] <= 'z' && end != std::string::npos &&
                       value != std::string::npos && text[value] == '=';
        if (setting) value = text.find_first_not_of(blanks, value + 1);
        end = value == std::string::npos ? text.size() : std::min(text.find_first_of(blanks, value), text.size());
        setting = setting && value != std::string::npos && text[value] != '-' &&
                  text.substr(value, end - value).find_first_not_of(
                      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") == std::string::npos;
        if (!setting) {
            const size_t word_end = std::min(text.find_first_of(blanks, at), text.size());
            return "'" + shown(text.substr(at, std::max(end, word_end) - at)) + "' is not a setting (name=value)";
        }
    }
    return "";
}

// CORE_SUCCESS when every line of the host file is blank, a comment or a
// host, and there is a host; else the status after saying why not.
int check_host_file(const std::string& path) {
    std::unique_ptr<char[]> bytes(new char[HOSTFILE_BYTES]);
    size_t length = 0;
    bool plain = true;
    const int error = platform_read_plain_file(path.c_str(), bytes.get(), HOSTFILE_BYTES, &length, &plain);
    if (error == EFBIG) {
        say("the host file " + path + " holds more than " + size_text(HOSTFILE_BYTES) + ": it is no list of hosts");
        return CORE_BAD_USAGE;
    }
    if (error != 0) {
        say("cannot read the host file " + path + ": " + error_text(error));
        return CORE_BAD_USAGE;
    }
    if (!plain) {
        say("the host file " + path + " is not a plain file: mpirun could not read again what was checked");
        return CORE_BAD_USAGE;
    }
    const std::string text(bytes.get(), length);
    int hosts = 0;
    size_t start = 0;
    for (int number = 1; start < text.size(); ++number) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        const size_t nul = line.find('\0');
        const std::string fault = nul != std::string::npos ? "a host file holds no '\\x00'" : host_line_fault(line, &hosts);
        if (!fault.empty()) {
            say("host file " + path + ", line " + std::to_string(number) + ", '" + shown(line) + "': " + fault);
            return CORE_BAD_USAGE;
        }
        start = end + 1;
    }
    if (hosts == 0) {
        say("the host file " + path + " names no host");
        return CORE_BAD_USAGE;
    }
    return CORE_SUCCESS;
}

// The deadline the program keeps (the last --node-timeout, at least its
// floor of a second): what the links' keepalives must outlast. A value out
// of the program's range is refused here, in its words, as it would be
// there: the keepalives could not be timed from it.
int read_deadline(const std::vector<std::string>& arguments, double* deadline) {
    static const std::string OPTION = "--node-timeout";
    double seconds = MEMBW_SWEEP_NODE_TIMEOUT;
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string value;
        if (arguments[i] == OPTION && i + 1 < arguments.size()) value = arguments[i + 1];
        else if (arguments[i].rfind(OPTION + "=", 0) == 0) value = arguments[i].substr(OPTION.size() + 1);
        else continue;
        if (!parse_decimal(value, &seconds) || !(seconds >= MIN_NODE_TIMEOUT && seconds <= MAX_NODE_TIMEOUT)) {
            char range[64];
            std::snprintf(range, sizeof range, "from %.7g to %.7g", MIN_NODE_TIMEOUT, MAX_NODE_TIMEOUT);
            say(OPTION + ": '" + value + "' is not a number of seconds " + range + " (see " + CLUSTER_PROGRAM +
                " --help)");
            return CORE_BAD_USAGE;
        }
    }
    *deadline = std::max(1.0, seconds);
    return CORE_SUCCESS;
}

// ---- the command line ---------------------------------------------------------

// CORE_SUCCESS with *launch to run, -1 after --help or --version, or the
// status after saying why not.
int read_command_line(int argc, const char* const argv[], Launch* launch) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            return write_output(USAGE, LAUNCHER) == CORE_SUCCESS ? -1 : CORE_FAILURE;
        }
        if (argument == "--version") {
            return write_output(std::string(LAUNCHER) + " " + MEMBW_VERSION + "\n", LAUNCHER) == CORE_SUCCESS
                       ? -1
                       : CORE_FAILURE;
        }
        if (argument == "--print") {
            launch->print = true;
            continue;
        }
        if (argument == "--") {
            ++i;
            break;
        }
        if (argument.empty() || argument[0] != '-') break;
        std::string value;
        bool missing = false;
        if (option_value(argc, argv, &i, "--ranks-per-host", &value, &missing)) {
            char* end = nullptr;
            const long ranks = missing ? 0 : std::strtol(value.c_str(), &end, 10);
            const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
            if (missing || !digits || *end != '\0' || ranks < 1 || ranks > 1024) {
                say("--ranks-per-host: '" + value + "' is not a whole number from 1 to 1024");
                return CORE_BAD_USAGE;
            }
            launch->ranks_per_host = static_cast<int>(ranks);
        } else if (option_value(argc, argv, &i, "--ssh", &launch->ssh, &missing) ||
                   option_value(argc, argv, &i, "--mpirun", &launch->mpirun, &missing) ||
                   option_value(argc, argv, &i, "--program", &launch->program, &missing)) {
            if (missing) {
                say(argument + " needs a value (see membw-cluster --help)");
                return CORE_BAD_USAGE;
            }
        } else {
            say("'" + argument + "' is not an option of membw-cluster; name the host file first, then "
                "membw-sweep-mpi's options (see membw-cluster --help)");
            return CORE_BAD_USAGE;
        }
        if (launch->ssh.empty() || launch->mpirun.empty()) {
            say(argument + " needs a value (see membw-cluster --help)");
            return CORE_BAD_USAGE;
        }
    }
    if (i >= argc) {
        say("name the host file (see membw-cluster --help)");
        return CORE_BAD_USAGE;
    }
    launch->hostfile = argv[i++];
    const int refused = check_host_file(launch->hostfile);
    if (refused != CORE_SUCCESS) return refused;
    for (; i < argc; ++i) launch->arguments.push_back(argv[i]);
    const int bad_deadline = read_deadline(launch->arguments, &launch->deadline);
    if (bad_deadline != CORE_SUCCESS) return bad_deadline;
    if (launch->program.empty()) {
        char folder[4096];
        const int failure = platform_program_folder(folder, sizeof folder);
        launch->program = failure == 0 ? std::string(folder) + "/" + CLUSTER_PROGRAM : CLUSTER_PROGRAM;
    }
    return CORE_SUCCESS;
}

// The mpirun line. A link to a lost host is given up a couple of seconds
// after the deadline (so that the program names the host first): ssh's
// and the daemons' keepalives probe every second (or so) of silence.
std::vector<std::string> mpirun_line(const Launch& launch) {
    const double deadline = launch.deadline;
    const double silence = std::ceil(deadline) + 1.0;  // seconds of silence until a link is given up
    const int interval = static_cast<int>(std::ceil(silence / MOST_KEEPALIVE_PROBES));
    const int probes = static_cast<int>(std::ceil(silence / interval));
    const size_t first_word = launch.ssh.find(' ');
    const std::string ssh = launch.ssh.substr(0, first_word) +
                            " -o BatchMode=yes -o ConnectTimeout=" + std::to_string(SSH_CONNECT_TIMEOUT) +
                            " -o ServerAliveInterval=" + std::to_string(interval) +
                            " -o ServerAliveCountMax=" + std::to_string(probes) +
                            (first_word == std::string::npos ? std::string() : launch.ssh.substr(first_word));
    std::vector<std::string> line = {
        launch.mpirun, "--hostfile", launch.hostfile,
        "--map-by", "ppr:" + std::to_string(launch.ranks_per_host) + ":node",
        // Open MPI's slots (a host's cores, unless the host file says) do not
        // refuse the ranks: the program checks them against the processing
        // units each host lets it use, and refuses too many with status 2.
        "--oversubscribe",
        "--bind-to", "none", "--mca", "plm_rsh_agent", ssh,
        // Every daemon started by mpirun and talking to it alone: no daemon
        // relays another's messages, so one lost host loses no other.
        "--mca", "plm_rsh_no_tree_spawn", "1", "--mca", "routed", "direct",
        "--mca", "oob_tcp_keepalive_time", "1", "--mca", "oob_tcp_keepalive_intvl", std::to_string(interval),
        "--mca", "oob_tcp_keepalive_probes", std::to_string(probes), launch.program};
    line.insert(line.end(), launch.arguments.begin(), launch.arguments.end());
    return line;
}

std::string quoted(const std::string& word) {
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                "-_./:=,+@%") == std::string::npos)
        return word;
    std::string text = "'";
    for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// What the job writes to standard error, passed on as it comes, each line
// looked at once complete: after the program's notice of a lost host,
// nothing more (mpirun's own account of the abort, another rank's view).
struct Relay {
    std::string line;     // the current line, up to LINE_BYTES
    bool lost = false;    // the notice was seen
    int output_error = 0;  // of the first write of its standard output that failed
};

bool is_notice(const std::string& line) {
    const size_t start = line.rfind('\r');  // a progress line erased before it
    const std::string text = start == std::string::npos ? line : line.substr(start + 1);
    return text.rfind(std::string(CLUSTER_PROGRAM) + ": " + NO_ANSWER, 0) == 0;
}

void relay(Relay* state, const char* bytes, size_t n) {
    size_t from = 0;
    for (size_t i = 0; i < n && !state->lost; ++i) {
        if (bytes[i] != '\n') {
            if (state->line.size() < LINE_BYTES) state->line += bytes[i];
            continue;
        }
        (void)platform_write(PLATFORM_ERROR, bytes + from, i + 1 - from);
        from = i + 1;
        state->lost = is_notice(state->line);
        state->line.clear();
    }
    if (!state->lost && from < n) (void)platform_write(PLATFORM_ERROR, bytes + from, n - from);
}

// What the job wrote, passed on: its standard error through the relay, its
// standard output as it comes, until a write of it fails (said at once;
// the rest is dropped, and the run has failed).
void pass_on(Relay* state, PlatformChannel channel, const char* bytes, size_t n) {
    if (channel == PLATFORM_ERROR) {
        relay(state, bytes, n);
        return;
    }
    if (state->output_error != 0) return;
    state->output_error = platform_write(PLATFORM_OUTPUT, bytes, n);
    if (state->output_error != 0) say("cannot write standard output: " + error_text(state->output_error));
}

// Passes on what the job writes within milliseconds; false once every
// writer of its standard output and error has closed them.
bool take_from(PlatformJob* job, Relay* state, int milliseconds) {
    char buffer[4096];
    PlatformChannel channel = PLATFORM_ERROR;
    const long got = platform_read_job(job, &channel, buffer, sizeof buffer, milliseconds);
    if (got > 0) pass_on(state, channel, buffer, static_cast<size_t>(got));
    return got >= 0;
}

int run_job(const Launch& launch) {
    const std::vector<std::string> line = mpirun_line(launch);
    if (launch.print) {
        std::string text;
        for (const std::string& word : line) text += (text.empty() ? "" : " ") + quoted(word);
        return write_output(text + "\n", LAUNCHER);
    }
    std::vector<const char*> argv;
    for (const std::string& word : line) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    // The table comes through this process: with nowhere to write it, the
    // job is not started.
    const int closed = platform_check_stream(STANDARD_OUTPUT);
    if (closed != 0) {
        say("cannot write standard output: " + error_text(closed));
        return CORE_FAILURE;
    }
    PlatformJob job{0, -1, -1};
    const int error = platform_start_job(argv.data(), &job);
    if (error != 0) {
        say("cannot start " + launch.mpirun + ": " + error_text(error));
        return CORE_FAILURE;
    }
    // A reader of this process's output that goes away must not end it
    // with the job left running (the job keeps the caller's dispositions).
    platform_take_over_standard_streams();
    Relay state;
    int status = CORE_FAILURE;
    bool ended = false;
    bool output_open = true;
    double lost_at = -1.0;
    bool terminated = false;
    for (;;) {
        output_open = take_from(&job, &state, 100) && output_open;  // once closed, a pause
        if (!ended) ended = platform_job_ended(&job, &status);
        if (state.lost && lost_at < 0.0) lost_at = seconds_now();
        if (ended && (!output_open || state.lost)) break;
        if (ended) {
            // mpirun is gone; what still holds its standard output or error
            // (an ssh, an orphaned rank) goes now.
            platform_end_job(&job, true);
            const double drained = seconds_now() + 0.2;
            while (output_open && seconds_now() < drained) output_open = take_from(&job, &state, 50);
            break;
        }
        if (lost_at >= 0.0) {
            const double waited = seconds_now() - lost_at;
            if (!terminated && waited > ENDING_GRACE) {
                platform_end_job(&job, false);
                terminated = true;
            }
            if (waited > ENDING_GRACE + KILLING_GRACE) {
                platform_end_job(&job, true);
                ended = platform_job_ended(&job, &status) || ended;
                break;
            }
        }
    }
    // Nothing of the job is left on this host.
    const double last = seconds_now() + LEFT_OVER_WAIT;
    while (platform_job_processes_left() && seconds_now() < last) {
        platform_end_job(&job, true);
        char dropped[4096];  // the job has ended
        PlatformChannel channel = PLATFORM_ERROR;
        (void)platform_read_job(&job, &channel, dropped, sizeof dropped, 20);
    }
    if (state.lost || !ended) return CORE_FAILURE;
    // The results were written, but not the table.
    if (state.output_error != 0 && (status == CORE_SUCCESS || status == SWEEP_SLOW_MACHINE)) return CORE_FAILURE;
    return status;
}

int launcher_main(int argc, const char* const argv[]) {
    Launch launch;
    const int status = read_command_line(argc, argv, &launch);
    if (status != CORE_SUCCESS) return status < 0 ? CORE_SUCCESS : status;
    const int job_status = run_job(launch);
    platform_end_by_passed_signal();  // an interrupted job: ended by its signal, as the job was
    return job_status;
}

}  // namespace

int main(int argc, char** argv) {
    platform_exit(static_cast<uint32_t>(launcher_main(argc, argv)));
}

/*
 * Turns a command line into a checked SweepOptions, or into a text to print instead.
 * parse_sweep_options calls parse_checked, which declares the options, lets CLI11 store the raw
 * values in a SweepArguments, answers --help, --version and --list, and then checks the values
 * against the machine's limits. The order matters: whether sizes are swept decides the default
 * thread count, and the sizes are checked against the thread counts. Failing checks put one
 * complaint into *text, and the caller's options are written only once every check has passed.
 */
#include "core/options.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "config.h"
#include "core/engine.h"
#include "core/results.h"
#include "core/texts.h"

namespace {

// The default size has a floor, the larger of this many doubles and CACHE_MULTIPLE times the
// last-level cache. The help of --size spells out both numbers, so they change together.
constexpr int64_t DEFAULT_ELEMENTS = 18901234;
constexpr int64_t CACHE_MULTIPLE = 4;
constexpr int64_t ELEMENT_BYTES = 8;
// The least share of an array a thread may get; check_sizes refuses sizes that leave less.
constexpr int64_t LINE_ELEMENTS = SWEEP_LINE_ELEMENTS;
// Used when --kernels is not given. The program's description and the help of --kernels name these
// four in words of their own.
const std::vector<SweepKernel> DEFAULT_KERNELS = {KERNEL_COPY, KERNEL_SCALE, KERNEL_ADD, KERNEL_TRIAD};

std::string lower(std::string text) {
    // tolower is undefined for a negative char, hence the cast: a byte above 127 may be negative
    // where char is signed.
    for (char& letter : text) letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    return text;
}

// The word --kernels takes for a kernel: its name in lower case ("copy",
// "mix:3:1"); the table's id is taken too.
std::string kernel_word(int kernel) {
    return lower(KERNEL_TABLE[kernel].name);
}

// The kernels' words, "copy, scale, ..., mix:0:1", for the help and complaints.
std::string kernel_ids(const char* separator) {
    std::string ids;
    for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel)
        ids += (kernel == 0 ? "" : separator) + kernel_word(kernel);
    return ids;
}

// "copy,triad,read", names in any case, or "all": into *kernels in the
// order given.
bool parse_kernel_list(const std::string& text, std::vector<SweepKernel>* kernels, std::string* complaint) {
    kernels->clear();
    if (lower(text) == "all") {
        for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel) kernels->push_back(static_cast<SweepKernel>(kernel));
        return true;
    }
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // An empty item, as after the comma in "copy,", is looked up like the others rather than
        // skipped.
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int found = -1;
        for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel)
            if (lower(item) == KERNEL_TABLE[kernel].id || lower(item) == kernel_word(kernel)) found = kernel;
        // A word that starts like a mix but is not in the table gets a complaint listing the mixes
        // that are, instead of the whole list of kernels.
        if (found < 0 && lower(item).compare(0, 4, "mix:") == 0) {
            std::vector<std::string> mixes;
            for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel)
                if (kernel_word(kernel).compare(0, 4, "mix:") == 0) mixes.push_back(kernel_word(kernel));
            std::string names;
            for (size_t i = 0; i < mixes.size(); ++i)
                names += (i == 0 ? "" : i + 1 == mixes.size() ? " or " : ", ") + mixes[i];
            *complaint = "'" + item + "' is not a mix of the table (mix:R:W, R arrays read and W written: " + names + ")";
            return false;
        }
        // "all" on its own has returned above, so here it is one item among several, as in
        // "copy,all".
        if (found < 0 && lower(item) == "all") {
            *complaint = "'" + text + "': all names every kernel and stands alone (list the kernels to run without it)";
            return false;
        }
        if (found < 0) {
            *complaint = "'" + item + "' is not a kernel (" + kernel_ids(", ") + ", or all)";
            return false;
        }
        // Compared by table index, so a kernel given once by its id and once by its name is also
        // found to be a repeat. The list is not sorted, because its order is the order of the run.
        if (std::find(kernels->begin(), kernels->end(), static_cast<SweepKernel>(found)) != kernels->end()) {
            *complaint = "'" + text + "' names " + kernel_word(found) + " twice";
            return false;
        }
        kernels->push_back(static_cast<SweepKernel>(found));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

// The help's list of kernels: "copy (c = a, 16 bytes), ...".
std::string kernel_help() {
    std::string text;
    for (int kernel = 0; kernel < SWEEP_KERNELS; ++kernel)
        text += (kernel == 0 ? "" : ", ") + kernel_word(kernel) + " (" + KERNEL_TABLE[kernel].formula +
                ", " + std::to_string(KERNEL_TABLE[kernel].bytes_per_element) + " bytes)";
    return text;
}

// The word --pattern takes for a pattern: "reverse", "stride:N".
std::string pattern_word(int pattern) {
    return std::string(PATTERN_TABLE[pattern].name) + (PATTERN_TABLE[pattern].steps ? ":N" : "");
}

// "forward, reverse, stride:N or random", for the complaints.
std::string pattern_words(const char* last) {
    std::string words;
    for (int pattern = 0; pattern < SWEEP_PATTERNS; ++pattern)
        words += (pattern == 0 ? "" : pattern + 1 == SWEEP_PATTERNS ? std::string(" ") + last + " " : ", ") +
                 pattern_word(pattern);
    return words;
}

// The help's list of patterns: "forward (walking each array from its
// start); ...; stride:N (every Nth element, N from 1 to ...; ...); ...".
std::string pattern_help() {
    std::string text;
    for (int pattern = 0; pattern < SWEEP_PATTERNS; ++pattern)
        text += (pattern == 0 ? "" : "; ") + pattern_word(pattern) + " (" + PATTERN_TABLE[pattern].description +
                (PATTERN_TABLE[pattern].steps ? ", N from 1 to " + std::to_string(MEMBW_SWEEP_MAX_STRIDE) +
                                                    "; rates count the bytes touched"
                                              : "") +
                ")";
    return text;
}

}  // namespace

// Matches each comma-separated item, in lower case, against PATTERN_TABLE. A pattern without steps
// must match its name exactly; one with steps needs "name:" and a number, so a bare "stride"
// matches neither branch and ends in the unknown-pattern complaint. "reverse,stride:8" gives two
// entries, the second with stride 8.
bool parse_pattern_list(const std::string& text, std::vector<AccessPattern>* patterns, std::string* complaint) {
    patterns->clear();
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item = lower(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        AccessPattern pattern;
        bool known = false;
        for (int kind = 0; kind < SWEEP_PATTERNS && !known; ++kind) {
            const PatternEntry& entry = PATTERN_TABLE[kind];
            const std::string step_word = std::string(entry.name) + ":";
            if (!entry.steps && item == entry.name) {
                pattern.kind = static_cast<SweepPattern>(kind);
                known = true;
            } else if (entry.steps && item.compare(0, step_word.size(), step_word) == 0) {
                const std::string digits = item.substr(step_word.size());
                const bool whole = !digits.empty() && digits.size() <= 9 &&
                                   digits.find_first_not_of("0123456789") == std::string::npos;
                // Nine digits at most keep stoll from throwing. Anything that is not such a number
                // becomes 0, which the range check below refuses, so "stride:12x" and "stride:0"
                // get the same complaint.
                const int64_t stride = whole ? std::stoll(digits) : 0;
                if (stride < 1 || stride > MEMBW_SWEEP_MAX_STRIDE) {
                    *complaint = "'" + item + "': N of " + entry.name + ":N is the elements from one access to the "
                                 "next, a whole number from 1 to " + std::to_string(MEMBW_SWEEP_MAX_STRIDE);
                    return false;
                }
                pattern.kind = static_cast<SweepPattern>(kind);
                pattern.stride = stride;
                known = true;
            }
        }
        if (!known) {
            *complaint = "'" + item + "' is not a pattern (" + pattern_words("or") + ")";
            return false;
        }
        // Kind and stride together make a repeat: stride:2,stride:4 are two patterns, while
        // stride:8,stride:08 name one twice.
        for (const AccessPattern& given : *patterns)
            if (given.kind == pattern.kind && given.stride == pattern.stride) {
                *complaint = "'" + text + "' names " + pattern_text(pattern) + " twice";
                return false;
            }
        patterns->push_back(pattern);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

// Reads digits and an optional unit in powers of 1024: "512M" is 512 << 20, or 536870912. *bytes
// is written only on success. A sign, a fraction or a space is refused, since the text must start
// with digits and go straight on to the unit.
bool parse_size(const std::string& text, int64_t* bytes) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Fifteen digits fit an int64_t, so stoll below cannot overflow.
    if (digits == 0 || digits > 15) return false;
    int64_t value = std::stoll(text.substr(0, digits));
    std::string unit = text.substr(digits);
    int shift = 0;
    if (unit == "B" || unit == "b") unit.clear();  // plain bytes
    if (!unit.empty()) {
        const char prefix = static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0])));
        const std::string rest = unit.substr(1);
        // K, KB and KiB all mean 1024 bytes. The prefix may be in either case but the rest may
        // not, so "kB" passes and "kib" is refused.
        if (rest != "" && rest != "iB" && rest != "B") return false;
        switch (prefix) {
        case 'K': shift = 10; break;
        case 'M': shift = 20; break;
        case 'G': shift = 30; break;
        case 'T': shift = 40; break;
        default: return false;
        }
    }
    // The limit is shifted down instead of the value up, so the test itself cannot overflow. For T
    // it is 2^50 >> 40 = 1024: "1024T" passes and "1025T" is refused.
    if (value == 0 || value > (INT64_C(1) << 50) >> shift) return false;
    *bytes = value << shift;
    return true;
}

// Walks the text by hand and calls strtod only when the whole of it has the expected shape. "2.5",
// ".5", "5." and "1e3" pass. "0x10" stops at the x, short of the end, and is refused; "." has no
// digit on either side.
bool parse_decimal(const std::string& text, double* value) {
    // digits [. digits] [e [+-] digits], with digits on one side of the
    // point at least: what strtod reads beyond that (hexadecimal, a sign,
    // leading spaces, inf, nan) is refused first.
    const auto digits_from = [&text](size_t at) {
        // find_first_not_of returns npos when the digits run to the end; min turns that into the
        // text's size, so at stays a valid position.
        return std::min(text.find_first_not_of("0123456789", at), text.size());
    };
    size_t at = digits_from(0);
    bool digits = at > 0;
    if (at < text.size() && text[at] == '.') {
        const size_t end = digits_from(at + 1);
        digits = digits || end > at + 1;
        at = end;
    }
    if (!digits) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        const size_t sign = at + 1 < text.size() && (text[at + 1] == '+' || text[at + 1] == '-') ? at + 2 : at + 1;
        // An exponent needs a digit of its own: in "1e" and "1e+" at does not move past sign, and
        // the text is refused.
        at = digits_from(sign);
        if (at == sign) return false;
    }
    // The shape is checked, not the magnitude: "1e999" passes and strtod makes it infinite, so a
    // caller needs an upper limit of its own.
    if (at != text.size()) return false;
    *value = std::strtod(text.c_str(), nullptr);
    return true;
}

namespace {

// A thread count of more than 9 digits, larger than any limit it is
// checked against.
constexpr long PAST_EVERY_LIMIT = 1000000000;

// "1,2,8", "1-16", "all", and mixtures such as "1,4-6": into *counts,
// sorted, without repeats.
bool parse_thread_list(const std::string& text, int all, std::vector<int>* counts, std::string* complaint) {
    counts->clear();
    // One count, the number passed as all, not every count up to it. Unlike the kernel list, the
    // word is taken in lower case only.
    if (text == "all") {
        counts->push_back(all);
        return true;
    }
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Without a dash, first is the whole item and last its copy, so "8" is the range 8 to 8.
        // "-4" leaves first empty and "1-2-3" leaves last as "2-3"; number refuses both.
        const size_t dash = item.find('-');
        const std::string first = item.substr(0, dash);
        const std::string last = dash == std::string::npos ? first : item.substr(dash + 1);
        const auto number = [](const std::string& digits, long* value) {
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
            // However many its digits, a count past every limit is one,
            // which the limit's own check then names.
            const std::string significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
            *value = significant.size() > 9 ? PAST_EVERY_LIMIT : significant.empty() ? 0 : std::stol(significant);
            return true;
        };
        long low;
        long high;
        if (!number(first, &low) || !number(last, &high)) {
            *complaint = "'" + text + "' is not a thread list (for example 1,2,8 or 1-16 or all)";
            return false;
        }
        if (low < 1 || high < low) {
            *complaint = "'" + text + "': thread counts start at 1 and ranges go upwards";
            return false;
        }
        // Checked before the loop below fills the vector, so a slip such as 1-900000000 does not
        // use up memory; one item adds at most 65537 counts.
        if (high - low > 65536) {
            *complaint = "'" + text + "': too many thread counts";
            return false;
        }
        for (long n = low; n <= high; ++n) counts->push_back(static_cast<int>(n));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Callers rely on the ascending order: they take back() for the largest count. Overlapping
    // items such as "1-4,2" also fall together here.
    std::sort(counts->begin(), counts->end());
    counts->erase(std::unique(counts->begin(), counts->end()), counts->end());
    return true;
}

// A check of one option's value that complains in our own words; it adds
// nothing to the help text.
CLI::Validator whole_number(int low, int high) {
    return CLI::Validator(
        [low, high](std::string& value) {
            // CLI11 takes an empty string from a validator as accepted and anything else as the
            // complaint. The limit of nine digits keeps stol from throwing, and a sign or a space
            // is not a digit.
            const bool digits = !value.empty() && value.size() <= 9 &&
                                value.find_first_not_of("0123456789") == std::string::npos;
            if (digits && std::stol(value) >= low && std::stol(value) <= high) return std::string();
            return "'" + value + "' is not a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high);
        },
        "");
}

}  // namespace

// Starts from the larger of the floor and DEFAULT_MEMORY_BYTES, then shrinks towards the floor if
// memory is short. With a 32 MiB cache, cache_elements is 16777216, below DEFAULT_ELEMENTS, so the
// floor is 18901234 * 8 = 151209872 bytes. A cache size of 0 likewise leaves DEFAULT_ELEMENTS to
// decide. cut may be null.
int64_t default_array_bytes(int64_t last_level_cache_bytes, uint64_t available_memory_bytes, bool* cut) {
    const int64_t cache_elements = (CACHE_MULTIPLE * last_level_cache_bytes + ELEMENT_BYTES - 1) / ELEMENT_BYTES;
    const int64_t floor = std::max(DEFAULT_ELEMENTS, cache_elements) * ELEMENT_BYTES;
    int64_t bytes = std::max(floor, DEFAULT_MEMORY_BYTES);
    if (cut != nullptr) *cut = false;
    // Free memory of 0 means it is not known, and the size stays. A size already at the floor has
    // nothing to give up.
    if (available_memory_bytes > 0 && bytes > floor &&
        static_cast<double>(region_bytes(bytes)) > DEFAULT_MEMORY_SHARE * static_cast<double>(available_memory_bytes)) {
        // Whole MiB of each array, of the three arrays' share of free memory.
        const int64_t fits = static_cast<int64_t>(DEFAULT_MEMORY_SHARE * static_cast<double>(available_memory_bytes) / 3.0) /
                             (INT64_C(1) << 20) * (INT64_C(1) << 20);
        // The floor wins even when it does not fit in memory; check_sizes then compares the need
        // with the free memory and complains.
        bytes = std::max(floor, fits);
        if (cut != nullptr) *cut = bytes < DEFAULT_MEMORY_BYTES;
    }
    return bytes;
}

// Powers of two below cores, then cores itself: 6 gives 1, 2, 4, 6 and 8 gives 1, 2, 4, 8, without
// a repeat. A count of 0 still gives 1. The list ascends, as parse_thread_list's does.
std::vector<int> default_thread_counts(int cores) {
    std::vector<int> counts;
    for (int n = 1; n < cores; n *= 2) counts.push_back(n);
    counts.push_back(std::max(cores, 1));
    return counts;
}

bool no_assignment_without_value(CLI::App* app, int argc, const char* const argv[], std::string* text) {
    // "--size=" gives the option no value; left to the parser, it would take
    // the next argument for it and blame that one.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Whatever follows a bare "--" is no option, even if it looks like one.
        if (argument == "--") break;
        // The first '=' must also be the last character, so "--name=x=" has a value and passes. A
        // name the app does not know is left to the parser, which has its own complaint for it.
        if (argument.size() > 3 && argument.compare(0, 2, "--") == 0 && argument.back() == '=' &&
            argument.find('=') == argument.size() - 1 &&
            app->get_option_no_throw(argument.substr(0, argument.size() - 1)) != nullptr) {
            *text = argument.substr(0, argument.size() - 1) + ": no value given";
            return false;
        }
    }
    return true;
}

// Runs after the parse and catches an empty argument, as in --size "". It matters because
// check_sizes takes an empty text for an option not given and would quietly use the default.
bool no_empty_value(const CLI::App& app, std::string* text) {
    // An empty value is no value, never the default.
    for (const CLI::Option* option : app.get_options()) {
        if (option->count() == 0) continue;
        for (const std::string& result : option->results()) {
            if (!result.empty()) continue;
            *text = option->get_name() + ": no value given";
            return false;
        }
    }
    return true;
}

// The values and the complaint are captured by copy, as the validator outlives this call. The
// match is exact and heeds case. The complaint follows the quoted value: "'x' is not spread,
// compact or none".
CLI::Validator one_of(std::vector<std::string> values, std::string complaint) {
    return CLI::Validator(
        [values, complaint](std::string& value) {
            return std::find(values.begin(), values.end(), value) != values.end() ? std::string()
                                                                                   : "'" + value + "' " + complaint;
        },
        "");
}

OptionsOutcome parse_command_line(CLI::App* app, int argc, const char* const argv[], const char* version,
                                  std::string* text) {
    if (!no_assignment_without_value(app, argc, argv, text)) return OPTIONS_BAD;
    std::vector<std::string> arguments;
    // CLI11's parse of a vector takes the arguments from the back, so they go in reversed, without
    // the program's name.
    for (int i = argc - 1; i >= 1; --i) arguments.push_back(argv[i]);
    try {
        // CLI11 reports help and version as exceptions derived from ParseError, so their handlers
        // must stand before the general one, or a request for help would come out as a bad command
        // line.
        app->parse(arguments);
    } catch (const CLI::CallForHelp&) {
        *text = app->help();
        if (text->empty() || text->back() != '\n') *text += "\n";
        return OPTIONS_ANSWERED;
    } catch (const CLI::CallForVersion&) {
        *text = app->get_name() + " " + version + "\n";
        return OPTIONS_ANSWERED;
    } catch (const CLI::ParseError& error) {
        *text = error.what();
        while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
        // A complaint stays on one line, so that the advice parse_sweep_options appends follows it
        // directly.
        std::replace(text->begin(), text->end(), '\n', ' ');
        return OPTIONS_BAD;
    }
    return OPTIONS_RUN;
}

namespace {

// The widths of this build's processor family, after the WIDTH_CHOICES
// that choose one.
constexpr size_t WIDTH_CHOICES = 2;
std::vector<std::string> isa_choices() {
    const uint32_t built = kernel_isas_supported(~UINT32_C(0));  // every feature: the widths that have loops
    // These words must stay in front and number WIDTH_CHOICES: parse_isa skips that many to reach
    // the widths proper.
    std::vector<std::string> choices = {"auto", "widest"};
    for (int isa = 0; isa < KERNEL_ISAS; ++isa)
        if ((built >> isa & 1) != 0) choices.push_back(KERNEL_ISA_TABLE[isa].name);
    return choices;
}

std::string isa_list() {
    std::string list;
    for (const std::string& choice : isa_choices()) list += (list.empty() ? "" : "|") + choice;
    return list;
}

}  // namespace

// narrower changes the help text alone: whether a narrower width may be tried is for parse_isa and
// its caller. No check is attached, as parse_isa does it later. Adding 0.5 rounds the margin to
// the nearest percent: 0.29 * 100 falls just short of 29 in binary and would otherwise print 28.
CLI::Option* add_isa_option(CLI::App* app, uint32_t isas, std::string* isa_text, bool narrower) {
    const std::string widest = "the widest this processor has (here " + isa_names(isas) + ")";
    return app
        ->add_option("--isa", *isa_text,
                     isa_list() + ": the loops' vector width; " +
                         (narrower ? "widest: " + widest +
                                         "; auto: that width, but for each kernel and point a narrower one if "
                                         "short trials find it at least " +
                                         std::to_string(static_cast<int>(MEMBW_SWEEP_NARROWER_MARGIN * 100 + 0.5)) +
                                         " % faster there (some processors store or stream wide vectors at a "
                                         "lower rate); each result names the width it ran"
                                   : "auto and widest: " + widest) +
                         " (default auto)")
        ->type_name("ISA");
}

// auto and widest choose the same width and differ only in *narrower_if_faster, which may be null
// for a caller with no use for it. It is written before the checks, so it can change even when the
// result is false.
bool parse_isa(const std::string& isa_text, uint32_t isas, KernelIsa* isa, bool* narrower_if_faster,
               std::string* text) {
    if (narrower_if_faster != nullptr) *narrower_if_faster = lower(isa_text) == "auto";
    if (lower(isa_text) == "auto" || lower(isa_text) == "widest") {
        *isa = widest_isa(isas);
        if (*isa == KERNEL_ISAS) {
            *text = "this processor runs none of the loops' vector widths";
            return false;
        }
        return true;
    }
    const std::vector<std::string> choices = isa_choices();
    // First whether this build has the width, then, below, whether the processor does: the two
    // cases get different complaints.
    if (std::find(choices.begin() + WIDTH_CHOICES, choices.end(), lower(isa_text)) == choices.end()) {
        *text = "--isa '" + isa_text + "' is not " + isa_list();
        return false;
    }
    // The loop needs no bound: the word was just found among isa_choices, whose widths are names
    // from this same table.
    int found = 0;
    while (lower(isa_text) != KERNEL_ISA_TABLE[found].name) ++found;
    // Bit i of isas stands for entry i of the table. With isas 0b011 and found 2, the shift leaves
    // 0 and the width is refused.
    if ((isas >> found & 1) == 0) {
        *text = "--isa " + lower(isa_text) + ": this processor has only " + isa_names(isas);
        return false;
    }
    *isa = static_cast<KernelIsa>(found);
    return true;
}

namespace {

// The arrays of a KernelArrays set: ["a", "c"].
nlohmann::ordered_json array_names(unsigned arrays) {
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (const auto& [bit, name] : {std::pair<unsigned, const char*>{ARRAY_A, "a"}, {ARRAY_B, "b"}, {ARRAY_C, "c"}})
        if ((arrays & bit) != 0) names.push_back(name);
    return names;
}

// ordered_json keeps the keys in the order written here, where the plain json type would sort them
// by name.
nlohmann::ordered_json kernels_list() {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const KernelEntry& kernel : KERNEL_TABLE)
        list.push_back({{"id", kernel.id},
                        {"name", kernel.name},
                        {"formula", kernel.formula},
                        {"reads", array_names(kernel.reads)},
                        {"writes", array_names(kernel.writes)},
                        {"bytes_per_element", kernel.bytes_per_element},
                        {"kind", kernel.kind == KIND_SUMS ? "sums" : "stores"}});
    return list;
}

// Lists the whole table, including widths this build has no loops for. runs needs both the loops
// and the processor: with built 0b011 and isas 0b111, the third width has built false and runs
// false.
nlohmann::ordered_json widths_list(uint32_t isas) {
    const uint32_t built = kernel_isas_supported(~UINT32_C(0));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int isa = 0; isa < KERNEL_ISAS; ++isa)
        list.push_back({{"name", KERNEL_ISA_TABLE[isa].name},
                        {"vector_bytes", KERNEL_ISA_TABLE[isa].vector_bytes},
                        {"streams", KERNEL_ISA_TABLE[isa].streams},
                        {"built", (built >> isa & 1) != 0},
                        {"runs", ((built & isas) >> isa & 1) != 0}});
    return list;
}

// Every option --help shows (a hidden one, of no group, is left out).
nlohmann::ordered_json options_list(const CLI::App& app) {
    // Read from the app itself, so options an extension added appear, and --matrix and
    // --until-clean are missing where they were not declared.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_group().empty()) continue;
        nlohmann::ordered_json names = nlohmann::ordered_json::array();
        for (const std::string& name : option->get_snames()) names.push_back("-" + name);
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
        // A flag has no value: null.
        nlohmann::ordered_json value;
        if (!option->get_type_name().empty()) value = option->get_type_name();
        list.push_back({{"names", names}, {"value", value}, {"help", option->get_description()}});
    }
    return list;
}

}  // namespace

namespace {

// The word of each list --list offers, ListWhat's bit i the word i.
constexpr int LISTS = 4;
// The order is that of the bits. A new word also needs a branch in list_answer, whose last branch
// answers with the options for any word it does not name.
constexpr const char* LIST_WORDS[LISTS] = {"kernels", "widths", "patterns", "options"};

// Bits beyond LISTS are ignored; 0b1001 gives "kernels" and "options".
std::vector<std::string> list_choices(unsigned lists) {
    std::vector<std::string> words;
    for (int what = 0; what < LISTS; ++what)
        if ((lists >> what & 1) != 0) words.push_back(LIST_WORDS[what]);
    return words;
}

nlohmann::ordered_json patterns_list() {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int pattern = 0; pattern < SWEEP_PATTERNS; ++pattern)
        list.push_back({{"name", PATTERN_TABLE[pattern].name},
                        {"word", pattern_word(pattern)},
                        {"steps", PATTERN_TABLE[pattern].steps},
                        {"own_loops", !PATTERN_TABLE[pattern].walks},
                        {"description", PATTERN_TABLE[pattern].description}});
    return list;
}

// "kernels | widths | options" of the lists a program offers, with
// separator between them (and last before the last).
std::string list_words(unsigned lists, const char* separator, const char* last) {
    const std::vector<std::string> words = list_choices(lists);
    std::string text;
    // The first word gets no separator even when it is also the last. Three words with ", " and "
    // or " read "kernels, widths or options".
    for (size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? last : separator) + words[i];
    return text;
}

}  // namespace

// The check lets through only the words of the lists offered, so list_answer can use the word as a
// key without looking at it again.
CLI::Option* add_list_option(CLI::App* app, unsigned lists, std::string* list_text) {
    return app
        ->add_option("--list", *list_text,
                     list_words(lists, " | ", " | ") + ": print this build's " + list_words(lists, ", ", " or ") +
                         " as JSON and exit")
        ->type_name("WHAT")
        ->check(one_of(list_choices(lists), "is not " + list_words(lists, ", ", " or ")));
}

// False means --list was not given and the caller carries on. The answer is one JSON object whose
// last key is the list's own word. It comes before the sweep's checks, so a size that does not fit
// this machine does not keep the list from being printed.
bool list_answer(const CLI::App& app, const std::string& list_text, uint32_t isas, std::string* text) {
    if (app.count("--list") == 0) return false;
    nlohmann::ordered_json document;
    document["schema_version"] = RESULTS_SCHEMA_VERSION;
    document["program"] = app.get_name();
    document["version"] = SWEEP_VERSION;
    document[list_text] = list_text == "kernels"    ? kernels_list()
                          : list_text == "widths"   ? widths_list(isas)
                          : list_text == "patterns" ? patterns_list()
                                                    : options_list(app);
    *text = document.dump(2) + "\n";
    return true;
}

namespace {

// The command line's values as given, before they are checked.
struct SweepArguments {
    // The texts without a default here stay empty when their option is not given, and the checks
    // use that or app.count to tell. The defaults that are set here are repeated in words in the
    // help texts.
    std::string threads;
    std::string bind = "spread";
    std::string size;
    std::string sizes;
    int reps = 10;
    std::string stores = "plain";
    std::string kernels;
    std::string isa = "auto";
    std::string pattern = "forward";
    bool matrix = false;
    std::string until_clean;
    ResultPaths results;
    std::string list;
};

// The options into app, their values into *given.
void declare_sweep_options(CLI::App* app, uint32_t isas, const OptionsExtension* extension, SweepArguments* given) {
    // CLI11 writes through references into *given during the parse, so *given must outlive app's
    // use. Checks that need only the word are attached here; those that need the machine's limits
    // or another option follow after the parse.
    app->set_help_flag("-h,--help", "Print this help and exit");
    app->set_version_flag("-V,--version", std::string(SWEEP_PROGRAM) + " " + SWEEP_VERSION);
    app->add_option("-t,--threads", given->threads,
                    "Thread counts: 1,2,8 | 1-16 | all (default 1, 2, 4, ... up to the core count, and the core count)")
        ->type_name("LIST");
    app->add_option("-b,--bind", given->bind,
                    "spread: one thread per core, over the memory domains first; compact: fill one domain's "
                    "cores, then the next; none: threads unpinned (default spread)")
        ->type_name("POLICY")
        ->check(one_of({"spread", "compact", "none"}, "is not spread, compact or none"));
    CLI::Option* size = app->add_option("-s,--size", given->size,
                                        "Bytes of each array, with K, M, G (powers of 1024), e.g. 512M (default: "
                                        "1 GiB, or 4 times the last-level cache if more; less only where free "
                                        "memory requires it, never below that floor or 18901234 doubles)")
                            ->type_name("BYTES");
    CLI::Option* sizes = app->add_option("--sizes", given->sizes,
                                         "Sweep each array's size from FROM to TO, doubling (e.g. 32K:1G), at one "
                                         "thread count (default all cores)")
                             ->type_name("FROM:TO");
    // The parser itself refuses the two together, so check_sizes can take one branch without
    // looking at the other.
    size->excludes(sizes);
    // The matrix is one process's: a build spanning several has none.
    if (extension == nullptr || extension->one_process)
        app->add_flag("--matrix", given->matrix,
                      "The domain matrix: a thread on every core of each memory domain over arrays bound to each "
                      "domain's memory, one cell per pair, each running --kernels' kernels")
            ->excludes(sizes);
    // Every process would have to agree to measure a span again.
    if (extension == nullptr || extension->one_process)
        app->add_option("--until-clean", given->until_clean,
                        "Where a point's passes were disturbed (another task on its processors, the hypervisor's "
                        "steal), measure them again until clean, within SECONDS in all for the run; a point still "
                        "disturbed then stays marked (default 0: each measured once)")
            ->type_name("SECONDS");
    app->add_option("-r,--reps", given->reps,
                    "Timed passes per point, 1 to " + std::to_string(MEMBW_SWEEP_MAX_REPS) + " (default 10)")
        ->type_name("N")
        ->check(whole_number(1, MEMBW_SWEEP_MAX_REPS));
    app->add_option("--stores", given->stores,
                    "plain | nt | plain,nt: nt runs the kernels with non-temporal stores, as rows of their own "
                    "(default plain)")
        ->type_name("KIND")
        ->check(one_of({"plain", "nt", "plain,nt", "nt,plain"}, "is not plain, nt or plain,nt"));
    app->add_option("-k,--kernels", given->kernels,
                    "Kernels, in the order they run, or all: " + kernel_help() + " (default copy,scale,add,triad)")
        ->type_name("LIST");
    add_isa_option(app, isas, &given->isa, true);
    app->add_option("--pattern", given->pattern,
                    "How the kernels walk the arrays, one or more with commas, each a set of rows of its own: " +
                        pattern_help() + " (default " + PATTERN_TABLE[PATTERN_FORWARD].name + ")")
        ->type_name("LIST");
    // Without an extension every result format is offered; with one, those it names.
    add_format_options(app, extension != nullptr ? extension->formats : EVERY_FORMAT, &given->results);
    add_list_option(app, LIST_KERNELS | LIST_WIDTHS | LIST_PATTERNS | LIST_OPTIONS, &given->list);
    app->footer("Exit status: 0 success; 1 run-time failure (the arrays' check, memory, a result file); "
                "2 bad command line.");
}

// --kernels, --isa and --threads into *parsed; false with the complaint in
// *text.
bool check_kernels_and_threads(const CLI::App& app, const SweepArguments& given, const MachineLimits& limits,
                               SweepOptions* parsed, std::string* text) {
    // The list parsers complain without naming the option, so its name is put in front here.
    // parse_isa writes a full complaint and gets *text directly.
    std::string complaint;
    if (app.count("--kernels") == 0) {
        parsed->kernels = DEFAULT_KERNELS;
    } else if (!parse_kernel_list(given.kernels, &parsed->kernels, &complaint)) {
        *text = "--kernels " + complaint;
        return false;
    }
    if (!parse_isa(given.isa, limits.isas, &parsed->isa, &parsed->narrower_if_faster, text)) return false;
    if (!parse_pattern_list(given.pattern, &parsed->patterns, &complaint)) {
        *text = "--pattern " + complaint;
        return false;
    }
    // Asks whether the option was given, not what it says: the default is "forward" too, so the
    // text cannot tell. An explicit --pattern forward is refused as well.
    if (given.matrix && app.count("--pattern") > 0) {
        *text = "--matrix walks the arrays forward: it takes no --pattern";
        return false;
    }
    if (app.count("--threads") == 0) {
        // A sweep of sizes runs at one thread count, so its default is all cores rather than the
        // doubling list. parsed->size_sweep must therefore be set before this call.
        parsed->thread_counts = parsed->size_sweep ? std::vector<int>{std::max(limits.cores, 1)}
                                                   : default_thread_counts(limits.cores);
    } else if (!parse_thread_list(given.threads, limits.cores, &parsed->thread_counts, &complaint)) {
        *text = "--threads " + complaint;
        return false;
    }
    const int most_threads = parsed->thread_counts.back();
    // Pinned threads are held to the number of processing units, while unpinned ones are held only
    // to MEMBW_SWEEP_MAX_THREADS below. The largest count is enough to test, since the list
    // ascends.
    if (parsed->bind != BIND_NONE && most_threads > limits.processing_units) {
        *text = "--threads " + given.threads + ": more than the " +
                plural(limits.processing_units, "processing unit", "processing units") +
                " threads can be pinned to here (--bind none runs more, unpinned)";
        return false;
    }
    if (most_threads > MEMBW_SWEEP_MAX_THREADS) {
        *text = "--threads " + given.threads + ": at most " + std::to_string(MEMBW_SWEEP_MAX_THREADS) + " threads";
        return false;
    }
    return true;
}

// --sizes' FROM:TO into the doubling sizes of *bytes.
bool parse_size_range(const SweepArguments& given, const SweepOptions& parsed, std::vector<int64_t>* bytes,
                      std::string* text) {
    // Relies on the thread counts being settled already. The default is a single count, so this
    // complaint comes from an explicit --threads.
    if (parsed.thread_counts.size() != 1) {
        *text = "--sizes sweeps the size at one thread count, but --threads " + given.threads + " names " +
                std::to_string(parsed.thread_counts.size());
        return false;
    }
    const size_t colon = given.sizes.find(':');
    int64_t from;
    int64_t to;
    if (colon == std::string::npos || !parse_size(given.sizes.substr(0, colon), &from) ||
        !parse_size(given.sizes.substr(colon + 1), &to)) {
        *text = "--sizes '" + given.sizes + "' is not FROM:TO with sizes such as 32K:1G";
        return false;
    }
    if (from > to) {
        *text = "--sizes " + given.sizes + ": FROM is larger than TO";
        return false;
    }
    // Stops short of TO and adds it afterwards, so TO is in the list exactly once even when
    // doubling misses it: 32K:100K gives 32K, 64K, 100K, and 32K:32K gives one size.
    for (int64_t size = from; size < to; size *= 2) bytes->push_back(size);
    bytes->push_back(to);
    return true;
}

// --size or --sizes (or the default) into parsed->array_bytes, checked
// against the threads and the free memory.
bool check_sizes(const SweepArguments& given, const MachineLimits& limits, SweepOptions* parsed, std::string* text) {
    if (parsed->size_sweep) {
        if (!parse_size_range(given, *parsed, &parsed->array_bytes, text)) return false;
    } else if (!given.size.empty()) {
        int64_t bytes;
        if (!parse_size(given.size, &bytes)) {
            *text = "--size '" + given.size + "' is not a size (bytes, or a number with K, M, G or T, powers of 1024)";
            return false;
        }
        parsed->array_bytes.push_back(bytes);
    } else {
        parsed->array_bytes.push_back(
            default_array_bytes(limits.last_level_cache_bytes, limits.available_memory_bytes, &parsed->size_cut_to_memory));
    }
    // Rounds down: 1001 bytes become 1000. A size below 8 becomes 0, which the check against the
    // threads refuses.
    for (int64_t& bytes : parsed->array_bytes) bytes -= bytes % ELEMENT_BYTES;  // whole doubles
    // Sizes that round to the same whole doubles are one point.
    parsed->array_bytes.erase(std::unique(parsed->array_bytes.begin(), parsed->array_bytes.end()),
                              parsed->array_bytes.end());
    const std::string size_given = parsed->size_sweep ? "--sizes " + given.sizes : "--size " + given.size;
    const int most_threads = parsed->thread_counts.back();
    // The smallest size against the most threads is the tightest case; if it passes, the other
    // combinations do too.
    if (parsed->array_bytes.front() / ELEMENT_BYTES < LINE_ELEMENTS * most_threads) {
        *text = size_given + ": too small for " + plural(most_threads, "thread", "threads") + " (each needs at least " +
                std::to_string(LINE_ELEMENTS * ELEMENT_BYTES) + " bytes of every array)";
        return false;
    }
    // The largest size decides, as the sizes ascend. Free memory of 0 means not known, and then
    // nothing is refused.
    const uint64_t needed = region_bytes(parsed->array_bytes.back());
    if (limits.available_memory_bytes > 0 && needed > limits.available_memory_bytes) {
        *text = (given.size.empty() && given.sizes.empty() ? std::string("the default size") : size_given) +
                ": the three arrays need " + size_text(needed) + ", more than the " +
                size_text(limits.available_memory_bytes) +
                memory_room_text(limits.memory_bound, limits.memory_limit_bytes);
        return false;
    }
    return true;
}

// The whole check; *program is the program's name for the advice that ends
// a complaint.
OptionsOutcome parse_checked(int argc, const char* const argv[], const MachineLimits& limits, SweepOptions* options,
                             std::string* text, const OptionsExtension* extension, std::string* program) {
    CLI::App app{"membw-sweep measures the memory bandwidth of the whole machine: the kernels (Copy, "
                 "Scale, Add and Triad unless --kernels says otherwise) on every core at the processor's "
                 "full vector width, threads pinned and data placed per memory domain, against the thread "
                 "count or the array size.",
                 SWEEP_PROGRAM};
    SweepArguments given;
    // The sweep's own options first, then the extension's. The name is read after both, so that a
    // name the extension gives the app appears in the advice.
    declare_sweep_options(&app, limits.isas, extension, &given);
    if (extension != nullptr) extension->add(&app, extension->context);
    *program = app.get_name();

    const OptionsOutcome parsed_outcome = parse_command_line(&app, argc, argv, SWEEP_VERSION, text);
    if (parsed_outcome != OPTIONS_RUN) return parsed_outcome;
    if (list_answer(app, given.list, limits.isas, text)) return OPTIONS_ANSWERED;

    // Filled as a local and copied to *options at the end, so a bad command line leaves the
    // caller's options as they were.
    SweepOptions parsed;
    parsed.bind = given.bind == "compact" ? BIND_COMPACT : given.bind == "none" ? BIND_NONE : BIND_SPREAD;
    parsed.reps = given.reps;
    // A value other than "nt" includes plain, and one other than "plain" includes nt. "plain,nt"
    // and "nt,plain" thus give the same list, plain first.
    if (given.stores != "nt") parsed.stores.push_back(STORES_PLAIN);
    if (given.stores != "plain") parsed.stores.push_back(STORES_NT);
    parsed.results = given.results;
    parsed.size_sweep = !given.sizes.empty();
    parsed.size_cut_to_memory = false;
    parsed.memory_bound = limits.memory_bound;
    parsed.matrix = given.matrix;
    // parse_decimal takes no sign, so the lower end needs no test. A number too large for a double
    // becomes infinite and fails the upper limit. When the option is not given, until_clean_s
    // keeps the value SweepOptions starts with.
    if (!given.until_clean.empty() &&
        (!parse_decimal(given.until_clean, &parsed.until_clean_s) || parsed.until_clean_s > MEMBW_SWEEP_MAX_UNTIL_CLEAN_S)) {
        *text = "--until-clean '" + given.until_clean + "' is not a number of seconds from 0 to " +
                std::to_string(MEMBW_SWEEP_MAX_UNTIL_CLEAN_S);
        return OPTIONS_BAD;
    }
    // Asks whether the options were given, since bind has a default and its text alone would not
    // tell.
    if (given.matrix && (app.count("--threads") > 0 || app.count("--bind") > 0)) {
        *text = "--matrix runs a thread on every core of each memory domain: it takes no --threads or --bind";
        return OPTIONS_BAD;
    }
    // The first check to fail writes the complaint and the rest do not run. Empty values are
    // refused before the checks that would read them as absent. check_sizes comes last because it
    // uses the thread counts that check_kernels_and_threads has filled in.
    if (!format_paths_given(app, given.results, text) || !no_empty_value(app, text) ||
        !check_kernels_and_threads(app, given, limits, &parsed, text) || !check_sizes(given, limits, &parsed, text))
        return OPTIONS_BAD;
    *options = parsed;
    return OPTIONS_RUN;
}

}  // namespace

OptionsOutcome parse_sweep_options(int argc, const char* const argv[], const MachineLimits& limits,
                                   SweepOptions* options, std::string* text, const OptionsExtension* extension) {
    std::string program = SWEEP_PROGRAM;
    const OptionsOutcome outcome = parse_checked(argc, argv, limits, options, text, extension, &program);
    // The advice goes on complaints only: the help, the version and the JSON of --list are printed
    // as they are. program starts as SWEEP_PROGRAM and parse_checked replaces it with the app's
    // name.
    if (outcome == OPTIONS_BAD) *text += " (see " + program + " --help)";
    return outcome;
}

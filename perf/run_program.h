// Running a program from a benchmark, its standard output read whole: what
// the benchmarks that compare membw's programs with their references share.
#ifndef MEMBW_PERF_RUN_PROGRAM_H
#define MEMBW_PERF_RUN_PROGRAM_H

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

// What ends a benchmark run early: one line for standard error.
struct Failure {
    std::string text;
};

// Runs a program, its standard output read whole; standard error passes
// through, so that its messages (and its progress line on a terminal) show.
// settings ("NAME=value") replace those variables of the environment.
inline std::string run_program(const std::vector<std::string>& arguments,
                               const std::vector<std::string>& settings = {}) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment(settings);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string text = *variable;
        bool overridden = false;
        for (const std::string& setting : settings)
            if (text.compare(0, setting.find('=') + 1, setting, 0, setting.find('=') + 1) == 0) overridden = true;
        if (!overridden) environment.push_back(text);
    }
    std::vector<char*> envp;
    for (const std::string& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

    int channel[2];
    if (pipe(channel) != 0) throw Failure{"cannot make a pipe: " + std::string(std::strerror(errno))};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, channel[0]);
    posix_spawn_file_actions_addclose(&actions, channel[1]);
    pid_t child;
    const int failure = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(channel[1]);
    if (failure != 0) {
        close(channel[0]);
        throw Failure{"cannot start " + arguments[0] + ": " + std::strerror(failure)};
    }
    std::string output;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(channel[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        output.append(buffer, static_cast<size_t>(got));
    }
    close(channel[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string command;
        for (const std::string& argument : arguments) command += (command.empty() ? "" : " ") + argument;
        throw Failure{command + (WIFEXITED(status) ? " ended with status " + std::to_string(WEXITSTATUS(status))
                                                   : " was ended by signal " + std::to_string(WTERMSIG(status)))};
    }
    return output;
}

#endif

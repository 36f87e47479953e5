/*
 * Starts a program with posix_spawn, its standard streams tied to files, waits for it and gathers
 * what it left behind. Because output goes to files and not pipes, the child can write any amount
 * without the parent having to read meanwhile. The child gets this process's environment with the
 * requested changes merged in. A program that cannot be started fails the calling test, while one
 * that overruns its limit is killed and only flagged in the result.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace dadeze::testing {

std::string read_whole_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    // A file that cannot be opened yields an empty string, just as an empty file does: the
    // insertion sets a fail bit and throws nothing.
    s << f.rdbuf();
    return s.str();
}

void write_whole_file(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

namespace {

// This process's environment with `changes` applied.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>> &changes) {
    std::vector<std::string> entries;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // An inherited variable named in `changes` is dropped whether it is to be set or removed,
        // so the child never sees the old value beside the new one. With LANG set to "C", the
        // inherited LANG entry is left out here and LANG=C is appended below.
        if (changes.count(entry.substr(0, entry.find('='))) == 0) entries.push_back(entry);
    }
    for (const auto &[name, value] : changes)
        if (value) entries.push_back(name + "=" + *value);
    return entries;
}

// Waits for `pid`, killing it once `timeout_seconds` (when not 0) have passed since `start`.
void wait_for(pid_t pid, int timeout_seconds, std::chrono::steady_clock::time_point start, int &status, rusage &usage,
              bool &timed_out) {
    if (timeout_seconds == 0) {
        ::wait4(pid, &status, 0, &usage);
        return;
    }
    // With WNOHANG, wait4 returns 0 while the child still runs. The 5 ms sleep between polls means
    // the measured time can exceed the real one by about that much.
    while (::wait4(pid, &status, WNOHANG, &usage) != pid) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(timeout_seconds)) {
            // The blocking wait4 after the kill reaps the child and fills in status and usage;
            // without it a zombie would remain and the caller would decode a status that was never
            // set.
            timed_out = true;
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

program_result run_program(const program_run &run) {
    static int counter = 0;
    // The process id keeps parallel test processes apart, and the counter keeps the calls within
    // one process apart.
    const std::string base =
        ::testing::TempDir() + "dadeze_program_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    const std::string out_path = run.stdout_path.empty() ? base + ".out" : run.stdout_path;
    const std::string err_path = base + ".err";
    std::vector<std::string> env_strings = environment_with(run.env);
    std::vector<char *> argv;
    for (const std::string &a : run.argv) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    // The pointers are taken only once env_strings is complete, since growing the vector could
    // move the strings. It has to stay unchanged until the spawn.
    for (std::string &e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, run.stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                     O_WRONLY | O_CREAT | (run.stdout_append ? O_APPEND : O_TRUNC), 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    program_result r;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // posix_spawn takes a path and does not search PATH. It returns the error number instead of
    // setting errno, which is why strerror is given `spawned`.
    const int spawned = posix_spawn(&pid, run.argv.at(0).c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot run " << run.argv.at(0) << ": " << std::strerror(spawned);
        r.err = "cannot run " + run.argv.at(0);
        return r;
    }
    int status = 0;
    rusage usage{};
    wait_for(pid, run.timeout_seconds, start, status, usage, r.timed_out);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child ended by SIGKILL, signal 9, reports 137, as a shell would show it.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.max_rss_kib = usage.ru_maxrss;
    // Output sent to a path of the caller's choosing stays there, and `out` remains empty.
    if (run.stdout_path.empty()) {
        r.out = read_whole_file(out_path);
        std::remove(out_path.c_str());
    }
    r.err = read_whole_file(err_path);
    std::remove(err_path.c_str());
    return r;
}

program_result run_program(const std::vector<std::string> &argv, const std::string &stdin_path,
                           const std::map<std::string, std::optional<std::string>> &env) {
    program_run run;
    run.argv = argv;
    run.stdin_path = stdin_path;
    run.env = env;
    return run_program(run);
}

}  // namespace dadeze::testing

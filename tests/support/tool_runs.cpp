/*
 * Runs the built tool as a child process with its streams tied to files, polls until it ends or
 * the time limit passes, and returns exit code, output and elapsed time. The environment is merged
 * first and the argument arrays built from it, since the spawn call takes bare pointers into those
 * strings. Nothing here fails a test: callers judge the result themselves.
 */
#include "support/tool_runs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char **environ;

namespace dadeze::testing {

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

tool_result run_dadeze(const tool_run &run) {
    static int counter = 0;
    const std::string base = std::filesystem::temp_directory_path().string() + "/dadeze_tool_run_" +
                             std::to_string(::getpid()) + "_" + std::to_string(counter++);
    const std::string out_path = run.stdout_path.empty() ? base + ".out" : run.stdout_path;
    const std::string err_path = base + ".err";
    const std::string tool = DADEZE_TOOL_PATH;

    std::vector<std::string> env_strings;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Variables named in run.env are skipped here and added again below only if they have a
        // value, so nullopt removes them and a new value leaves no duplicate.
        if (run.env.count(entry.substr(0, entry.find('='))) == 0) env_strings.push_back(entry);
    }
    for (const auto &[name, value] : run.env)
        if (value) env_strings.push_back(name + "=" + *value);
    std::vector<char *> argv{const_cast<char *>(tool.c_str())};
    for (const std::string &a : run.args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, run.stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                     O_WRONLY | O_CREAT | (run.stdout_append ? O_APPEND : O_TRUNC), 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    tool_result r;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // exit_code keeps its initial -1, which no finished child can produce, so a failed start
        // can be told from a failed run.
        r.err = "cannot run " + tool;
        return r;
    }
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        // A limit of 0 does not mean unlimited here: a child still running at the first check
        // would be killed.
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(run.timeout_seconds)) {
            // The blocking waitpid after the kill collects the final status, so exit_code becomes
            // 128 + 9 = 137.
            r.timed_out = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Only a captured run deletes its output file; one named by the caller is left for the test to
    // inspect.
    if (run.stdout_path.empty()) {
        r.out = slurp(out_path);
        std::remove(out_path.c_str());
    }
    r.err = slurp(err_path);
    std::remove(err_path.c_str());
    return r;
}

}  // namespace dadeze::testing

// Runs a program as a user runs it, without a shell, and collects its exit status, output, time
// and peak memory. One runner serves every test that starts the tool, iconv(1) or a driver.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dadeze::testing {

struct program_run {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::string stdin_path = "/dev/null";
    std::string stdout_path;                                // empty: captured into program_result::out
    bool stdout_append = false;                             // open stdout_path as ">>" does
    std::map<std::string, std::optional<std::string>> env;  // set, or with nullopt remove
    int timeout_seconds = 0;  // killed after this long, so that a run that blocks fails; 0: no limit
};

struct program_result {
    int exit_code = -1;  // 128 + signal when killed
    bool timed_out = false;
    double seconds = 0;
    long max_rss_kib = 0;
    std::string out, err;
};

program_result run_program(const program_run &run);

// The common case: `argv` with standard input from `stdin_path` and `env` on top of this
// process's environment.
program_result run_program(const std::vector<std::string> &argv, const std::string &stdin_path = "/dev/null",
                           const std::map<std::string, std::optional<std::string>> &env = {});

std::string read_whole_file(const std::string &path);
void write_whole_file(const std::string &path, const std::string &bytes);

}  // namespace dadeze::testing

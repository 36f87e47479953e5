// Runs the built dadeze tool as a user runs it, with a time limit, so that a test of a file that
// could block (a FIFO, a device) fails instead of hanging.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dadeze::testing {

struct tool_run {
    std::vector<std::string> args;
    std::string stdin_path = "/dev/null";
    std::string stdout_path;                                // empty: captured into tool_result::out
    bool stdout_append = false;                             // open stdout_path as ">>" does
    std::map<std::string, std::optional<std::string>> env;  // set, or with nullopt remove
    int timeout_seconds = 30;
};

struct tool_result {
    int exit_code = -1;  // 128 + signal when killed
    bool timed_out = false;
    double seconds = 0;
    std::string out, err;
};

tool_result run_dadeze(const tool_run &run);

}  // namespace dadeze::testing

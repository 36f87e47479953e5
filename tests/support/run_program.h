// Runs a program as a user runs it, without a shell, and collects its exit status and output.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dadeze::testing {

struct program_result {
    int exit_code = -1;  // 128 + signal when killed
    std::string out;
    std::string err;
};

// argv[0] is the program's path. Standard input comes from `stdin_path`; `env` sets (or, with
// nullopt, removes) variables on top of this process's environment.
program_result run_program(const std::vector<std::string> &argv, const std::string &stdin_path = "/dev/null",
                           const std::map<std::string, std::optional<std::string>> &env = {});

std::string read_whole_file(const std::string &path);
void write_whole_file(const std::string &path, const std::string &bytes);

}  // namespace dadeze::testing

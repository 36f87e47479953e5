// Subcommands of the `dadeze` tool. Each takes the arguments after its name and returns the exit
// status (0 success, 1 failure of the job, 2 usage error).
#pragma once

#include <string>
#include <vector>

namespace dadeze::cli {

using arguments = std::vector<std::string>;

int compile_command(const arguments &args);
int dump_command(const arguments &args);
int info_command(const arguments &args);
int convert_command(const arguments &args);
int list_command(const arguments &args);
int gconv_config_command(const arguments &args);
int version_command(const arguments &args);

}  // namespace dadeze::cli

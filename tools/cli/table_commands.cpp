// compile, dump and info (not yet built).
#include <cstdio>

#include "cli/commands.h"

namespace dadeze::cli {

int compile_command(const arguments &) {
    std::fprintf(stderr, "dadeze compile: not yet available\n");
    return 1;
}
int dump_command(const arguments &) {
    std::fprintf(stderr, "dadeze dump: not yet available\n");
    return 1;
}
int info_command(const arguments &) {
    std::fprintf(stderr, "dadeze info: not yet available\n");
    return 1;
}

}  // namespace dadeze::cli

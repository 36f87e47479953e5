// convert and list (not yet built).
#include <cstdio>

#include "cli/commands.h"

namespace dadeze::cli {

int convert_command(const arguments &) {
    std::fprintf(stderr, "dadeze convert: not yet available\n");
    return 1;
}
int list_command(const arguments &) {
    std::fprintf(stderr, "dadeze list: not yet available\n");
    return 1;
}

}  // namespace dadeze::cli

// Modifier string (not yet built: any non-empty modifier text is rejected).
#include "interface/modifiers.h"

#include <cstdlib>

namespace dadeze {

void build_option_list(option_values *values, option_record *records) {
    *values = option_values{};
    if (std::getenv("LC_DOSPATH") != nullptr) {
        values->path = 1;
        values->tilde = 1;
    }
    const option_record list[OPTION_COUNT + 1] = {
        {"map", parse_map, &values->map, nullptr, -1},
        {"sub", parse_sub, &values->sub, nullptr, -1},
        {"subchar", parse_subchar, &values->subchar, nullptr, -1},
        {"endian", parse_endian, &values->endian, nullptr, -1},
        {"path", parse_yes_no, &values->path, nullptr, -1},
        {"tilde", parse_yes_no, &values->tilde, nullptr, -1},
        {"all", parse_yes_no, &values->all, nullptr, -1},
        {nullptr, nullptr, nullptr, nullptr, -1},
    };
    for (size_t i = 0; i <= OPTION_COUNT; ++i) records[i] = list[i];
}

int parse_modifiers(const char *text, option_record *) { return (text == nullptr || *text == '\0') ? 0 : -1; }

int parse_map(const char *, void *) { return -1; }
int parse_sub(const char *, void *) { return -1; }
int parse_yes_no(const char *, void *) { return -1; }
int parse_endian(const char *, void *) { return -1; }
int parse_subchar(const char *, void *) { return -1; }

}  // namespace dadeze

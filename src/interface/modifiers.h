// The modifier string after "@" in a code-set name: a comma-separated list of key=value items.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dadeze {

inline constexpr size_t SUBCHAR_VALUE_TEXT = 36;
inline constexpr size_t MODIFIER_VALUE_MAX = 263;

// Substitution bytes as NUL-terminated text, and the byte count the subchar parser fills.
struct subchar_value {
    unsigned char bytes[SUBCHAR_VALUE_TEXT];
    int32_t count;
};
struct endian_pair {
    uint32_t first;   // from_ucs_order
    uint32_t second;  // to_ucs_order
};

using value_parser = int (*)(const char *value, void *target);

struct option_record {
    const char *keyword;  // null ends the list
    value_parser parser;
    void *target;
    const char *value;  // where the value text lies in the modifier text; null while absent
    int32_t value_len;  // -1 while absent
};

// Targets of one open, with their defaults.
struct option_values {
    int32_t map = 0;
    int32_t sub = 2;
    subchar_value subchar{};
    endian_pair endian{0, 0};
    int32_t path = 0;
    int32_t tilde = 0;
    int32_t all = 0;
};

inline constexpr size_t OPTION_COUNT = 7;

// Fills `records` (OPTION_COUNT + 1, the last with a null keyword) for `values`, setting the
// defaults first; LC_DOSPATH (present with any value) turns path and tilde on.
void build_option_list(option_values *values, option_record *records);
// Number of options given (0..7), or -1 when the text is rejected. The text may start with "@".
int parse_modifiers(const char *text, option_record *records);

int parse_map(const char *value, void *target);
int parse_sub(const char *value, void *target);
int parse_yes_no(const char *value, void *target);
int parse_endian(const char *value, void *target);
int parse_subchar(const char *value, void *target);

}  // namespace dadeze

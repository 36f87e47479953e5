// Modifier string: the grammar of key=value items, the option list and the value parsers.
#include "interface/modifiers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "dadeze/dadeze.h"
#include "interface/context.h"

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

namespace {

bool same_text(const char *text, size_t length, const char *keyword) {
    return std::strlen(keyword) == length && std::memcmp(text, keyword, length) == 0;
}

// The record whose keyword is exactly the key, or null.
option_record *find_option(option_record *records, const char *key, size_t key_length) {
    for (option_record *record = records; record->keyword != nullptr; ++record)
        if (same_text(key, key_length, record->keyword)) return record;
    return nullptr;
}

struct named_value {
    const char *name;
    int32_t value;
};

// Exact, case-sensitive match of the whole value against a list of accepted values.
int parse_choice(const char *value, void *target, const named_value *choices, size_t choice_count) {
    for (size_t i = 0; i < choice_count; ++i) {
        if (std::strcmp(value, choices[i].name) == 0) {
            *static_cast<int32_t *>(target) = choices[i].value;
            return 0;
        }
    }
    return -1;
}

struct endian_name {
    const char *name;
    uint32_t marker;
};
constexpr endian_name ENDIAN_NAMES[] = {
    {"big", DZ_ORDER_BIG},
    {"little", DZ_ORDER_LITTLE},
    {"system", DZ_ORDER_SYSTEM},
};

// The first name that the part is a prefix of (an empty part selects the first row).
const endian_name *endian_by_prefix(const char *part, size_t length) {
    for (const endian_name &row : ENDIAN_NAMES)
        if (length <= std::strlen(row.name) && std::memcmp(row.name, part, length) == 0) return &row;
    return nullptr;
}

const endian_name *endian_by_name(const char *part) {
    for (const endian_name &row : ENDIAN_NAMES)
        if (std::strcmp(row.name, part) == 0) return &row;
    return nullptr;
}

constexpr size_t SUBCHAR_TEXT_MAX = SUBCHAR_VALUE_TEXT - 1;  // plain text, zero byte not counted
constexpr size_t SUBCHAR_ESCAPED_MAX = 31;                   // bytes from escapes

// One number of an escape, read as strtoul reads it; the caller's errno is kept, since an
// out-of-range reading only rejects the value.
bool read_escape_number(const char *start, int base, unsigned long *number, const char **after) {
    const int saved_errno = errno;
    char *end = nullptr;
    *number = std::strtoul(start, &end, base);
    errno = saved_errno;
    *after = end;
    return end != start;
}

}  // namespace

int parse_modifiers(const char *text, option_record *records) {
    if (text == nullptr || *text == '\0') return 0;
    for (option_record *record = records; record->keyword != nullptr; ++record) {
        record->value = nullptr;
        record->value_len = -1;
    }
    const char *position = text;
    if (*position == '@') ++position;

    int given = 0;
    for (;;) {
        const char *item_end = std::strchr(position, ',');
        const bool last_item = item_end == nullptr;
        if (last_item) item_end = position + std::strlen(position);

        // The first "=" of the item; it must be followed by at least one character of the item.
        const char *equals = static_cast<const char *>(std::memchr(position, '=', size_t(item_end - position)));
        if (equals == nullptr || equals + 1 >= item_end) return -1;

        option_record *record = find_option(records, position, size_t(equals - position));
        if (record == nullptr || record->value != nullptr) return -1;

        const char *value = equals + 1;
        const size_t value_length = size_t(item_end - value);
        if (value_length > MODIFIER_VALUE_MAX) return -1;
        char copy[MODIFIER_VALUE_MAX + 1];
        std::memcpy(copy, value, value_length);
        copy[value_length] = '\0';
        if (record->parser != nullptr && record->parser(copy, record->target) < 0) return -1;

        record->value = value;
        record->value_len = static_cast<int32_t>(value_length);
        ++given;

        if (last_item) return given;
        position = item_end + 1;
    }
}

int parse_map(const char *value, void *target) {
    static constexpr named_value choices[] = {{"irv", 1}, {"none", 0}};
    return parse_choice(value, target, choices, std::size(choices));
}

int parse_sub(const char *value, void *target) {
    static constexpr named_value choices[] = {
        {"no", int32_t(SUB_NONE)},
        {"to-ucs", int32_t(SUB_TO_UCS)},
        {"from-ucs", int32_t(SUB_FROM_UCS)},
        {"yes", int32_t(SUB_BOTH)},
    };
    return parse_choice(value, target, choices, std::size(choices));
}

int parse_yes_no(const char *value, void *target) {
    static constexpr named_value choices[] = {{"yes", 1}, {"no", 0}};
    return parse_choice(value, target, choices, std::size(choices));
}

int parse_endian(const char *value, void *target) {
    endian_pair *pair = static_cast<endian_pair *>(target);
    pair->first = 0;
    pair->second = 0;

    const char *colon = std::strchr(value, ':');
    const size_t first_length = colon != nullptr ? size_t(colon - value) : std::strlen(value);
    const endian_name *first = endian_by_prefix(value, first_length);
    if (first == nullptr) return -1;
    if (colon == nullptr) {
        pair->first = first->marker;
        pair->second = first->marker;
        return 0;
    }
    const endian_name *second = endian_by_name(colon + 1);
    if (second == nullptr) return -1;
    pair->first = first->marker;
    pair->second = second->marker;
    return 0;
}

int parse_subchar(const char *value, void *target) {
    subchar_value *out = static_cast<subchar_value *>(target);
    if (*value == '\0') return -1;

    if (*value != '\\') {
        // Plain text: the value itself, with its zero byte. Never scans further than the limit.
        const size_t length = strnlen(value, SUBCHAR_TEXT_MAX + 1);
        if (length > SUBCHAR_TEXT_MAX) return -1;
        std::memcpy(out->bytes, value, length + 1);
        out->count = static_cast<int32_t>(length);
        return 0;
    }

    // A run of \xHH / \dNNN escapes covering the whole value.
    size_t count = 0;
    const char *cursor = value;
    while (*cursor != '\0') {
        // At least three characters: the backslash, the base letter and one more.
        if (cursor[0] != '\\' || (cursor[1] != 'x' && cursor[1] != 'd') || cursor[2] == '\0') return -1;
        const int base = cursor[1] == 'x' ? 16 : 10;
        unsigned long number = 0;
        const char *after = nullptr;
        if (!read_escape_number(cursor + 2, base, &number, &after) || number > 255) return -1;
        if (count == SUBCHAR_ESCAPED_MAX) return -1;
        out->bytes[count++] = static_cast<unsigned char>(number);
        cursor = after;
    }
    out->bytes[count] = 0;
    out->count = static_cast<int32_t>(count);
    return 0;
}

}  // namespace dadeze

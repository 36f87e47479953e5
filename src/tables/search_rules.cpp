// The table search rules shared by the module and the hosts.
#include "tables/search_rules.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#ifndef DADEZE_DEFAULT_TABLE_DIR
#error "DADEZE_DEFAULT_TABLE_DIR: the build names the directory searched after LOCPATH"
#endif

namespace dadeze {

namespace {

constexpr size_t DIR_PART_LENGTH = sizeof(TABLE_DIR_PART) - 1;
constexpr size_t LIST_TAIL_LENGTH = sizeof(ALIAS_LIST_TAIL) - 1;

constexpr unsigned char BYTE_LINE_FEED = 10;
constexpr unsigned char BYTE_COMMENT = '#';
constexpr unsigned char BYTE_END_OF_DATA = ';';

// A file or directory of that name exists.
bool exists(const char *path) {
    struct stat status;
    return ::stat(path, &status) == 0;
}

// A successful search leaves errno as it found it, whatever the failed tests before left there.
int found_at(const char *candidate, char *path_out, int saved_errno) {
    std::strcpy(path_out, candidate);
    errno = saved_errno;
    return ST_OK;
}

// Moves *cursor to the first byte of the next token: 0, or 1 at the end of the data (the cursor
// then stays). *line_feed_seen tells whether a line feed was passed on the way.
int skip_to_token(const unsigned char **cursor, const unsigned char *end, int *line_feed_seen) {
    *line_feed_seen = 0;
    const unsigned char *p = *cursor;
    if (p >= end || *p == BYTE_END_OF_DATA) return 1;
    for (;;) {
        while (p < end && is_separator(*p)) {
            if (*p == BYTE_LINE_FEED) *line_feed_seen = 1;
            ++p;
        }
        if (p == end) return 1;
        if (*p != BYTE_COMMENT) break;
        // A comment runs up to the line feed, which the separator skipping above then passes.
        while (p < end && *p != BYTE_LINE_FEED) ++p;
        if (p == end) return 1;
    }
    if (*p == BYTE_END_OF_DATA) return 1;
    *cursor = p;
    return 0;
}

// Length of the token at *cursor; the cursor moves past it and the one byte that ends it.
size_t read_token(const unsigned char **cursor, const unsigned char *end) {
    const unsigned char *start = *cursor;
    const unsigned char *p = start;
    while (p < end && !is_separator(*p)) ++p;
    const size_t length = size_t(p - start);
    *cursor = p < end ? p + 1 : p;
    return length;
}

bool measure_pair(const alias_pair_text &pair, void *context) {
    auto *measure = static_cast<alias_list_measure *>(context);
    ++measure->count;
    if (pair.key_length > measure->key_width) measure->key_width = pair.key_length;
    if (pair.value_length > measure->value_width) measure->value_width = pair.value_length;
    return true;
}

bool add_size(size_t a, size_t b, size_t *sum) { return !__builtin_add_overflow(a, b, sum); }
bool multiply_size(size_t a, size_t b, size_t *product) { return !__builtin_mul_overflow(a, b, product); }

}  // namespace

const char *default_table_directory() { return DADEZE_DEFAULT_TABLE_DIR; }

search_cursor start_search(const char *locpath, const char *default_dir) {
    bool locpath_used = locpath != nullptr && locpath[0] != '\0' && std::strcmp(locpath, default_dir) != 0;
    return {locpath_used ? locpath : nullptr, default_dir, true};
}

bool next_search_element(search_cursor *cursor, const char **element, size_t *length) {
    if (const char *piece = cursor->next_piece) {
        const char *end = std::strchr(piece, ';');
        if (end == nullptr) {
            end = piece + std::strlen(piece);
            cursor->next_piece = nullptr;
        } else {
            // One final empty piece (a trailing ";") adds no element.
            cursor->next_piece = end[1] != '\0' ? end + 1 : nullptr;
        }
        if (end == piece) {
            *element = ".";
            *length = 1;
        } else {
            *element = piece;
            *length = static_cast<size_t>(end - piece);
        }
        return true;
    }
    if (cursor->default_pending) {
        cursor->default_pending = false;
        *element = cursor->default_dir;
        *length = std::strlen(cursor->default_dir);
        return true;
    }
    return false;
}

bool joinable_as_file_name(const char *name) { return std::strpbrk(name, "/\\:") == nullptr; }

void form_table_path(char *out, const char *element, size_t element_length, const char *tail, size_t tail_length) {
    std::memcpy(out, element, element_length);
    std::memcpy(out + element_length, TABLE_DIR_PART, DIR_PART_LENGTH);
    std::memcpy(out + element_length + DIR_PART_LENGTH, tail, tail_length);
    out[element_length + DIR_PART_LENGTH + tail_length] = '\0';
}

int is_separator(unsigned char byte) { return byte <= 32 || byte >= 127; }

void walk_alias_list(const unsigned char *text, size_t size, bool (*pair)(const alias_pair_text &, void *),
                     void *context) {
    const unsigned char *cursor = text;
    const unsigned char *end = text + size;
    int line_feed_seen = 0;

    if (skip_to_token(&cursor, end, &line_feed_seen) != 0) return;
    for (;;) {
        const unsigned char *key = cursor;
        const size_t key_length = read_token(&cursor, end);
        if (skip_to_token(&cursor, end, &line_feed_seen) != 0) return;
        if (line_feed_seen) continue;  // the key stood alone on its line; the token found is a key
        const unsigned char *value = cursor;
        const size_t value_length = read_token(&cursor, end);
        if (!pair({key, key_length, value, value_length}, context)) return;
        if (skip_to_token(&cursor, end, &line_feed_seen) != 0) return;
    }
}

alias_list_measure measure_alias_list(const unsigned char *text, size_t size) {
    alias_list_measure measure;
    if (size != 0) walk_alias_list(text, size, measure_pair, &measure);
    return measure;
}

bool alias_list_block_size(const alias_list_measure &measure, size_t *entry_size, size_t *block_size) {
    size_t entries_bytes = 0;
    return add_size(measure.key_width, measure.value_width, entry_size) && add_size(*entry_size, 2, entry_size) &&
           multiply_size(*entry_size, measure.count, &entries_bytes) &&
           add_size(entries_bytes, ALIAS_LIST_HEADER_SIZE, block_size) && *block_size <= ALIAS_LIST_BLOCK_MAX;
}

int resolve_along_search_path(const char *name, char *path_out, const char *locpath, const char *default_dir,
                              alias_lookup lookup) {
    if (name == nullptr || path_out == nullptr || default_dir == nullptr) {
        errno = EINVAL;
        return ST_OTHER;
    }
    size_t name_length = std::strlen(name);
    size_t tail_length = DIR_PART_LENGTH + name_length;
    if (tail_length >= PATH_LIMIT) {
        errno = E2BIG;
        return ST_RESOURCE;
    }
    bool joinable = joinable_as_file_name(name);
    int saved_errno = errno;
    int remembered = ST_OK;
    char candidate[PATH_LIMIT + 1];

    search_cursor cursor = start_search(locpath, default_dir);
    const char *element;
    size_t n;
    while (next_search_element(&cursor, &element, &n)) {
        if (n > PATH_LIMIT - tail_length) {
            remembered = ST_OTHER;
            continue;
        }
        if (joinable) {
            form_table_path(candidate, element, n, name, name_length);
            if (exists(candidate)) return found_at(candidate, path_out, saved_errno);
        }
        // The list path has the same limit; an element too long for it yields nothing through it.
        if (n > PATH_LIMIT - LIST_TAIL_LENGTH) continue;
        char value[PATH_LIMIT + 1];
        const int looked_up = lookup(element, n, name, value, sizeof value);
        if (looked_up == 5) remembered = ST_OTHER;
        if (looked_up != 0) continue;
        const size_t value_length = std::strlen(value);
        if (value_length > PATH_LIMIT - DIR_PART_LENGTH - n) {
            remembered = ST_OTHER;
            continue;
        }
        form_table_path(candidate, element, n, value, value_length);
        if (exists(candidate)) return found_at(candidate, path_out, saved_errno);
    }
    errno = EINVAL;
    return remembered != ST_OK ? remembered : ST_NOT_FOUND;
}

}  // namespace dadeze

// Alias list: reads dadeze.lst of one search directory, parses its key and value tokens twice
// (measure, then fill fixed-width entries), sorts the entries and looks one name up.
#include "tables/alias_list.h"

#include <cstdlib>
#include <cstring>

#include "tables/file_access.h"
#include "tables/table_store.h"

namespace dadeze {

namespace {

constexpr unsigned char BYTE_LINE_FEED = 10;
constexpr unsigned char BYTE_COMMENT = '#';
constexpr unsigned char BYTE_END_OF_DATA = ';';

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

struct list_measure {
    size_t count = 0;
    size_t key_width = 0;
    size_t value_width = 0;
};

// One walk over the text. Without `list` it measures; with it, it copies each pair into the
// next entry. The fill stops rather than overrun what the measure allotted.
void parse_alias_list(const unsigned char *text, size_t size, list_measure *measure, alias_list *list) {
    const unsigned char *cursor = text;
    const unsigned char *end = text + size;
    unsigned char *entries = list != nullptr ? reinterpret_cast<unsigned char *>(list) + list->entries_offset : nullptr;
    size_t filled = 0;
    int line_feed_seen = 0;

    if (skip_to_token(&cursor, end, &line_feed_seen) != 0) return;
    for (;;) {
        const unsigned char *key = cursor;
        const size_t key_length = read_token(&cursor, end);
        if (skip_to_token(&cursor, end, &line_feed_seen) != 0) return;
        if (line_feed_seen) continue;  // the key stood alone on its line; the token found is a key
        const unsigned char *value = cursor;
        const size_t value_length = read_token(&cursor, end);

        if (list == nullptr) {
            ++measure->count;
            if (key_length > measure->key_width) measure->key_width = key_length;
            if (value_length > measure->value_width) measure->value_width = value_length;
        } else {
            if (filled == list->alias_count || key_length > list->key_width || value_length > list->value_width) return;
            unsigned char *entry = entries + filled * list->entry_size;
            std::memcpy(entry, key, key_length);
            entry[key_length] = 0;
            std::memcpy(entry + list->key_width + 1, value, value_length);
            entry[list->key_width + 1 + value_length] = 0;
            ++filled;
        }
        if (skip_to_token(&cursor, end, &line_feed_seen) != 0) return;
    }
}

int compare_entries(const void *a, const void *b) {
    return alias_compare(static_cast<const char *>(a), static_cast<const char *>(b));
}

bool add_size(size_t a, size_t b, size_t *sum) { return !__builtin_add_overflow(a, b, sum); }
bool multiply_size(size_t a, size_t b, size_t *product) { return !__builtin_mul_overflow(a, b, product); }

}  // namespace

int build_alias_list(const unsigned char *text, size_t size, alias_list **list_out) {
    list_measure measure;
    if (size != 0) parse_alias_list(text, size, &measure, nullptr);

    // entry_size = key_width + value_width + 2; block = header + entry_size * count.
    size_t entry_size = 0;
    size_t entries_bytes = 0;
    size_t block_size = 0;
    if (!add_size(measure.key_width, measure.value_width, &entry_size) || !add_size(entry_size, 2, &entry_size) ||
        !multiply_size(entry_size, measure.count, &entries_bytes) ||
        !add_size(entries_bytes, sizeof(alias_list), &block_size) || block_size > ALIAS_LIST_BLOCK_MAX)
        return 1;

    alias_list *list = static_cast<alias_list *>(std::calloc(1, block_size));
    if (list == nullptr) return 1;
    list->block_size = static_cast<uint32_t>(block_size);
    list->entry_size = static_cast<uint32_t>(entry_size);
    list->entries_offset = static_cast<uint32_t>(sizeof(alias_list));
    list->alias_count = static_cast<uint32_t>(measure.count);
    list->key_width = static_cast<uint32_t>(measure.key_width);
    list->value_width = static_cast<uint32_t>(measure.value_width);

    if (measure.count != 0) {
        parse_alias_list(text, size, &measure, list);
        std::qsort(reinterpret_cast<unsigned char *>(list) + list->entries_offset, list->alias_count, list->entry_size,
                   compare_entries);
    }
    *list_out = list;
    return 0;
}

int load_alias_list(const char *element, size_t element_length, const char *list_tail, alias_list **list_out) {
    if (element == nullptr || list_tail == nullptr || list_out == nullptr) return 1;
    const size_t tail_length = std::strlen(list_tail);
    if (element_length > PATH_LIMIT || tail_length > PATH_LIMIT - element_length) return 1;
    char path[PATH_LIMIT + 1];
    std::memcpy(path, element, element_length);
    std::memcpy(path + element_length, list_tail, tail_length + 1);

    const file_handle file = file_open(path, "rb");
    if (file == 0) return 1;
    unsigned char *text = nullptr;
    size_t size = 0;
    bool read = false;
    if (file_seek(file, 0, 2) == 0) {
        const int64_t end = file_tell(file);
        // A list text larger than the largest sorted list is not read at all: it costs its size in
        // memory and time on every open that consults it, and could not give a usable list.
        if (end >= 0 && uint64_t(end) <= ALIAS_LIST_TEXT_MAX && file_seek(file, 0, 0) == 0) {
            size = size_t(end);
            if (size == 0) {
                read = true;
            } else {
                text = static_cast<unsigned char *>(std::malloc(size));
                read = text != nullptr && file_read(text, size, 1, file) == 1;
            }
        }
    }
    file_close(file);

    int status = 1;
    if (read) status = build_alias_list(text, size, list_out);
    std::free(text);
    return status;
}

int lookup_alias(const char *name, const char **value_out, const alias_list *list) {
    if (list == nullptr) {
        *value_out = nullptr;
        return 3;
    }
    // The search key has the shape of an entry's key field, or holds the whole name if longer.
    const size_t name_length = std::strlen(name);
    const size_t key_size = name_length + 1 > list->entry_size ? name_length + 1 : list->entry_size;
    char *search_key = static_cast<char *>(std::malloc(key_size));
    if (search_key == nullptr) return 1;
    std::memcpy(search_key, name, name_length + 1);

    const unsigned char *entries = reinterpret_cast<const unsigned char *>(list) + list->entries_offset;
    const void *found = std::bsearch(search_key, entries, list->alias_count, list->entry_size, compare_entries);
    std::free(search_key);
    if (found == nullptr) {
        *value_out = nullptr;
        return 4;
    }
    *value_out = static_cast<const char *>(found) + list->key_width + 1;
    return 0;
}

void free_alias_list(alias_list **list) {
    std::free(*list);
    *list = nullptr;
}

int alias_compare(const char *a, const char *b) { return std::strcmp(a, b); }

int is_separator(unsigned char byte) { return byte <= 32 || byte >= 127; }

}  // namespace dadeze

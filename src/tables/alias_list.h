// The alias list of a search directory: dadeze.lst in its table directory pairs code-set names
// (keys) with table file names (values). Read, sorted, searched once and freed within one step of
// the table search.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dadeze {

// Header of the parsed list; fixed-width entries follow it (key field key_width + 1 bytes, then
// value field value_width + 1 bytes), sorted by alias_compare on their keys.
struct alias_list {
    uint32_t block_size;
    uint32_t entry_size;
    uint32_t entries_offset;
    uint32_t alias_count;
    uint32_t key_width;
    uint32_t value_width;
};

// Reads element[0..element_length) + list_tail. 0 with *list_out set, or 1 on any failure.
int load_alias_list(const char *element, size_t element_length, const char *list_tail, alias_list **list_out);
// 0 found (*value_out into the list), 1 no memory, 3 list absent, 4 not a key.
int lookup_alias(const char *name, const char **value_out, const alias_list *list);
void free_alias_list(alias_list **list);
// Byte-wise order of two NUL-terminated keys.
int alias_compare(const char *a, const char *b);
int is_separator(unsigned char byte);

}  // namespace dadeze

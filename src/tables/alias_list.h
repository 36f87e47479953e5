// The alias list of a search directory: dadeze.lst in its table directory pairs code-set names
// (keys) with table file names (values). The table search reads, sorts and searches a list
// through find_alias_value, which keeps the sorted form of a list while its file stays the same,
// so that an open through an alias does not read and sort the whole list again.
#pragma once

#include <cstddef>
#include <cstdint>

// The list's text rules (walk_alias_list, is_separator) and its size limits.
#include "tables/search_rules.h"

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

// Parses the text of a list (size bytes, no terminator needed) into a new sorted block: 0 with
// *list_out set, or 1 when it would exceed ALIAS_LIST_BLOCK_MAX or memory runs out.
int build_alias_list(const unsigned char *text, size_t size, alias_list **list_out);
// Reads element[0..element_length) + list_tail (the whole path at most PATH_LIMIT characters)
// and builds its list. 0 with *list_out set, or 1 on any failure, a file larger than
// ALIAS_LIST_TEXT_MAX included.
int load_alias_list(const char *element, size_t element_length, const char *list_tail, alias_list **list_out);
// 0 found (*value_out into the list), 1 no memory, 3 list absent, 4 not a key.
int lookup_alias(const char *name, const char **value_out, const alias_list *list);
void free_alias_list(alias_list **list);

// Looks name up in the list element[0..element_length) + ALIAS_LIST_TAIL (the whole path at most
// PATH_LIMIT characters) and copies its value, with its terminating zero, into value_out (room
// bytes): 0 found, 1 no memory, 3 no list that can be read, 4 not a key, 5 the value does not
// fit. A list is read again whenever its file's identity (device, inode, size, modification
// and change times) differs from the one it was read with; a list written within the last two
// seconds is read on every lookup. At most ALIAS_CACHE_LISTS lists are kept.
inline constexpr size_t ALIAS_CACHE_LISTS = 16;
int find_alias_value(const char *element, size_t element_length, const char *name, char *value_out, size_t room);
// Byte-wise order of two NUL-terminated keys.
int alias_compare(const char *a, const char *b);

}  // namespace dadeze

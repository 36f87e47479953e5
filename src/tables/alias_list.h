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

// Largest sorted list (header and entries) that is built; a bigger one yields nothing.
inline constexpr size_t ALIAS_LIST_BLOCK_MAX = size_t{64} << 20;
// Largest list file that is read; a bigger one counts as a list that cannot be read.
inline constexpr size_t ALIAS_LIST_TEXT_MAX = ALIAS_LIST_BLOCK_MAX;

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
// Byte-wise order of two NUL-terminated keys.
int alias_compare(const char *a, const char *b);
int is_separator(unsigned char byte);

}  // namespace dadeze

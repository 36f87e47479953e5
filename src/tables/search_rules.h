// The rules of the table search, one definition for the module and every host: the search list
// from LOCPATH and the default directory, the paths formed from an element, which names may be
// joined to one, the pairs of an alias list's text (dadeze.lst), and the walk that resolves a name.
// No file is kept open and nothing is cached here: the module's table store and alias cache build
// on it, and a host runs the same walk with an alias lookup of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dadeze {

// Open status codes shared by the search, the table store, context creation and the open entry.
inline constexpr int ST_OK = 0;
inline constexpr int ST_SUBCHAR_TOO_LONG = 3;
inline constexpr int ST_BAD_TABLE = 4;
inline constexpr int ST_NOT_FOUND = 5;
inline constexpr int ST_RESOURCE = 6;
inline constexpr int ST_OTHER = 100;

inline constexpr size_t PATH_LIMIT = 260;  // longest path formed, terminating zero not counted
inline constexpr char TABLE_DIR_PART[] = "/zoruconvTab/";
inline constexpr char ALIAS_LIST_TAIL[] = "/zoruconvTab/dadeze.lst";

// The directory searched after the LOCPATH elements (the build's DADEZE_DEFAULT_TABLE_DIR).
const char *default_table_directory();

// The search list, one element at a time: the LOCPATH pieces (an empty piece is ".", one final
// empty piece is dropped), then the default directory; LOCPATH absent, empty or equal to the
// default directory gives the default directory alone. Elements point into the given strings.
struct search_cursor {
    const char *next_piece;  // rest of LOCPATH still to split; null when used up
    const char *default_dir;
    bool default_pending;
};
search_cursor start_search(const char *locpath, const char *default_dir);
// The next element and its length (not NUL-terminated); false when the list is used up.
bool next_search_element(search_cursor *cursor, const char **element, size_t *length);

// A name holding a directory separator or a drive-like colon could reach outside the table
// directory, so it is only ever looked up through the alias lists.
bool joinable_as_file_name(const char *name);
// element + "/zoruconvTab/" + tail into out; the caller has checked that the whole fits in
// PATH_LIMIT.
void form_table_path(char *out, const char *element, size_t element_length, const char *tail, size_t tail_length);

// Largest sorted alias list (header and entries) that is built; a bigger one yields nothing.
inline constexpr size_t ALIAS_LIST_BLOCK_MAX = size_t{64} << 20;
// Largest list file that is read; a bigger one counts as a list that cannot be read.
inline constexpr size_t ALIAS_LIST_TEXT_MAX = ALIAS_LIST_BLOCK_MAX;
// The sorted list's header: six 32-bit fields (tables/alias_list.h).
inline constexpr size_t ALIAS_LIST_HEADER_SIZE = 6 * sizeof(uint32_t);

// Bytes that end a token of a list: controls, space, and everything from DEL on.
int is_separator(unsigned char byte);

// One pair of a list's text: a key and its value, neither empty nor holding a separator.
struct alias_pair_text {
    const unsigned char *key;
    size_t key_length;
    const unsigned char *value;
    size_t value_length;
};
// Calls `pair` for each pair of the text (size bytes, no terminator needed) in order, until it
// returns false. "#" starts a comment up to the line feed, ";" ends the data, and a key alone on
// its line is dropped.
void walk_alias_list(const unsigned char *text, size_t size, bool (*pair)(const alias_pair_text &, void *),
                     void *context);

// The widths of a list's pairs and the size of its sorted block: entry_size = key_width +
// value_width + 2, block = header + entry_size * count. false when the block would exceed
// ALIAS_LIST_BLOCK_MAX (the list then yields nothing).
struct alias_list_measure {
    size_t count = 0;
    size_t key_width = 0;
    size_t value_width = 0;
};
alias_list_measure measure_alias_list(const unsigned char *text, size_t size);
bool alias_list_block_size(const alias_list_measure &measure, size_t *entry_size, size_t *block_size);

// Looks a name up in the alias list of element[0..element_length) and copies its value, with its
// terminating zero, into value_out (room bytes): 0 found, 1 no memory, 3 no list that can be read,
// 4 not a key, 5 the value does not fit. The module passes its cached lookup, a host its own.
using alias_lookup = int (*)(const char *element, size_t element_length, const char *name, char *value_out,
                             size_t room);

// Resolves a table name to a file path along the search list of `locpath` and `default_dir`: in
// each element the file <element>/zoruconvTab/<name> if the name may be joined, else or then the
// value the element's alias list gives it. path_out holds at least PATH_LIMIT + 1 bytes. Returns
// ST_OK (errno as it was), ST_RESOURCE (E2BIG), ST_NOT_FOUND or ST_OTHER (EINVAL).
int resolve_along_search_path(const char *name, char *path_out, const char *locpath, const char *default_dir,
                              alias_lookup lookup);

}  // namespace dadeze

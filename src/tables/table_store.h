// The table store: finds a table file along the search path, loads and checks it once per
// process, and hands out counted references from the process-wide table cache.
#pragma once

#include <cstddef>
#include <cstdint>

// The status codes, path limits, search list and default directory.
#include "tables/search_rules.h"

namespace dadeze {

// The engines' derived forms of a table (engines/derived_tables.h); opaque to the table store.
struct derived_tables;

// One loaded table. Node, image and path are one allocation; the image is never written after
// loading and lives until the process ends. `derived` is set once, by the first open of the table
// (null until then, and for a table that gets none), and read and written only atomically
// (engines/derived_tables.h: engine_tables_of, attach_engine_tables); like the image it is never
// freed.
struct table_node {
    table_node *next;
    const char *path;
    const unsigned char *image;
    int32_t refcount;
    const derived_tables *derived = nullptr;
    // Double-byte and stateful tables: bit t (word t / 32) is set when some pair with t as its
    // second byte decodes to a character. A lead byte followed by any other byte is an invalid
    // character of one byte, so that a damaged lead byte never takes a line feed or an SI with it.
    // Filled with the node (note_trail_bytes); all zero for the other types.
    uint32_t trail_bytes[8] = {};
};

// Fills node->trail_bytes from its checked image.
void note_trail_bytes(table_node *node);
inline bool is_trail_byte(const table_node *node, unsigned byte) {
    return (node->trail_bytes[byte >> 5] >> (byte & 31) & 1) != 0;
}

// Resolves a table name to a file path along LOCPATH and the default directory, through the
// cached alias lists (resolve_along_search_path with find_alias_value). path_out holds at
// least PATH_LIMIT + 1 bytes. Returns ST_OK, ST_RESOURCE (E2BIG), ST_NOT_FOUND or ST_OTHER (EINVAL).
int resolve_table_path(const char *name, char *path_out);
// Finds the path in the cache or loads, checks and inserts it; one more reference on success.
// Returns ST_OK, ST_NOT_FOUND, ST_RESOURCE (ENOMEM) or ST_BAD_TABLE (EINVAL); node_out null on failure.
int acquire_table(const char *path, table_node **node_out);
// Gives a reference back: 0, or 1 with errno EBADF when node is not in the cache.
int release_table(table_node *node);
// Checks a whole image (header and body) against the format; true when engines may trust it.
bool validate_table_image(const unsigned char *image, size_t size);
// The same check with its outcome: ST_OK, ST_BAD_TABLE, or ST_RESOURCE when the walk of a
// multi-byte trie finds no memory for its bookkeeping. Sets no errno.
int check_table_image(const unsigned char *image, size_t size);

// resolve_table_path with the LOCPATH value and the default directory given.
int resolve_table_path_in(const char *name, char *path_out, const char *locpath, const char *default_dir);

}  // namespace dadeze

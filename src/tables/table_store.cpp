// The table store: the search along LOCPATH (tables/search_rules.h, with the cached alias lists),
// and the process-wide table cache.
#include "tables/table_store.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tables/alias_list.h"
#include "tables/file_access.h"
#include "tables/process_lock.h"
#include "tables/table_format.h"

namespace dadeze {

namespace {

// Nodes are only ever added, and each is written once before it is linked in; refcount is the only
// field that changes afterwards. Both the links and the counts are guarded by the mutex.
table_node *table_cache = nullptr;
process_lock table_cache_lock;

// The cached node of a path, or null. Caller holds the mutex.
table_node *find_cached(const char *path) {
    for (table_node *node = table_cache; node != nullptr; node = node->next)
        if (std::strcmp(node->path, path) == 0) return node;
    return nullptr;
}

// Image offset within the block: right behind the node fields, on a 4-byte boundary.
constexpr size_t IMAGE_OFFSET = (sizeof(table_node) + 3) / 4 * 4;

// Not-found status with errno as the platform left it; a failure that left no error number
// reports EINVAL, so that a failed open never stores 0.
int not_found() {
    if (errno == 0) errno = EINVAL;
    return ST_NOT_FOUND;
}

int bad_table() {
    errno = EINVAL;
    return ST_BAD_TABLE;
}

// Reads, checks and builds a node (not yet linked) for a path; no lock is held meanwhile.
int load_table_file(const char *path, size_t path_length, file_handle file, table_node **node_out) {
    if (file_seek(file, 0, 2) != 0) return not_found();
    int64_t file_size = file_tell(file);
    if (file_size < 0 || file_seek(file, 0, 0) != 0) return not_found();
    if (file_size < static_cast<int64_t>(HEADER_SIZE)) return bad_table();

    unsigned char header[HEADER_SIZE];
    errno = 0;
    if (file_read(header, 1, HEADER_SIZE, file) != HEADER_SIZE) return errno != 0 ? not_found() : bad_table();
    uint32_t size = image_size(header);
    if (read_u16(header + OFF_TABLE_MAGIC) != TABLE_MAGIC || read_u16(header + OFF_FORMAT_VERSION) != FORMAT_VERSION ||
        size < HEADER_SIZE || size < min_image_size(table_type(header)) || size > static_cast<uint64_t>(file_size))
        return bad_table();

    // Node fields, image, path: sized so that the sum cannot wrap.
    size_t image_bytes = size;
    if (image_bytes > SIZE_MAX - IMAGE_OFFSET - 1 || path_length > SIZE_MAX - IMAGE_OFFSET - 1 - image_bytes) {
        errno = ENOMEM;
        return ST_RESOURCE;
    }
    auto *block = static_cast<unsigned char *>(std::malloc(IMAGE_OFFSET + size + path_length + 1));
    if (block == nullptr) {
        errno = ENOMEM;
        return ST_RESOURCE;
    }
    unsigned char *image = block + IMAGE_OFFSET;
    char *stored_path = reinterpret_cast<char *>(image + size);
    std::memcpy(stored_path, path, path_length + 1);

    // The file may have changed since the header was read: every check from here on runs on the
    // copy, bounded by the bytes that actually arrived.
    errno = 0;
    size_t got = file_seek(file, 0, 0) == 0 ? file_read(image, 1, size, file) : 0;
    int status = ST_OK;
    if (got != size) status = errno != 0 ? not_found() : bad_table();
    else if (int checked = check_table_image(image, got); checked == ST_RESOURCE) {
        errno = ENOMEM;
        status = ST_RESOURCE;
    } else if (checked != ST_OK) {
        status = bad_table();
    }
    if (status != ST_OK) {
        std::free(block);
        return status;
    }
    auto *node = reinterpret_cast<table_node *>(block);
    node->next = nullptr;
    node->path = stored_path;
    node->image = image;
    node->refcount = 1;
    node->derived = nullptr;
    note_trail_bytes(node);
    *node_out = node;
    return ST_OK;
}

}  // namespace

void note_trail_bytes(table_node *node) {
    const unsigned char *img = node->image;
    const uint16_t type = table_type(img);
    for (uint32_t &word : node->trail_bytes) word = 0;
    if (type != TABLE_DBCS && type != TABLE_SOSI) return;
    // Many lead bytes share a row (the empty one above all): each row is read once. Row 0 of a
    // stateful table is the single-byte row, and SO and SI start no pair.
    constexpr unsigned shift_out = 0x0E, shift_in = 0x0F;
    uint64_t seen_rows[65536 / 64] = {};
    for (unsigned b = 1; b < 256; ++b) {
        const bool lead = type == TABLE_DBCS ? byte_class(img, b) != 1 : b != shift_out && b != shift_in;
        if (!lead) continue;
        const uint16_t row = to_ucs_row(img, b);
        if (seen_rows[row >> 6] >> (row & 63) & 1) continue;
        seen_rows[row >> 6] |= uint64_t{1} << (row & 63);
        for (unsigned t = 0; t < 256; ++t)
            if (to_ucs_row_value(img, row, t) != UNMAPPED) node->trail_bytes[t >> 5] |= uint32_t{1} << (t & 31);
    }
}

int resolve_table_path_in(const char *name, char *path_out, const char *locpath, const char *default_dir) {
    return resolve_along_search_path(name, path_out, locpath, default_dir, find_alias_value);
}

int resolve_table_path(const char *name, char *path_out) {
    return resolve_table_path_in(name, path_out, std::getenv("LOCPATH"), default_table_directory());
}

int acquire_table(const char *path, table_node **node_out) {
    if (node_out == nullptr) {
        errno = EINVAL;
        return ST_NOT_FOUND;
    }
    *node_out = nullptr;
    if (path == nullptr) {
        errno = EINVAL;
        return ST_NOT_FOUND;
    }
    {
        held_lock lock(table_cache_lock);
        if (table_node *node = find_cached(path)) {
            ++node->refcount;
            *node_out = node;
            return ST_OK;
        }
    }

    int saved_errno = errno;
    errno = 0;
    file_handle file = file_open(path, "rb");
    if (file == 0) return not_found();
    table_node *loaded = nullptr;
    int status = load_table_file(path, std::strlen(path), file, &loaded);
    int load_errno = errno;
    file_close(file);
    if (status != ST_OK) {
        errno = load_errno;
        return status;
    }
    errno = saved_errno;

    held_lock lock(table_cache_lock);
    if (table_node *node = find_cached(path)) {
        // Another thread loaded the same path meanwhile: share its node.
        ++node->refcount;
        std::free(loaded);
        *node_out = node;
        return ST_OK;
    }
    if (table_cache == nullptr) {
        table_cache = loaded;
    } else {
        loaded->next = table_cache->next;
        table_cache->next = loaded;
    }
    *node_out = loaded;
    return ST_OK;
}

int release_table(table_node *node) {
    held_lock lock(table_cache_lock);
    for (table_node *cached = table_cache; cached != nullptr; cached = cached->next) {
        if (cached != node) continue;
        // A count already at 0 has no reference left to give back.
        if (cached->refcount < 1) break;
        --cached->refcount;
        return 0;
    }
    errno = EBADF;
    return 1;
}

}  // namespace dadeze

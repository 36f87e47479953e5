// The table store: the search along LOCPATH, and the process-wide table cache.
#include "tables/table_store.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tables/alias_list.h"
#include "tables/file_access.h"
#include "tables/table_format.h"

#ifndef DADEZE_DEFAULT_TABLE_DIR
#define DADEZE_DEFAULT_TABLE_DIR "/usr/nls/loc/"
#endif

namespace dadeze {

namespace {

constexpr size_t DIR_PART_LENGTH = sizeof(TABLE_DIR_PART) - 1;
constexpr size_t LIST_TAIL_LENGTH = sizeof(ALIAS_LIST_TAIL) - 1;

// Nodes are only ever added, and each is written once before it is linked in; refcount is the only
// field that changes afterwards. Both the links and the counts are guarded by the mutex.
table_node *table_cache = nullptr;
std::mutex table_cache_mutex;

// A name holding a directory separator or a drive-like colon could reach outside the table
// directory, so it is only ever looked up through the alias lists.
bool joinable_as_file_name(const char *name) { return std::strpbrk(name, "/\\:") == nullptr; }

// element + "/zoruconvTab/" + tail; the caller has checked that the whole fits in PATH_LIMIT.
void form_path(char *out, const char *element, size_t element_length, const char *tail, size_t tail_length) {
    std::memcpy(out, element, element_length);
    std::memcpy(out + element_length, TABLE_DIR_PART, DIR_PART_LENGTH);
    std::memcpy(out + element_length + DIR_PART_LENGTH, tail, tail_length);
    out[element_length + DIR_PART_LENGTH + tail_length] = '\0';
}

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

// A successful search leaves errno as it found it, whatever the failed tests before left there.
int found_at(const char *candidate, char *path_out, int saved_errno) {
    std::strcpy(path_out, candidate);
    errno = saved_errno;
    return ST_OK;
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

int resolve_table_path_in(const char *name, char *path_out, const char *locpath, const char *default_dir) {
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
            form_path(candidate, element, n, name, name_length);
            if (file_exists(candidate) == 0) return found_at(candidate, path_out, saved_errno);
        }
        // The list path has the same limit; an element too long for it yields nothing through it.
        if (n > PATH_LIMIT - LIST_TAIL_LENGTH) continue;
        char value[PATH_LIMIT + 1];
        const int looked_up = find_alias_value(element, n, name, value, sizeof value);
        if (looked_up == 5) remembered = ST_OTHER;
        if (looked_up != 0) continue;
        const size_t value_length = std::strlen(value);
        if (value_length > PATH_LIMIT - DIR_PART_LENGTH - n) {
            remembered = ST_OTHER;
            continue;
        }
        form_path(candidate, element, n, value, value_length);
        if (file_exists(candidate) == 0) return found_at(candidate, path_out, saved_errno);
    }
    errno = EINVAL;
    return remembered != ST_OK ? remembered : ST_NOT_FOUND;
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
        std::lock_guard<std::mutex> lock(table_cache_mutex);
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

    std::lock_guard<std::mutex> lock(table_cache_mutex);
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
    std::lock_guard<std::mutex> lock(table_cache_mutex);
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

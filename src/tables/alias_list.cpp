// Alias list: reads dadeze.lst of one search directory, walks its pairs twice with the shared
// text rules (tables/search_rules.h: measure, then fill fixed-width entries), sorts the entries
// and looks one name up; the cache keeps sorted lists while their files stay the same.
#include "tables/alias_list.h"

#include <cstdlib>
#include <cstring>

#include "tables/file_access.h"
#include "tables/process_lock.h"
#include "tables/table_store.h"

namespace dadeze {

namespace {

static_assert(sizeof(alias_list) == ALIAS_LIST_HEADER_SIZE, "the block size rule counts this header");

// Copies each pair of the walk into the next entry; stops rather than overrun what the measure
// allotted.
struct list_fill {
    alias_list *list;
    size_t filled;
};

bool fill_pair(const alias_pair_text &pair, void *context) {
    auto *fill = static_cast<list_fill *>(context);
    alias_list *list = fill->list;
    if (fill->filled == list->alias_count || pair.key_length > list->key_width || pair.value_length > list->value_width)
        return false;
    unsigned char *entry =
        reinterpret_cast<unsigned char *>(list) + list->entries_offset + fill->filled * list->entry_size;
    std::memcpy(entry, pair.key, pair.key_length);
    entry[pair.key_length] = 0;
    std::memcpy(entry + list->key_width + 1, pair.value, pair.value_length);
    entry[list->key_width + 1 + pair.value_length] = 0;
    ++fill->filled;
    return true;
}

int compare_entries(const void *a, const void *b) {
    return alias_compare(static_cast<const char *>(a), static_cast<const char *>(b));
}

}  // namespace

int build_alias_list(const unsigned char *text, size_t size, alias_list **list_out) {
    const alias_list_measure measure = measure_alias_list(text, size);
    size_t entry_size = 0;
    size_t block_size = 0;
    if (!alias_list_block_size(measure, &entry_size, &block_size)) return 1;

    alias_list *list = static_cast<alias_list *>(std::calloc(1, block_size));
    if (list == nullptr) return 1;
    list->block_size = static_cast<uint32_t>(block_size);
    list->entry_size = static_cast<uint32_t>(entry_size);
    list->entries_offset = static_cast<uint32_t>(sizeof(alias_list));
    list->alias_count = static_cast<uint32_t>(measure.count);
    list->key_width = static_cast<uint32_t>(measure.key_width);
    list->value_width = static_cast<uint32_t>(measure.value_width);

    if (measure.count != 0) {
        list_fill fill{list, 0};
        walk_alias_list(text, size, fill_pair, &fill);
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

namespace {

// Sorted lists of recent lookups with the identity of the file each was read from. Lookups copy
// their value out under the mutex, so an entry may be replaced or dropped at any time.
struct cached_list {
    char path[PATH_LIMIT + 1];
    file_identity identity;
    alias_list *list;
    uint64_t last_use;
};
cached_list alias_cache[ALIAS_CACHE_LISTS];
uint64_t alias_cache_clock = 0;
process_lock alias_cache_lock;

// 0, 4 or 5 as find_alias_value answers for a list at hand.
int copy_value(const alias_list *list, const char *name, char *value_out, size_t room) {
    const char *value = nullptr;
    const int found = lookup_alias(name, &value, list);
    if (found != 0 || value == nullptr) return found != 0 ? found : 4;
    const size_t length = std::strlen(value);
    if (length >= room) return 5;
    std::memcpy(value_out, value, length + 1);
    return 0;
}

// Keeps a freshly read list in place of the same path's entry, or of the least recently used.
// Takes ownership of list. Caller holds the mutex.
void keep_list(const char *path, const file_identity &identity, alias_list *list) {
    cached_list *slot = &alias_cache[0];
    for (cached_list &c : alias_cache) {
        if (c.list != nullptr && std::strcmp(c.path, path) == 0) {
            slot = &c;
            break;
        }
        if (c.list == nullptr || (slot->list != nullptr && c.last_use < slot->last_use)) slot = &c;
    }
    free_alias_list(&slot->list);
    std::strcpy(slot->path, path);
    slot->identity = identity;
    slot->list = list;
    slot->last_use = ++alias_cache_clock;
}

}  // namespace

int find_alias_value(const char *element, size_t element_length, const char *name, char *value_out, size_t room) {
    if (element == nullptr || name == nullptr || value_out == nullptr) return 3;
    const size_t tail_length = sizeof(ALIAS_LIST_TAIL) - 1;
    if (element_length > PATH_LIMIT || tail_length > PATH_LIMIT - element_length) return 3;
    char path[PATH_LIMIT + 1];
    std::memcpy(path, element, element_length);
    std::memcpy(path + element_length, ALIAS_LIST_TAIL, tail_length + 1);

    file_identity identity{};
    if (file_identify(path, &identity) != 0) return 3;
    if (identity.settled) {
        held_lock lock(alias_cache_lock);
        for (cached_list &c : alias_cache) {
            if (c.list != nullptr && std::strcmp(c.path, path) == 0 && same_file_version(c.identity, identity)) {
                c.last_use = ++alias_cache_clock;
                return copy_value(c.list, name, value_out, room);
            }
        }
    }
    // Read without the lock. The identity was taken before the read: if the file changes in
    // between, the next lookup sees another identity and reads it again.
    alias_list *list = nullptr;
    if (load_alias_list(element, element_length, ALIAS_LIST_TAIL, &list) != 0) return 3;
    const int result = copy_value(list, name, value_out, room);
    if (!identity.settled || list->block_size > ALIAS_LIST_BLOCK_MAX / ALIAS_CACHE_LISTS) {
        free_alias_list(&list);
        return result;
    }
    held_lock lock(alias_cache_lock);
    keep_list(path, identity, list);
    return result;
}

int alias_compare(const char *a, const char *b) { return std::strcmp(a, b); }

}  // namespace dadeze

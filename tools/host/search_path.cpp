/*
 * Puts the module's own search, alias-list and table-check routines behind standard strings and
 * vectors, copying results out so that callers hold no module memory. LOCPATH is read anew each
 * time the elements are listed, so a change made earlier in the process takes effect. The
 * functions share no state of their own.
 */
#include "host/search_path.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

#include "host/regular_file.h"
#include "tables/alias_list.h"
#include "tables/table_format.h"
#include "tables/table_store.h"

namespace dadeze::host {

std::vector<std::string> search_elements() {
    std::vector<std::string> elements;
    search_cursor cursor = start_search(std::getenv("LOCPATH"), default_table_directory());
    // Each element is a pointer with a length, and the string is built from both rather than up to
    // a terminator.
    const char *element = nullptr;
    size_t length = 0;
    while (next_search_element(&cursor, &element, &length)) elements.emplace_back(element, length);
    return elements;
}

std::string table_directory(const std::string &element) {
    if (!element.empty() && element.back() == '/') return element + "zoruconvTab";
    return element + "/zoruconvTab";
}

bool directory_file_names(const std::string &dir, std::vector<std::string> *names) {
    // Cleared before the open, so a directory that cannot be opened leaves an empty list.
    names->clear();
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    while (dirent *entry = ::readdir(d)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    ::closedir(d);
    // readdir promises no order; sorting makes listings repeatable.
    std::sort(names->begin(), names->end());
    return true;
}

bool read_alias_list(const std::string &element, std::vector<alias_pair> *pairs) {
    alias_list *list = nullptr;
    if (load_alias_list(element.data(), element.size(), ALIAS_LIST_TAIL, &list) != 0) return false;
    const auto *entries = reinterpret_cast<const char *>(list) + list->entries_offset;
    pairs->clear();
    for (uint32_t i = 0; i < list->alias_count; ++i) {
        // Entries have a fixed stride, with the value starting one byte past the key field: for a
        // key_width of 10 it begins at offset 11. Widening the index first keeps the product from
        // wrapping at 32 bits.
        const char *entry = entries + size_t{i} * list->entry_size;
        pairs->push_back({entry, entry + list->key_width + 1});
    }
    // The pairs hold copies of the strings, so the list can go now.
    free_alias_list(&list);
    return true;
}

std::optional<unsigned> table_file_type(const std::string &path, std::string *reason) {
    std::vector<unsigned char> image;
    bool refused = false;
    if (!read_table_image(path, &image, reason, &refused)) return std::nullopt;
    unsigned type = table_type(image.data());
    if (type < TABLE_SBCS || type > TABLE_SOSI) {
        *reason = "unknown table type " + std::to_string(type);
        return std::nullopt;
    }
    return type;
}

std::string locate_table(const std::string &name) {
    char path[PATH_LIMIT + 1];
    // Every status other than ST_OK becomes an empty string, so callers cannot tell a missing
    // table from another failure.
    return resolve_table_path(name.c_str(), path) == ST_OK ? std::string(path) : std::string();
}

}  // namespace dadeze::host

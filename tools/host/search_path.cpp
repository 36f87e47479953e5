#include "host/search_path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/regular_file.h"
#include "host/table_file.h"
#include "tables/search_rules.h"
#include "tables/table_format.h"

namespace dadeze::host {

namespace {

// One pair of a list, in the sorted order the module keeps it in.
struct list_entry {
    const char *key;
    const char *value;
};

// A list read for one question: its text, turned into NUL-terminated pairs in place.
struct read_list {
    std::vector<char> text;
    std::vector<list_entry> entries;
};

bool keep_pair(const alias_pair_text &pair, void *context) {
    auto *list = static_cast<read_list *>(context);
    // The byte after each token is a separator (or the appended zero): ending the token there
    // changes no later token.
    char *base = list->text.data();
    const auto *start = reinterpret_cast<const unsigned char *>(base);
    base[pair.key - start + pair.key_length] = '\0';
    base[pair.value - start + pair.value_length] = '\0';
    list->entries.push_back({base + (pair.key - start), base + (pair.value - start)});
    return true;
}

int compare_keys(const void *a, const void *b) {
    return std::strcmp(static_cast<const list_entry *>(a)->key, static_cast<const list_entry *>(b)->key);
}

// The list of element[0..element_length), read and sorted as the module reads and sorts it (the
// same walk, limits and qsort order, so that a key given twice yields the module's value). false
// when the module would find no list there.
bool read_sorted_list(const char *element, size_t element_length, read_list *list) {
    const size_t tail_length = sizeof(ALIAS_LIST_TAIL) - 1;
    if (element_length > PATH_LIMIT || tail_length > PATH_LIMIT - element_length) return false;
    const std::string path = std::string(element, element_length) + ALIAS_LIST_TAIL;
    uint64_t size = 0;
    std::string reason;
    const int fd = open_regular_file(path, &size, &reason);
    if (fd < 0) return false;
    std::vector<unsigned char> data;
    const bool read = size <= ALIAS_LIST_TEXT_MAX && read_file_prefix(fd, static_cast<size_t>(size), &data, &reason) &&
                      data.size() == size;
    ::close(fd);
    if (!read) return false;
    const alias_list_measure measure = measure_alias_list(data.data(), data.size());
    size_t entry_size = 0, block_size = 0;
    if (!alias_list_block_size(measure, &entry_size, &block_size)) return false;
    list->text.assign(data.begin(), data.end());
    list->text.push_back('\0');
    list->entries.reserve(measure.count);
    walk_alias_list(reinterpret_cast<const unsigned char *>(list->text.data()), data.size(), keep_pair, list);
    if (!list->entries.empty())
        std::qsort(list->entries.data(), list->entries.size(), sizeof(list_entry), compare_keys);
    return true;
}

// The host's alias lookup for the search walk: the list is read for each question, as the
// module's cache reads it whenever the file changed; nothing is kept.
int lookup_in_list(const char *element, size_t element_length, const char *name, char *value_out, size_t room) {
    if (element == nullptr || name == nullptr || value_out == nullptr) return 3;
    read_list list;
    if (!read_sorted_list(element, element_length, &list)) return 3;
    const list_entry wanted{name, nullptr};
    const auto *found = static_cast<const list_entry *>(
        std::bsearch(&wanted, list.entries.data(), list.entries.size(), sizeof(list_entry), compare_keys));
    if (found == nullptr) return 4;
    const size_t length = std::strlen(found->value);
    if (length >= room) return 5;
    std::memcpy(value_out, found->value, length + 1);
    return 0;
}

}  // namespace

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

std::string searched_directories() {
    std::string text;
    for (const std::string &e : search_elements()) text += (text.empty() ? "" : ", ") + table_directory(e);
    return text;
}

std::string build_tree_hint(const std::string &build_tables, bool in_build_tree) {
    if (build_tables.empty() || !in_build_tree) return {};
    for (const std::string &e : search_elements())
        if (table_directory(e) == table_directory(build_tables)) return {};
    return "; running from the build tree, set LOCPATH=" + build_tables;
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
    read_list list;
    if (!read_sorted_list(element.data(), element.size(), &list)) return false;
    pairs->clear();
    for (const list_entry &e : list.entries) pairs->push_back({e.key, e.value});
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
    const int status = resolve_along_search_path(name.c_str(), path, std::getenv("LOCPATH"), default_table_directory(),
                                                 lookup_in_list);
    return status == ST_OK ? std::string(path) : std::string();
}

}  // namespace dadeze::host

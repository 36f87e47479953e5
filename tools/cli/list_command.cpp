// dadeze list: the tables along the search path, with their types and the aliases that each
// directory's alias list gives them.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/search_path.h"
#include "host/module_paths.h"

namespace dadeze::cli {

namespace {

constexpr const char *LIST_USAGE =
    "usage: dadeze list\n"
    "\n"
    "Lists the tables found along the search path: each element of LOCPATH (\";\"-separated,\n"
    "an empty element is \".\"), then the default directory " DADEZE_DEFAULT_TABLE_DIR ".\n"
    "For each directory's zoruconvTab/ it shows every table with its type and the aliases\n"
    "that the directory's dadeze.lst gives it, and aliases whose table is missing there.\n"
    "When LOCPATH is not set, the tables bundled with dadeze come first.\n"
    "\n"
    "  -h, --help   show this help\n";

std::vector<std::string> directory_files(const std::string &dir, bool *exists) {
    std::vector<std::string> names;
    DIR *d = ::opendir(dir.c_str());
    *exists = d != nullptr;
    if (d == nullptr) return names;
    while (dirent *entry = ::readdir(d)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void list_element(const std::string &element) {
    const std::string dir = table_directory(element);
    bool exists = false;
    std::vector<std::string> files = directory_files(dir, &exists);
    std::printf("%s\n", dir.c_str());
    if (!exists) {
        std::printf("  (no such directory)\n\n");
        return;
    }
    std::vector<alias_pair> aliases;
    const bool has_list = read_alias_list(element, &aliases);

    size_t width = 4;
    for (const std::string &f : files) width = std::max(width, f.size());
    size_t tables = 0;
    for (const std::string &name : files) {
        if (name == "dadeze.lst") continue;
        std::string reason;
        std::optional<unsigned> type = table_file_type(dir + "/" + name, &reason);
        std::string names;
        for (const alias_pair &a : aliases) {
            if (a.value != name) continue;
            if (!names.empty()) names += ", ";
            names += a.key;
        }
        if (type) {
            ++tables;
            if (names.empty())
                std::printf("  %-*s  %s\n", static_cast<int>(width), name.c_str(), table_type_name(*type));
            else
                std::printf("  %-*s  %-16s  aliases: %s\n", static_cast<int>(width), name.c_str(),
                            table_type_name(*type), names.c_str());
        } else {
            std::printf("  %-*s  not a table: %s\n", static_cast<int>(width), name.c_str(), reason.c_str());
        }
    }
    if (tables == 0) std::printf("  (no tables)\n");
    if (has_list) {
        std::printf("  alias list dadeze.lst: %zu alias%s\n", aliases.size(), aliases.size() == 1 ? "" : "es");
        for (const alias_pair &a : aliases) {
            if (std::find(files.begin(), files.end(), a.value) == files.end())
                std::printf("    %s -> %s: no such table here\n", a.key.c_str(), a.value.c_str());
        }
    }
    std::printf("\n");
}

}  // namespace

int list_command(const arguments &args) {
    for (const std::string &a : args) {
        if (a == "-h" || a == "--help") {
            std::fputs(LIST_USAGE, stdout);
            return 0;
        }
        std::fprintf(stderr, "dadeze list: unexpected argument '%s'\n%s", a.c_str(), LIST_USAGE);
        return 2;
    }
    host::point_locpath_at_bundled_tables();
    const char *locpath = std::getenv("LOCPATH");
    if (locpath != nullptr && *locpath != '\0')
        std::printf("Search path: LOCPATH=%s, then the default directory\n\n", locpath);
    else
        std::printf("Search path: the default directory (LOCPATH is not set)\n\n");
    for (const std::string &element : search_elements()) list_element(element);
    return 0;
}

}  // namespace dadeze::cli

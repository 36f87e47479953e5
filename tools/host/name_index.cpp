#include "host/name_index.h"

#include <algorithm>
#include <cctype>

#include "host/search_path.h"
#include "tables/search_rules.h"

namespace dadeze::host {

namespace {

// Every character but an ASCII letter or digit: "-", "_", ".", ":", "/", "(", spaces, and bytes
// of other scripts.
bool is_ignored_separator(char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    return !((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'));
}

// Files of a table directory that are not tables of their own: the alias list, and hidden files
// such as the compiler's temporary outputs.
bool names_a_table(const std::string &file) { return !file.empty() && file[0] != '.' && file != "dadeze.lst"; }

}  // namespace

std::string fold_code_set_name(std::string_view name) {
    std::string folded;
    folded.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (is_ignored_separator(c)) continue;
        // A zero that starts a number after a letter adds nothing: "cp037" is "cp37". A lone
        // zero ("x0") and zeros inside a number stay.
        if (c == '0' && !folded.empty() && std::isalpha(static_cast<unsigned char>(folded.back()))) {
            size_t next = i + 1;
            while (next < name.size() && is_ignored_separator(name[next])) ++next;
            if (next < name.size() && std::isdigit(static_cast<unsigned char>(name[next]))) continue;
        }
        folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return folded;
}

std::vector<known_name> collect_known_names() {
    std::vector<known_name> names;
    for (const std::string &element : search_elements()) {
        std::vector<std::string> files;
        directory_file_names(table_directory(element), &files);
        for (const std::string &file : files) {
            if (names_a_table(file)) names.push_back({file, element, false, file});
        }
        std::vector<alias_pair> aliases;
        if (read_alias_list(element, &aliases)) {
            for (const alias_pair &a : aliases) names.push_back({a.key, element, true, a.value});
        }
    }
    return names;
}

name_resolution resolve_code_set_name(std::string_view base_name) {
    name_resolution r;
    const std::string typed(base_name);
    if (typed.empty()) return r;
    r.path = locate_table(typed);
    if (!r.path.empty()) {
        r.match = name_match::exact;
        r.name = typed;
        // Which element the module found it in, and whether as a file of that name or through the
        // element's alias list, follows from the path alone: no directory needs listing.
        for (const std::string &element : search_elements()) {
            const std::string dir = element + TABLE_DIR_PART;  // as the module forms its paths
            if (r.path.compare(0, dir.size(), dir) != 0) continue;
            const std::string file = r.path.substr(dir.size());
            r.entries.push_back({typed, element, file != typed, file});
            break;
        }
        return r;
    }

    // Every spelling that folds alike, grouped by the table file the module opens for it. A
    // table file's own name is preferred over an alias of it, an earlier element over a later.
    const std::string folded = fold_code_set_name(typed);
    struct candidate {
        known_name entry;
        std::string path;
    };
    std::vector<candidate> distinct;
    for (const known_name &k : collect_known_names()) {
        if (fold_code_set_name(k.name) != folded) continue;
        std::string path = locate_table(k.name);
        if (path.empty()) continue;  // an alias whose table is missing, or a shadowed name
        auto same = std::find_if(distinct.begin(), distinct.end(), [&](const candidate &c) { return c.path == path; });
        if (same == distinct.end()) {
            distinct.push_back({k, path});
        } else if (same->entry.is_alias && !k.is_alias) {
            same->entry = k;
        }
    }
    if (distinct.empty()) return r;
    for (const candidate &c : distinct) r.entries.push_back(c.entry);
    if (distinct.size() > 1) {
        r.match = name_match::ambiguous;
        r.path.clear();
        return r;
    }
    r.match = name_match::folded;
    r.name = distinct.front().entry.name;
    r.path = distinct.front().path;
    return r;
}

open_name_resolution resolve_open_name(std::string_view name_with_modifiers) {
    open_name_resolution out;
    const size_t at = name_with_modifiers.find('@');
    out.resolution = resolve_code_set_name(name_with_modifiers.substr(0, at));
    if (out.resolution.match == name_match::exact || out.resolution.match == name_match::folded) {
        out.open_name = out.resolution.name;
        if (at != std::string_view::npos) out.open_name += name_with_modifiers.substr(at);
    }
    return out;
}

const char *name_match_text(name_match match) {
    switch (match) {
    case name_match::exact: return "exact";
    case name_match::folded: return "folded";
    case name_match::ambiguous: return "ambiguous";
    case name_match::unknown: break;
    }
    return "unknown";
}

}  // namespace dadeze::host

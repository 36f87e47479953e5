/*
 * Builds the listing of one search-path element by joining two sources: the files in its table
 * directory and the pairs of its alias list. Aliases are grouped by the file they name and
 * attached as the files are walked; pairs naming an absent file are reported separately. Files and
 * their aliases are sorted with the same natural order, while missing pairs keep the alias list's
 * order.
 */
#include "host/table_listing.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "host/line_ends.h"
#include "host/table_file.h"
#include "tables/table_format.h"

namespace dadeze::host {

// Walks both names together, comparing whole digit runs or single lower-cased characters. For
// ISO-8859-2 and ISO-8859-10 the runs 8859 match, then 2 has fewer digits than 10 and sorts first.
bool natural_less(const std::string &a, const std::string &b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (da && db) {
            size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            // Leading zeros are skipped but the last digit is kept, so 00 compares as 0; comparing
            // lengths and then digits avoids overflow on long runs.
            size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0') ++si;
            while (sj + 1 < ej && b[sj] == '0') ++sj;
            if (ei - si != ej - sj) return ei - si < ej - sj;
            const int c = a.compare(si, ei - si, b, sj, ej - sj);
            if (c != 0) return c < 0;
            i = ei;
            j = ej;
            continue;
        }
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[j]));
        if (ca != cb) return ca < cb;
        ++i;
        ++j;
    }
    if ((i < a.size()) != (j < b.size())) return j < b.size();
    // Names equal so far, such as a01 and a1, get a fixed order here; without it they would count
    // as equivalent in a sort.
    return a < b;
}

listed_directory list_directory(const std::string &element, bool read_tables) {
    listed_directory d;
    d.element = element;
    d.directory = table_directory(element);
    std::vector<std::string> names;
    d.exists = directory_file_names(d.directory, &names);
    if (!d.exists) return d;
    std::vector<alias_pair> aliases;
    d.has_alias_list = read_alias_list(element, &aliases);
    // Aliases by the file they name, and the files by name: linear in files plus aliases.
    std::unordered_map<std::string, std::vector<std::string>> aliases_of;
    for (const alias_pair &a : aliases) aliases_of[a.value].push_back(a.key);
    const std::unordered_set<std::string> files(names.begin(), names.end());
    for (const std::string &name : names) {
        if (name == "dadeze.lst") continue;
        listed_table t;
        t.name = name;
        if (std::optional<unsigned> type = table_file_type(d.directory + "/" + name, &t.problem)) t.type = *type;
        if (read_tables && t.type != 0) t.swaps_line_ends = table_file_swaps_line_ends(d.directory + "/" + name);
        if (auto found = aliases_of.find(name); found != aliases_of.end()) t.aliases = std::move(found->second);
        std::sort(t.aliases.begin(), t.aliases.end(), natural_less);
        d.files.push_back(std::move(t));
    }
    std::sort(d.files.begin(), d.files.end(),
              [](const listed_table &x, const listed_table &y) { return natural_less(x.name, y.name); });
    for (const alias_pair &a : aliases) {
        if (files.count(a.value) == 0) d.missing.push_back(a);
    }
    return d;
}

}  // namespace dadeze::host

// The tables of one search-path element as `dadeze list` shows them and the bindings return them:
// each file with its type (or why it is not a usable table) and the aliases that the element's
// alias list gives it, in the order people read names.
#pragma once

#include <string>
#include <vector>

#include "host/search_path.h"

namespace dadeze::host {

struct listed_table {
    std::string name;
    unsigned type = 0;  // 0: not a usable table
    std::string problem;
    std::vector<std::string> aliases;
    bool swaps_line_ends = false;  // ",swaplfnl" applies (host/line_ends.h); read only when asked for
};

struct listed_directory {
    std::string element;
    std::string directory;
    bool exists = false;
    bool has_alias_list = false;
    std::vector<listed_table> files;
    std::vector<alias_pair> missing;  // aliases whose table is not in this directory
};

// Orders names as people read them: runs of digits by their value ("ISO-8859-2" before
// "ISO-8859-10"), letters without regard to case, ties broken byte by byte.
bool natural_less(const std::string &a, const std::string &b);

// `read_tables`: each table is read whole to tell whether ",swaplfnl" applies to it; the names
// alone (completion) need only the headers.
listed_directory list_directory(const std::string &element, bool read_tables = false);

}  // namespace dadeze::host

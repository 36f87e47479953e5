// The table search path as the module walks it, for `dadeze list` and for explaining a converter
// that does not open. The walk, the alias-list text and the limits are the module's own rules
// (src/tables/search_rules.h) and a table file passes the module's load checks, so a host never
// disagrees with what an open would do; the lists are read for each question, nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dadeze::host {

// The search-path elements in search order: LOCPATH's ";"-separated pieces (an empty piece is ".",
// one final empty piece adds nothing), then the default directory; the default alone when LOCPATH
// is unset, empty or exactly the default.
std::vector<std::string> search_elements();

// <element>/zoruconvTab, without doubling a trailing "/".
std::string table_directory(const std::string &element);
// The table directories of the search path in search order, ", "-separated, for messages that say
// where tables were looked for.
std::string searched_directories();
// For a host that runs from the build tree (`in_build_tree`), whose module searches its default
// directory rather than the build's tables (`build_tables`): "; running from the build tree, set
// LOCPATH=..." unless the search path already holds them; empty otherwise.
std::string build_tree_hint(const std::string &build_tables, bool in_build_tree);

// The names in a directory but "." and "..", sorted byte-wise; false when it cannot be opened.
bool directory_file_names(const std::string &dir, std::vector<std::string> *names);

struct alias_pair {
    std::string key;
    std::string value;
};
// The pairs of the element's alias list (dadeze.lst), sorted by key as the module sorts them;
// false when it has none that the module can read.
bool read_alias_list(const std::string &element, std::vector<alias_pair> *pairs);

// The table type (1..4) of a file that passes the module's load checks, or nullopt with a reason.
std::optional<unsigned> table_file_type(const std::string &path, std::string *reason);

// Where a name resolves along the search path, as the module resolves it: the first element
// holding <name> or, through its alias list, the value it gives. Empty when nothing exists.
std::string locate_table(const std::string &name);

}  // namespace dadeze::host

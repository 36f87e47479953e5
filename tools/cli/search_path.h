// The table search path as the module walks it, read by the tool for `dadeze list` and for
// explaining a converter that does not open. The alias-list reader here follows the list's text
// rules on its own; the tool does not link the module's internals.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dadeze::cli {

// The search-path elements in search order: LOCPATH's ";"-separated pieces (an empty piece is ".",
// one final empty piece adds nothing), then the default directory; the default alone when LOCPATH
// is unset, empty or exactly the default.
std::vector<std::string> search_elements();

// <element>/zoruconvTab, without doubling a trailing "/".
std::string table_directory(const std::string &element);

struct alias_pair {
    std::string key;
    std::string value;
};
// The key/value pairs of an alias-list text, in file order.
std::vector<alias_pair> parse_alias_text(std::string_view text);

// Whole file into *out; false when it cannot be read.
bool read_whole_file(const std::string &path, std::string *out);

// What the header of a file says: the table type (1..4), or nullopt with a reason.
std::optional<unsigned> table_file_type(const std::string &path, std::string *reason);
const char *table_type_name(unsigned type);

// Where a name resolves along the search path, as the module resolves it: the first element
// holding <name> or, through its alias list, the value it gives. Empty when nothing exists.
std::string locate_table(const std::string &name);

}  // namespace dadeze::cli

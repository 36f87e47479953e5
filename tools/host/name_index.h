// The name index: which table a code-set name means when it is typed the way people type names,
// in any case, with or without "-", "_", ".", ":", "/" and spaces, "CP37" for "CP037". The module's own
// search stays byte-exact, as hosts and stored alias lists expect; a host asks this index for the
// exact name and hands that to the module. Every host (the tool, the bindings, the gconv module)
// goes through it, so a spelling means the same table everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dadeze::host {

// Lower case ASCII letters and digits only (every other character is dropped), without the
// leading zeros of a number that follows a letter: "CP-037", "cp37" and "Cp 037" all fold to
// "cp37", "ISO/TR_11548-1/" to "isotr115481".
std::string fold_code_set_name(std::string_view name);

// A name that the module can open: a table file or an alias-list key of one search-path element.
struct known_name {
    std::string name;       // exactly as the module is given it
    std::string element;    // the search-path element where it was found
    bool is_alias = false;  // a key of the element's dadeze.lst, else a table file
    std::string table;      // the table file in that element: the alias's value, or the name itself
};

// Every table file and alias key along the search path, in search order. A name listed in an
// earlier element shadows the same name later on; both are kept, the module reaches the first.
std::vector<known_name> collect_known_names();

enum class name_match {
    exact,      // the module opens the name as typed
    folded,     // the name folds to the name of exactly one table
    ambiguous,  // it folds to names of several different tables
    unknown,    // no table or alias along the search path has that name in any spelling
};

// The match as the hosts report it: "exact", "folded", "ambiguous" or "unknown".
const char *name_match_text(name_match match);

struct name_resolution {
    name_match match = name_match::unknown;
    std::string name;  // exact and folded: the name to open, exactly as the module wants it
    std::string path;  // exact and folded: the table file the module opens for it
    // exact and folded: the entry the module reaches (empty for exact when the module found it some
    // other way); ambiguous: one entry per distinct table, in search order.
    std::vector<known_name> entries;
};

// Resolves a code-set name without "@modifiers". An exact name always wins and is returned as it
// was given.
name_resolution resolve_code_set_name(std::string_view base_name);

// Resolves "NAME@modifiers": the same, with the modifiers kept as they were given.
struct open_name_resolution {
    name_resolution resolution;
    std::string open_name;  // the resolved name followed by the "@" part, when found
};
open_name_resolution resolve_open_name(std::string_view name_with_modifiers);

}  // namespace dadeze::host

// Loading: where libdadeze.so.1 is, seen from this extension, and the table files the converters
// open, with their types kept for the life of the process.
#include "extension.h"

#include <map>
#include <optional>
#include <string>

#include "host/module_paths.h"
#include "host/search_path.h"

// Where libdadeze.so.1 lies, seen from the directory of this extension (or an absolute path).
#ifndef DADEZE_PY_LIBRARY_DIR
#define DADEZE_PY_LIBRARY_DIR "."
#endif

namespace dadeze::python {

host::loaded_module the_module;

namespace {

bool module_loaded = false;

// The real path of this extension (from one of its own objects), or empty.
std::string extension_path() { return host::object_path_of(&the_module); }

}  // namespace

bool ensure_module() {
    if (module_loaded) return true;
    std::string error;
    if (!host::load_first_candidate(host::module_library_candidates_for_object(extension_path(), DADEZE_PY_LIBRARY_DIR),
                                    &the_module, &error)) {
        PyErr_SetString(PyExc_ImportError, ("dadeze: " + error).c_str());
        return false;
    }
    module_loaded = true;
    return true;
}

bool extension_in_build_tree() { return host::object_in_build_tree(extension_path()); }

namespace {

// The table type of each table file opened so far; the module keeps its tables for the life of
// the process as well.
std::map<std::string, unsigned> table_types;

}  // namespace

std::optional<unsigned> table_type_of(const std::string &path, std::string *reason) {
    auto known = table_types.find(path);
    if (known != table_types.end()) return known->second;
    std::optional<unsigned> type = host::table_file_type(path, reason);
    if (type) table_types[path] = *type;
    return type;
}

// A hint for the build tree, whose module searches its default directory, not the build's tables.
std::string build_tree_hint() { return host::build_tree_hint(DADEZE_PY_BUILD_TABLES, extension_in_build_tree()); }

}  // namespace dadeze::python

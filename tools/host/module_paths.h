// Where a host finds the module and the bundled tables without any set-up: beside its own
// executable in an installed tree, in the build tree when it runs from there, or (library only)
// through the system's library search path.
#pragma once

#include <string>
#include <vector>

namespace dadeze::host {

// Directory of the running executable (from /proc/self/exe); empty when it cannot be read.
std::string executable_directory();

// Directory of the executable or shared object that holds `address` (dladdr): where a host that
// is itself a loaded library (a language binding) lives. Empty when it cannot be found.
std::string object_directory(const void *address);

// True when `dir` lies inside the build tree that this host layer was built in.
bool inside_build_tree(const std::string &dir);

// Candidate paths of libdadeze.so in the order they should be tried. The last one is the bare
// soname, which dlopen looks up along the system's library path.
std::vector<std::string> module_library_candidates();

// The same for a host whose code lies in `host_dir`: the build tree's library when `host_dir` is
// in the build tree, else `host_dir`/`library_dir`/libdadeze.so.1 (`library_dir` relative to
// `host_dir`, or absolute), then the bare soname.
std::vector<std::string> module_library_candidates_from(const std::string &host_dir, const std::string &library_dir);

// Loads the first candidate that dlopen accepts. false with every attempt's message otherwise.
struct loaded_module;
bool load_bundled_module(loaded_module *out, std::string *error);
bool load_first_module(const std::vector<std::string> &candidates, loaded_module *out, std::string *error);

// The bundled table directory (the search-path element, the one holding zoruconvTab/), or empty
// when neither the installed nor the build-tree location exists.
std::string bundled_table_directory();

// When LOCPATH is unset or empty, sets it to the bundled table directory, for the tool's own
// process. Returns the directory it set, or empty when it left LOCPATH alone (already set, nothing
// bundled, the bundled tables are the module's default directory as in an installed tree, or a
// directory name holding ";" that cannot be one element of the list).
std::string point_locpath_at_bundled_tables();

}  // namespace dadeze::host

// Where a host finds the module and the bundled tables without any set-up: beside its own
// executable in an installed tree, in the build tree when it runs from there, or (library only)
// through the system's library search path.
#pragma once

#include <string>
#include <vector>

namespace dadeze::host {

// Directory of the running executable (from /proc/self/exe); empty when it cannot be read.
std::string executable_directory();

// Candidate paths of libdadeze.so in the order they should be tried. The last one is the bare
// soname, which dlopen looks up along the system's library path.
std::vector<std::string> module_library_candidates();

// Loads the first candidate that dlopen accepts. false with every attempt's message otherwise.
struct loaded_module;
bool load_bundled_module(loaded_module *out, std::string *error);

// The real path (symbolic links resolved) of the shared object that holds `address`, found with
// dladdr; empty when it cannot be told. A host inside another program passes one of its own
// objects to learn where it was loaded from.
std::string object_path_of(const void *address);

// The same for a shared object that hosts the module inside another program (the gconv module):
// candidates relative to that object's own file instead of the executable. `object_path` is the
// object's real path (symbolic links resolved); `lib_rel` leads from its directory to the
// installed library directory.
std::vector<std::string> module_library_candidates_for_object(const std::string &object_path,
                                                              const std::string &lib_rel);
bool load_first_candidate(const std::vector<std::string> &candidates, loaded_module *out, std::string *error);
// True when the object at `object_path` lies in the build tree this host layer was built in.
bool object_in_build_tree(const std::string &object_path);

// The bundled table directory (the search-path element, the one holding zoruconvTab/), or empty
// when neither the installed nor the build-tree location exists.
std::string bundled_table_directory();

// When LOCPATH is unset or empty, sets it to the bundled table directory, for the tool's own
// process. Returns the directory it set, or empty when it left LOCPATH alone (already set, nothing
// bundled, the bundled tables are the module's default directory as in an installed tree, or a
// directory name holding ";" that cannot be one element of the list).
std::string point_locpath_at_bundled_tables();

}  // namespace dadeze::host

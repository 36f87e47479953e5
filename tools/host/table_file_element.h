// A table given as a file path ("./MY-SET", "/abs/MY-SET") rather than a name: the module opens
// tables only by name along LOCPATH, so the file's directory is put first on the search path. A
// file in a DIR/zoruconvTab/ directory is found through DIR itself (its dadeze.lst applies as
// usual); any other file through a private directory of this process holding a link to it (and
// to the dadeze.lst beside it, if there is one), removed again by remove_table_file_elements().
#pragma once

#include <string>

namespace dadeze::host {

// Whether a code-set name the user gave is meant as a file: it holds a "/" and names an existing
// file.
bool names_table_file(const std::string &given);

// Puts the file's search-path element first on LOCPATH and returns the name the module opens it
// by in *name. false with a message in *error (not a regular file, no temporary directory).
bool expose_table_file(const std::string &path, std::string *name, std::string *error);

// Removes the private directories expose_table_file made.
void remove_table_file_elements();

}  // namespace dadeze::host

// Names as the tool prints them. Table and alias names are file names and alias-list keys: they
// may hold any byte. Printed for people, a backslash, a control character or a byte that is not
// part of valid UTF-8 is escaped (\\, \xNN), so that no two names look alike and none can move
// the cursor; in JSON such a byte is \udcNN (the surrogate escape Python uses for file names), so
// that the output always parses and the name's bytes can be recovered
// (s.encode("utf-8", "surrogateescape")).
#pragma once

#include <string>

namespace dadeze::cli {

std::string shown_name(const std::string &name);
std::string json_string(const std::string &name);

}  // namespace dadeze::cli

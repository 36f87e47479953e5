// The default set list (tables/default_set.txt) as the default-set tests read it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace dadeze::testing {

struct default_set_entry {
    std::string name, type, source, peer;  // peer: the converter the test compares the table with
    std::vector<std::string> aliases;
};

// Every table line of the list, in order.
std::vector<default_set_entry> read_default_set_list();

// Test parameters print as the table's name.
inline void PrintTo(const default_set_entry &e, std::ostream *os) { *os << e.name; }

}  // namespace dadeze::testing

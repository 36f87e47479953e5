// The default set (tables/default_set.txt) as the default-set tests read it, and its tables
// opened through libdadeze.so as a host opens them.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "host/host_loader.h"

namespace dadeze::testing {

struct default_set_entry {
    std::string name, type, source, peer;  // peer: the converter the test compares the table with
    std::vector<std::string> aliases;
};

// Every table line of the list, in order.
std::vector<default_set_entry> read_default_set_list();

// Test parameters print as the table's name.
inline void PrintTo(const default_set_entry &e, std::ostream *os) { *os << e.name; }

// The table's name with every character but letters and digits as '_', for test names.
std::string default_set_test_name(const ::testing::TestParamInfo<default_set_entry> &info);

// The module, loaded once for the test program.
struct default_set_module {
    host::loaded_module module;
    std::string error;
    bool loaded = false;
};
default_set_module &module_for_default_set();

// Opens `table` without substitution from UCS-2 (*from_ucs) and to UCS-2 (*to_ucs; the table is
// the second name, the first carries the modifiers), from the tables LOCPATH names. false with
// the name and errno in *error when either does not open.
bool open_both_directions(const host::loaded_module &module, const std::string &table, converter_handle **from_ucs,
                          converter_handle **to_ucs, std::string *error);

}  // namespace dadeze::testing

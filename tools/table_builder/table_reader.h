// Reads every mapping back out of a table image, through the format's accessors alone (not the
// engines): the inverse of the builder, used by `dadeze dump`, `dadeze info` and the tests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "table_builder/table_builder.h"

namespace dadeze::build {

struct table_contents {
    uint16_t table_type = 0;
    std::vector<unsigned char> default_subchar;
    std::map<uint16_t, std::vector<unsigned char>> from_ucs;  // UCS-2 -> bytes (stateful: no SO/SI)
    std::map<std::vector<unsigned char>, uint16_t> to_ucs;    // bytes -> UCS-2
    std::array<uint16_t, 256> byte_class{};                   // double-byte and multi-byte tables
};

// The image must have passed the module's load checks (validate_table_image).
table_contents read_table_contents(const unsigned char *image);

// The contents as a description: round trips as precision::both, the rest one-way.
code_set_description to_description(const table_contents &contents);

}  // namespace dadeze::build

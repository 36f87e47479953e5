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

// The image must have passed the module's load checks (validate_table_image), and a multi-byte
// one the bound of trie_steps: reading costs as many steps as its trie describes.
table_contents read_table_contents(const unsigned char *image);

// The steps that reading the multi-byte trie of a checked image takes: one per entry of every
// node along every path from a start byte. Nodes that are shared or lead back to themselves make
// this grow as 256 to the power of the character length, so the count stops at limit + 1. 0 for
// the other table types.
uint64_t trie_steps(const unsigned char *image, uint64_t limit);
// The most steps a table of image_size bytes holds without shared nodes (one two-byte entry
// each), and never less than 65536.
uint64_t trie_step_limit(size_t image_size);

// The contents as a description: round trips as precision::both, the rest one-way.
code_set_description to_description(const table_contents &contents);

}  // namespace dadeze::build

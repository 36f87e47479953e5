// Real code sets the engine tests run on, imported from the system iconv: two single-byte sets
// (one of them with every byte mapped) and one of each other engine type, each table with what
// the tests build their texts from. A table is built once per process, on first use.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engines/engine.h"
#include "support/engine_driver.h"
#include "table_builder/table_reader.h"
#include "tables/table_format.h"

namespace dadeze::testing {

struct engine_code_set {
    const char *name;  // the iconv name
    uint16_t type;
    engine_fn from_ucs;
    engine_fn to_ucs;
};

inline constexpr engine_code_set ENGINE_CODE_SETS[] = {
    {"CP1252", TABLE_SBCS, sbcs_from_ucs, sbcs_to_ucs}, {"IBM037", TABLE_SBCS, sbcs_from_ucs, sbcs_to_ucs},
    {"CP932", TABLE_DBCS, dbcs_from_ucs, dbcs_to_ucs},  {"EUC-JP", TABLE_MBCS, mbcs_from_ucs, mbcs_to_ucs},
    {"IBM930", TABLE_SOSI, sosi_from_ucs, sosi_to_ucs},
};

// Test parameters print as the set's name.
inline void PrintTo(const engine_code_set &set, std::ostream *os) { *os << set.name; }

// The set's name with '-' as '_', for test names.
std::string engine_code_set_test_name(const ::testing::TestParamInfo<engine_code_set> &info);

struct imported_table {
    memory_table table;
    build::table_contents contents;
    // Round-trip characters: 7-bit printable ones, those from U+00A0 up, and of those the ones
    // with the most bytes.
    std::vector<uint16_t> ascii, other, longest;
    uint16_t unmappable_unit = 0;  // the first from U+4DC0 with no mapping
    // Byte sequences that decode to nothing (empty where the table has none): an unmapped byte
    // from 0x80 up, or a lead byte with the first second byte from 0x40 (invalid) or from 0xA1
    // (invalid_high) that has no mapping. For the stateful set invalid is empty and invalid_high
    // is an SI in single-byte mode.
    std::vector<unsigned char> invalid, invalid_high;
};

// The set's table, built on the first call and kept for the process (the records stay in place:
// contexts point at their nodes). A failed import fails the calling test and gives an empty
// record.
imported_table &import_table(const engine_code_set &set);

}  // namespace dadeze::testing

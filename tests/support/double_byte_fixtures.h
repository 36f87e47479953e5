// Tiny double-byte and stateful fixture tables for the engine tests, and the hex text used by their
// case tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/engine_driver.h"
#include "table_builder/table_builder.h"

namespace dadeze::testing {

// Double-byte fixture. Leads: 0x82 and 0x7E (a lead inside the 7-bit range).
//   U+0000 <-> 00          a zero byte
//   U+0041 <-> 41, U+0042 <-> 42
//   U+00A5 <-> 5C          the table's 0x5C is not U+005C (map=irv makes it U+005C)
//   U+005C <-> 815F        so U+005C is two bytes through the table (lead 0x81)
//   U+3042 <-> 82A0, U+3044 <-> 82A2
//   U+203E <-> 7E21        byte 0x7E is a lead: map=irv must not pass U+007E through
//   U+FF41  -> 41          one-way from UCS
//   82A1    -> U+3041      one-way to UCS
//   unmapped: U+0043, U+007E, byte 43, pair 82 41
build::code_set_description double_byte_fixture();

// Stateful fixture (SO 0E / SI 0F are not table data).
//   U+0000 <-> 00, U+0041 <-> C1, U+0042 <-> C2
//   U+3042 <-> 4481, U+3044 <-> 4482, U+4E00 <-> 4541
//   U+FF21  -> C1          one-way from UCS
//   U+000E  -> 0E          one-way: a code byte equal to SO, written as it stands
//   unmapped: U+0043, byte 43, pair 44 41; a pair with first byte 00 is never a character
build::code_set_description stateful_fixture();

// "41 82A0 0E" -> bytes 41 82 A0 0E: every token is a run of hex byte pairs.
std::vector<unsigned char> hex_bytes(const std::string &text);
// "0041 3042" -> host-order bytes of those UCS-2 units.
std::vector<unsigned char> hex_units(const std::string &text);
// Host-order unit bytes as "0041 3042".
std::string units_text(const std::vector<unsigned char> &unit_bytes);

// What one row of a case table expects of an engine call; output is hex text (bytes from UCS,
// units to UCS).
struct expected_run {
    int result;
    size_t consumed;
    size_t produced;
    size_t substitutions;
    const char *output;
};
// Checks a call against its row, and errno: set by a failure, 0 (as the caller left it) on success.
void expect_run(const engine_run &run, int error_number, bool from_ucs, const expected_run &want);

}  // namespace dadeze::testing

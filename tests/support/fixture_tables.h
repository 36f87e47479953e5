// Tiny fixture tables of the four types for the engine tests, each mapping commented with the edge
// case it stands for, and the hex text used by their case tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/engine_driver.h"
#include "table_builder/table_builder.h"

namespace dadeze::testing {

// Single-byte fixture.
//   00, 1A, 3F, 41 round trip
//   FF <-> U+00FF          the invalid byte and its one real source, so every other unmapped value
//                          (U+0100, U+FFFF) has FF in its row
//   U+2022  -> 41          one-way from UCS
//   90      -> U+0090      one-way to UCS
//   unmapped: byte 80 (to UCS)
build::code_set_description single_byte_fixture();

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

// Multi-byte fixture. Bytes that start no character (0xFF among them) have class 0xFFFF.
//   0x00-0x7E themselves, except:
//   7F      <-> U+2302     byte 0x7F decodes to something else; U+007F unmapped
//   5C      <-> U+00A5     byte 0x5C is the yen sign
//   80      <-> U+005C     U+005C is another single byte
//   7E      <-> U+203E     byte 0x7E is the overline
//   8150    <-> U+007E     U+007E is two bytes
//   1041    <-> U+4E00     a 7-bit byte that leads a two-byte character
//   8140    <-> U+3000     two bytes, empty prefix; node range 0x40..0x60
//   8160    <-> U+3001       (0x81 0x45 inside the range is unassigned)
//   8FA2B1  <-> U+4E01     prefix 0x8F; nodes 0xA2..0xA2 then 0xB1..0xB2
//   8FA2B2  <-> U+4E02
//   32 bytes <-> U+E000    multi_byte_longest(): the longest prefix (30 bytes) and two code bytes
//   U+00B7  -> 82          one-way from UCS: byte 0x82 decodes to nothing
//   unmapped: U+0010 (byte 0x10 leads), U+0080
build::code_set_description multi_byte_fixture();
std::vector<unsigned char> multi_byte_longest();
// The multi-byte fixture's image, with U+0041 a one-byte code whose prefix_index is 0xFFFF (it must
// still give the byte).
std::vector<unsigned char> multi_byte_fixture_image();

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

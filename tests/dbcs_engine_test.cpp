// The double-byte engines on a tiny fixture table: one case table for both directions and the
// counting mode against real conversion (the step matrix is in engine_steps_test.cpp).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engines/engine.h"
#include "support/engine_driver.h"
#include "support/fixture_tables.h"
#include "support/table_files.h"

namespace {

using namespace dadeze;
using namespace dadeze::testing;

// Rows of hex text drive dbcs_from_ucs and dbcs_to_ucs, and a row states where the engine must
// stop as well as what it writes. The Cases loop turns a row into a context and an input buffer,
// runs the engine that the direction flag picks, and hands the run with its errno to expect_run.
// The second test holds no expected sizes: it takes a room from a counting run and feeds it back
// to the same engine. Both tests use the fixture image that SetUp builds, and room 0 means
// counting throughout, so a real conversion needs a room of at least 1.
struct dbcs_case {
    const char *what;
    bool from_ucs;
    const char *input;  // from UCS: units; to UCS: bytes
    // Measured in what the direction writes: bytes from UCS, units to UCS. "0041 3042" needs 3
    // from UCS, while "41 82A0" needs 2 to UCS.
    size_t room;        // 0: counting mode
    // Covers a direction only if the mode names it: SUB_TO_UCS still stops from UCS with EILSEQ at
    // U+0043, and SUB_BOTH covers either.
    uint32_t subst_mode;
    // Used from UCS only; a substitute to UCS is U+001A whatever stands here.
    const char *subchar;
    // With 1, U+005C and byte 5C map to each other; with 0 the table gives 815F and U+00A5. 7E is
    // a lead byte in both settings, so U+007E stays unmappable from UCS.
    uint32_t map_irv;
    int result;
    // Counts units from UCS and bytes to UCS, up to but not including the character that stopped
    // the run: "41 82" to UCS gives 1, as the unfinished lead byte is left unread.
    size_t consumed;
    // Filled in counting mode too: "0041 3042 0042 005C 0000" gives 1+2+1+2+1 = 7 bytes with
    // nothing written.
    size_t produced;
    // Goes up before the room is checked. U+0043 with substitute 8140 and one byte of room left
    // ends in E2BIG with 1 here, though the character is not in consumed.
    size_t substitutions;
    const char *output;  // from UCS: bytes; to UCS: units; empty in counting mode
};

// Names for the from_ucs column, so that a row shows its direction.
constexpr bool FROM = true;
constexpr bool TO = false;

// Fixture mappings are listed in support/fixture_tables.h.
const dbcs_case CASES[] = {
    // From UCS.
    {"empty input", FROM, "", 8, SUB_FROM_UCS, "3F", 0, CONV_OK, 0, 0, 0, ""},
    {"one- and two-byte characters", FROM, "0041 3042 0042 005C 0000", 16, SUB_FROM_UCS, "3F", 0, CONV_OK, 5, 7, 0,
     "41 82A0 42 815F 00"},
    {"counting the same text", FROM, "0041 3042 0042 005C 0000", 0, SUB_FROM_UCS, "3F", 0, CONV_OK, 5, 7, 0, ""},
    {"counting stops at an unmappable character", FROM, "3042 0043 0042", 0, SUB_NONE, "3F", 0, CONV_EILSEQ, 1, 2, 0,
     ""},
    {"counting counts substitutions", FROM, "0043 3042 0043", 0, SUB_BOTH, "8140", 0, CONV_OK, 3, 6, 2, ""},
    {"unmappable without substitution", FROM, "0041 0043 0042", 8, SUB_NONE, "3F", 0, CONV_EILSEQ, 1, 1, 0, "41"},
    {"substitution to UCS only does not cover from UCS", FROM, "0041 0043", 8, SUB_TO_UCS, "3F", 0, CONV_EILSEQ, 1, 1,
     0, "41"},
    {"one-byte substitute", FROM, "0041 0043 0042", 8, SUB_FROM_UCS, "3F", 0, CONV_OK, 3, 3, 1, "41 3F 42"},
    {"two-byte substitute", FROM, "0041 0043 0042", 8, SUB_BOTH, "8140", 0, CONV_OK, 3, 4, 1, "41 8140 42"},
    {"two-byte substitute with a zero first byte is its second byte", FROM, "0043", 8, SUB_FROM_UCS, "003F", 0, CONV_OK,
     1, 1, 1, "3F"},
    {"only the first two substitute bytes are used", FROM, "0043", 8, SUB_FROM_UCS, "814041", 0, CONV_OK, 1, 2, 1,
     "8140"},
    {"two-byte character with one byte of room", FROM, "0041 3042", 2, SUB_FROM_UCS, "3F", 0, CONV_E2BIG, 1, 1, 0,
     "41"},
    {"exact room", FROM, "0041 3042", 3, SUB_FROM_UCS, "3F", 0, CONV_OK, 2, 3, 0, "41 82A0"},
    {"unmappable beyond the room reports EILSEQ", FROM, "0041 0043", 1, SUB_NONE, "3F", 0, CONV_EILSEQ, 1, 1, 0, "41"},
    {"substitute without room is already counted", FROM, "0041 0043", 2, SUB_BOTH, "8140", 0, CONV_E2BIG, 1, 1, 1,
     "41"},
    {"one-way mapping from UCS", FROM, "FF41", 8, SUB_NONE, "3F", 0, CONV_OK, 1, 1, 0, "41"},
    {"to-UCS-only mapping is unmappable from UCS", FROM, "3041", 8, SUB_NONE, "3F", 0, CONV_EILSEQ, 0, 0, 0, ""},
    {"map=irv passes the 7-bit range through", FROM, "005C 0043 00A5 0041", 8, SUB_NONE, "3F", 1, CONV_OK, 4, 4, 0,
     "5C 43 5C 41"},
    {"map=irv leaves U+0080 up to the table", FROM, "0080", 8, SUB_NONE, "3F", 1, CONV_EILSEQ, 0, 0, 0, ""},
    {"map=irv never writes a lead byte alone", FROM, "007E", 8, SUB_NONE, "3F", 1, CONV_EILSEQ, 0, 0, 0, ""},
    {"map=irv off: the table decides U+005C", FROM, "005C", 8, SUB_NONE, "3F", 0, CONV_OK, 1, 2, 0, "815F"},

    // To UCS.
    {"empty input", TO, "", 8, SUB_FROM_UCS, "3F", 0, CONV_OK, 0, 0, 0, ""},
    {"single bytes and pairs", TO, "41 82A0 42 815F 00 7E21", 8, SUB_FROM_UCS, "3F", 0, CONV_OK, 9, 6, 0,
     "0041 3042 0042 005C 0000 203E"},
    {"counting the same text", TO, "41 82A0 42 815F 00 7E21", 0, SUB_FROM_UCS, "3F", 0, CONV_OK, 9, 6, 0, ""},
    {"lead byte at the end", TO, "41 82", 8, SUB_FROM_UCS, "3F", 0, CONV_EINVAL, 1, 1, 0, "0041"},
    {"lead byte at the end while counting", TO, "41 82", 0, SUB_FROM_UCS, "3F", 0, CONV_EINVAL, 1, 1, 0, ""},
    {"lead byte at the end before a full output", TO, "41 82", 1, SUB_FROM_UCS, "3F", 0, CONV_EINVAL, 1, 1, 0, "0041"},
    {"lone lead byte", TO, "82", 8, SUB_BOTH, "3F", 0, CONV_EINVAL, 0, 0, 0, ""},
    {"unmappable pair without substitution", TO, "41 8241 42", 8, SUB_NONE, "3F", 0, CONV_EILSEQ, 1, 1, 0, "0041"},
    {"substitution from UCS only does not cover to UCS", TO, "8241", 8, SUB_FROM_UCS, "3F", 0, CONV_EILSEQ, 0, 0, 0,
     ""},
    {"unmappable pair becomes one substitute", TO, "41 825F 42", 8, SUB_TO_UCS, "3F", 0, CONV_OK, 4, 3, 1,
     "0041 001A 0042"},
    // 0x41, 0x0A and 0x42 end no pair of the table: the lead byte alone is the invalid character.
    {"a lead byte before a byte that ends no pair is one substitute", TO, "41 8241 42", 8, SUB_TO_UCS, "3F", 0, CONV_OK,
     4, 4, 1, "0041 001A 0041 0042"},
    {"the byte after a damaged lead byte is read anew", TO, "82 42 41", 8, SUB_BOTH, "3F", 0, CONV_OK, 3, 3, 1,
     "001A 0042 0041"},
    {"a damaged lead byte while counting", TO, "82 41 82", 0, SUB_TO_UCS, "3F", 0, CONV_EINVAL, 2, 2, 1, ""},
    {"a damaged lead byte without substitution stops at it", TO, "41 82 0A", 8, SUB_NONE, "3F", 0, CONV_EILSEQ, 1, 1, 0,
     "0041"},
    {"unmappable single byte becomes a substitute", TO, "43", 8, SUB_BOTH, "3F", 0, CONV_OK, 1, 1, 1, "001A"},
    {"counting stops at an unmappable byte", TO, "41 82A0 43", 0, SUB_NONE, "3F", 0, CONV_EILSEQ, 3, 2, 0, ""},
    {"output full", TO, "41 82A0 42", 2, SUB_FROM_UCS, "3F", 0, CONV_E2BIG, 3, 2, 0, "0041 3042"},
    {"substitute without room is already counted", TO, "41 43", 1, SUB_TO_UCS, "3F", 0, CONV_E2BIG, 1, 1, 1, "0041"},
    {"one-way mapping to UCS", TO, "82A1", 8, SUB_NONE, "3F", 0, CONV_OK, 2, 1, 0, "3041"},
    {"map=irv passes single 7-bit bytes through", TO, "5C 43 41", 8, SUB_NONE, "3F", 1, CONV_OK, 3, 3, 0,
     "005C 0043 0041"},
    {"map=irv keeps a 7-bit lead byte a lead byte", TO, "7E21 7E", 8, SUB_NONE, "3F", 1, CONV_EINVAL, 2, 1, 0, "203E"},
    {"map=irv off: the table decides byte 5C", TO, "5C", 8, SUB_NONE, "3F", 0, CONV_OK, 1, 1, 0, "00A5"},
};

class DoubleByteEngine : public ::testing::Test {
  protected:
    // GoogleTest makes a new fixture object for each test, so the image is built anew and no test
    // sees changes made by another.
    void SetUp() override { table.image = build_image(double_byte_fixture()); }
    memory_table table;
};

TEST_F(DoubleByteEngine, Cases) {
    // Leaves the test here if the image was not built, so that no context is made from an empty
    // one.
    ASSERT_FALSE(table.image.empty());
    for (const dbcs_case &c : CASES) {
        // The direction is part of the trace because some descriptions, such as "empty input",
        // stand in both halves of the table.
        SCOPED_TRACE(std::string(c.from_ucs ? "from UCS: " : "to UCS: ") + c.what);
        context_options options;
        options.subst_mode = c.subst_mode;
        options.subchar = hex_bytes(c.subchar);
        options.map_irv = c.map_irv;
        // Made per row, so the options of one row cannot reach the next.
        conv_context context = make_context(table, options);
        std::vector<unsigned char> input = c.from_ucs ? hex_units(c.input) : hex_bytes(c.input);
        // A successful call need not clear errno, so a value left by an earlier row could pass for
        // this one's.
        errno = 0;
        engine_run run = run_engine(c.from_ucs ? dbcs_from_ucs : dbcs_to_ucs, c.from_ucs, context, input, c.room);
        // Copied at once, because library calls made while checking the run may change errno.
        const int error_number = errno;
        expect_run(run, error_number, c.from_ucs, {c.result, c.consumed, c.produced, c.substitutions, c.output});
    }
}

// A counted size is the exact room: that room converts everything, one byte less does not.
TEST_F(DoubleByteEngine, CountedSizeIsTheExactRoom) {
    struct sample {
        bool from_ucs;
        const char *input;
        uint32_t subst_mode;
    };
    // Each sample must convert to its end in its mode and produce at least two items: with one,
    // the short room would be 0, which is counting mode and not a full output. The second sample
    // counts 2+2+2+1 = 7 bytes and 2 substitutions, so room 7 succeeds and room 6 stops before the
    // last character.
    const sample samples[] = {
        {FROM, "0041 3042 0042 005C 3044 0000", SUB_NONE},
        {FROM, "0043 3042 0043 0041", SUB_BOTH},  // two-byte substitutes
        {TO, "41 82A0 42 815F 7E21 00", SUB_NONE},
        {TO, "43 8241 82A2", SUB_TO_UCS},
    };
    for (const sample &s : samples) {
        SCOPED_TRACE(s.input);
        context_options options;
        options.subst_mode = s.subst_mode;
        // Two bytes long, so a count that took a substitute as one byte would come out too small
        // from UCS.
        options.subchar = {0x81, 0x40};
        conv_context context = make_context(table, options);
        engine_fn engine = s.from_ucs ? dbcs_from_ucs : dbcs_to_ucs;
        std::vector<unsigned char> input = s.from_ucs ? hex_units(s.input) : hex_bytes(s.input);
        engine_run counted = run_engine(engine, s.from_ucs, context, input, 0);
        // A count that stopped early covers only part of the input, so its size would be no use as
        // a room below.
        ASSERT_EQ(counted.result, CONV_OK);
        engine_run exact = run_engine(engine, s.from_ucs, context, input, counted.produced);
        EXPECT_EQ(exact.result, CONV_OK);
        EXPECT_EQ(exact.produced, counted.produced);
        EXPECT_EQ(exact.substitutions, counted.substitutions);
        engine_run short_room = run_engine(engine, s.from_ucs, context, input, counted.produced - 1);
        EXPECT_EQ(short_room.result, CONV_E2BIG);
    }
}

}  // namespace

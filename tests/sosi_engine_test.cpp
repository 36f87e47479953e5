// The stateful double-byte engines and the shift reset on a tiny fixture table: one case table for
// both directions (with the mode on entry and on exit), the reset, and measuring before converting
// (the step matrix, with the mode carried across calls, is in engine_steps_test.cpp).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engines/engine.h"
#include "support/engine_driver.h"
#include "support/fixture_tables.h"
#include "support/table_files.h"
#include "tables/table_format.h"

namespace {

using namespace dadeze;
using namespace dadeze::testing;

// One row of the case table. Consumed counts input items, room and produced count output items,
// where an item is a byte on the code side and a 16-bit unit on the UCS side: "C1 0E4481 0F C2" to
// UCS consumes 6 and produces 3.
struct sosi_case {
    const char *what;
    bool from_ucs;
    // 0 is single-byte mode, 1 is double-byte mode.
    uint32_t mode_in;
    const char *input;  // from UCS: units; to UCS: bytes
    size_t room;        // 0: counting mode
    uint32_t subst_mode;
    const char *subchar;
    int result;
    // Shift bytes count as soon as they are taken, even when the next character fails: "0E 4441"
    // without substitution consumes 1, the SO, and leaves mode 1.
    size_t consumed;
    // Shift bytes the engine writes are included: "0041 3042 0042" gives C1, SO, 44 81, SI, C2, so
    // 6. In counting mode this is the measured size.
    size_t produced;
    // A substitute is counted before the room is checked, so an E2BIG result can carry a count for
    // a character that was not consumed.
    size_t substitutions;
    const char *output;  // from UCS: bytes; to UCS: units; empty in counting mode
    // Equal to mode_in in the rows with room 0, because counting must not move the mode.
    uint32_t mode_out;
};

constexpr bool FROM = true;
constexpr bool TO = false;

// Fixture mappings are listed in support/fixture_tables.h; SO is 0E, SI 0F.
const sosi_case CASES[] = {
    // From UCS.
    {"empty input in single-byte mode", FROM, 0, "", 8, SUB_FROM_UCS, "3F", CONV_OK, 0, 0, 0, "", 0},
    {"empty input in double-byte mode", FROM, 1, "", 8, SUB_FROM_UCS, "3F", CONV_OK, 0, 0, 0, "", 1},
    {"single, double, single", FROM, 0, "0041 3042 0042", 16, SUB_FROM_UCS, "3F", CONV_OK, 3, 6, 0, "C1 0E4481 0F C2",
     0},
    {"ends in double-byte mode without SI", FROM, 0, "0041 3042", 16, SUB_FROM_UCS, "3F", CONV_OK, 2, 4, 0, "C1 0E4481",
     1},
    {"continues in double-byte mode without a new SO", FROM, 1, "3044 4E00", 16, SUB_FROM_UCS, "3F", CONV_OK, 2, 4, 0,
     "4482 4541", 1},
    {"zero byte in single-byte mode", FROM, 1, "0000", 16, SUB_FROM_UCS, "3F", CONV_OK, 1, 2, 0, "0F00", 0},
    {"counting keeps the mode of entry", FROM, 0, "0041 3042 0042", 0, SUB_FROM_UCS, "3F", CONV_OK, 3, 6, 0, "", 0},
    {"counting a text ending in double-byte mode", FROM, 0, "0041 3042", 0, SUB_FROM_UCS, "3F", CONV_OK, 2, 4, 0, "",
     0},
    {"counting from double-byte mode", FROM, 1, "3044 0041", 0, SUB_FROM_UCS, "3F", CONV_OK, 2, 4, 0, "", 1},
    {"counting stops at an unmappable character", FROM, 0, "0041 3042 0043", 0, SUB_NONE, "3F", CONV_EILSEQ, 2, 4, 0,
     "", 0},
    {"SO and pair need three bytes", FROM, 0, "3042", 2, SUB_FROM_UCS, "3F", CONV_E2BIG, 0, 0, 0, "", 0},
    {"SI and byte need two bytes", FROM, 1, "0041", 1, SUB_FROM_UCS, "3F", CONV_E2BIG, 0, 0, 0, "", 1},
    {"pair in double-byte mode needs two bytes", FROM, 1, "3042", 1, SUB_FROM_UCS, "3F", CONV_E2BIG, 0, 0, 0, "", 1},
    {"full output keeps the mode reached", FROM, 0, "3042 0041", 4, SUB_FROM_UCS, "3F", CONV_E2BIG, 1, 3, 0, "0E4481",
     1},
    {"exact room", FROM, 0, "3042 0041", 5, SUB_FROM_UCS, "3F", CONV_OK, 2, 5, 0, "0E4481 0FC1", 0},
    {"one-byte substitute in double-byte mode", FROM, 1, "0043", 8, SUB_FROM_UCS, "3F", CONV_OK, 1, 2, 1, "0F3F", 0},
    {"two-byte substitute in single-byte mode", FROM, 0, "0043", 8, SUB_BOTH, "4040", CONV_OK, 1, 3, 1, "0E4040", 1},
    {"two-byte substitute with a zero first byte", FROM, 1, "0043", 8, SUB_FROM_UCS, "003F", CONV_OK, 1, 2, 1, "0F3F",
     0},
    {"unmappable without substitution", FROM, 1, "3042 0043", 8, SUB_NONE, "3F", CONV_EILSEQ, 1, 2, 0, "4481", 1},
    {"substitution to UCS only does not cover from UCS", FROM, 0, "0043", 8, SUB_TO_UCS, "3F", CONV_EILSEQ, 0, 0, 0, "",
     0},
    {"unmappable beyond the room reports EILSEQ", FROM, 0, "0043", 1, SUB_NONE, "3F", CONV_EILSEQ, 0, 0, 0, "", 0},
    {"substitute without room is already counted", FROM, 0, "0043", 2, SUB_BOTH, "4040", CONV_E2BIG, 0, 0, 1, "", 0},
    {"one-way mapping from UCS", FROM, 0, "FF21", 8, SUB_NONE, "3F", CONV_OK, 1, 1, 0, "C1", 0},
    {"a code byte equal to SO changes no mode", FROM, 0, "000E 0041", 8, SUB_NONE, "3F", CONV_OK, 2, 2, 0, "0E C1", 0},

    // To UCS.
    {"empty input keeps double-byte mode", TO, 1, "", 8, SUB_FROM_UCS, "3F", CONV_OK, 0, 0, 0, "", 1},
    {"single, double, single", TO, 0, "C1 0E4481 0F C2", 8, SUB_FROM_UCS, "3F", CONV_OK, 6, 3, 0, "0041 3042 0042", 0},
    {"SO at the end of the input", TO, 0, "C1 0E", 8, SUB_FROM_UCS, "3F", CONV_OK, 2, 1, 0, "0041", 1},
    {"SO at the end while counting", TO, 0, "C1 0E", 0, SUB_FROM_UCS, "3F", CONV_OK, 2, 1, 0, "", 0},
    {"SO directly followed by SI", TO, 0, "0E0F C1", 8, SUB_FROM_UCS, "3F", CONV_OK, 3, 1, 0, "0041", 0},
    {"SI in single-byte mode, no substitution", TO, 0, "C1 0F", 8, SUB_NONE, "3F", CONV_EILSEQ, 1, 1, 0, "0041", 0},
    {"SI in single-byte mode, substitution to UCS", TO, 0, "C1 0F", 8, SUB_TO_UCS, "3F", CONV_EILSEQ, 1, 1, 0, "0041",
     0},
    {"SI in single-byte mode, substitution both ways", TO, 0, "0F", 8, SUB_BOTH, "3F", CONV_EILSEQ, 0, 0, 0, "", 0},
    {"SO in double-byte mode, no substitution", TO, 1, "4481 0E", 8, SUB_NONE, "3F", CONV_EILSEQ, 2, 1, 0, "3042", 1},
    {"SO in double-byte mode, substitution both ways", TO, 1, "4481 0E", 8, SUB_BOTH, "3F", CONV_EILSEQ, 2, 1, 0,
     "3042", 1},
    {"SO in double-byte mode, substitution to UCS", TO, 1, "0E", 8, SUB_TO_UCS, "3F", CONV_EILSEQ, 0, 0, 0, "", 1},
    {"odd byte at the end in double-byte mode", TO, 0, "0E4481 45", 8, SUB_FROM_UCS, "3F", CONV_EINVAL, 3, 1, 0, "3042",
     1},
    {"odd byte at the end while counting", TO, 1, "4481 45", 0, SUB_FROM_UCS, "3F", CONV_EINVAL, 2, 1, 0, "", 1},
    {"unmappable pair without substitution keeps the SO", TO, 0, "0E 4441", 8, SUB_NONE, "3F", CONV_EILSEQ, 1, 0, 0, "",
     1},
    {"unmappable pair becomes one substitute", TO, 0, "0E 4441 0F", 8, SUB_TO_UCS, "3F", CONV_OK, 4, 1, 1, "001A", 0},
    {"unmappable single byte becomes a substitute", TO, 0, "43 C1", 8, SUB_BOTH, "3F", CONV_OK, 2, 2, 1, "001A 0041",
     0},
    {"SI consumed before a failure stays consumed", TO, 1, "0F 43", 8, SUB_NONE, "3F", CONV_EILSEQ, 1, 0, 0, "", 0},
    // No pair of the table ends in SO, SI or C1: the lead byte alone is the invalid character.
    {"a lead byte before SO is one character, the SO is then refused", TO, 1, "440E", 8, SUB_TO_UCS, "3F", CONV_EILSEQ,
     1, 1, 1, "001A", 1},
    {"an SI after a damaged lead byte ends double-byte mode", TO, 1, "44 0F C1", 8, SUB_TO_UCS, "3F", CONV_OK, 3, 2, 1,
     "001A 0041", 0},
    {"a damaged lead byte without substitution stops at it", TO, 1, "4481 44 0F", 8, SUB_NONE, "3F", CONV_EILSEQ, 2, 1,
     0, "3042", 1},
    {"pair with first byte 00 is unmappable", TO, 1, "00C1", 8, SUB_NONE, "3F", CONV_EILSEQ, 0, 0, 0, "", 1},
    {"pair with first byte 00 is substituted", TO, 1, "0041 4481", 8, SUB_BOTH, "3F", CONV_OK, 4, 2, 1, "001A 3042", 1},
    {"zero byte in single-byte mode", TO, 0, "00", 8, SUB_NONE, "3F", CONV_OK, 1, 1, 0, "0000", 0},
    {"output full", TO, 0, "0E 4481 4482", 1, SUB_FROM_UCS, "3F", CONV_E2BIG, 3, 1, 0, "3042", 1},
    {"substitute without room is already counted", TO, 0, "C1 43", 1, SUB_TO_UCS, "3F", CONV_E2BIG, 1, 1, 1, "0041", 0},
    {"counting stops at an unmappable pair", TO, 0, "C1 0E 4441", 0, SUB_NONE, "3F", CONV_EILSEQ, 2, 1, 0, "", 0},
};

// Builds the double-byte table anew for each test. Tests set shift_state on the context
// afterwards, since context_with takes no mode.
class StatefulEngine : public ::testing::Test {
  protected:
    void SetUp() override { table.image = build_image(stateful_fixture()); }
    conv_context context_with(uint32_t subst_mode, const char *subchar) {
        context_options options;
        options.subst_mode = subst_mode;
        // The length and first byte of the substitute decide the mode it is written in: "4040" is
        // a pair and needs an SO from single-byte mode, while "3F" and "003F" are written as one
        // byte and need an SI from double-byte mode.
        options.subchar = hex_bytes(subchar);
        return make_context(table, options);
    }
    memory_table table;
};

// Runs each row as one call. A shift byte and the character it serves are written together or not
// at all: "3042 0041" with room 4 writes SO and 44 81, then needs two bytes for SI and C1 but has
// one, so it returns E2BIG with 1 consumed, 3 produced and mode 1. A retry from that mode can then
// write the SI.
TEST_F(StatefulEngine, Cases) {
    ASSERT_FALSE(table.image.empty());
    for (const sosi_case &c : CASES) {
        SCOPED_TRACE(std::string(c.from_ucs ? "from UCS: " : "to UCS: ") + c.what);
        conv_context context = context_with(c.subst_mode, c.subchar);
        context.shift_state = c.mode_in;
        std::vector<unsigned char> input = c.from_ucs ? hex_units(c.input) : hex_bytes(c.input);
        errno = 0;
        // Engine and flag are both chosen from c.from_ucs and have to agree, as the flag tells
        // run_engine the direction of the call.
        engine_run run = run_engine(c.from_ucs ? sosi_from_ucs : sosi_to_ucs, c.from_ucs, context, input, c.room);
        // Saved at once, as the checks below may call functions that change errno.
        const int error_number = errno;
        EXPECT_EQ(context.shift_state, c.mode_out);
        expect_run(run, error_number, c.from_ucs, {c.result, c.consumed, c.produced, c.substitutions, c.output});
    }
}

// One row for reset_shift, which closes double-byte mode at the end of a text. The two flags
// choose between a pointer and null, so a row can leave out either argument.
struct reset_case {
    const char *what;
    uint16_t table_type;
    uint32_t mode_in;
    int direction;
    bool give_outbuf;  // outbuf and the pointer in it
    bool give_outleft;
    // The start value of left; reset_shift does not see it when give_outleft is false.
    size_t room;
    int result;
    int error_number;
    const char *written;
    // Only the E2BIG row and the row with another table type end in mode 1; a reset that is given
    // nowhere to write still closes the mode.
    uint32_t mode_out;
};

// An SI is written only for a TABLE_SOSI context, from UCS, in double-byte mode, with both
// pointers given and room for one byte. Having no room is an error only if an SI is due: mode 1
// with room 0 gives E2BIG, mode 0 with room 0 gives 0.
const reset_case RESETS[] = {
    {"double-byte mode, one byte of room", TABLE_SOSI, 1, DIRECTION_FROM_UCS, true, true, 1, 0, 0, "0F", 0},
    {"double-byte mode, more room", TABLE_SOSI, 1, DIRECTION_FROM_UCS, true, true, 4, 0, 0, "0F", 0},
    {"double-byte mode, no room", TABLE_SOSI, 1, DIRECTION_FROM_UCS, true, true, 0, -1, E2BIG, "", 1},
    {"single-byte mode", TABLE_SOSI, 0, DIRECTION_FROM_UCS, true, true, 4, 0, 0, "", 0},
    {"single-byte mode, no room", TABLE_SOSI, 0, DIRECTION_FROM_UCS, true, true, 0, 0, 0, "", 0},
    {"to UCS in double-byte mode", TABLE_SOSI, 1, DIRECTION_TO_UCS, true, true, 4, 0, 0, "", 0},
    {"no output given", TABLE_SOSI, 1, DIRECTION_FROM_UCS, false, true, 4, 0, 0, "", 0},
    {"no room given", TABLE_SOSI, 1, DIRECTION_FROM_UCS, true, false, 4, 0, 0, "", 0},
    {"another table type", TABLE_DBCS, 1, DIRECTION_FROM_UCS, true, true, 4, 0, 0, "", 1},
};

TEST_F(StatefulEngine, ResetShift) {
    for (const reset_case &c : RESETS) {
        SCOPED_TRACE(c.what);
        conv_context context = context_with(SUB_FROM_UCS, "3F");
        // Set by hand over the same fixture table, so the TABLE_DBCS row shows that a context of
        // another type is left alone, shift_state included.
        context.table_type = c.table_type;
        context.shift_state = c.mode_in;
        // Eight bytes exceed the largest room, 4, so buffer[written] below stays inside the
        // buffer, and 0xA5 differs from the SI, so an extra write shows.
        std::vector<unsigned char> buffer(8, 0xA5);
        unsigned char *out = buffer.data();
        size_t left = c.room;
        errno = 0;
        int result =
            reset_shift(&context, c.give_outbuf ? &out : nullptr, c.give_outleft ? &left : nullptr, c.direction);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(errno, c.error_number);
        // Measured by how far the pointer moved; when outbuf is withheld it stays put and this is
        // 0.
        const size_t written = static_cast<size_t>(out - buffer.data());
        EXPECT_EQ(hex({buffer.begin(), buffer.begin() + static_cast<long>(written)}), hex(hex_bytes(c.written)));
        EXPECT_EQ(buffer[written], 0xA5) << "byte after the SI written";
        if (c.give_outleft) {
            EXPECT_EQ(left, c.room - written);
        }
        EXPECT_EQ(context.shift_state, c.mode_out);
    }
    // An output pointer that is itself absent writes nothing and still closes the mode.
    conv_context context = context_with(SUB_FROM_UCS, "3F");
    context.shift_state = 1;
    unsigned char *absent = nullptr;
    size_t left = 4;
    // Differs from the row without outbuf: here outbuf is given but the pointer in it is null.
    // left must stay 4, as no byte was written.
    EXPECT_EQ(reset_shift(&context, &absent, &left, DIRECTION_FROM_UCS), 0);
    EXPECT_EQ(left, 4u);
    EXPECT_EQ(context.shift_state, 0u);
    errno = 0;
    EXPECT_EQ(reset_shift(nullptr, nullptr, nullptr, DIRECTION_FROM_UCS), -1);
    EXPECT_EQ(errno, EBADF);
}

// A failed reset must change nothing, or the retry would take the text as closed already and the
// SI would be lost.
TEST_F(StatefulEngine, ResetAfterE2bigWritesTheSiOnRetry) {
    conv_context context = context_with(SUB_FROM_UCS, "3F");
    context.shift_state = 1;
    unsigned char buffer[2] = {0xA5, 0xA5};
    unsigned char *out = buffer;
    size_t left = 0;
    ASSERT_EQ(reset_shift(&context, &out, &left, DIRECTION_FROM_UCS), -1);
    ASSERT_EQ(context.shift_state, 1u);
    left = 1;
    EXPECT_EQ(reset_shift(&context, &out, &left, DIRECTION_FROM_UCS), 0);
    EXPECT_EQ(out, buffer + 1);
    EXPECT_EQ(buffer[0], SHIFT_IN);
    EXPECT_EQ(buffer[1], 0xA5);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(context.shift_state, 0u);
}

// A measurement leaves the mode as it was, so converting the same input right after it starts
// from the same mode and produces exactly the measured size; one unit less of room is too little.
TEST_F(StatefulEngine, MeasuringThenConvertingGivesTheMeasuredSize) {
    struct sample {
        bool from_ucs;
        uint32_t mode_in;
        const char *input;
    };
    // The inputs start and end in both modes, and some need substitutes. "0043 3042 0043" becomes
    // SO, 40 40, 44 81, 40 40, so 7 bytes with a single SO.
    const sample samples[] = {
        {FROM, 0, "0041 3042 0042"}, {FROM, 0, "0041 3042 3044"},   {FROM, 1, "3044 0041 4E00"},
        {FROM, 1, "0041 0042"},      {FROM, 0, "0043 3042 0043"},   {TO, 0, "C1 0E4481 0F C2"},
        {TO, 0, "C1 0E 4481 4482"},  {TO, 1, "4481 0F C1 0E 4541"}, {TO, 0, "43 0E 4441 0F C1 0E"},
    };
    for (const sample &s : samples) {
        SCOPED_TRACE(std::string(s.from_ucs ? "from UCS " : "to UCS ") + s.input + ", mode " +
                     std::to_string(s.mode_in));
        // With substitution both ways no sample stops at an unmappable character, so the measured
        // size covers the whole input.
        conv_context context = context_with(SUB_BOTH, "4040");
        engine_fn engine = s.from_ucs ? sosi_from_ucs : sosi_to_ucs;
        const std::vector<unsigned char> input = s.from_ucs ? hex_units(s.input) : hex_bytes(s.input);
        context.shift_state = s.mode_in;
        engine_run measured = run_engine(engine, s.from_ucs, context, input, 0);
        ASSERT_EQ(measured.result, CONV_OK);
        EXPECT_EQ(context.shift_state, s.mode_in) << "measuring changed the mode";
        engine_run converted = run_engine(engine, s.from_ucs, context, input, measured.produced);
        EXPECT_EQ(converted.result, CONV_OK);
        EXPECT_EQ(converted.produced, measured.produced);
        EXPECT_EQ(converted.substitutions, measured.substitutions);
        const uint32_t mode_after = context.shift_state;
        // Needed because the conversion may have moved the mode: "0041 3042 3044" ends in mode 1,
        // and starting from there it would need an extra SI, 7 bytes instead of 6.
        context.shift_state = s.mode_in;
        // Each sample produces at least 3 items, so the room is at least 2 here. A sample
        // producing 1 would make the room 0 and the call a measurement, and one producing 0 would
        // wrap around.
        engine_run short_room = run_engine(engine, s.from_ucs, context, input, measured.produced - 1);
        EXPECT_EQ(short_room.result, CONV_E2BIG);
        // A measurement of nothing more, taken after the conversion, keeps the mode reached.
        context.shift_state = mode_after;
        run_engine(engine, s.from_ucs, context, {}, 0);
        EXPECT_EQ(context.shift_state, mode_after);
    }
}

}  // namespace

// The single-byte engines on one small edge-case table, one row per case (the step matrix is in
// engine_steps_test.cpp).
#include <gtest/gtest.h>

#include <cerrno>

#include "engines/engine.h"
#include "support/engine_driver.h"
#include "support/fixture_tables.h"
#include "support/table_files.h"
#include "tables/table_format.h"

namespace {

using namespace dadeze;
using namespace dadeze::testing;
using build::precision;
using bytes = std::vector<unsigned char>;
using units = std::vector<uint16_t>;

// Input and consumed count UCS-2 units here, while room and output count code bytes. {0x41,
// 0x0100} with room 1 and substitution from UCS gives one byte and one unit consumed, yet one
// substitution, since the substitute is counted before the lack of room is reported.
struct from_case {
    const char *what;
    uint32_t mode;
    units input;
    size_t room;
    int result;
    size_t consumed;
    bytes output;  // produced = its size
    size_t substitutions;
};

// The mirror of from_case: input and consumed count bytes, room and output count units. Here a
// byte past the room is not counted as substituted: {0x41, 0x41, 0x80} with room 2 gives E2BIG and
// no substitution in SUB_BOTH, but EILSEQ in SUB_NONE.
struct to_case {
    const char *what;
    uint32_t mode;
    bytes input;
    size_t room;
    int result;
    size_t consumed;
    units output;
    size_t substitutions;
};

// Gives the errno a row must end with. The default returns the value both loops store before the
// call, so the two must stay equal; a further result code that sets errno needs its own case here,
// or its rows would expect 4242.
int errno_for(int result) {
    switch (result) {
    case CONV_E2BIG: return E2BIG;
    case CONV_EILSEQ: return EILSEQ;
    default: return 4242;  // CONV_OK leaves errno as it was
    }
}

// A new fixture object is made for each test, so the image is built anew and no test sees
// another's table. context() reads table_, which SetUp has filled by the time a test body runs.
class SbcsEngine : public ::testing::Test {
  protected:
    void SetUp() override { table_.image = build_image(single_byte_fixture()); }
    conv_context context(uint32_t mode, uint32_t map_irv = 0) {
        context_options options;
        options.subst_mode = mode;
        options.subchar = {0x3F, 0x40};  // only the first byte is ever written
        options.map_irv = map_irv;
        return make_context(table_, options);
    }
    memory_table table_;
};

TEST_F(SbcsEngine, FromUcsCases) {
    // clang-format off
    const from_case cases[] = {
        {"empty input", SUB_NONE, {}, 4, CONV_OK, 0, {}, 0},
        {"round trips, NUL and the invalid byte's own value", SUB_NONE, {0x41, 0x00FF, 0x0000, 0x1A}, 8, CONV_OK, 4,
         {0x41, 0xFF, 0x00, 0x1A}, 0},
        {"one-way mapping", SUB_NONE, {0x2022}, 1, CONV_OK, 1, {0x41}, 0},
        {"row entry equal to the invalid byte is unmappable", SUB_NONE, {0x41, 0x0100}, 8, CONV_EILSEQ, 1, {0x41}, 0},
        {"U+FFFF is unmappable", SUB_NONE, {0xFFFF}, 8, CONV_EILSEQ, 0, {}, 0},
        {"substitution to UCS only does not substitute here", SUB_TO_UCS, {0x0100}, 8, CONV_EILSEQ, 0, {}, 0},
        {"one byte: the first of a two-byte subchar", SUB_FROM_UCS, {0x0100, 0x41, 0xFFFF}, 8, CONV_OK, 3,
         {0x3F, 0x41, 0x3F}, 2},
        {"both ways substitutes", SUB_BOTH, {0x0100}, 1, CONV_OK, 1, {0x3F}, 1},
        {"no room at all", SUB_NONE, {0x41}, 0, CONV_E2BIG, 0, {}, 0},
        {"no room, unmappable first: unmappable wins", SUB_NONE, {0x0100}, 0, CONV_EILSEQ, 0, {}, 0},
        {"room runs out", SUB_NONE, {0x41, 0x41, 0x41}, 2, CONV_E2BIG, 2, {0x41, 0x41}, 0},
        {"substituted but no room: counted, not consumed", SUB_FROM_UCS, {0x41, 0x0100}, 1, CONV_E2BIG, 1, {0x41},
         1},
        {"unmappable beyond the room without substitution", SUB_NONE, {0x41, 0x0100}, 1, CONV_EILSEQ, 1, {0x41}, 0},
        {"a block of eight holding the invalid byte's own value", SUB_NONE,
         {0x00FF, 0x41, 0x41, 0x00FF, 0x41, 0x41, 0x41, 0x41, 0x41}, 16, CONV_OK, 9,
         {0xFF, 0x41, 0x41, 0xFF, 0x41, 0x41, 0x41, 0x41, 0x41}, 0},
        {"the same block with an unmappable in it", SUB_NONE, {0x00FF, 0x41, 0x0100, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41},
         16, CONV_EILSEQ, 2, {0xFF, 0x41}, 0},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        conv_context ctx = context(c.mode);
        // Neither expected error has this value, so rows ending in CONV_OK must find it untouched.
        // A start value of 0 would not show an engine that clears errno.
        errno = 4242;
        engine_run run = run_engine(sbcs_from_ucs, true, ctx, units_to_bytes(c.input), c.room);
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(errno, errno_for(c.result));
        // On EILSEQ this is the index of the unit refused. In the row with 0x0100 at index 2 of a
        // block of eight it must be 2, so a block holding a bad unit may not be taken or dropped
        // as a whole.
        EXPECT_EQ(run.consumed, c.consumed);
        EXPECT_EQ(run.produced, c.output.size());
        EXPECT_EQ(hex(run.output), hex(c.output));
        EXPECT_EQ(run.substitutions, c.substitutions);
    }
}

TEST_F(SbcsEngine, ToUcsCases) {
    // clang-format off
    const to_case cases[] = {
        {"empty input", SUB_NONE, {}, 4, CONV_OK, 0, {}, 0},
        {"round trips and a one-way byte", SUB_NONE, {0x41, 0xFF, 0x00, 0x90}, 4, CONV_OK, 4,
         {0x41, 0xFF, 0x00, 0x90}, 0},
        {"unmapped byte never yields U+FFFF", SUB_NONE, {0x41, 0x80}, 4, CONV_EILSEQ, 1, {0x41}, 0},
        {"substitution from UCS only does not substitute here", SUB_FROM_UCS, {0x80}, 4, CONV_EILSEQ, 0, {}, 0},
        {"substituted as U+001A", SUB_TO_UCS, {0x80, 0x41}, 4, CONV_OK, 2, {0x1A, 0x41}, 1},
        {"both ways substitutes", SUB_BOTH, {0x80}, 1, CONV_OK, 1, {0x1A}, 1},
        {"input longer than the room", SUB_NONE, {0x41, 0x41, 0x41}, 2, CONV_E2BIG, 2, {0x41, 0x41}, 0},
        {"first byte beyond the room unmappable: EILSEQ", SUB_NONE, {0x41, 0x41, 0x80}, 2, CONV_EILSEQ, 2,
         {0x41, 0x41}, 0},
        {"first byte beyond the room substitutable: E2BIG, not counted", SUB_BOTH, {0x41, 0x41, 0x80}, 2,
         CONV_E2BIG, 2, {0x41, 0x41}, 0},
        {"substitution inside the room counted", SUB_TO_UCS, {0x80, 0x41, 0x41}, 2, CONV_E2BIG, 2, {0x1A, 0x41}, 1},
        {"unmappable inside the room stops before the pre-test result", SUB_NONE, {0x41, 0x80, 0x41, 0x41}, 3,
         CONV_EILSEQ, 1, {0x41}, 0},
        {"no room at all", SUB_NONE, {0x41}, 0, CONV_E2BIG, 0, {}, 0},
        {"no room, unmappable first", SUB_NONE, {0x80}, 0, CONV_EILSEQ, 0, {}, 0},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        conv_context ctx = context(c.mode);
        errno = 4242;
        engine_run run = run_engine(sbcs_to_ucs, false, ctx, c.input, c.room);
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(errno, errno_for(c.result));
        EXPECT_EQ(run.consumed, c.consumed);
        // Counted in units, whereas run.output holds bytes: the row giving {0x1A, 0x41} has
        // produced 2 and four output bytes, which is why the expected units go through
        // units_to_bytes below.
        EXPECT_EQ(run.produced, c.output.size());
        EXPECT_EQ(hex(run.output), hex(units_to_bytes(c.output)));
        EXPECT_EQ(run.substitutions, c.substitutions);
    }
}

// The table alone decides: map=irv changes nothing, so unmapped 7-bit values stay unmappable.
TEST_F(SbcsEngine, IrvOptionHasNoEffect) {
    conv_context ctx = context(SUB_NONE, 1);
    EXPECT_EQ(run_engine(sbcs_from_ucs, true, ctx, units_to_bytes({0x62}), 4).result, CONV_EILSEQ);
    EXPECT_EQ(run_engine(sbcs_to_ucs, false, ctx, {0x62}, 4).result, CONV_EILSEQ);
    // A one-way mapping still works with the option on, so the two refusals above are not due to a
    // context that converts nothing.
    engine_run run = run_engine(sbcs_from_ucs, true, ctx, units_to_bytes({0x2022}), 4);
    EXPECT_EQ(hex(run.output), "41");
}

// Long enough for the runs of 32 units: the invalid byte's own value at every position stays
// converted, an unmappable unit below 0x100 (U+0042) stops the call where it stands.
TEST_F(SbcsEngine, LongRunsTellTheInvalidBytesOwnValueFromAnUnmappable) {
    // at + 1 is 70 at most, inside the 72 units. Going up to 69 tries every offset in two runs of
    // 32 and part of the remainder.
    for (size_t at = 0; at < 70; ++at) {
        SCOPED_TRACE(at);
        units input(72, 0x41);
        input[at] = 0x00FF;
        // 71 is odd, so the two marks never fall on one index; with at 35 they are neighbours, 35
        // and 36.
        input[71 - at] = 0x00FF;
        bytes want(72, 0x41);
        want[at] = want[71 - at] = 0xFF;
        conv_context ctx = context(SUB_NONE);
        // Room 80 exceeds the 72 bytes needed, so lack of room cannot be what stops a call.
        engine_run run = run_engine(sbcs_from_ucs, true, ctx, units_to_bytes(input), 80);
        EXPECT_EQ(run.result, CONV_OK);
        EXPECT_EQ(hex(run.output), hex(want));
        input[at + 1] = 0x0042;
        ctx = context(SUB_NONE);
        run = run_engine(sbcs_from_ucs, true, ctx, units_to_bytes(input), 80);
        EXPECT_EQ(run.result, CONV_EILSEQ);
        // Units 0 to at come before the bad one. With at 31 the bad unit is at index 32 and
        // exactly 32 units, a full run, are consumed.
        EXPECT_EQ(run.consumed, at + 1);
    }
}

}  // namespace

// The step matrix over the four table types: each fixture's text converted in one call, in counting
// mode, and in pieces of input and output room, with an incomplete tail and the stateful mode
// carried from call to call. Pieces give exactly the one-call output, result, substitutions (from
// UCS one more per E2BIG stop at most: a substitution is counted before the room test) and mode.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engines/engine.h"
#include "support/engine_driver.h"
#include "support/fixture_tables.h"
#include "support/table_files.h"
#include "tables/table_format.h"

namespace {

using namespace dadeze;
using namespace dadeze::testing;
using bytes = std::vector<unsigned char>;
using steps = std::vector<std::pair<size_t, size_t>>;  // input step, output step

struct step_case {
    const char *name = "";
    uint16_t type = 0;
    engine_fn from_ucs = nullptr;
    engine_fn to_ucs = nullptr;
    bytes (*image)() = nullptr;
    context_options options{};
    bytes from_input{};   // UCS-2 units, host order
    bytes from_output{};  // what one call writes; empty: not stated
    size_t from_substitutions = 0;
    bytes to_input{};   // empty: the one-call from-UCS output
    bytes to_output{};  // units; empty: not stated
    size_t to_substitutions = 0;
    uint32_t mode_after = 0;  // shift_state after either direction (0 but for the stateful type)
    steps from_steps{};
    steps to_steps{};
};

bytes single_byte_image() { return build_image(single_byte_fixture()); }
bytes double_byte_image() { return build_image(double_byte_fixture()); }
bytes stateful_image() { return build_image(stateful_fixture()); }

context_options with(uint32_t subst_mode, bytes subchar) {
    context_options o;
    o.subst_mode = subst_mode;
    o.subchar = std::move(subchar);
    return o;
}

bytes every_byte() {
    bytes b(256);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i);
    return b;
}

bytes every_unit() {
    std::vector<uint16_t> u(0x10000);
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint16_t>(i);
    return units_to_bytes(u);
}

const steps SMALL = {{1, 1}, {1, 3}, {3, 1}, {3, 2}, {7, 7}, {2, 5}};

steps square(std::initializer_list<size_t> sizes) {
    steps all;
    for (size_t in : sizes)
        for (size_t out : sizes) all.push_back({in, out});
    return all;
}

std::vector<step_case> cases() {
    const bytes dbcs_text = hex_units("0041 3042 0042 005C 3044 0000 203E 00A5 3042");
    const bytes sosi_text = hex_units("0041 3042 3044 0042 4E00 0000 3042 0041 4E00");
    return {
        // Every byte and every BMP value; six of each map (SUB_BOTH substitutes the rest).
        {.name = "Sbcs",
         .type = TABLE_SBCS,
         .from_ucs = sbcs_from_ucs,
         .to_ucs = sbcs_to_ucs,
         .image = single_byte_image,
         .options = with(SUB_BOTH, {0x3F, 0x40}),
         .from_input = every_unit(),
         .from_substitutions = 0x10000 - 6,
         .to_input = every_byte(),
         .to_substitutions = 256 - 6,
         .from_steps = {{997, 991}, {2 * 997, 2 * 991}, {3 * 997, 3 * 991}},
         .to_steps = {{1, 1}, {3, 3}, {7, 7}}},
        // One and two bytes, a lead byte inside the 7-bit range, a zero byte.
        {.name = "Dbcs",
         .type = TABLE_DBCS,
         .from_ucs = dbcs_from_ucs,
         .to_ucs = dbcs_to_ucs,
         .image = double_byte_image,
         .from_input = dbcs_text,
         .from_output = hex_bytes("41 82A0 42 815F 82A2 00 7E21 5C 82A0"),
         .to_output = dbcs_text,
         .from_steps = SMALL,
         .to_steps = SMALL},
        // One, two, three and 32 bytes, the pass-through bytes and a three-byte substitution.
        {.name = "Mbcs",
         .type = TABLE_MBCS,
         .from_ucs = mbcs_from_ucs,
         .to_ucs = mbcs_to_ucs,
         .image = multi_byte_fixture_image,
         .options = with(SUB_BOTH, {0x8F, 0xA2, 0xB1}),
         .from_input = units_to_bytes({0x41, 0x3000, 0x5C, 0x4E01, 0xE000, 0x7E, 0x0080, 0x3001, 0xE000, 0x4E02, 0x42}),
         .from_substitutions = 1,
         .to_output = units_to_bytes({0x41, 0x3000, 0x5C, 0x4E01, 0xE000, 0x7E, 0x4E01, 0x3001, 0xE000, 0x4E02, 0x42}),
         .from_steps = square({1, 3, 7}),
         .to_steps = square({1, 3, 7})},
        // Shifts in both directions, ending in double-byte mode.
        {.name = "Sosi",
         .type = TABLE_SOSI,
         .from_ucs = sosi_from_ucs,
         .to_ucs = sosi_to_ucs,
         .image = stateful_image,
         .options = with(SUB_FROM_UCS, {0x3F}),
         .from_input = sosi_text,
         .from_output = hex_bytes("C1 0E4481 4482 0F C2 0E4541 0F 00 0E4481 0F C1 0E4541"),
         .to_output = sosi_text,
         .mode_after = 1,
         .from_steps = SMALL,
         .to_steps = SMALL},
    };
}

class StepMatrix : public ::testing::TestWithParam<size_t> {};

// One direction: the one-call run against what the case states, counting mode against it, then
// every step pair against it.
engine_run check_direction(const step_case &c, memory_table &table, bool from_ucs, const bytes &input,
                           const bytes &want_output, size_t want_substitutions, const steps &step_list) {
    SCOPED_TRACE(from_ucs ? "from UCS" : "to UCS");
    const engine_fn engine = from_ucs ? c.from_ucs : c.to_ucs;
    const size_t items = input.size() / (from_ucs ? 2 : 1);
    conv_context context = make_context(table, c.options);
    const engine_run whole = run_engine(engine, from_ucs, context, input, 32 * items + 64);
    EXPECT_EQ(whole.result, CONV_OK);
    if (!want_output.empty()) {
        EXPECT_EQ(hex(whole.output), hex(want_output));
    }
    EXPECT_EQ(whole.substitutions, want_substitutions);
    EXPECT_EQ(context.shift_state, c.mode_after);

    if (c.type != TABLE_SBCS) {  // the single-byte engines have no counting mode
        conv_context counting = make_context(table, c.options);
        const engine_run counted = run_engine(engine, from_ucs, counting, input, 0);
        EXPECT_EQ(counted.result, CONV_OK);
        EXPECT_EQ(counted.produced, whole.produced);
        EXPECT_EQ(counted.substitutions, whole.substitutions);
        EXPECT_EQ(counting.shift_state, 0u) << "counting mode leaves the mode as it was";
    }

    for (const auto &[in_step, out_step] : step_list) {
        SCOPED_TRACE("input step " + std::to_string(in_step) + ", output step " + std::to_string(out_step));
        context.shift_state = 0;
        const engine_run pieces = run_in_steps(engine, from_ucs, context, input, in_step, out_step);
        EXPECT_EQ(pieces.result, CONV_OK);
        EXPECT_EQ(hex(pieces.output), hex(whole.output));
        EXPECT_GE(pieces.substitutions, whole.substitutions);
        EXPECT_LE(pieces.substitutions, whole.substitutions + (from_ucs ? pieces.e2big_stops : 0));
        EXPECT_EQ(context.shift_state, c.mode_after);
    }
    return whole;
}

TEST_P(StepMatrix, PiecesAgreeWithOneCall) {
    const step_case c = cases()[GetParam()];
    memory_table table;
    table.image = c.image();
    ASSERT_FALSE(table.image.empty());
    const engine_run encoded =
        check_direction(c, table, true, c.from_input, c.from_output, c.from_substitutions, c.from_steps);
    const bytes &to_input = c.to_input.empty() ? encoded.output : c.to_input;
    check_direction(c, table, false, to_input, c.to_output, c.to_substitutions, c.to_steps);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StepMatrix, ::testing::Range<size_t>(0, 4),
                         [](const ::testing::TestParamInfo<size_t> &info) { return cases()[info.param].name; });

}  // namespace

// The multi-byte engines on a tiny fixture table: one case table per direction and a split-input
// check (the step matrix, with counting mode against writing mode, is in engine_steps_test.cpp).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "engines/engine.h"
#include "support/engine_driver.h"
#include "support/fixture_tables.h"
#include "support/table_files.h"
#include "tables/table_format.h"

namespace {

using dadeze::CONV_E2BIG;
using dadeze::CONV_EILSEQ;
using dadeze::CONV_EINVAL;
using dadeze::CONV_OK;
using dadeze::build::code_set_description;
using dadeze::build::mapping;
using dadeze::testing::context_options;
using dadeze::testing::engine_run;
using dadeze::testing::hex;
using dadeze::testing::memory_table;
using bytes = std::vector<unsigned char>;
using units = std::vector<uint16_t>;

// Gives 31 different bytes, 0xC0 through 0xDE (0xC0 + 30), so a shifted, repeated or cut copy
// shows up when the output is compared as hex. The length is one below the 32 bytes of LONGEST,
// which lets the cases test the room limit with both sizes.
bytes subchar_31() {
    bytes b;
    for (unsigned char i = 0; i < 31; ++i) b.push_back(static_cast<unsigned char>(0xC0 + i));
    return b;
}

// Joins the parts in the order given; an empty part adds nothing. The case tables use it to put
// short byte lists next to LONGEST or SUB31, which exist only as vectors and cannot be spelled
// inside a braced list.
bytes concat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Every instance builds its own table image in the constructor, so no case sees a table that an
// earlier one has used. Declare it before the context made from it: locals are destroyed in
// reverse order, so the table then outlives the context.
struct fixture_table {
    memory_table table;
    fixture_table() { table.image = dadeze::testing::multi_byte_fixture_image(); }
};

// Used only for failure messages. A code outside the four known ones gives "other" rather than
// failing, so a wrong result can still be reported.
const char *result_name(int result) {
    switch (result) {
    case CONV_OK: return "CONV_OK";
    case CONV_E2BIG: return "CONV_E2BIG";
    case CONV_EILSEQ: return "CONV_EILSEQ";
    case CONV_EINVAL: return "CONV_EINVAL";
    default: return "other";
    }
}

// The errno value expected for a failing result. CONV_OK falls into the default and gives 0, but
// check_run does not use that value: for success it expects errno to be untouched.
int errno_of(int result) {
    switch (result) {
    case CONV_E2BIG: return E2BIG;
    case CONV_EILSEQ: return EILSEQ;
    case CONV_EINVAL: return EINVAL;
    default: return 0;
    }
}

// Options by name for the case tables.
context_options opts(uint32_t subst_mode = dadeze::SUB_FROM_UCS, bytes subchar = {0x3F}) {
    // Only the two substitution settings are changed here; the other fields keep the defaults of
    // context_options. With the default arguments substitution works from UCS only, so a plain
    // opts() in the to-UCS cases means no substitution: 0x41 0x81 0x3F stops with CONV_EILSEQ
    // after one byte instead of writing U+001A.
    context_options o;
    o.subst_mode = subst_mode;
    o.subchar = std::move(subchar);
    return o;
}
// Each of these four helpers takes its options by value, sets one flag through the comma operator
// and returns the changed copy. The argument stays as it was, so calls can be nested, as in
// with_all(with_irv(opts())), to combine flags.
context_options with_irv(context_options o) { return o.map_irv = 1, o; }
context_options with_path(context_options o) { return o.path_flag = 1, o; }
context_options with_tilde(context_options o) { return o.tilde_flag = 1, o; }
context_options with_all(context_options o) { return o.all_flag = 1, o; }

// Larger than any output expected in the tables, the longest being 38 bytes (1 + 2 + 3 + 32), so a
// case with this room never ends for lack of space. Cases about room give their own small number
// instead.
constexpr size_t BIG = 256;

// Runs one case and checks result, counts, output and errno. `expected` is what is written or,
// with room 0, what a writing call would produce (counting mode reports its size, writes nothing).
void check_run(dadeze::engine_fn engine, bool from_ucs, const context_options &options, const bytes &input, size_t room,
               int result, size_t consumed, const bytes &expected, size_t substitutions) {
    // A new table and context for each case keep the cases independent of their order in the
    // table.
    fixture_table f;
    dadeze::conv_context context = dadeze::testing::make_context(f.table, options);
    // ENOTTY is a marker that none of the four result codes maps to. If it is still there after a
    // successful run, the engine left errno alone. It is set after the table and context are
    // built, so that their construction cannot overwrite it.
    errno = ENOTTY;
    engine_run run = dadeze::testing::run_engine(engine, from_ucs, context, input, room);
    // Saved at once, because the string building and the checks below may make library calls that
    // change errno.
    const int err = errno;
    // The engine counts what it produces in bytes when converting from UCS and in 16-bit units
    // when converting to UCS, while `expected` always arrives as bytes. Four expected units are 8
    // bytes here, and 8 / 2 gives the 4 to compare with.
    const size_t expected_produced = from_ucs ? expected.size() : expected.size() / 2;
    // All checks here are EXPECT and not ASSERT, so one run reports every value that differs, and
    // the loops over the case tables go on to the next case.
    EXPECT_EQ(run.result, result) << "got " << result_name(run.result) << ", want " << result_name(result);
    EXPECT_EQ(err, result == CONV_OK ? ENOTTY : errno_of(result)) << "errno";
    EXPECT_EQ(run.consumed, consumed) << "consumed";
    EXPECT_EQ(run.produced, expected_produced) << "produced";
    // A substitution is counted even when it does not fit: with SUB31 and 30 bytes left, the run
    // ends with CONV_E2BIG, the character is not consumed, and the count is still 1.
    EXPECT_EQ(run.substitutions, substitutions) << "substitutions";
    // With room 0 there is no output to compare, so only the size of `expected` is tested, through
    // the produced count above. Its contents are not checked in such a case.
    if (room != 0) {
        EXPECT_EQ(hex(run.output), hex(expected)) << "output";
    }
}

// One row for the direction from UCS. The rows are filled by position, so the order of the fields
// must match the table. `input` and `consumed` count 16-bit values, while `room` and `output` are
// in bytes.
struct from_case {
    const char *what;
    context_options options;
    units input;
    size_t room;
    int result;
    // Counts the values before the one that stopped the run: U+0041 U+0080 U+0042 without
    // substitution gives 1, since the unmappable U+0080 is left for the caller.
    size_t consumed;
    bytes output;
    size_t substitutions;
};

// LONGEST and SUB31 must stay above the case tables. Objects at namespace scope in one source file
// are initialized in the order of their definitions, so a table placed earlier would copy vectors
// that are still empty.
const bytes LONGEST = dadeze::testing::multi_byte_longest();
const bytes SUB31 = subchar_31();

// clang-format off
const from_case FROM_CASES[] = {
    {"empty input", opts(), {}, BIG, CONV_OK, 0, {}, 0},
    {"one byte even with prefix_index 0xFFFF, empty prefix, prefix 0x8F, 30-byte prefix",
     opts(), {0x41, 0x3000, 0x4E01, 0xE000}, BIG, CONV_OK, 4,
     concat({{0x41, 0x81, 0x40, 0x8F, 0xA2, 0xB1}, LONGEST}), 0},
    {"counting prefixed characters: 1 + 2 + 3 + 32 bytes, nothing written",
     opts(), {0x41, 0x3000, 0x4E01, 0xE000}, 0, CONV_OK, 4,
     concat({{0x41, 0x81, 0x40, 0x8F, 0xA2, 0xB1}, LONGEST}), 0},
    {"output fills exactly", opts(), {0x41, 0x3000}, 3, CONV_OK, 2, {0x41, 0x81, 0x40}, 0},

    // Backslash and tilde rules.
    {"U+005C without flags: the table's single byte", opts(), {0x5C}, BIG, CONV_OK, 1, {0x80}, 0},
    {"U+005C with path", with_path(opts()), {0x5C, 0xA5}, BIG, CONV_OK, 2, {0x5C, 0x5C}, 0},
    {"U+005C with all", with_all(opts()), {0x5C}, BIG, CONV_OK, 1, {0x5C}, 0},
    {"U+005C with tilde only", with_tilde(opts()), {0x5C}, BIG, CONV_OK, 1, {0x80}, 0},
    {"U+007E with tilde: the table's two bytes stand", with_tilde(opts()), {0x7E}, BIG, CONV_OK, 1, {0x81, 0x50}, 0},
    {"U+007E with all: the table's two bytes stand", with_all(opts()), {0x7E}, BIG, CONV_OK, 1, {0x81, 0x50}, 0},

    // map=irv bounds.
    {"U+007F without irv: the table has no mapping", opts(dadeze::SUB_NONE), {0x7F}, BIG, CONV_EILSEQ, 0, {}, 0},
    {"U+007F with irv passes through", with_irv(opts(dadeze::SUB_NONE)), {0x7F}, BIG, CONV_OK, 1, {0x7F}, 0},
    {"U+0080 with irv goes through the table", with_irv(opts(dadeze::SUB_NONE)), {0x41, 0x80}, BIG, CONV_EILSEQ, 1,
     {0x41}, 0},
    {"U+005C and U+007E with irv pass through (class-1 bytes)", with_irv(opts()), {0x5C, 0x7E}, BIG, CONV_OK, 2,
     {0x5C, 0x7E}, 0},
    {"U+0010 with irv: byte 0x10 leads a longer character, so the table decides",
     with_irv(opts(dadeze::SUB_NONE)), {0x41, 0x10}, BIG, CONV_EILSEQ, 1, {0x41}, 0},
    {"U+0010 with irv and substitution", with_irv(opts()), {0x10}, BIG, CONV_OK, 1, {0x3F}, 1},

    // Unmappable characters.
    {"unmappable, SUB_NONE", opts(dadeze::SUB_NONE), {0x41, 0x0080, 0x42}, BIG, CONV_EILSEQ, 1, {0x41}, 0},
    {"unmappable, SUB_TO_UCS substitutes only the other way", opts(dadeze::SUB_TO_UCS), {0x0080}, BIG, CONV_EILSEQ,
     0, {}, 0},
    {"unmappable beats no room", opts(dadeze::SUB_NONE), {0x41, 0x0080}, 1, CONV_EILSEQ, 1, {0x41}, 0},
    {"U+FFFF is never mapped", opts(dadeze::SUB_NONE), {0xFFFF}, BIG, CONV_EILSEQ, 0, {}, 0},
    {"31-byte substitution", opts(dadeze::SUB_BOTH, SUB31), {0x41, 0x0080}, BIG, CONV_OK, 2, concat({{0x41}, SUB31}),
     1},
    {"31-byte substitution, 30 bytes of room left: counted, nothing written", opts(dadeze::SUB_FROM_UCS, SUB31),
     {0x41, 0x0080}, 31, CONV_E2BIG, 1, {0x41}, 1},
    {"32-byte substitution (a derived character)", opts(dadeze::SUB_FROM_UCS, LONGEST), {0x0080}, 32, CONV_OK, 1,
     LONGEST, 1},
    {"32-byte substitution, 31 bytes of room: counted, nothing written", opts(dadeze::SUB_FROM_UCS, LONGEST),
     {0x0080}, 31, CONV_E2BIG, 0, {}, 1},
    {"31-byte substitution in counting mode", opts(dadeze::SUB_FROM_UCS, SUB31), {0x0080, 0x0081}, 0, CONV_OK, 2,
     concat({SUB31, SUB31}), 2},
    {"counting mode stops at an unmappable character too", opts(dadeze::SUB_NONE), {0x3000, 0x0080}, 0, CONV_EILSEQ,
     1, {0x81, 0x40}, 0},

    // Room.
    {"three-byte character with two bytes left", opts(), {0x41, 0x4E01}, 3, CONV_E2BIG, 1, {0x41}, 0},
    {"32-byte character with 31 bytes of room", opts(), {0xE000}, 31, CONV_E2BIG, 0, {}, 0},
    {"32-byte character with exactly 32", opts(), {0xE000}, 32, CONV_OK, 1, LONGEST, 0},
};
// clang-format on

TEST(MbcsFromUcs, Cases) {
    for (const from_case &c : FROM_CASES) {
        // All rows share one test, so this text is what tells which row a failed check belongs to.
        SCOPED_TRACE(c.what);
        check_run(dadeze::mbcs_from_ucs, true, c.options, dadeze::testing::units_to_bytes(c.input), c.room, c.result,
                  c.consumed, c.output, c.substitutions);
    }
}

// The mirror of from_case: here `input` and `consumed` are in bytes, and `room` and `output` in
// 16-bit units. The 38 bytes of the second row therefore produce 4 units.
struct to_case {
    const char *what;
    context_options options;
    bytes input;
    size_t room;
    int result;
    // Shows how much a substitution swallows. In 0x81 0x3F 0x41 only 0x81 is replaced and 0x3F is
    // read anew, giving three units and one substitution; 0x81 0x45 lies inside the node's range,
    // so both bytes become a single U+001A.
    size_t consumed;
    units output;
    size_t substitutions;
};

// clang-format off
const to_case TO_CASES[] = {
    {"empty input", opts(), {}, BIG, CONV_OK, 0, {}, 0},
    {"one, two, three and 32 bytes", opts(), concat({{0x41, 0x81, 0x40, 0x8F, 0xA2, 0xB2}, LONGEST}), BIG, CONV_OK,
     38, {0x41, 0x3000, 0x4E02, 0xE000}, 0},
    {"counting the same", opts(), concat({{0x41, 0x81, 0x40, 0x8F, 0xA2, 0xB2}, LONGEST}), 0, CONV_OK, 38,
     {0x41, 0x3000, 0x4E02, 0xE000}, 0},

    // Backslash and tilde rules.
    {"byte 0x5C without flags", opts(), {0x5C}, BIG, CONV_OK, 1, {0x00A5}, 0},
    {"byte 0x5C with path; byte 0x80 still from the table", with_path(opts()), {0x5C, 0x80}, BIG, CONV_OK, 2,
     {0x005C, 0x005C}, 0},
    {"byte 0x5C with all", with_all(opts()), {0x5C}, BIG, CONV_OK, 1, {0x005C}, 0},
    {"byte 0x5C with tilde only", with_tilde(opts()), {0x5C}, BIG, CONV_OK, 1, {0x00A5}, 0},
    {"byte 0x7E without flags", opts(), {0x7E}, BIG, CONV_OK, 1, {0x203E}, 0},
    {"byte 0x7E with tilde; 0x81 0x50 still U+007E", with_tilde(opts()), {0x7E, 0x81, 0x50}, BIG, CONV_OK, 3,
     {0x007E, 0x007E}, 0},
    {"byte 0x7E with all", with_all(opts()), {0x7E}, BIG, CONV_OK, 1, {0x007E}, 0},

    // map=irv.
    {"byte 0x7F without irv", opts(), {0x7F}, BIG, CONV_OK, 1, {0x2302}, 0},
    {"bytes 0x7F and 0x5C with irv; 0x80 still from the table", with_irv(opts()), {0x7F, 0x5C, 0x80}, BIG, CONV_OK, 3,
     {0x007F, 0x005C, 0x005C}, 0},
    {"byte 0x10 with irv still leads a two-byte character", with_irv(opts()), {0x10, 0x41}, BIG, CONV_OK, 2, {0x4E00},
     0},
    {"byte 0x10 alone with irv is incomplete", with_irv(opts()), {0x41, 0x10}, BIG, CONV_EINVAL, 1, {0x41}, 0},

    // Bytes that start nothing.
    {"class 0xFFFF under SUB_BOTH", opts(dadeze::SUB_BOTH), {0x41, 0xFF, 0x42}, BIG, CONV_EILSEQ, 1, {0x41}, 0},
    {"class 0xFFFF in counting mode", opts(dadeze::SUB_BOTH), {0x41, 0xFF}, 0, CONV_EILSEQ, 1, {0x41}, 0},
    {"class 0xFFFF beats a full output", opts(dadeze::SUB_BOTH), {0x41, 0xFF}, 1, CONV_EILSEQ, 1, {0x41}, 0},

    // Unmappable characters.
    // A byte outside the node's range is not part of the character: it is read anew.
    {"second byte below the node's range, SUB_BOTH", opts(dadeze::SUB_BOTH), {0x81, 0x3F, 0x41}, BIG, CONV_OK, 3,
     {0x001A, 0x3F, 0x41}, 1},
    {"second byte above the node's range, SUB_TO_UCS", opts(dadeze::SUB_TO_UCS), {0x81, 0x61}, BIG, CONV_OK, 2,
     {0x001A, 0x61}, 1},
    {"a three-byte character cut short by a byte that cannot continue it", opts(dadeze::SUB_BOTH),
     {0x8F, 0xA2, 0x41}, BIG, CONV_OK, 3, {0x001A, 0x41}, 1},
    {"a byte outside the range makes a character at the end invalid, not incomplete", opts(dadeze::SUB_TO_UCS),
     {0x8F, 0x0A}, BIG, CONV_OK, 2, {0x001A, 0x0A}, 1},
    {"the same without substitution stops at the character", opts(), {0x41, 0x8F, 0x0A}, BIG, CONV_EILSEQ, 1, {0x41},
     0},
    {"every byte present continues the character: incomplete", opts(dadeze::SUB_BOTH), {0x41, 0x8F, 0xA2}, BIG,
     CONV_EINVAL, 1, {0x41}, 0},
    {"second byte outside the range, no substitution", opts(), {0x41, 0x81, 0x3F}, BIG, CONV_EILSEQ, 1, {0x41}, 0},
    {"second byte outside the range, SUB_NONE", opts(dadeze::SUB_NONE), {0x81, 0x61}, BIG, CONV_EILSEQ, 0, {}, 0},
    {"inside the range but unassigned", opts(dadeze::SUB_BOTH), {0x81, 0x45}, BIG, CONV_OK, 2, {0x001A}, 1},
    {"second byte outside the first node of a three-byte character", opts(dadeze::SUB_BOTH), {0x8F, 0xA3, 0x42}, BIG,
     CONV_EILSEQ, 1, {0x001A}, 1},
    {"third byte outside the second node", opts(), {0x8F, 0xA2, 0xB3}, BIG, CONV_EILSEQ, 0, {}, 0},
    {"one-byte character without mapping, SUB_BOTH", opts(dadeze::SUB_BOTH), {0x82}, BIG, CONV_OK, 1, {0x001A}, 1},
    {"one-byte character without mapping, no substitution", opts(), {0x41, 0x82}, BIG, CONV_EILSEQ, 1, {0x41}, 0},
    {"unmappable beats no room", opts(), {0x41, 0x81, 0x3F}, 1, CONV_EILSEQ, 1, {0x41}, 0},
    {"substituted without room: counted, not consumed", opts(dadeze::SUB_BOTH), {0x41, 0x81, 0x3F}, 1, CONV_E2BIG, 1,
     {0x41}, 1},
    {"substitution in counting mode", opts(dadeze::SUB_BOTH), {0x81, 0x3F, 0x81, 0x61}, 0, CONV_OK, 4,
     {0x001A, 0x3F, 0x001A, 0x61}, 2},

    // Incomplete characters and room.
    {"incomplete three-byte character at the end", opts(), {0x41, 0x8F, 0xA2}, BIG, CONV_EINVAL, 1, {0x41}, 0},
    {"incomplete beats a full output", opts(), {0x41, 0x8F, 0xA2}, 1, CONV_EINVAL, 1, {0x41}, 0},
    {"incomplete in counting mode", opts(), {0x41, 0x8F}, 0, CONV_EINVAL, 1, {0x41}, 0},
    {"not incomplete when the bytes present already fail the walk", opts(dadeze::SUB_BOTH), {0x8F, 0xA3}, BIG,
     CONV_EILSEQ, 1, {0x001A}, 1},
    {"32-byte character one byte short", opts(), bytes(LONGEST.begin(), LONGEST.end() - 1), BIG, CONV_EINVAL, 0, {},
     0},
    {"no room for the next character", opts(), {0x41, 0x81, 0x40}, 1, CONV_E2BIG, 1, {0x41}, 0},
};
// clang-format on

TEST(MbcsToUcs, Cases) {
    for (const to_case &c : TO_CASES) {
        SCOPED_TRACE(c.what);
        // The expected units are turned into bytes because check_run compares raw output for both
        // directions and halves the size itself.
        check_run(dadeze::mbcs_to_ucs, false, c.options, c.input, c.room, c.result, c.consumed,
                  dadeze::testing::units_to_bytes(c.output), c.substitutions);
    }
}

// Where bytes 0x5C and 0x7E lead two-byte characters, passing U+005C or U+007E through as that
// byte would swallow the next character when read back: the table's bytes stand, for every flag.
TEST(MbcsEngines, PassThroughNeedsAOneByteCharacter) {
    code_set_description d;
    d.table_type = dadeze::TABLE_MBCS;
    // Bytes 0x80 and 0x81 are the table's own single bytes for U+005C and U+007E, while 0x5C and
    // 0x7E exist only as the first byte of U+5000 and U+5001.
    d.mappings = {{{0x41}, 0x41}, {{0x80}, 0x005C}, {{0x81}, 0x007E}, {{0x5C, 0x41}, 0x5000}, {{0x7E, 0x41}, 0x5001}};
    memory_table table;
    table.image = dadeze::testing::build_image(d);
    // U+007E stands directly before U+0041 on purpose. Were it written as byte 0x7E, the output
    // would contain 0x7E 0x41, which reads back as U+5001, and two characters would have become
    // one.
    const units text = {0x5C, 0x7E, 0x41, 0x5000, 0x5001};
    const bytes encoded = {0x80, 0x81, 0x41, 0x5C, 0x41, 0x7E, 0x41};
    // Covers no flag, each flag alone, and irv together with all. The expected bytes are the same
    // for every one of them.
    for (const context_options &o : {opts(), with_path(opts()), with_tilde(opts()), with_all(opts()), with_irv(opts()),
                                     with_all(with_irv(opts()))}) {
        // The option sets have no names, so the flag values identify the failing one.
        SCOPED_TRACE("irv " + std::to_string(o.map_irv) + " path " + std::to_string(o.path_flag) + " tilde " +
                     std::to_string(o.tilde_flag) + " all " + std::to_string(o.all_flag));
        dadeze::conv_context context = dadeze::testing::make_context(table, o);
        engine_run from = dadeze::testing::run_engine(dadeze::mbcs_from_ucs, true, context,
                                                      dadeze::testing::units_to_bytes(text), BIG);
        EXPECT_EQ(from.result, CONV_OK);
        // The result code alone would not be enough: opts() substitutes from UCS, so an unmapped
        // character would become 0x3F and the run would still end with CONV_OK.
        EXPECT_EQ(hex(from.output), hex(encoded));
        // Reads the fixed expected bytes, not the output of the first run, so a fault in one
        // direction does not also show up as a failure in the other.
        engine_run to = dadeze::testing::run_engine(dadeze::mbcs_to_ucs, false, context, encoded, BIG);
        EXPECT_EQ(to.result, CONV_OK);
        EXPECT_EQ(hex(to.output), hex(dadeze::testing::units_to_bytes(text)));
    }
}

// Checks that a character cut off by the end of the input is left wholly unconsumed, and that a
// second call on the same context converts it once the caller supplies it in full.
TEST(MbcsToUcs, CharacterSplitAcrossCalls) {
    fixture_table f;
    dadeze::conv_context context = dadeze::testing::make_context(f.table);
    engine_run first = dadeze::testing::run_engine(dadeze::mbcs_to_ucs, false, context, {0x41, 0x8F, 0xA2}, BIG);
    EXPECT_EQ(first.result, CONV_EINVAL);
    // Only 0x41 may be consumed; 0x8F 0xA2 must remain. This is an ASSERT because the input of the
    // second call is written out by hand on that assumption and would mean nothing otherwise.
    ASSERT_EQ(first.consumed, 1u);
    // The caller hands the unconsumed tail back with the rest of the character.
    engine_run second = dadeze::testing::run_engine(dadeze::mbcs_to_ucs, false, context, {0x8F, 0xA2, 0xB1, 0x42}, BIG);
    EXPECT_EQ(second.result, CONV_OK);
    // Three bytes for U+4E01 and one for U+0042. Had the context kept the two bytes of the first
    // call, receiving them again would upset this count or the output below.
    EXPECT_EQ(second.consumed, 4u);
    EXPECT_EQ(hex(second.output), hex(dadeze::testing::units_to_bytes({0x4E01, 0x42})));
}

}  // namespace

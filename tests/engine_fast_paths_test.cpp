// The run paths on derived tables (the eight-character steps, and the AVX2 runs of 32) against the
// plain engines, which read the image alone: under every kernel setting (plain, derived with the
// portable runs forced, derived with AVX2 where the processor has it) each call must give the same
// result, counts, output, shift state and stop position, with rooms ending anywhere, an invalid or
// unmappable character at every position of a block, input cut anywhere, and in pieces that never
// reach the runs. The derived tables themselves: built for every type, within their limit, and
// none for a table beyond it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engines/derived_tables.h"
#include "engines/engine.h"
#include "support/engine_driver.h"
#include "support/imported_tables.h"
#include "table_builder/table_builder.h"
#include "tables/table_format.h"

namespace dadeze {
namespace {

using bytes = std::vector<unsigned char>;
using testing::engine_code_set;
using testing::engine_run;
using testing::import_table;
using testing::imported_table;

// The table's bytes of a text (stateful: with SO and SI around the double-byte stretches).
bytes encode(const imported_table &t, uint16_t type, const std::vector<uint16_t> &text) {
    bytes out;
    bool wide = false;
    for (uint16_t u : text) {
        auto found = t.contents.from_ucs.find(u);
        if (found == t.contents.from_ucs.end()) continue;
        const bool two = found->second.size() == 2;
        if (type == TABLE_SOSI && two != wide) out.push_back(two ? SHIFT_OUT : SHIFT_IN);
        wide = two;
        out.insert(out.end(), found->second.begin(), found->second.end());
    }
    if (type == TABLE_SOSI && wide) out.push_back(SHIFT_IN);
    return out;
}

// Stretches of 7-bit characters and of others, many of them long enough for the 32-character runs.
std::vector<uint16_t> stretch_text(const imported_table &t, std::mt19937 &random, size_t chars) {
    std::vector<uint16_t> text;
    for (bool seven_bit = true; text.size() < chars; seven_bit = !seven_bit) {
        const size_t run = random() % 3 == 0 ? random() % 9 : 20 + random() % 60;
        const std::vector<uint16_t> &pool = seven_bit || t.other.empty()         ? t.ascii
                                            : random() % 2 && !t.longest.empty() ? t.longest
                                                                                 : t.other;
        for (size_t k = 0; k < run; ++k) text.push_back(pool[random() % pool.size()]);
    }
    return text;
}

std::string describe(const engine_run &r) {
    return "result " + std::to_string(r.result) + ", consumed " + std::to_string(r.consumed) + ", produced " +
           std::to_string(r.produced) + ", substitutions " + std::to_string(r.substitutions) + ", shift " +
           std::to_string(r.shift_state);
}

// The same call under every kernel setting: each must equal the plain engine's. The driver holds
// each call to the exit conditions (nothing written past the count, input read from an exact copy).
void expect_same_everywhere(engine_fn engine, bool from_ucs, imported_table &t, const testing::context_options &options,
                            const bytes &input, size_t room, uint32_t shift_state = 0) {
    engine_run want;
    for (const testing::kernel_setting &setting : testing::kernel_settings()) {
        testing::scoped_kernels kernels(setting);
        conv_context context = testing::make_context(t.table, options);
        ASSERT_EQ(context.table->derived != nullptr, setting.derived);
        context.shift_state = shift_state;
        const engine_run got = testing::run_engine(engine, from_ucs, context, input, room);
        if (!setting.derived) {
            want = got;
            continue;
        }
        SCOPED_TRACE(std::string(setting.name) + ", room " + std::to_string(room));
        EXPECT_EQ(describe(got), describe(want));
        EXPECT_EQ(got.output, want.output);
    }
}

class FastPaths : public ::testing::TestWithParam<engine_code_set> {};

// Long texts in one call, with rooms ending at every position of the first blocks and anywhere
// after, in each substitution mode (and map=irv where the engine has it), an unmappable character
// now and then.
TEST_P(FastPaths, RoomsEndingAnywhere) {
    const engine_code_set &set = GetParam();
    imported_table &t = import_table(set);
    ASSERT_FALSE(t.ascii.empty());
    std::mt19937 random(20261224);
    std::vector<uint16_t> text = stretch_text(t, random, 1500);
    for (size_t k = 0; k < text.size(); k += 97 + random() % 200) text[k] = t.unmappable_unit;
    const bytes units = testing::units_to_bytes(text);
    std::vector<uint16_t> mapped = text;
    std::erase(mapped, t.unmappable_unit);
    const bytes encoded = encode(t, set.type, mapped);
    for (uint32_t subst : {SUB_NONE, SUB_BOTH}) {
        for (uint32_t irv : {0u, 1u}) {
            if (irv && (set.type == TABLE_SBCS || set.type == TABLE_SOSI)) continue;
            SCOPED_TRACE("subst " + std::to_string(subst) + ", irv " + std::to_string(irv));
            testing::context_options options;
            options.subst_mode = subst;
            options.map_irv = irv;
            std::vector<size_t> rooms{0, 4 * units.size()};
            for (size_t room = 1; room <= 80; ++room) rooms.push_back(room);
            for (int k = 0; k < 40; ++k) rooms.push_back(1 + random() % (2 * text.size()));
            for (size_t room : rooms) {
                expect_same_everywhere(set.from_ucs, true, t, options, units, room);
                expect_same_everywhere(set.to_ucs, false, t, options, encoded, room);
            }
        }
    }
}

// An unmappable unit, or an invalid byte sequence, at every position of the first blocks of a
// 7-bit stretch and of a stretch of the longest characters; then the input cut at every length.
TEST_P(FastPaths, BadCharacterAtEveryPositionAndInputCutAnywhere) {
    const engine_code_set &set = GetParam();
    imported_table &t = import_table(set);
    std::mt19937 random(20261225);
    for (const std::vector<uint16_t> *pool : {&t.ascii, &t.longest}) {
        if (pool->empty()) continue;
        std::vector<uint16_t> text(100);
        for (uint16_t &u : text) u = (*pool)[random() % pool->size()];
        const bytes encoded = encode(t, set.type, text);
        for (uint32_t subst : {SUB_NONE, SUB_BOTH}) {
            testing::context_options options;
            options.subst_mode = subst;
            for (size_t at = 0; at < 72; ++at) {
                SCOPED_TRACE("subst " + std::to_string(subst) + ", bad character at " + std::to_string(at));
                std::vector<uint16_t> bad = text;
                bad[at] = t.unmappable_unit;
                expect_same_everywhere(set.from_ucs, true, t, options, testing::units_to_bytes(bad), 4 * bad.size());
                if (t.invalid_high.empty()) continue;
                bytes bad_bytes = encoded;
                bad_bytes.insert(bad_bytes.begin() + static_cast<long>(std::min(at, bad_bytes.size())),
                                 t.invalid_high.begin(), t.invalid_high.end());
                expect_same_everywhere(set.to_ucs, false, t, options, bad_bytes, bad_bytes.size());
            }
            for (size_t cut = 0; cut <= std::min<size_t>(encoded.size(), 120); ++cut) {
                SCOPED_TRACE("input cut at " + std::to_string(cut));
                const bytes head(encoded.begin(), encoded.begin() + static_cast<long>(cut));
                expect_same_everywhere(set.to_ucs, false, t, options, head, head.size() + 8);
                const bytes unit_head = testing::units_to_bytes(
                    std::vector<uint16_t>(text.begin(), text.begin() + static_cast<long>(std::min(cut, text.size()))));
                expect_same_everywhere(set.from_ucs, true, t, options, unit_head, 4 * text.size());
            }
        }
    }
}

// A stateful converter starting in double-byte mode takes 7-bit text with an SI first, both ways.
TEST_P(FastPaths, StatefulStartInDoubleByteMode) {
    const engine_code_set &set = GetParam();
    if (set.type != TABLE_SOSI) GTEST_SKIP() << "no shift state";
    imported_table &t = import_table(set);
    std::mt19937 random(20261226);
    const std::vector<uint16_t> text = stretch_text(t, random, 400);
    const bytes units = testing::units_to_bytes(text);
    bytes encoded = encode(t, set.type, text);
    for (size_t room : {size_t{0}, size_t{1}, size_t{33}, 4 * units.size()})
        expect_same_everywhere(set.from_ucs, true, t, {}, units, room, 1);
    encoded.insert(encoded.begin(), SHIFT_IN);
    expect_same_everywhere(set.to_ucs, false, t, {}, encoded, encoded.size(), 1);
}

// In pieces of at most seven items (never enough for a step) the engines give what one call gives.
TEST_P(FastPaths, PiecesThatNeverReachThemAgree) {
    const engine_code_set &set = GetParam();
    imported_table &t = import_table(set);
    std::mt19937 random(20261227);
    const std::vector<uint16_t> text = stretch_text(t, random, 1200);
    const bytes units = testing::units_to_bytes(text);
    const bytes encoded = encode(t, set.type, text);
    for (const testing::kernel_setting &setting : testing::kernel_settings()) {
        SCOPED_TRACE(setting.name);
        testing::scoped_kernels kernels(setting);
        for (bool from_ucs : {true, false}) {
            const engine_fn engine = from_ucs ? set.from_ucs : set.to_ucs;
            const bytes &input = from_ucs ? units : encoded;
            conv_context whole_context = testing::make_context(t.table);
            const engine_run whole = testing::run_engine(engine, from_ucs, whole_context, input, 4 * input.size() + 8);
            conv_context piece_context = testing::make_context(t.table);
            const engine_run pieces = testing::run_in_steps(engine, from_ucs, piece_context, input, 7, 7);
            EXPECT_EQ(whole.result, CONV_OK);
            EXPECT_EQ(pieces.result, CONV_OK);
            EXPECT_EQ(pieces.output, whole.output);
            EXPECT_EQ(pieces.shift_state, whole.shift_state);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Glibc, FastPaths, ::testing::ValuesIn(testing::ENGINE_CODE_SETS),
                         testing::engine_code_set_test_name);

TEST(DerivedTables, EveryTypeGetsThemWithinTheLimit) {
    for (const engine_code_set &set : testing::ENGINE_CODE_SETS) {
        SCOPED_TRACE(set.name);
        imported_table &t = import_table(set);
        const size_t size = derived_tables_size(t.table.image.data());
        EXPECT_GT(size, 0u);
        EXPECT_LE(size, DERIVED_LIMIT);
        const derived_tables *derived = derive_engine_tables(t.table.image.data());
        ASSERT_NE(derived, nullptr);
        EXPECT_EQ(derived->bytes, size);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(derived) % 64, 0u);
        free_derived_tables(derived);
    }
}

// A multi-byte table of many three-byte characters needs more than the limit: it gets no derived
// tables, and its engines still convert from the image.
TEST(DerivedTables, ATableBeyondTheLimitKeepsThePlainEngines) {
    build::code_set_description description;
    description.table_type = TABLE_MBCS;
    for (unsigned b = 0; b < 0x80; ++b) description.mappings.push_back({{static_cast<unsigned char>(b)}, uint16_t(b)});
    uint16_t next = 0x4E00;
    for (unsigned lead = 0x81; lead < 0x81 + 40; ++lead)
        for (unsigned second = 0x40; second < 0x40 + 60; ++second)
            for (unsigned third = 0x40; third < 0x42; ++third)
                description.mappings.push_back({{static_cast<unsigned char>(lead), static_cast<unsigned char>(second),
                                                 static_cast<unsigned char>(third)},
                                                next++});
    testing::memory_table table;
    std::string error;
    ASSERT_TRUE(build::build_table_image(description, &table.image, &error)) << error;
    EXPECT_EQ(derived_tables_size(table.image.data()), 0u);
    EXPECT_EQ(derive_engine_tables(table.image.data()), nullptr);
    conv_context context = testing::make_context(table);
    EXPECT_EQ(context.table->derived, nullptr);
    const bytes input{0x41, 0x81, 0x40, 0x41, 0x42};
    const engine_run run = testing::run_engine(mbcs_to_ucs, false, context, input, 8);
    EXPECT_EQ(run.result, CONV_OK);
    EXPECT_EQ(testing::bytes_to_units(run.output), (std::vector<uint16_t>{0x41, 0x4E01, 0x42}));
}

}  // namespace
}  // namespace dadeze

// The engines' run paths (blocks of eight, 7-bit runs, branch-free fast loops) against the same
// engines fed in pieces of five, which never reach those paths: long texts of runs of 7-bit and
// other characters with rare unmappable ones, in one call with ample room and with rooms that
// end anywhere, under each substitution mode and the options that change bytes. Results, counts,
// output and the stop position must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engines/engine.h"
#include "support/engine_driver.h"
#include "support/imported_tables.h"
#include "tables/table_format.h"

namespace dadeze {
namespace {

using testing::engine_code_set;
using testing::engine_run;
using testing::import_table;
using testing::imported_table;
using testing::memory_table;

// Runs of 7-bit characters and of others, of random lengths, with an unmappable character about
// once in `rare` characters (never when rare is 0).
std::vector<uint16_t> run_text(const imported_table &t, std::mt19937 &random, size_t chars, unsigned rare) {
    std::vector<uint16_t> text;
    bool seven_bit = true;
    while (text.size() < chars) {
        const size_t run = random() % 41;
        const std::vector<uint16_t> &pool = seven_bit || t.other.empty() ? t.ascii : t.other;
        for (size_t k = 0; k < run; ++k) {
            if (rare != 0 && random() % rare == 0) text.push_back(t.unmappable_unit);
            else text.push_back(pool[random() % pool.size()]);
        }
        seven_bit = !seven_bit;
    }
    return text;
}

// The text's bytes, character by character, with the invalid sequence about once in `rare`.
std::vector<unsigned char> run_bytes(const imported_table &t, const std::vector<uint16_t> &text, std::mt19937 &random,
                                     unsigned rare) {
    std::vector<unsigned char> bytes;
    for (uint16_t u : text) {
        if (rare != 0 && random() % rare == 0) bytes.insert(bytes.end(), t.invalid.begin(), t.invalid.end());
        auto found = t.contents.from_ucs.find(u);
        if (found != t.contents.from_ucs.end()) bytes.insert(bytes.end(), found->second.begin(), found->second.end());
    }
    return bytes;
}

std::string describe(const engine_run &r) {
    return "result " + std::to_string(r.result) + ", consumed " + std::to_string(r.consumed) + ", produced " +
           std::to_string(r.produced) + ", substitutions " + std::to_string(r.substitutions);
}

// First differing position of two outputs, for the failure message.
std::string first_difference(const std::vector<unsigned char> &got, const std::vector<unsigned char> &want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return "outputs differ at byte " + std::to_string(i) + " (sizes " + std::to_string(got.size()) + " and " +
           std::to_string(want.size()) + ")";
}

// One call (with ample room, then with limited rooms continued by a second call) against the
// engine in pieces of five.
void compare(engine_fn engine, bool from_ucs, const testing::context_options &options, memory_table &table,
             const std::vector<unsigned char> &input) {
    const size_t in_unit = from_ucs ? 2 : 1, out_unit = from_ucs ? 1 : 2;
    const size_t big = input.size() * 4 + 64;
    conv_context reference_context = testing::make_context(table, options);
    const engine_run want = testing::run_in_steps(engine, from_ucs, reference_context, input, 5, big);

    conv_context context = testing::make_context(table, options);
    const engine_run got = testing::run_engine(engine, from_ucs, context, input, big);
    EXPECT_EQ(got.result, want.result) << "one call: " << describe(got) << "; in pieces: " << describe(want);
    EXPECT_EQ(got.consumed, want.consumed) << "one call: " << describe(got) << "; in pieces: " << describe(want);
    EXPECT_EQ(got.substitutions, want.substitutions);
    EXPECT_EQ(got.output, want.output) << first_difference(got.output, want.output);
    EXPECT_EQ(context.shift_state, reference_context.shift_state);

    // Rooms that end anywhere: the first call stops with E2BIG (or earlier with EILSEQ) on a
    // character boundary of the reference, and a second call from there completes it.
    std::mt19937 random(7);
    for (int trial = 0; trial < 12; ++trial) {
        const size_t room = 1 + random() % (want.output.size() / out_unit + 1);
        conv_context c = testing::make_context(table, options);
        const engine_run first = testing::run_engine(engine, from_ucs, c, input, room);
        SCOPED_TRACE("room " + std::to_string(room) + ": " + describe(first));
        ASSERT_LE(first.output.size(), want.output.size());
        EXPECT_TRUE(std::equal(first.output.begin(), first.output.end(), want.output.begin()))
            << first_difference(first.output, want.output);
        if (first.result != CONV_E2BIG) {
            EXPECT_EQ(first.result, want.result);
            EXPECT_EQ(first.consumed, want.consumed);
            continue;
        }
        // The character at the stop does not fit in what is left of the room.
        const std::vector<unsigned char> rest(input.begin() + static_cast<long>(first.consumed * in_unit), input.end());
        const size_t left = room - first.produced;
        if (left != 0) {
            conv_context probe = c;
            const engine_run again = testing::run_engine(engine, from_ucs, probe, rest, left);
            EXPECT_EQ(again.result, CONV_E2BIG) << "the stopped character fits the room that was left";
            EXPECT_EQ(again.consumed, 0u) << "the stopped character fits the room that was left";
        }
        const engine_run second = testing::run_engine(engine, from_ucs, c, rest, big);
        std::vector<unsigned char> joined = first.output;
        joined.insert(joined.end(), second.output.begin(), second.output.end());
        EXPECT_EQ(second.result, want.result);
        EXPECT_EQ(first.consumed + second.consumed, want.consumed);
        EXPECT_EQ(joined, want.output) << first_difference(joined, want.output);
    }
}

class EngineRuns : public ::testing::TestWithParam<engine_code_set> {};

TEST_P(EngineRuns, FromUcsAgreesWithPieces) {
    imported_table &t = import_table(GetParam());
    ASSERT_FALSE(t.ascii.empty());
    std::mt19937 random(20261222);
    for (unsigned rare : {0u, 300u, 40u}) {
        const std::vector<uint16_t> text = run_text(t, random, 3000, rare);
        for (uint32_t subst : {SUB_NONE, SUB_BOTH}) {
            for (uint32_t irv : {0u, 1u}) {
                for (uint32_t path : {0u, 1u}) {
                    if (irv && (GetParam().type == TABLE_SBCS || GetParam().type == TABLE_SOSI)) continue;
                    if (path && GetParam().type != TABLE_MBCS) continue;
                    SCOPED_TRACE("rare " + std::to_string(rare) + ", subst " + std::to_string(subst) + ", irv " +
                                 std::to_string(irv) + ", path " + std::to_string(path));
                    testing::context_options options;
                    options.subst_mode = subst;
                    options.map_irv = irv;
                    options.path_flag = path;
                    compare(GetParam().from_ucs, true, options, t.table, testing::units_to_bytes(text));
                }
            }
        }
    }
}

TEST_P(EngineRuns, ToUcsAgreesWithPieces) {
    // The stateful engine's to-UCS run, at a single-byte start, is held to the rules there.
    if (GetParam().type == TABLE_SOSI)
        GTEST_SKIP() << "the to-UCS engine's one run is compared in engine_fast_paths_test";
    imported_table &t = import_table(GetParam());
    ASSERT_FALSE(t.ascii.empty());
    std::mt19937 random(20261223);
    for (unsigned rare : {0u, 300u, 40u}) {
        if (rare != 0 && t.invalid.empty()) continue;  // every byte sequence decodes (IBM037)
        const std::vector<uint16_t> text = run_text(t, random, 3000, 0);
        const std::vector<unsigned char> bytes = run_bytes(t, text, random, rare);
        for (uint32_t subst : {SUB_NONE, SUB_BOTH}) {
            for (uint32_t irv : {0u, 1u}) {
                if (irv && GetParam().type == TABLE_SBCS) continue;
                SCOPED_TRACE("rare " + std::to_string(rare) + ", subst " + std::to_string(subst) + ", irv " +
                             std::to_string(irv));
                testing::context_options options;
                options.subst_mode = subst;
                options.map_irv = irv;
                compare(GetParam().to_ucs, false, options, t.table, bytes);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Glibc, EngineRuns, ::testing::ValuesIn(testing::ENGINE_CODE_SETS),
                         testing::engine_code_set_test_name);

}  // namespace
}  // namespace dadeze

// The conversion invariants of the fuzz target, run with a fixed seed on real tables of every
// type: any split of the input and any output rooms give exactly what one call gives (with the
// same substitutions, allowing one recount per E2BIG stop), a measuring call reports exactly the
// size the conversion produces, and round-trip mappings come back unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/conversion_invariants.h"
#include "support/engine_driver.h"
#include "support/real_tables_fixture.h"

namespace dadeze::testing {
namespace {

using bytes = std::vector<unsigned char>;

class ConversionProperties : public real_tables_test {};

// Text that a table mostly maps: its own characters, with unmapped values and ASCII mixed in.
std::vector<uint16_t> random_units(const real_table &table, std::mt19937 &random) {
    std::vector<uint16_t> units(random() % 200);
    for (uint16_t &u : units) {
        unsigned pick = random() % 10;
        if (pick < 6) u = table.description.mappings[random() % table.description.mappings.size()].ucs;
        else if (pick < 8) u = static_cast<uint16_t>(random());
        else u = static_cast<uint16_t>(random() % 0x80);
    }
    return units;
}

// Code bytes of such text (substituted where unmapped), then a few bytes changed and perhaps the
// end cut off, so that invalid, unmapped and incomplete characters occur.
bytes random_code_bytes(const real_table &table, conv_context context, std::mt19937 &random) {
    const std::vector<uint16_t> units = random_units(table, random);
    context.subst_mode = SUB_FROM_UCS;
    context.map_irv = 0;
    bytes text = convert_whole(context, true, units_to_bytes(units), 32 * units.size() + 64, nullptr).output;
    for (unsigned char &b : text)
        if (random() % 25 == 0) b = static_cast<unsigned char>(random());
    if (!text.empty() && random() % 3 == 0) text.resize(random() % text.size());
    return text;
}

std::vector<size_t> random_steps(std::mt19937 &random) {
    std::vector<size_t> steps(1 + random() % 6);
    for (size_t &s : steps) s = random() % 4 == 0 ? 1 + random() % 64 : 1 + random() % 5;
    return steps;
}

TEST_F(ConversionProperties, PiecesAndMeasuringAgreeWithOneCall) {
    std::mt19937 random(20240601);
    for (real_table &table : tables) {
        for (int from_ucs = 0; from_ucs < 2; ++from_ucs) {
            for (uint32_t mode = SUB_NONE; mode <= SUB_BOTH; ++mode) {
                for (uint32_t irv = 0; irv < 2; ++irv) {
                    context_options options;
                    options.subst_mode = mode;
                    options.map_irv = irv;
                    if (irv) options.subchar = table.wide_subchar;
                    conv_context context = make_context(table.table, options);
                    for (int run = 0; run < 40; ++run) {
                        bytes input = from_ucs ? units_to_bytes(random_units(table, random))
                                               : random_code_bytes(table, context, random);
                        std::vector<size_t> in_steps = random_steps(random), out_steps = random_steps(random);
                        std::string problem = check_split_invariants(context, from_ucs, input, in_steps, out_steps);
                        EXPECT_EQ(problem, "")
                            << table.iconv_name << (from_ucs ? " from UCS" : " to UCS") << ", sub " << mode
                            << ", map_irv " << irv << ", run " << run << ", input ["
                            << hex(bytes(input.begin(), input.begin() + std::min<long>(96, input.size())))
                            << (input.size() > 96 ? " ..." : "") << "]";
                        if (!problem.empty()) return;  // one report per failure kind is enough
                    }
                }
            }
        }
    }
}

TEST_F(ConversionProperties, RoundTripMappingsComeBackUnchanged) {
    std::mt19937 random(7);
    for (real_table &table : tables) {
        SCOPED_TRACE(table.iconv_name);
        ASSERT_GT(table.round_trip.size(), 100u) << "the table lost its mappings";
        std::vector<uint16_t> units = table.round_trip;
        std::shuffle(units.begin(), units.end(), random);
        for (uint32_t mode : {SUB_NONE, SUB_BOTH}) {
            context_options options;
            options.subst_mode = mode;
            options.map_irv = 1;  // the check turns it off: a pass-through is no table round trip
            conv_context context = make_context(table.table, options);
            EXPECT_EQ(check_round_trip(context, units), "") << "sub " << mode;
            // The same text, and its code bytes, in pieces.
            bytes text = units_to_bytes(units);
            EXPECT_EQ(check_split_invariants(context, true, text, {1, 7, 3}, {5, 2, 40}), "")
                << "from UCS, sub " << mode;
            context.map_irv = 0;
            bytes code = convert_whole(context, true, text, 32 * units.size() + 64, nullptr).output;
            EXPECT_EQ(check_split_invariants(context, false, code, {3, 1, 8}, {1, 9, 2}), "") << "to UCS, sub " << mode;
        }
    }
}

}  // namespace
}  // namespace dadeze::testing

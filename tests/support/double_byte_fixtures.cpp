/*
 * Builds two small table descriptions and the text conversions that let case tables state input
 * and expected output as hex. expect_run ties these together: it takes the result of one engine
 * call, turns the expected text of a row into bytes, and compares both sides again as text. The
 * mapping helpers below differ only in the direction in which a pair is valid.
 */
#include "support/double_byte_fixtures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "support/engine_driver.h"
#include "tables/table_format.h"

namespace dadeze::testing {

namespace {
build::mapping both(uint16_t ucs, std::vector<unsigned char> bytes) {
    return {std::move(bytes), ucs, build::precision::both};
}
build::mapping from_only(uint16_t ucs, std::vector<unsigned char> bytes) {
    return {std::move(bytes), ucs, build::precision::from_ucs_only};
}
build::mapping to_only(uint16_t ucs, std::vector<unsigned char> bytes) {
    return {std::move(bytes), ucs, build::precision::to_ucs_only};
}
}  // namespace

// Byte 41 is reached from both U+0041 and U+FF41 but reads back only as U+0041, so a row using
// U+FF41 does not round-trip.
build::code_set_description double_byte_fixture() {
    build::code_set_description d;
    d.table_type = TABLE_DBCS;
    d.mappings = {
        both(0x0000, {0x00}),       both(0x0041, {0x41}),       both(0x0042, {0x42}),
        both(0x00A5, {0x5C}),       both(0x005C, {0x81, 0x5F}), both(0x3042, {0x82, 0xA0}),
        both(0x3044, {0x82, 0xA2}), both(0x203E, {0x7E, 0x21}), from_only(0xFF41, {0x41}),
        to_only(0x3041, {0x82, 0xA1}),
    };
    return d;
}

build::code_set_description stateful_fixture() {
    build::code_set_description d;
    d.table_type = TABLE_SOSI;
    d.mappings = {
        both(0x0000, {0x00}),       both(0x0041, {0xC1}),       both(0x0042, {0xC2}),
        both(0x3042, {0x44, 0x81}), both(0x3044, {0x44, 0x82}), both(0x4E00, {0x45, 0x41}),
        from_only(0xFF21, {0xC1}), from_only(0x000E, {0x0E}),
    };
    return d;
}

std::vector<unsigned char> hex_bytes(const std::string &text) {
    std::vector<unsigned char> bytes;
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        // Whole pairs are required because the loop below takes two digits at a time: "82A0" gives
        // 82, then A0.
        if (token.size() % 2 != 0) throw std::invalid_argument("odd hex token: " + token);
        for (size_t i = 0; i < token.size(); i += 2)
            bytes.push_back(static_cast<unsigned char>(std::stoul(token.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Each token is one unit, so "0041 3042" gives four bytes in host order. Empty text gives no
// bytes.
std::vector<unsigned char> hex_units(const std::string &text) {
    std::vector<uint16_t> units;
    std::istringstream in(text);
    std::string token;
    while (in >> token) units.push_back(static_cast<uint16_t>(std::stoul(token, nullptr, 16)));
    return units_to_bytes(units);
}

std::string units_text(const std::vector<unsigned char> &unit_bytes) {
    std::string text;
    // Four digits and the terminating zero fit, since a 16-bit value never needs more.
    char piece[8];
    for (uint16_t u : bytes_to_units(unit_bytes)) {
        std::snprintf(piece, sizeof piece, "%04X", u);
        if (!text.empty()) text += ' ';
        text += piece;
    }
    return text;
}

// The caller passes the errno it saved right after the engine call, because later library calls
// may change the real one. The checks are non-fatal, so one bad row shows all its differences. For
// a counting call the output is empty, so the row needs "" even when its produced count is not
// zero.
void expect_run(const engine_run &run, int error_number, bool from_ucs, const expected_run &want) {
    EXPECT_EQ(run.result, want.result);
    EXPECT_EQ(run.consumed, want.consumed);
    EXPECT_EQ(run.produced, want.produced);
    EXPECT_EQ(run.substitutions, want.substitutions);
    if (from_ucs)
        EXPECT_EQ(hex(run.output), hex(hex_bytes(want.output)));
    else
        EXPECT_EQ(units_text(run.output), units_text(hex_units(want.output)));
    const int expected_errno = want.result == CONV_E2BIG    ? E2BIG
                               : want.result == CONV_EILSEQ ? EILSEQ
                               : want.result == CONV_EINVAL ? EINVAL
                                                            : 0;
    EXPECT_EQ(error_number, expected_errno);
}

}  // namespace dadeze::testing

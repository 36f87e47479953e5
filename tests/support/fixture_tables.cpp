/*
 * Builds the small code-set descriptions as plain values, and holds the hex-text helpers that let
 * an engine call be checked against a case-table row. A description becomes a table image through
 * build_image; multi_byte_fixture_image goes one step further and patches the finished image. In
 * expect_run the expected text is parsed to bytes and both sides are printed the same way again,
 * so a mismatch shows up as readable codes.
 */
#include "support/fixture_tables.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "support/engine_driver.h"
#include "support/table_files.h"
#include "tables/table_format.h"

namespace dadeze::testing {

namespace {
// Takes the UCS value first, so that the lists below read by character, and puts the bytes first
// as the mapping's initializer needs them.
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

build::code_set_description single_byte_fixture() {
    build::code_set_description d;
    d.table_type = TABLE_SBCS;
    d.mappings = {
        both(0x0000, {0x00}), both(0x001A, {0x1A}),      both(0x003F, {0x3F}),    both(0x0041, {0x41}),
        both(0x00FF, {0xFF}), from_only(0x2022, {0x41}), to_only(0x0090, {0x90}),
    };
    // The pair has to agree with the list above, where 0xFF and U+00FF map to each other.
    d.invalid_byte = 0xFF;
    d.invalid_byte_ucs = 0x00FF;
    return d;
}

build::code_set_description double_byte_fixture() {
    build::code_set_description d;
    d.table_type = TABLE_DBCS;
    d.mappings = {
        both(0x0000, {0x00}),          both(0x0041, {0x41}),       both(0x0042, {0x42}),
        both(0x00A5, {0x5C}),          both(0x005C, {0x81, 0x5F}), both(0x3042, {0x82, 0xA0}),
        both(0x3044, {0x82, 0xA2}),    both(0x203E, {0x7E, 0x21}), from_only(0xFF41, {0x41}),
        to_only(0x3041, {0x82, 0xA1}),
    };
    return d;
}

build::code_set_description stateful_fixture() {
    build::code_set_description d;
    d.table_type = TABLE_SOSI;
    d.mappings = {
        both(0x0000, {0x00}),       both(0x0041, {0xC1}),       both(0x0042, {0xC2}),      both(0x3042, {0x44, 0x81}),
        both(0x3044, {0x44, 0x82}), both(0x4E00, {0x45, 0x41}), from_only(0xFF21, {0xC1}), from_only(0x000E, {0x0E}),
    };
    return d;
}

std::vector<unsigned char> multi_byte_longest() {
    std::vector<unsigned char> b{0xF0};
    // i runs from 1 to 29 and gives 0xA1 to 0xBD. With the leading 0xF0 that makes 30 prefix
    // bytes, and the two bytes pushed after the loop bring the code to 32.
    for (unsigned char i = 1; i < 30; ++i) b.push_back(static_cast<unsigned char>(0xA0 + i));
    b.push_back(0xE1);
    b.push_back(0xE2);
    return b;
}

build::code_set_description multi_byte_fixture() {
    build::code_set_description d;
    d.table_type = TABLE_MBCS;
    for (unsigned b = 0; b < 0x7F; ++b) {
        // These three bytes get another meaning below: 0x10 leads a pair, 0x5C is U+00A5 and 0x7E
        // is U+203E. Mapping them to themselves as well would give one byte two meanings. The loop
        // ends before 0x7F for the same reason.
        if (b == 0x10 || b == 0x5C || b == 0x7E) continue;
        d.mappings.push_back(both(static_cast<uint16_t>(b), {static_cast<unsigned char>(b)}));
    }
    d.mappings.push_back(both(0x2302, {0x7F}));
    d.mappings.push_back(both(0x00A5, {0x5C}));
    d.mappings.push_back(both(0x005C, {0x80}));
    d.mappings.push_back(both(0x203E, {0x7E}));
    d.mappings.push_back(both(0x007E, {0x81, 0x50}));
    d.mappings.push_back(both(0x4E00, {0x10, 0x41}));
    d.mappings.push_back(both(0x3000, {0x81, 0x40}));
    d.mappings.push_back(both(0x3001, {0x81, 0x60}));
    d.mappings.push_back(both(0x4E01, {0x8F, 0xA2, 0xB1}));
    d.mappings.push_back(both(0x4E02, {0x8F, 0xA2, 0xB2}));
    d.mappings.push_back(both(0xE000, multi_byte_longest()));
    d.mappings.push_back(from_only(0x00B7, {0x82}));
    return d;
}

std::vector<unsigned char> multi_byte_fixture_image() {
    std::vector<unsigned char> image = build_image(multi_byte_fixture());
    unsigned char *img = image.data();
    // The row number counts 4-byte entries from the start of the image, hence the first * 4. The
    // entry for U+0041 lies 0x41 * 4 = 260 bytes into that row, and the write replaces its first
    // two bytes.
    write_u16(img + size_t{from_ucs_row(img, 0)} * 4 + 0x41 * 4, 0xFFFF);
    return image;
}

std::vector<unsigned char> hex_bytes(const std::string &text) {
    std::vector<unsigned char> bytes;
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        // The loop below takes two digits at a time, so the last digit of an odd token would pass
        // as a byte of its own: "41A" would turn into 41 0A.
        if (token.size() % 2 != 0) throw std::invalid_argument("odd hex token: " + token);
        for (size_t i = 0; i < token.size(); i += 2)
            bytes.push_back(static_cast<unsigned char>(std::stoul(token.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::vector<unsigned char> hex_units(const std::string &text) {
    // Each token is read as one whole number, not as byte pairs, so "41" and "0041" give the same
    // unit.
    std::vector<uint16_t> units;
    std::istringstream in(text);
    std::string token;
    while (in >> token) units.push_back(static_cast<uint16_t>(std::stoul(token, nullptr, 16)));
    return units_to_bytes(units);
}

std::string units_text(const std::vector<unsigned char> &unit_bytes) {
    std::string text;
    char piece[8];
    for (uint16_t u : bytes_to_units(unit_bytes)) {
        // A 16-bit value prints as exactly four digits, which with the terminating zero takes five
        // of the eight chars.
        std::snprintf(piece, sizeof piece, "%04X", u);
        if (!text.empty()) text += ' ';
        text += piece;
    }
    return text;
}

// The checks are EXPECTs, so one bad call reports every field that differs. The caller passes
// errno as a value and has to save it right after the engine call, before other library calls can
// change it.
void expect_run(const engine_run &run, int error_number, bool from_ucs, const expected_run &want) {
    EXPECT_EQ(run.result, want.result);
    EXPECT_EQ(run.consumed, want.consumed);
    EXPECT_EQ(run.produced, want.produced);
    EXPECT_EQ(run.substitutions, want.substitutions);
    // Parsing the expected text and printing it again evens out spacing and letter case, so "82A0
    // 0E" and "82 a0 0e" compare equal.
    if (from_ucs) EXPECT_EQ(hex(run.output), hex(hex_bytes(want.output)));
    else EXPECT_EQ(units_text(run.output), units_text(hex_units(want.output)));
    // Every result other than the three failures wants 0, which holds only if the caller cleared
    // errno before the call.
    const int expected_errno = want.result == CONV_E2BIG    ? E2BIG
                               : want.result == CONV_EILSEQ ? EILSEQ
                               : want.result == CONV_EINVAL ? EINVAL
                                                            : 0;
    EXPECT_EQ(error_number, expected_errno);
}

}  // namespace dadeze::testing

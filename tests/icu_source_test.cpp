// The ICU importer, checked against ICU itself on a single-byte and a stateful converter: every
// mapping in the direction ICU gives it, fallbacks one-way from UCS, reverse fallbacks one-way to
// UCS, every round trip of ICU present, the shift bytes left out and what a table cannot hold
// counted.
#include <gtest/gtest.h>

#include <unicode/ucnv.h>
#include <unicode/uset.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/hex_text.h"
#include "table_sources/icu_source.h"
#include "tables/table_format.h"

namespace {

using dadeze::build::precision;
using dadeze::sources::source_code_set;
using byte_string = std::vector<unsigned char>;

// Direct ICU conversions for the oracle side, written apart from the importer. A stateful set's
// double-byte characters are wrapped in SO ... SI on the way in and unwrapped on the way out.
struct oracle {
    UConverter *cnv = nullptr;
    bool stateful = false;
    oracle(const std::string &name, bool shifted) : stateful(shifted) {
        UErrorCode status = U_ZERO_ERROR;
        cnv = ucnv_open(name.c_str(), &status);
        ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        EXPECT_TRUE(U_SUCCESS(status)) << name << ": " << u_errorName(status);
    }
    ~oracle() { ucnv_close(cnv); }
    oracle(const oracle &) = delete;
    oracle &operator=(const oracle &) = delete;

    std::optional<uint16_t> decode(const byte_string &bytes) const {
        byte_string input = bytes;
        if (stateful && bytes.size() == 2) input = {0x0E, bytes[0], bytes[1], 0x0F};
        UChar out[8];
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucnv_toUChars(cnv, out, 8, reinterpret_cast<const char *>(input.data()),
                                  static_cast<int32_t>(input.size()), &status);
        if (U_FAILURE(status) || n != 1) return std::nullopt;
        return out[0];
    }
    std::optional<byte_string> encode(uint16_t u, bool fallbacks) const {
        ucnv_setFallback(cnv, fallbacks);
        UChar unit = u;
        char out[16];
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucnv_fromUChars(cnv, out, sizeof out, &unit, 1, &status);
        if (U_FAILURE(status) || n == 0) return std::nullopt;
        byte_string bytes(out, out + n);
        if (stateful && bytes.size() == 4 && bytes[0] == 0x0E && bytes[3] == 0x0F) bytes = {bytes[1], bytes[2]};
        return bytes;
    }
    // ICU's round-trip code points (its |0 mappings) within the BMP.
    std::set<uint16_t> round_trip_values() const {
        UErrorCode status = U_ZERO_ERROR;
        USet *set = uset_openEmpty();
        ucnv_getUnicodeSet(cnv, set, UCNV_ROUNDTRIP_SET, &status);
        std::set<uint16_t> values;
        for (UChar32 c = 0; c < 0xFFFF; ++c)
            if (uset_contains(set, c)) values.insert(static_cast<uint16_t>(c));
        uset_close(set);
        return values;
    }
};

source_code_set imported(const std::string &name) {
    source_code_set set;
    std::string error;
    EXPECT_TRUE(dadeze::sources::read_icu_code_set(name, std::nullopt, &set, &error)) << error;
    return set;
}

std::string text(const dadeze::build::mapping &m) {
    return dadeze::build::ucs_text(m.ucs) + " " + dadeze::build::hex_text(m.bytes);
}

// Every mapping agrees with ICU in its direction, and every round trip of ICU is there.
void expect_directions_as_icu(const source_code_set &set, const oracle &icu) {
    std::set<uint16_t> round_trips = icu.round_trip_values(), both;
    size_t one_way_from = 0, one_way_to = 0;
    for (const dadeze::build::mapping &m : set.description.mappings) {
        SCOPED_TRACE(text(m));
        switch (m.direction) {
        case precision::both:
            both.insert(m.ucs);
            EXPECT_TRUE(round_trips.count(m.ucs));
            EXPECT_EQ(icu.encode(m.ucs, false), m.bytes);
            EXPECT_EQ(icu.decode(m.bytes), m.ucs);
            break;
        case precision::from_ucs_only:  // a fallback: ICU writes it only with fallbacks on
            ++one_way_from;
            EXPECT_FALSE(round_trips.count(m.ucs));
            EXPECT_EQ(icu.encode(m.ucs, true), m.bytes);
            EXPECT_NE(icu.decode(m.bytes), m.ucs);
            break;
        case precision::to_ucs_only:  // a reverse fallback: ICU reads it, but writes the value otherwise
            ++one_way_to;
            EXPECT_EQ(icu.decode(m.bytes), m.ucs);
            EXPECT_NE(icu.encode(m.ucs, true), m.bytes);
            break;
        }
    }
    EXPECT_EQ(both, round_trips);
    EXPECT_GT(one_way_from, 0u);
    std::printf("[ compared ] %s: %zu round trips, %zu one-way from UCS, %zu one-way to UCS\n",
                set.code_set_name.c_str(), both.size(), one_way_from, one_way_to);
}

TEST(IcuSource, SingleByteConverterAsIcuHasIt) {
    source_code_set set = imported("ibm-37");
    EXPECT_EQ(set.source, "icu:ibm-37");
    EXPECT_EQ(set.code_set_name, "ibm-37_P100-1995");
    EXPECT_EQ(set.description.table_type, dadeze::TABLE_SBCS);
    EXPECT_EQ(set.description.default_subchar, byte_string{0x3F});
    EXPECT_EQ(set.beyond_bmp + set.several_code_points, 0u);
    oracle icu("ibm-37", false);
    expect_directions_as_icu(set, icu);
    // The fullwidth forms are ICU fallbacks to the ASCII letters, which themselves round-trip.
    bool fullwidth_one_way = false;
    for (const dadeze::build::mapping &m : set.description.mappings)
        if (m.ucs == 0xFF01)
            fullwidth_one_way = m.bytes == byte_string{0x5A} && m.direction == precision::from_ucs_only;
    EXPECT_TRUE(fullwidth_one_way);
}

TEST(IcuSource, StatefulConverterWithoutShiftBytes) {
    source_code_set set = imported("ibm-1390_P110-2003");
    EXPECT_EQ(set.description.table_type, dadeze::TABLE_SOSI);
    EXPECT_EQ(set.description.default_subchar, (byte_string{0xFE, 0xFE}));
    size_t pairs = 0;
    for (const dadeze::build::mapping &m : set.description.mappings) {
        ASSERT_TRUE(m.bytes.size() == 1 || m.bytes.size() == 2) << text(m);
        EXPECT_TRUE(m.bytes[0] != 0x0E && m.bytes[0] != 0x0F) << text(m);
        pairs += m.bytes.size() == 2;
    }
    EXPECT_GT(pairs, 10000u);
    oracle icu("ibm-1390_P110-2003", true);
    expect_directions_as_icu(set, icu);

    // Left out and counted: ICU's code points beyond U+FFFF and its sequences of code points.
    UErrorCode status = U_ZERO_ERROR;
    USet *mapped = uset_openEmpty();
    ucnv_getUnicodeSet(icu.cnv, mapped, UCNV_ROUNDTRIP_AND_FALLBACK_SET, &status);
    size_t beyond = 0, sequences = 0;
    for (int32_t i = 0; i < uset_getItemCount(mapped); ++i) {
        UChar32 start = 0, end = 0;
        UChar string[16];
        status = U_ZERO_ERROR;
        if (uset_getItem(mapped, i, &start, &end, string, 16, &status) > 0) ++sequences;
        else if (end > 0xFFFF) beyond += static_cast<size_t>(end - std::max<UChar32>(start, 0x10000) + 1);
    }
    uset_close(mapped);
    EXPECT_GT(beyond, 0u);
    EXPECT_GT(sequences, 0u);
    EXPECT_EQ(set.beyond_bmp, beyond);
    EXPECT_EQ(set.several_code_points, sequences);
}

TEST(IcuSource, WhatATableCannotExpressIsAnError) {
    struct failing {
        const char *name;
        std::optional<uint16_t> type;
        const char *message;
    };
    const failing cases[] = {
        {"no-such-converter", std::nullopt, "ICU does not know the converter"},
        {"UTF-8", std::nullopt, "by an algorithm"},
        {"gb18030", std::nullopt, "one length per first byte"},
        {"ibm-930", dadeze::TABLE_DBCS, "only a stateful table"},
        {"ibm-37", dadeze::TABLE_SOSI, "not stateful"},
        {"ibm-943_P15A-2003", dadeze::TABLE_SBCS, "cannot be a single-byte table"},
    };
    for (const failing &f : cases) {
        source_code_set set;
        std::string error;
        EXPECT_FALSE(dadeze::sources::read_icu_code_set(f.name, f.type, &set, &error)) << f.name;
        EXPECT_EQ(error.rfind(std::string("icu:") + f.name + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(f.message), std::string::npos) << error;
    }
}

}  // namespace

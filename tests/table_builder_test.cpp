// A built table reads back, through the format's accessors, to exactly the mapping it was built
// from; what the format cannot express is refused with a message.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "support/engine_driver.h"
#include "support/table_files.h"
#include "table_builder/table_builder.h"
#include "table_builder/table_reader.h"
#include "tables/table_format.h"

namespace {

using dadeze::build::code_set_description;
using dadeze::build::precision;
using bytes = std::vector<unsigned char>;

// The mapping a description means, one map per direction.
struct expected_maps {
    // Kept apart because the directions need not mirror each other: two characters may encode to
    // the same bytes, which decode to only one of them.
    std::map<uint16_t, bytes> from_ucs;
    std::map<bytes, uint16_t> to_ucs;
};

expected_maps expected(const code_set_description &d) {
    expected_maps e;
    for (const auto &m : d.mappings) {
        // A one-way mapping enters one map and a two-way mapping both. For {0x41} with U+FF21 and
        // from_ucs_only, from_ucs gains FF21 -> 41 while to_ucs[41] keeps whatever another mapping
        // gave it.
        if (m.direction != precision::to_ucs_only) e.from_ucs[m.ucs] = m.bytes;
        if (m.direction != precision::from_ucs_only) e.to_ucs[m.bytes] = m.ucs;
    }
    return e;
}

// Builds the description, reads the image back and compares both directions twice: wanted against
// read finds lost or changed mappings, and read against wanted finds extra ones. Differences are
// reported one by one without stopping, so a single run shows them all.
void expect_reads_back(const code_set_description &d) {
    std::vector<unsigned char> image = dadeze::testing::build_image(d);
    // These have to be ASSERTs: a failed build must not reach the accessors, and contents read
    // under a wrong size or type would mean nothing.
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(dadeze::image_size(image.data()), image.size());
    ASSERT_EQ(dadeze::table_type(image.data()), d.table_type);
    dadeze::build::table_contents got = dadeze::build::read_table_contents(image.data());
    expected_maps want = expected(d);
    EXPECT_EQ(got.default_subchar, d.default_subchar);
    for (const auto &[ucs, b] : want.from_ucs) {
        auto it = got.from_ucs.find(ucs);
        if (it == got.from_ucs.end()) ADD_FAILURE() << "from UCS: U+" << std::hex << ucs << " lost";
        else if (it->second != b)
            ADD_FAILURE() << "from UCS: U+" << std::hex << ucs << " gives " << dadeze::testing::hex(it->second)
                          << ", want " << dadeze::testing::hex(b);
    }
    // Values were compared in the loop above, so only the presence of the key matters here.
    for (const auto &[ucs, b] : got.from_ucs)
        if (!want.from_ucs.count(ucs)) ADD_FAILURE() << "from UCS: U+" << std::hex << ucs << " gained a mapping";
    for (const auto &[b, ucs] : want.to_ucs) {
        auto it = got.to_ucs.find(b);
        if (it == got.to_ucs.end()) ADD_FAILURE() << "to UCS: " << dadeze::testing::hex(b) << " lost";
        else if (it->second != ucs)
            ADD_FAILURE() << "to UCS: " << dadeze::testing::hex(b) << " gives U+" << std::hex << it->second;
    }
    for (const auto &[b, ucs] : got.to_ucs)
        if (!want.to_ucs.count(b)) ADD_FAILURE() << "to UCS: " << dadeze::testing::hex(b) << " gained a mapping";
}

TEST(TableBuilder, SingleByteReadsBack) {
    code_set_description d;
    d.table_type = dadeze::TABLE_SBCS;
    d.default_subchar = {0x3F};
    for (unsigned b = 0; b < 0x80; ++b)
        d.mappings.push_back({{static_cast<unsigned char>(b)}, static_cast<uint16_t>(b)});
    d.mappings.push_back({{0x80}, 0x20AC});                            // a value in another row
    d.mappings.push_back({{0xFF}, 0x00FF});                            // the top byte
    // Byte 0x41 now has two sources, U+0041 and U+FF21, but must still decode to U+0041.
    d.mappings.push_back({{0x41}, 0xFF21, precision::from_ucs_only});  // fallback onto a used byte
    d.mappings.push_back({{0x9F}, 0x0178, precision::to_ucs_only});    // decodes only
    expect_reads_back(d);
}

TEST(TableBuilder, SingleByteWithEveryByteMappedKeepsTheInvalidByteExact) {
    // No byte is free, so the invalid byte must be one with a single source, named invalid_byte_ucs.
    code_set_description d;
    // invalid_byte is left unset, so the choice falls to the builder.
    d.table_type = dadeze::TABLE_SBCS;
    // As b is below 0x100, the XOR only sets the high byte: 0x00 becomes U+5500 and 0xFF becomes
    // U+55FF. Every byte thus has exactly one source.
    for (unsigned b = 0; b < 256; ++b)
        d.mappings.push_back({{static_cast<unsigned char>(b)}, static_cast<uint16_t>(b ^ 0x5500)});
    expect_reads_back(d);
    std::vector<unsigned char> image = dadeze::testing::build_image(d);
    unsigned char invalid = dadeze::sbcs_invalid_byte(image.data());
    // Holds for whichever byte was picked: if it is 0x41, its source has to be U+5541.
    EXPECT_EQ(dadeze::sbcs_invalid_byte_ucs(image.data()), invalid ^ 0x5500);
}

TEST(TableBuilder, DoubleByteReadsBackWithLeadBytesAndSharedRows) {
    code_set_description d;
    d.table_type = dadeze::TABLE_DBCS;
    d.default_subchar = {0x81, 0x40};
    for (unsigned b = 0; b < 0x80; ++b)
        d.mappings.push_back({{static_cast<unsigned char>(b)}, static_cast<uint16_t>(b)});
    d.mappings.push_back({{0x81, 0x40}, 0x3000});
    d.mappings.push_back({{0x81, 0xFF}, 0x3001});
    d.mappings.push_back({{0x9F, 0x00}, 0x4E00});  // second byte 0x00
    d.mappings.push_back({{0xA0}, 0xFF61});        // single byte above 0x7F
    d.mappings.push_back({{0x81, 0x41}, 0x3002, precision::to_ucs_only});
    std::array<uint16_t, 256> classes;
    classes.fill(1);
    // Class 1 marks a single byte and class 2 a lead byte. The classes are given explicitly
    // because no mapping shows that 0xE0 is a lead.
    classes[0x81] = classes[0x9F] = classes[0xE0] = 2;  // 0xE0: a lead byte with no mapping
    d.byte_class = classes;
    expect_reads_back(d);
    // Built again because expect_reads_back keeps its image to itself. The size limit below works
    // out to 2164 + 6144 = 8308 bytes.
    std::vector<unsigned char> image = dadeze::testing::build_image(d);
    EXPECT_EQ(dadeze::byte_class(image.data(), 0xE0), 2);
    // Every unassigned block shares one row, so the image stays small.
    EXPECT_LT(image.size(), 2164u + 12 * 512u);
}

TEST(TableBuilder, StatefulReadsBack) {
    code_set_description d;
    d.table_type = dadeze::TABLE_SOSI;
    d.mappings.push_back({{0x40}, 0x0020});
    d.mappings.push_back({{0xC1}, 0x0041});
    d.mappings.push_back({{0x42, 0x5A}, 0xFF01});
    // U+2015 encodes to 44 4A, but that pair must not show up when decoding.
    d.mappings.push_back({{0x44, 0x4A}, 0x2015, precision::from_ucs_only});
    // Accepted only because it is one-way; a shift byte mapped in both directions is among the
    // refusals tested below.
    d.mappings.push_back({{0x0F}, 0x000F, precision::from_ucs_only});  // encodes to SI's value
    expect_reads_back(d);
}

TEST(TableBuilder, MultiByteReadsBackWithPrefixesAndTrie) {
    code_set_description d;
    d.table_type = dadeze::TABLE_MBCS;
    d.default_subchar = {0xA1, 0xA9};
    for (unsigned b = 0; b < 0x80; ++b)
        d.mappings.push_back({{static_cast<unsigned char>(b)}, static_cast<uint16_t>(b)});
    d.mappings.push_back({{0xA4, 0xA2}, 0x3042});
    d.mappings.push_back({{0xA4, 0xFE}, 0x30FF});
    d.mappings.push_back({{0x8E, 0xB1}, 0xFF71});        // two-byte with a prefix-like lead
    d.mappings.push_back({{0x8F, 0xB0, 0xA1}, 0x4E02});  // three bytes: prefix 8F
    d.mappings.push_back({{0x8F, 0xED, 0xE3}, 0x9FA5});
    d.mappings.push_back({{0x90, 0xA2, 0xA1, 0xA1}, 0x4E28});  // four bytes: prefix 90 A2
    // A4 A3 decodes to U+3043, yet U+3043 must have no encoding.
    d.mappings.push_back({{0xA4, 0xA3}, 0x3043, precision::to_ucs_only});
    // U+3094 shares A4 A2 with U+3042, and the pair has to go on decoding to U+3042.
    d.mappings.push_back({{0xA4, 0xA2}, 0x3094, precision::from_ucs_only});
    // 32 bytes split into a prefix of 30 and two code bytes.
    bytes longest(32, 0xF0);
    d.mappings.push_back({longest, 0xE000});  // a prefix of maximal length
    expect_reads_back(d);
}

TEST(TableBuilder, LargeRandomDoubleByteSetReadsBack) {
    // The fixed seed gives the same set on every run, so a failure can be reproduced.
    std::mt19937 random(7);
    code_set_description d;
    d.table_type = dadeze::TABLE_DBCS;
    std::map<bytes, bool> used;
    for (unsigned b = 0; b < 0x80; ++b)
        d.mappings.push_back({{static_cast<unsigned char>(b)}, static_cast<uint16_t>(b)});
    for (uint32_t u = 0x4E00; u < 0x4E00 + 6000; ++u) {
        // Leads fall in 0x81 to 0xFE and second bytes in 0x40 to 0xFE, so no lead collides with
        // the single bytes below 0x80. Braces evaluate left to right, which makes the first draw
        // the lead.
        bytes code{static_cast<unsigned char>(0x81 + random() % 0x7E),
                   static_cast<unsigned char>(0x40 + random() % 0xBF)};
        // There are 126 * 191 = 24066 possible pairs for 6000 draws, so repeats are to be
        // expected. A repeated pair would decode to two characters, a conflict the builder
        // refuses; the character is left unmapped instead.
        if (used[code]) continue;
        used[code] = true;
        d.mappings.push_back({code, static_cast<uint16_t>(u)});
    }
    expect_reads_back(d);
}

TEST(TableBuilder, RefusesWhatTheFormatCannotExpress) {
    auto single = [](std::vector<dadeze::build::mapping> m) {
        code_set_description d;
        d.table_type = dadeze::TABLE_SBCS;
        d.mappings = std::move(m);
        return d;
    };
    auto of_type = [](uint16_t type, std::vector<dadeze::build::mapping> m) {
        code_set_description d;
        d.table_type = type;
        d.mappings = std::move(m);
        return d;
    };
    code_set_description too_large;  // 256 distinct 1 KiB from-UCS rows cannot start below 256 KiB
    too_large.table_type = dadeze::TABLE_MBCS;
    // Every h gives a character with another high byte, and so another row. For h = 0x41 the code
    // is 81 41 41 and the character U+4101. The third byte is h itself, which keeps all 256 codes
    // distinct, so size is the only ground for refusal.
    for (uint32_t h = 0; h < 256; ++h)
        too_large.mappings.push_back({{0x81, static_cast<unsigned char>(0x40 + h % 64), static_cast<unsigned char>(h)},
                                      static_cast<uint16_t>(h << 8 | 1)});
    // The mapping itself is valid, so the refusal can only come from the zero byte in the
    // substitution character.
    code_set_description bad_subchar = single({{{0x41}, 0x41}});
    bad_subchar.default_subchar = {0x3F, 0x00};
    // message_part is a fragment of the builder's message, and changing the wording there means
    // changing it here.
    struct refusal {
        const char *what;
        code_set_description description;
        const char *message_part;
    } refusals[] = {
        {"U+FFFF", single({{{0x41}, 0xFFFF}}), "U+FFFF"},
        {"two bytes in a single-byte table", single({{{0x41, 0x42}, 0x41}}), "longer than 1"},
        {"conflicting from UCS", single({{{0x41}, 0x41}, {{0x42}, 0x41}}), "conflicting"},
        {"conflicting to UCS", single({{{0x41}, 0x41}, {{0x41}, 0x42}}), "conflicting"},
        {"single byte and lead byte", of_type(dadeze::TABLE_DBCS, {{{0x81}, 0x41}, {{0x81, 0x40}, 0x3000}}),
         "both a single-byte character and a lead byte"},
        {"pair starting with 0x00", of_type(dadeze::TABLE_DBCS, {{{0x00, 0x40}, 0x3000}}), "0x00"},
        {"first byte of two lengths",
         of_type(dadeze::TABLE_MBCS, {{{0x8F, 0xA1}, 0x3000}, {{0x8F, 0xA1, 0xA1}, 0x3001}}), "starts characters of"},
        {"shift byte as a character", of_type(dadeze::TABLE_SOSI, {{{0x0E}, 0x0E}}), "shift byte"},
        {"pair starting with SO", of_type(dadeze::TABLE_SOSI, {{{0x0E, 0x41}, 0x4E00}}), "shift byte"},
        {"set too large", too_large, "too large"},
        {"subchar with a zero byte", bad_subchar, "substitution"},
    };
    // Both checks are needed: the build has to fail, and for the intended reason. A set turned
    // down on other grounds would pass the first check but not the second.
    for (const refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        std::vector<unsigned char> image;
        std::string error;
        EXPECT_FALSE(dadeze::build::build_table_image(r.description, &image, &error));
        EXPECT_NE(error.find(r.message_part), std::string::npos) << "message: " << error;
    }
}

}  // namespace

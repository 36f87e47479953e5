// The run paths stored with the derived tables: the kernels are chosen once when the tables are
// built (AVX2 where the processor has it), the test hook force_portable_kernels switches every
// engine call to the portable set without building the tables again, and the options that change
// none of a table's characters are marked so that converters with them keep the fast path.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engines/derived_tables.h"
#include "engines/engine.h"
#include "support/engine_driver.h"
#include "support/fixture_tables.h"
#include "support/table_files.h"
#include "tables/table_format.h"

namespace dadeze {
namespace {

using tables_ptr = std::unique_ptr<const derived_tables, void (*)(const derived_tables *)>;

tables_ptr derive(const std::vector<unsigned char> &image) {
    return tables_ptr(derive_engine_tables(image.data()), free_derived_tables);
}

bool processor_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// Restores the hook's setting however a test ends.
struct portable_setting {
    bool before = testing::use_portable_kernels(false);
    ~portable_setting() { testing::use_portable_kernels(before); }
};

TEST(EngineKernels, TheChoiceIsStoredWhenTheTablesAreBuilt) {
    portable_setting restore;
    const std::vector<unsigned char> image = testing::build_image(testing::double_byte_fixture());
    const tables_ptr tables = derive(image);
    ASSERT_NE(tables, nullptr);
    EXPECT_STREQ(tables->portable.name, "portable");
    EXPECT_FALSE(tables->portable.wide);
    EXPECT_STREQ(tables->chosen.name, processor_has_avx2() ? "AVX2" : "portable");
    EXPECT_EQ(tables->chosen.wide, processor_has_avx2());
    EXPECT_EQ(&kernels_of(*tables), &tables->chosen);
}

// The hook acts when an engine picks the stored set, so tables built before it was flipped (as
// the test driver keeps them, once per image) follow it both ways.
TEST(EngineKernels, TheTestHookPicksThePortableSetOfTablesAlreadyBuilt) {
    portable_setting restore;
    const std::vector<unsigned char> image = testing::build_image(testing::multi_byte_fixture());
    const tables_ptr tables = derive(image);
    ASSERT_NE(tables, nullptr);
    force_portable_kernels(true);
    EXPECT_EQ(&kernels_of(*tables), &tables->portable);
    EXPECT_FALSE(avx2_kernels());
    // Tables built while the hook is on still store the processor's choice.
    const tables_ptr built_while_forced = derive(image);
    ASSERT_NE(built_while_forced, nullptr);
    EXPECT_STREQ(built_while_forced->chosen.name, processor_has_avx2() ? "AVX2" : "portable");
    force_portable_kernels(false);
    EXPECT_EQ(&kernels_of(*tables), &tables->chosen);
    EXPECT_EQ(avx2_kernels(), processor_has_avx2());
}

TEST(EngineKernels, TheKernelSettingsRunBothSetsWhereTheProcessorHasAvx2) {
    portable_setting restore;
    const std::vector<testing::kernel_setting> settings = testing::kernel_settings();
    ASSERT_EQ(settings.size(), processor_has_avx2() ? 3u : 2u);
    const std::vector<unsigned char> image = testing::build_image(testing::double_byte_fixture());
    const tables_ptr tables = derive(image);
    ASSERT_NE(tables, nullptr);
    for (const testing::kernel_setting &setting : settings) {
        SCOPED_TRACE(setting.name);
        const testing::scoped_kernels applied(setting);
        EXPECT_STREQ(kernels_of(*tables).name, setting.portable ? "portable" : "AVX2");
    }
}

// The multi-byte fixture writes U+005C as byte 0x80 and reads byte 0x5C as U+00A5, byte 0x7E as
// U+203E and byte 0x7F as U+2302, and writes U+007E as two bytes: only the tilde flag from UCS
// changes nothing. The double-byte fixture reads 0x5C as U+00A5 and writes U+005C as two bytes.
TEST(EngineKernels, OptionsThatChangeNoCharacterAreMarked) {
    const tables_ptr multi = derive(testing::build_image(testing::multi_byte_fixture()));
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->inert_from_ucs, OPTION_TILDE);
    EXPECT_EQ(multi->inert_to_ucs, 0u);
    const tables_ptr dbcs = derive(testing::build_image(testing::double_byte_fixture()));
    ASSERT_NE(dbcs, nullptr);
    EXPECT_EQ(dbcs->inert_from_ucs & OPTION_IRV, 0u);
    EXPECT_EQ(dbcs->inert_to_ucs & OPTION_IRV, 0u);

    // A table whose 7-bit range is ASCII: no option changes any of its characters.
    build::code_set_description ascii;
    ascii.table_type = TABLE_MBCS;
    for (unsigned b = 0; b < 0x80; ++b) ascii.mappings.push_back({{static_cast<unsigned char>(b)}, uint16_t(b)});
    ascii.mappings.push_back({{0x81, 0x40}, 0x3000});
    const tables_ptr plain = derive(testing::build_image(ascii));
    ASSERT_NE(plain, nullptr);
    const unsigned all = OPTION_IRV | OPTION_BACKSLASH | OPTION_TILDE;
    EXPECT_EQ(plain->inert_from_ucs, all);
    EXPECT_EQ(plain->inert_to_ucs, all);
}

// The single-byte lookup of the kernels against the table, for every byte at every position of a
// 32-byte block: a full permutation of U+0000-U+00FF (all sixteen chunks in use, no high plane)
// and one whose upper half reads as CJK characters (a high plane as well).
TEST(EngineKernels, TheSingleByteLookupReadsEveryByteAsTheTableDoes) {
    for (const uint16_t upper : {uint16_t{0}, uint16_t{0x4E00}}) {
        SCOPED_TRACE(upper);
        uint16_t value[256];
        build::code_set_description d;
        d.table_type = TABLE_SBCS;
        for (unsigned b = 0; b < 256; ++b) {
            value[b] = static_cast<uint16_t>(((b * 167 + 13) & 0xFF) | (b >= 0x80 ? upper : 0));
            d.mappings.push_back({{static_cast<unsigned char>(b)}, value[b]});
        }
        d.invalid_byte = 0x00;
        d.invalid_byte_ucs = value[0];
        const tables_ptr tables = derive(testing::build_image(d));
        ASSERT_NE(tables, nullptr);
        std::vector<unsigned char> input(256 * 32);
        for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<unsigned char>(i + i / 256);
        std::vector<unsigned char> output(2 * input.size());
        const size_t done =
            tables->chosen.lookup(tables->sbcs_lookup, input.data(), input.size(), output.data(), false);
        EXPECT_EQ(done, tables->chosen.wide ? input.size() : 0u);
        for (size_t i = 0; i < done; ++i) {
            uint16_t got;
            std::memcpy(&got, output.data() + 2 * i, 2);
            ASSERT_EQ(got, value[input[i]]) << "byte " << int(input[i]) << " at " << i;
        }
    }
}

}  // namespace
}  // namespace dadeze

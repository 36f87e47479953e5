// Through the built library as a host drives it: modifiers shape the converter, alias lists move
// the table search, and a rejected modifier text stops the open before any table is looked up.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "host/host_loader.h"
#include "support/engine_driver.h"
#include "support/table_files.h"
#include "tables/table_format.h"

namespace {

using dadeze::testing::hex;
using dadeze::testing::scoped_env;
using dadeze::testing::temp_table_dir;
using bytes = std::vector<unsigned char>;

// GoogleTest builds a new fixture object for each test, so each test loads its own module.
// TearDown unloads it, so converters have to be closed before the test body returns. A failed load
// skips the body, but TearDown still runs.
class modifiers_module : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(dadeze::host::load_module(DADEZE_MODULE_PATH, &module_, &error)) << error;
    }
    void TearDown() override { dadeze::host::unload_module(&module_); }

    // Opens or fails the test; closed by the caller through close().
    converter_handle *open(const std::string &name) {
        int error_number = 0;
        converter_handle *h = dadeze::host::open_converter(module_, name.c_str(), nullptr, &error_number);
        // A non-fatal check, because GoogleTest's ASSERT macros need a function that returns void.
        // The caller can therefore get a null handle and has to test it before use.
        EXPECT_NE(h, nullptr) << "open \"" << name << "\" failed with error " << error_number;
        return h;
    }
    // The error number of an open that must fail.
    int failed_open(const std::string &name) {
        int error_number = 0;
        converter_handle *h = dadeze::host::open_converter(module_, name.c_str(), nullptr, &error_number);
        // An unexpected success is reported and the handle closed at once, so it does not outlive
        // the module.
        if (h != nullptr) {
            ADD_FAILURE() << "open \"" << name << "\" succeeded";
            dadeze::host::close_converter(module_, h);
        }
        return error_number;
    }
    void close(converter_handle *h) {
        if (h != nullptr) {
            EXPECT_EQ(dadeze::host::close_converter(module_, h), 0);
        }
    }

    dadeze::host::loaded_module module_;
};

// The result field is the converter's direct return value: 0 on success or an error number such as
// EILSEQ, not something read from errno.
struct from_ucs_result {
    int result;
    bytes out;
    int substitutions;
};
// Makes one call through the handle's function pointer. The call moves the local copies of the
// pointers forward, and the distance outp has moved gives the output length. Three bytes written
// cut the 64-byte buffer to three, so the 0xEE filler never reaches a comparison unless the
// converter itself counts it as output.
from_ucs_result from_ucs(converter_handle *h, const std::vector<uint16_t> &units) {
    std::vector<uint16_t> in = units;
    bytes out(64, 0xEE);
    const uint16_t *inp = in.data();
    size_t inleft = in.size();
    unsigned char *outp = out.data();
    size_t outleft = out.size();
    int substitutions = 0;
    const int result = h->uconv_from_ucs(h, &inp, &inleft, &outp, &outleft, &substitutions);
    out.resize(size_t(outp - out.data()));
    return {result, out, substitutions};
}

struct to_ucs_result {
    int result;
    std::vector<uint16_t> out;
    int substitutions;
};
// The mirror of from_ucs, but outleft starts as a count of 16-bit units, not bytes: 64 means room
// for 64 units. The pointer difference is in units as well.
to_ucs_result to_ucs(converter_handle *h, const bytes &input) {
    std::vector<uint16_t> out(64, 0xEEEE);
    const unsigned char *inp = input.data();
    size_t inleft = input.size();
    uint16_t *outp = out.data();
    size_t outleft = out.size();
    int substitutions = 0;
    const int result = h->uconv_to_ucs(h, &inp, &inleft, &outp, &outleft, &substitutions);
    out.resize(size_t(outp - out.data()));
    return {result, out, substitutions};
}

// A single-byte table: 0x41..0x43 are A..C, 0x1A is U+001A, and byte 0x41 reads as `marker`
// when given, so that tests can tell tables apart.
dadeze::build::code_set_description small_table(std::optional<uint16_t> marker = std::nullopt) {
    dadeze::build::code_set_description d;
    d.table_type = dadeze::TABLE_SBCS;
    d.default_subchar = {0x1A};
    // With marker 0x0031, byte 0x41 reads as U+0031 and nothing maps to U+0041 any more. Bytes
    // outside these four, such as 0xFF, stay unmapped, which the substitution tests rely on.
    d.mappings = {
        {{0x41}, marker.value_or(0x0041)},
        {{0x42}, 0x0042},
        {{0x43}, 0x0043},
        {{0x1A}, 0x001A},
    };
    return d;
}

// Which table a name opens: the unit that byte 0x41 reads as.
uint16_t marker_of(converter_handle *h) {
    const to_ucs_result r = to_ucs(h, {0x41});
    EXPECT_EQ(r.result, 0);
    // An empty output gives 0, which differs from both markers used in the alias test, so it
    // cannot pass for a found table.
    return r.out.empty() ? 0 : r.out[0];
}

TEST_F(modifiers_module, modifiers_choose_substitution) {
    temp_table_dir dir;
    dir.write_table("SMALL", small_table());
    scoped_env locpath("LOCPATH", dir.root());

    // Default: from UCS substitutes with the table's byte, to UCS refuses an unmapped byte.
    converter_handle *plain = open("SMALL");
    ASSERT_NE(plain, nullptr);
    // U+20AC is not in small_table, so it is the one character of the three that gets replaced.
    from_ucs_result f = from_ucs(plain, {0x41, 0x20AC, 0x42});
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(hex(f.out), hex({0x41, 0x1A, 0x42}));
    EXPECT_EQ(f.substitutions, 1);
    EXPECT_EQ(to_ucs(plain, {0x41, 0xFF}).result, EILSEQ);
    close(plain);

    // sub=yes substitutes both ways, subchar=\x3f with a question mark.
    converter_handle *h = open("SMALL@sub=yes,subchar=\\x3f");
    ASSERT_NE(h, nullptr);
    // The doubled backslash in the C++ literal hands the module the four characters \x3f, so the
    // module has to parse the hexadecimal form itself.
    f = from_ucs(h, {0x41, 0x20AC, 0x42});
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(hex(f.out), hex({0x41, 0x3F, 0x42}));
    EXPECT_EQ(f.substitutions, 1);
    const to_ucs_result t = to_ucs(h, {0x41, 0xFF, 0x42});
    EXPECT_EQ(t.result, 0);
    // The chosen subchar affects only output bytes. Towards UCS the unmapped 0xFF still becomes
    // U+001A, not U+003F.
    EXPECT_EQ(t.out, (std::vector<uint16_t>{0x0041, 0x001A, 0x0042}));
    EXPECT_EQ(t.substitutions, 1);
    close(h);

    // sub=no refuses both ways.
    converter_handle *strict = open("SMALL@sub=no");
    ASSERT_NE(strict, nullptr);
    EXPECT_EQ(from_ucs(strict, {0x41, 0x20AC}).result, EILSEQ);
    close(strict);
}

TEST_F(modifiers_module, endian_modifier_sets_the_byte_order_markers) {
    temp_table_dir dir;
    dir.write_table("SMALL", small_table());
    scoped_env locpath("LOCPATH", dir.root());
    EXPECT_EQ(failed_open("SMALL@endian=big:l"), EINVAL) << "the second part must be a whole name";
    converter_handle *h = open("SMALL@endian=b:little");
    ASSERT_NE(h, nullptr);
    // The part before the colon sets the order for from_ucs and the part after it the order for
    // to_ucs. The two values differ, so swapping them would fail the test. The first part may be
    // the single letter b, while the second is spelled out.
    EXPECT_EQ(h->from_ucs_order, DZ_ORDER_BIG);
    EXPECT_EQ(h->to_ucs_order, DZ_ORDER_LITTLE);
    close(h);
}

TEST_F(modifiers_module, rejected_modifiers_fail_before_any_table_is_looked_up) {
    temp_table_dir dir;
    dir.write_table("SMALL", small_table());
    scoped_env locpath("LOCPATH", dir.root());
    // A name too long for any table path fails the lookup with E2BIG; EINVAL shows that the
    // modifiers were refused first.
    const std::string long_name(250, 'n');
    EXPECT_EQ(failed_open(long_name), E2BIG);
    // The control case: a well-formed modifier leaves the error at E2BIG, so EINVAL below comes
    // from the modifier text and not from the mere presence of one.
    EXPECT_EQ(failed_open(long_name + "@sub=yes"), E2BIG);
    // In order: an empty list, a trailing comma, a repeated key, an upper-case key, a subchar
    // value too large for one byte, and a second @.
    for (const char *modifiers : {"@", "@sub=yes,", "@sub=yes,sub=no", "@SUB=yes", "@subchar=\\x100", "@map=irv@"}) {
        SCOPED_TRACE(modifiers);
        EXPECT_EQ(failed_open(long_name + modifiers), EINVAL);
        // SMALL does exist here, so a table that could be opened does not rescue a bad modifier.
        EXPECT_EQ(failed_open(std::string("SMALL") + modifiers), EINVAL);
    }
}

TEST_F(modifiers_module, alias_lists_along_the_search_path) {
    constexpr uint16_t FIRST = 0x0031, SECOND = 0x0032;
    // Each row describes two directories, their tables and their optional alias lists. The markers
    // usually tell the directories apart, but in the row on a directory's own table both files are
    // in the first one, and SECOND marks the alias target that must not win.
    const struct {
        const char *what;
        std::vector<std::pair<std::string, uint16_t>> first_tables, second_tables;
        std::optional<std::string> first_list, second_list;
        std::optional<uint16_t> opens;  // marker of the table found; nullopt: the open fails
    } cases[] = {
        {"an alias only in the second directory resolves there",
         {},
         {{"second-file", SECOND}},
         std::nullopt,
         "# list\r\nNAME second-file\r\n",
         SECOND},
        {"an alias in the first directory naming a missing file moves the search on",
         {},
         {{"NAME", SECOND}},
         "NAME missing-file\n",
         std::nullopt,
         SECOND},
        {"... also on to the second directory's alias",
         {},
         {{"second-file", SECOND}},
         "NAME missing-file\n",
         "NAME second-file\n",
         SECOND},
        {"an alias in the first directory comes before a table in the second",
         {{"first-file", FIRST}},
         {{"NAME", SECOND}},
         "NAME first-file\n",
         std::nullopt,
         FIRST},
        {"a directory's own table comes before its alias",
         {{"NAME", FIRST}, {"other", SECOND}},
         {},
         "NAME other\n",
         std::nullopt,
         FIRST},
        {"a lone key on a CR LF line does not alias",
         {{"first-file", FIRST}},
         {},
         "NAME\r\nfirst-file x\r\n",
         std::nullopt,
         std::nullopt},
        {"neither directory knows the name", {}, {}, "OTHER x\n", "OTHER y\n", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_table_dir first, second;
        for (const auto &[file, marker] : c.first_tables) first.write_table(file, small_table(marker));
        for (const auto &[file, marker] : c.second_tables) second.write_table(file, small_table(marker));
        // A list of nullopt writes no dadeze.lst at all, so those rows also cover a directory
        // without one.
        if (c.first_list) first.write_text("dadeze.lst", *c.first_list);
        if (c.second_list) second.write_text("dadeze.lst", *c.second_list);
        // The semicolon separates the directories, and the search takes them from left to right.
        // Locals are destroyed in reverse order, so locpath goes before the directories it names.
        scoped_env locpath("LOCPATH", first.root() + ";" + second.root());
        if (!c.opens) {
            // In the lone-key row first-file does exist, so the open would succeed if NAME took
            // the first word of the next line as its target.
            EXPECT_EQ(failed_open("NAME"), EINVAL);
            continue;
        }
        converter_handle *h = open("NAME");
        // open has already recorded the failure, and continuing lets the remaining rows run.
        if (h == nullptr) continue;
        EXPECT_EQ(marker_of(h), *c.opens);
        close(h);
    }
}

}  // namespace

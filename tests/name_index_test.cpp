// The name index: spellings people type find the exact table name the module opens, an exact name
// always wins, and a spelling that could mean two tables is reported with both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/name_index.h"
#include "support/table_files.h"
#include "tables/table_format.h"

namespace {

using dadeze::host::fold_code_set_name;
using dadeze::host::name_match;
using dadeze::host::resolve_code_set_name;
using dadeze::host::resolve_open_name;
using dadeze::testing::scoped_env;
using dadeze::testing::temp_table_dir;

TEST(NameIndex, FoldsCaseSeparatorsAndLeadingZeros) {
    const struct {
        const char *typed;
        const char *folded;
    } cases[] = {
        {"CP037", "cp37"},
        {"Cp-037", "cp37"},
        {"cp 0037", "cp37"},  // zeros after a letter go
        {"ISO-8859-10", "iso885910"},
        {"ISO_8859-1:1987", "iso885911987"},  // zeros inside a number stay
        {"latin-1", "latin1"},
        {"EBCDIC-CP-US", "ebcdiccpus"},
        {"x0", "x0"},  // a lone zero stays
        {"UTF-16LE", "utf16le"},
        {"euc.jp", "eucjp"},
        {"IBM-0", "ibm0"},
        {"", ""},
        {"-_.: ", ""},
        {"ISO/TR_11548-1/", "isotr115481"},  // glibc's spelling: every other character goes
        {"ISO-10646/UCS2/", "iso10646ucs2"},
        {"(cp)+037\t", "cp37"},
        {"LATIN1\xc3\xa9", "latin1"},
    };
    for (const auto &c : cases) EXPECT_EQ(fold_code_set_name(c.typed), c.folded) << "'" << c.typed << "'";
}

dadeze::build::code_set_description small_table(uint16_t offset) {
    dadeze::build::code_set_description d;
    d.table_type = dadeze::TABLE_SBCS;
    for (unsigned b = 0; b < 0x80; ++b)
        d.mappings.push_back({{static_cast<unsigned char>(b)}, static_cast<uint16_t>(b + offset), {}});
    return d;
}

class NameResolution : public ::testing::Test {
  protected:
    temp_table_dir first, second;
    void SetUp() override {
        first.write_table("CP037", small_table(0));
        first.write_table("cp37", small_table(1));  // an exact spelling of its own
        first.write_table("X-1", small_table(2));
        first.write_table("X_1", small_table(3));  // folds like X-1: ambiguous
        first.write_table("SOLO", small_table(4));
        first.write_text("dadeze.lst", "EBCDIC-CP-US CP037\nSOLO-ALIAS SOLO\nGONE MISSING\n");
        second.write_table("SOLO", small_table(5));  // shadowed by the first element's SOLO
        second.write_table("ONLY-HERE", small_table(6));
    }
};

TEST_F(NameResolution, ExactWinsFoldedFindsOneTableAmbiguousListsAll) {
    scoped_env locpath("LOCPATH", first.root() + ";" + second.root());
    const struct {
        const char *typed;
        name_match match;
        const char *name;  // what the module is given
        std::string path;  // the table it opens
    } cases[] = {
        {"cp37", name_match::exact, "cp37", first.table_path("cp37")},
        {"CP037", name_match::exact, "CP037", first.table_path("CP037")},
        {"ebcdic_cp_us", name_match::folded, "EBCDIC-CP-US", first.table_path("CP037")},
        {"solo alias", name_match::folded, "SOLO-ALIAS", first.table_path("SOLO")},
        {"solo", name_match::folded, "SOLO", first.table_path("SOLO")},  // the module reaches the first SOLO
        {"only_here", name_match::folded, "ONLY-HERE", second.table_path("ONLY-HERE")},
        {"gone", name_match::unknown, "", ""},  // an alias of a missing table opens nothing
        {"nothing", name_match::unknown, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        dadeze::host::name_resolution r = resolve_code_set_name(c.typed);
        EXPECT_EQ(r.match, c.match);
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(r.path, c.path);
    }
    // "CP037" and the table "cp37" fold alike but are different tables; so are "X-1" and "X_1".
    // One entry per table, in search order.
    dadeze::host::name_resolution cp = resolve_code_set_name("Cp037");
    EXPECT_EQ(cp.match, name_match::ambiguous);
    ASSERT_EQ(cp.entries.size(), 2u);
    EXPECT_EQ(cp.entries[0].name, "CP037");
    EXPECT_EQ(cp.entries[1].name, "cp37");
    dadeze::host::name_resolution x = resolve_code_set_name("x1");
    EXPECT_EQ(x.match, name_match::ambiguous);
    EXPECT_EQ(x.entries.size(), 2u);
}

TEST_F(NameResolution, ModifiersStayAsGiven) {
    scoped_env locpath("LOCPATH", first.root() + ";" + second.root());
    EXPECT_EQ(resolve_open_name("ebcdic-cp-us@sub=yes,subchar=\\x3F").open_name, "EBCDIC-CP-US@sub=yes,subchar=\\x3F");
    EXPECT_EQ(resolve_open_name("CP037@sub=no").open_name, "CP037@sub=no");
    EXPECT_EQ(resolve_open_name("only-here").open_name, "ONLY-HERE");
    EXPECT_EQ(resolve_open_name("nothing@sub=yes").open_name, "");
}

}  // namespace

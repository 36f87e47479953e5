// The POSIX charmap reader: header characters, the three byte escapes, symbolic ranges,
// %IRREVERSIBLE% lines, continuation lines, gzip-compressed files, and errors with their line.
#include <gtest/gtest.h>

#include <zlib.h>

#include <optional>
#include <string>

#include "support/engine_driver.h"
#include "support/table_files.h"
#include "table_builder/table_builder.h"
#include "table_builder/table_reader.h"
#include "table_sources/charmap_source.h"
#include "table_sources/source_model.h"
#include "tables/table_format.h"

namespace {

using bytes = std::vector<unsigned char>;
using dadeze::build::precision;
using dadeze::sources::source_code_set;

struct read_result {
    bool ok = false;
    std::string error;
    source_code_set set;
};

read_result read_charmap(const std::string &text, bool finish = true) {
    read_result r;
    // Finishing runs only after a successful read, so a message from the reader is not replaced by
    // one from the second step. The name "t.cm" is what error messages give as the file.
    r.ok = dadeze::sources::read_charmap_text(text, "t.cm", &r.set, &r.error) &&
           (!finish || dadeze::sources::finish_code_set(&r.set, std::nullopt, &r.error));
    return r;
}

// The mappings as "UCS=BYTES/P" words in source order, P the precision's value.
std::string mappings(const source_code_set &set) {
    std::string s;
    char piece[16];
    // A mapping of U+0041 to byte 0x41 in both directions becomes "0041=41/0 ". A precision of 3
    // marks a mapping that goes from bytes to UCS only. The trailing blank after each word is part
    // of the expected strings in the tests.
    for (const auto &m : set.description.mappings) {
        std::snprintf(piece, sizeof piece, "%04X=", m.ucs);
        s += piece;
        for (unsigned char c : m.bytes) {
            std::snprintf(piece, sizeof piece, "%02X", c);
            s += piece;
        }
        s += "/" + std::to_string(static_cast<int>(m.direction)) + " ";
    }
    return s;
}

const std::string GLIBC_HEADER = "<code_set_name> TEST-1\n<comment_char> %\n<escape_char> /\n% version: 1.0\n";

TEST(CharmapSource, ReadsEscapesRangesAndIrreversibleLines) {
    // The escapes give a byte in hexadecimal, decimal or octal: /d65 is 0x41 and /102 is 0x42. The
    // line in the WIDTH section looks like a range of mappings, but it follows END CHARMAP and
    // must add nothing.
    read_result r = read_charmap(GLIBC_HEADER +
                                 "% alias T1\n"
                                 "CHARMAP\n"
                                 "<U0000>     /x00         NULL (NUL)\n"
                                 "<U0041>     /d65         decimal\n"
                                 "<U0042>     /102         octal\n"
                                 "<U0061>..<U0063> /x61    a range counts the byte up\n"
                                 "<U00C0>...<U00C1> /xc0   three dots as well\n"
                                 "%IRREVERSIBLE%<U00E9> /x65 to UCS only\n"
                                 "<U00E8> /xe8 a line that /\n"
                                 "  continues\n"
                                 "<U00E7> /xe7\n"
                                 "END CHARMAP\n"
                                 "WIDTH\n<U0000>...<U00FF> 1\nEND WIDTH\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.set.code_set_name, "TEST-1");
    EXPECT_EQ(r.set.description.table_type, dadeze::TABLE_SBCS);
    EXPECT_EQ(mappings(r.set),
              "0000=00/0 0041=41/0 0042=42/0 0061=61/0 0062=62/0 0063=63/0 00C0=C0/0 00C1=C1/0 "
              "00E9=65/3 00E8=E8/0 00E7=E7/0 ");
    // A continued line counts as the line it starts on; the next keeps its own number.
    EXPECT_EQ(r.set.mapping_lines[r.set.mapping_lines.size() - 2], 13u);
    EXPECT_EQ(r.set.mapping_lines.back(), 15u);
}

TEST(CharmapSource, DefaultsAndMultiByteRanges) {
    // Without header characters, "\" escapes and "#" comments, as POSIX has it. A range counts the
    // last byte up and carries into the bytes before it.
    read_result r = read_charmap(
        "<mb_cur_max> 2\n# comment\nCHARMAP\n<U0041> \\x41\n"
        "<U3000>..<U3002> \\x81\\xfe\nEND CHARMAP\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.set.description.table_type, dadeze::TABLE_DBCS);
    // Three characters from \x81\xfe on give 81FE, 81FF and then 8200, as adding 1 to FF carries
    // into the lead byte.
    EXPECT_EQ(mappings(r.set), "0041=41/0 3000=81FE/0 3001=81FF/0 3002=8200/0 ");
}

TEST(CharmapSource, CountsWhatAUcs2TableCannotHold) {
    read_result r = read_charmap(GLIBC_HEADER +
                                 "CHARMAP\n"
                                 "<U0041> /x41\n"
                                 "<U00020000> /x95/x32/x82/x36\n"  // line 7
                                 "<U0041><U0301> /xc1\n"
                                 "<A-> /xc2 a symbol without a UCS value\n"
                                 "<U0000FFFC>..<U0000FFFD> /xd0 two in the BMP\n"
                                 "<U00010000>..<U00010001> /xe0 two beyond\n"
                                 "END CHARMAP\n");
    // Mappings that a UCS-2 table has no place for are counted and skipped; they do not make the
    // read fail.
    ASSERT_TRUE(r.ok) << r.error;
    // Characters are counted, not lines: U+20000 is one, and the single line for U+10000 to
    // U+10001 adds two.
    EXPECT_EQ(r.set.beyond_bmp, 3u);
    EXPECT_EQ(r.set.several_code_points, 1u);
    EXPECT_EQ(r.set.without_ucs_value, 1u);
    EXPECT_EQ(r.set.first_skipped_line, 7u);
    // U+FFFC and U+FFFD are kept although they are written with eight digits; the value decides,
    // not the notation.
    EXPECT_EQ(mappings(r.set), "0041=41/0 FFFC=D0/0 FFFD=D1/0 ");
}

TEST(CharmapSource, ReadsGzipCompressedAndPlainFilesAlike) {
    dadeze::testing::temp_table_dir dir;
    std::string text = GLIBC_HEADER + "CHARMAP\n<U0041> /x41\n<U00C4> /xc4\nEND CHARMAP\n";
    std::string plain = dir.root() + "/T.cm", packed = dir.root() + "/T.cm.gz";
    // Files are written to the table directory below the root, so the "../" puts this one into the
    // root itself, where the variable plain expects it.
    dir.write_text("../T.cm", text);
    gzFile out = gzopen(packed.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(gzwrite(out, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
    // Closing writes out what zlib still buffers, so the compressed file is complete only after
    // this call and must not be read before it.
    ASSERT_EQ(gzclose(out), Z_OK);
    source_code_set a, b;
    std::string error;
    ASSERT_TRUE(dadeze::sources::read_charmap_file(plain, &a, &error)) << error;
    ASSERT_TRUE(dadeze::sources::read_charmap_file(packed, &b, &error)) << error;
    EXPECT_EQ(mappings(a), "0041=41/0 00C4=C4/0 ");
    EXPECT_EQ(mappings(a), mappings(b));

    // The set from the earlier read is reused as the target; only the return value and the message
    // count here.
    EXPECT_FALSE(dadeze::sources::read_charmap_file(dir.root() + "/missing", &a, &error));
    EXPECT_NE(error.find("/missing: cannot open"), std::string::npos) << error;
}

TEST(CharmapSource, SourceProblemsAreErrorsWithFileAndLine) {
    const std::string start = GLIBC_HEADER + "CHARMAP\n";  // mappings start at line 6
    const std::string end = "END CHARMAP\n";
    // Each expected text is a fragment of the message. A conflict is reported at the later line
    // and names the earlier one, and a missing END CHARMAP has no line number. The range from
    // U+0041 to U+0043 at /xfe fails at its third character: FE and FF are the only bytes left for
    // it. Cases without the common start count their lines from their own text.
    const struct {
        const char *name;
        std::string text;
        const char *expected;
    } cases[] = {
        {"a byte above 255", start + "<U0041> /d300\n" + end, "t.cm:6: byte value 300 is above 255"},
        {"no bytes", start + "<U0041> x41\n" + end, "t.cm:6: expected the bytes"},
        {"a bare escape", start + "<U0041> /q\n" + end, "t.cm:6: malformed byte escape"},
        {"an unterminated symbol", start + "<U0041 /x41\n" + end, "t.cm:6: expected a mapping line"},
        {"a backwards range", start + "<U0043>..<U0041> /x41\n" + end, "t.cm:6: the range runs backwards"},
        {"a range past the last sequence", start + "<U0041>..<U0043> /xfe\n" + end,
         "t.cm:6: the range runs past the last byte sequence"},
        {"a range of named symbols", start + "<A>..<C> /x41\n" + end, "t.cm:6: a range must run between two <Uxxxx>"},
        {"conflicting mappings", start + "<U0041> /x41\n<U0041> /x61\n" + end,
         "t.cm:7: conflicting mappings from U+0041: \\x61 and \\x41 (line 6)"},
        {"a byte both single and lead", "<mb_cur_max> 2\nCHARMAP\n<U0041> \\x81\n<U3000> \\x81\\x40\n" + end,
         "t.cm:4: byte 0x81 is both a single-byte character and a lead byte"},
        {"U+FFFF", start + "<UFFFF> /xff\n" + end, "t.cm:6: U+FFFF cannot be mapped"},
        {"no CHARMAP line", GLIBC_HEADER + "<U0041> /x41\n" + end, "t.cm:5: a mapping line before the CHARMAP line"},
        {"a truncated file", start + "<U0041> /x41\n", "t.cm: CHARMAP section without END CHARMAP"},
        {"a bad mb_cur_max", "<mb_cur_max> two\nCHARMAP\n" + end, "t.cm:1: <mb_cur_max> must be a number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Reading and finishing both run, so a case may fail in either step as long as the message
        // names the right place.
        read_result r = read_charmap(c.text);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(c.expected), std::string::npos) << "message: " << r.error << "\nwanted: " << c.expected;
    }
}

}  // namespace

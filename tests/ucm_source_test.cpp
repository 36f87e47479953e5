// The .ucm reader and the source checks: tiny fixtures per table type and precision flag, built
// with the table builder and read back through the format's accessors; every source problem is
// an error that names the file and line.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "support/engine_driver.h"
#include "table_builder/table_builder.h"
#include "table_builder/table_reader.h"
#include "table_sources/compile.h"
#include "table_sources/source_model.h"
#include "table_sources/ucm_source.h"
#include "tables/table_format.h"
#include "tables/table_store.h"

namespace {

using bytes = std::vector<unsigned char>;
using dadeze::build::table_contents;
using dadeze::sources::source_code_set;

// One compile as the tests see it. On failure ok stays false and contents stays empty, while error
// and set are handed over in both cases.
struct compiled {
    bool ok = false;
    std::string error;
    source_code_set set;
    table_contents contents;
};

// Compiles text held in memory: "t.ucm" is just the file name that messages show, which is why
// expected errors start with it. Without a type the choice is left to the source; a given type
// overrides it. The finished image is read back into maps, so the tests check what the table holds
// and not what the reader understood.
compiled compile_ucm(const std::string &text, std::optional<uint16_t> type = std::nullopt) {
    compiled c;
    dadeze::sources::compiled_table table =
        dadeze::sources::compile({dadeze::sources::table_source::ucm_text, "t.ucm", text}, {type, {}});
    c.error = table.error;
    c.set = std::move(table.set);
    if (!table.ok()) return c;
    c.contents = dadeze::build::read_table_contents(table.image.data());
    c.ok = true;
    return c;
}

// Expected content of one direction, written "UCS=BYTES" as in "0041=41 3000=8140".
std::map<uint16_t, bytes> from_map(const std::string &listing) {
    // Splits the listing at spaces and each item at "=": "3000=8140" becomes key 0x3000 with the
    // bytes 81 40. Every item needs its "=" and an even number of byte digits, as nothing here
    // checks the form. If a UCS value comes twice, the later item wins.
    std::map<uint16_t, bytes> m;
    size_t p = 0;
    while (p < listing.size()) {
        size_t end = listing.find(' ', p);
        if (end == std::string::npos) end = listing.size();
        std::string item = listing.substr(p, end - p);
        p = end + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        bytes b;
        for (size_t i = eq + 1; i + 2 <= item.size(); i += 2)
            b.push_back(static_cast<unsigned char>(std::stoul(item.substr(i, 2), nullptr, 16)));
        m[static_cast<uint16_t>(std::stoul(item.substr(0, eq), nullptr, 16))] = b;
    }
    return m;
}

// Turns the pairs of the same notation round, so "0042=62" here means that byte 0x62 reads as
// U+0042. Because it goes through from_map, a listing can give each UCS value only one byte
// sequence; two sequences that read as the same character cannot be written this way.
std::map<bytes, uint16_t> to_map(const std::string &listing) {
    std::map<bytes, uint16_t> m;
    for (const auto &[u, b] : from_map(listing)) m[b] = u;
    return m;
}

// Expected and actual maps both pass through here, so a failed comparison prints two readable
// lists. The buffer needs 6 of its 8 bytes: four digits, "=" and the terminator.
std::string describe(const std::map<uint16_t, bytes> &m) {
    std::string s;
    char piece[8];
    for (const auto &[u, b] : m) {
        std::snprintf(piece, sizeof piece, "%04X=", u);
        s += piece + dadeze::testing::hex(b) + " ";
    }
    return s;
}

// Prints the UCS value first here too, so both directions look alike in a message, but the order
// follows the bytes, because they are the key of this map.
std::string describe(const std::map<bytes, uint16_t> &m) {
    std::string s;
    char piece[8];
    for (const auto &[b, u] : m) {
        std::snprintf(piece, sizeof piece, "%04X=", u);
        s += piece + dadeze::testing::hex(b) + " ";
    }
    return s;
}

std::string header(const char *cls, int max = 1) {
    return std::string("<code_set_name> \"test\"\n<uconv_class> \"") + cls + "\"\n<mb_cur_max> " + std::to_string(max) +
           "\n";
}

struct type_case {
    const char *name;
    std::string text;
    uint16_t table_type;
    std::string from_ucs;  // expected UCS -> bytes
    std::string to_ucs;    // expected bytes -> UCS (same notation)
};

// Every type with every precision flag. |0 both ways; |1 only from UCS; |3 only to UCS; |2 and
// |4 from UCS only; no flag both ways.
TEST(UcmSource, EachTypeAndPrecisionFlagReadsBack) {
    // The flags show in which listing a mapping appears. In the first case U+00C0 with |1 is only
    // in the first listing, and byte 0x41 still reads back as U+0041; U+0042 with |3 is only in
    // the second. The order of items in a listing does not matter, since both sides are sorted by
    // their maps.
    const type_case cases[] = {
        {"single-byte",
         header("SBCS") + "<subchar> \\x1A\nCHARMAP\n"
                          "<U0041> \\x41 |0\n"
                          "<U00C0> \\x41 |1\n"  // a fallback onto a round-trip byte
                          "<U0042> \\x62 |3\n"  // to UCS only
                          "<U0043> \\x43\n"     // no flag: both directions
                          "<U0044> \\x44 |4\n"
                          "<U0045> \\x1A |2\n"
                          "<U0000> \\x00 |0\n"
                          "END CHARMAP\n",
         dadeze::TABLE_SBCS, "0041=41 00C0=41 0043=43 0044=44 0045=1A 0000=00", "0041=41 0042=62 0043=43 0000=00"},
        {"double-byte",
         header("MBCS", 2) + "<subchar> \\xFC\\xFC\n<icu:state> 0-7f, 81-9f:1, e0-fc:1\n<icu:state> 40-7e, 80-fc\n"
                             "CHARMAP\n"
                             "<U0041> \\x41 |0\n"
                             "<U3000> \\x81\\x40 |0\n"
                             "<UFF5E> \\x81\\x60 |1\n"
                             "<U301C> \\x81\\x60 |3\n"
                             "<U00A5> \\x5C |1\n"
                             "<U005C> \\x5C |0\n"
                             "END CHARMAP\n",
         dadeze::TABLE_DBCS, "0041=41 3000=8140 FF5E=8160 00A5=5C 005C=5C", "0041=41 3000=8140 301C=8160 005C=5C"},
        {"multi-byte",
         header("MBCS", 3) + "<icu:state> 0-7f, 8e:2, 8f:3, a1-fe:1\n<icu:state> a1-fe\n<icu:state> a1-e4\n"
                             "<icu:state> a1-fe:1\n"
                             "CHARMAP\n"
                             "<U0041> \\x41 |0\n"
                             "<U3000> \\xA1\\xA1 |0\n"
                             "<UFF61> \\x8E\\xA1 |0\n"
                             "<U4E02> \\x8F\\xB0\\xA1 |0\n"
                             "<U4E03> \\x8F\\xB0\\xA2 |3\n"
                             "<U4E04> \\x8F\\xB0\\xA1 |1\n"
                             "END CHARMAP\n",
         dadeze::TABLE_MBCS, "0041=41 3000=A1A1 FF61=8EA1 4E02=8FB0A1 4E04=8FB0A1",
         "0041=41 3000=A1A1 FF61=8EA1 4E02=8FB0A1 4E03=8FB0A2"},
        {"stateful",
         header("EBCDIC_STATEFUL", 2) + "<subchar> \\xFE\\xFE\n<subchar1> \\x3F\n"
                                        "<icu:state> 0-ff, e:1.s, f:0.s\n"
                                        "<icu:state> initial, 0-3f:4, e:1.s, f:0.s, 40:3, 41-fe:2, ff:4\n"
                                        "CHARMAP\n"
                                        "<U0041> \\xC1 |0\n"
                                        "<U3000> \\x40\\x40 |0\n"
                                        "<U4E00> \\x45\\x41 |0\n"
                                        "<U4E01> \\x45\\x42 |1\n"
                                        "<U4E02> \\x45\\x43 |3\n"
                                        "END CHARMAP\n",
         dadeze::TABLE_SOSI, "0041=C1 3000=4040 4E00=4541 4E01=4542", "0041=C1 3000=4040 4E00=4541 4E02=4543"},
    };
    for (const type_case &tc : cases) {
        SCOPED_TRACE(tc.name);
        compiled c = compile_ucm(tc.text);
        // Stops the whole test, not just this case, since the checks below would compare an empty
        // table. The trace above adds the case's name to the message.
        ASSERT_TRUE(c.ok) << c.error;
        EXPECT_EQ(c.contents.table_type, tc.table_type);
        EXPECT_EQ(describe(c.contents.from_ucs), describe(from_map(tc.from_ucs)));
        EXPECT_EQ(describe(c.contents.to_ucs), describe(to_map(tc.to_ucs)));
    }
}

TEST(UcmSource, HeaderKeysSetSubcharClassesAndType) {
    // <subchar1> serves when <subchar> is absent; comments and blank lines are ignored.
    compiled c = compile_ucm(
        "# a comment\n<uconv_class> \"SBCS\"\n<subchar1> \\x3F  # trailing\n\nCHARMAP\n"
        "<U003F> \\x3F |0\nEND CHARMAP\n");
    ASSERT_TRUE(c.ok) << c.error;
    // 0x3F comes from <subchar1>, and the comment after it on the same line must not become part
    // of the value.
    EXPECT_EQ(c.contents.default_subchar, bytes{0x3F});

    // Lead byte 0x82 has no mapping; <icu:state> still makes it a lead byte, so 0x82 0x40 reads
    // as one unmappable pair and not as two single bytes.
    c = compile_ucm(header("DBCS", 2) +
                    "<icu:state> 0-7f, 81-82:1\n<icu:state> 40-fe\nCHARMAP\n<U3000> \\x81\\x40 |0\nEND CHARMAP\n");
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.contents.table_type, dadeze::TABLE_DBCS);
    // Class 1 is a single-byte character. For the two lead bytes it is enough that they are not 1.
    EXPECT_EQ(c.contents.byte_class[0x41], 1);
    EXPECT_NE(c.contents.byte_class[0x81], 1);
    EXPECT_NE(c.contents.byte_class[0x82], 1);

    // Multi-byte: a byte the structure marks illegal starts no character; a three-byte lead
    // without mappings keeps its length.
    c = compile_ucm(header("MBCS", 3) +
                    "<icu:state> 0-7f, 80.i, 8f:2, a1-fe:1\n<icu:state> a1-fe\n"
                    "<icu:state> a1-fe:1\nCHARMAP\n<U3000> \\xA1\\xA1 |0\nEND CHARMAP\n");
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.contents.table_type, dadeze::TABLE_MBCS);
    // The classes are character lengths, worked out along the states. 0x8F goes to state 2, whose
    // bytes go to state 1, whose bytes end the character: three bytes. 0xA1 goes straight to state
    // 1 and makes two. 0x80 is marked illegal and 0xFF is in no range of the first state; both end
    // up invalid.
    EXPECT_EQ(c.contents.byte_class[0x41], 1);
    EXPECT_EQ(c.contents.byte_class[0x80], dadeze::CLASS_INVALID);
    EXPECT_EQ(c.contents.byte_class[0x8F], 3);
    EXPECT_EQ(c.contents.byte_class[0xA1], 2);
    EXPECT_EQ(c.contents.byte_class[0xFF], dadeze::CLASS_INVALID);

    // "MBCS" with characters of at most two bytes becomes a double-byte table; --type overrides.
    std::string two = "<uconv_class> \"MBCS\"\nCHARMAP\n<U0041> \\x41 |0\n<U3000> \\x81\\x40 |0\nEND CHARMAP\n";
    // The same text is compiled twice, so the difference in table type can only come from the
    // argument.
    EXPECT_EQ(compile_ucm(two).contents.table_type, dadeze::TABLE_DBCS);
    EXPECT_EQ(compile_ucm(two, dadeze::TABLE_MBCS).contents.table_type, dadeze::TABLE_MBCS);
    // ... unless byte 0x00 starts pairs (a double-byte-only set, as a dump of one writes it), which
    // only a multi-byte table holds.
    std::string pairs_only =
        "<uconv_class> \"MBCS\"\n<icu:state> 0-d:1, e-f.i, 10-ff:1\n<icu:state> 0-ff\n"
        "CHARMAP\n<U3000> \\x40\\x40 |0\nEND CHARMAP\n";
    compiled m = compile_ucm(pairs_only);
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_EQ(m.contents.table_type, dadeze::TABLE_MBCS);
    // The range 0-d:1 sends byte 0x00 on to the second state, where any byte ends the character.
    // This makes it the first byte of a pair.
    EXPECT_EQ(m.contents.byte_class[0x00], 2);
}

// States chained deep: each state's lengths are worked out once (the walk took 256 to the power
// of the depth before: five chained states ran for minutes), and a cycle leaves the length to
// the mappings.
TEST(UcmSource, DeepStateChainsReadAtOnce) {
    std::string states = "<icu:state> 0-7f, 80-ff:1\n";
    // Makes states 1 to 29, each of which leads only to the next one; state 30 ends the character.
    // A character that starts with 0x80 is thus 31 bytes long, within the 32 that the header
    // declares. A walk that followed every byte separately would branch 256 ways at each state.
    for (int s = 1; s < 30; ++s) states += "<icu:state> 0-ff:" + std::to_string(s + 1) + "\n";
    states += "<icu:state> 0-ff\n";
    const auto start = std::chrono::steady_clock::now();
    compiled c = compile_ucm(header("MBCS", 32) + states + "CHARMAP\n<U0041> \\x41 |0\nEND CHARMAP\n");
    // The limit is wide enough for a slow machine; it is there to catch a walk that grows
    // exponentially, not to measure speed. The steady clock does not jump when the system time is
    // set.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.contents.byte_class[0x41], 1);
    // States 1 and 2 lead to each other and never end a character, so the bytes from 0x80 up have
    // no length by the states. The compile must still finish and succeed, and byte 0x41, which
    // ends in the first state, keeps its class.
    c = compile_ucm(header("MBCS", 3) +
                    "<icu:state> 0-7f, 80-ff:1\n<icu:state> 0-ff:2\n<icu:state> 0-ff:1\nCHARMAP\n<U0041> \\x41 |0\n"
                    "END CHARMAP\n");
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.contents.byte_class[0x41], 1);
}

TEST(UcmSource, MappingsBeyondTheBmpAndSequencesAreCountedNotDropped) {
    compiled c = compile_ucm(
        "<uconv_class> \"MBCS\"\nCHARMAP\n<U0041> \\x41 |0\n"
        "<U20000> \\x95\\x32\\x82\\x36 |0\n"  // line 4
        "<U10FFFF> \\xE3\\x32\\x9A\\x35 |0\n"
        "<U0041><U030A> \\x88\\x60 |0\n"
        "<U0041>+<U0300> \\x88\\x61 |0\nEND CHARMAP\n");
    ASSERT_TRUE(c.ok) << c.error;
    // U+20000 and U+10FFFF make one pair of skipped mappings. The two sequences make the other,
    // written once without and once with a "+" between the code points, and both spellings have to
    // count.
    EXPECT_EQ(c.set.beyond_bmp, 2u);
    EXPECT_EQ(c.set.several_code_points, 2u);
    EXPECT_EQ(c.set.first_skipped_line, 4u);
    EXPECT_EQ(c.contents.from_ucs.size(), 1u);
    std::string summary = dadeze::sources::skipped_summary(c.set);
    // Only parts of the summary are compared, so its other wording can change without breaking the
    // test.
    EXPECT_NE(summary.find("2 beyond the BMP"), std::string::npos) << summary;
    EXPECT_NE(summary.find("2 of several code points"), std::string::npos) << summary;
    EXPECT_NE(summary.find("line 4"), std::string::npos) << summary;
}

struct error_case {
    const char *name;
    std::string text;
    std::optional<uint16_t> type;
    const char *expected;  // a part of the message, with the line
};

TEST(UcmSource, SourceProblemsAreErrorsWithFileAndLine) {
    const std::string sbcs = "<uconv_class> \"SBCS\"\nCHARMAP\n";  // mappings start at line 3
    const std::string dbcs = "<uconv_class> \"DBCS\"\nCHARMAP\n";
    const std::string mbcs = "<uconv_class> \"MBCS\"\n<mb_cur_max> 3\nCHARMAP\n";  // line 4
    // In a stateful table the bytes 0x0E and 0x0F switch between the modes. The rows that use this
    // text try one as a character of its own and the other as the first byte of a pair.
    const std::string sosi = "<uconv_class> \"EBCDIC_STATEFUL\"\nCHARMAP\n";
    const std::string end = "END CHARMAP\n";
    // In a conflict the message names the line of the later mapping first and the earlier one in
    // brackets. Substitution bytes are reported at their own line, although it takes a mapping
    // further down to make the byte a lead byte. Problems of the whole file, such as a missing
    // CHARMAP, carry no line number. Some rows give only the start of a message.
    const error_case cases[] = {
        {"two byte sequences for one UCS value",
         sbcs + "<U0041> \\x41 |0\n<U0041> \\x42 |0\n" + end,
         {},
         "t.ucm:4: conflicting mappings from U+0041: \\x42 and \\x41 (line 3)"},
        {"a fallback that contradicts a round trip",
         sbcs + "<U0041> \\x41 |0\n<U0041> \\x42 |1\n" + end,
         {},
         "t.ucm:4: conflicting mappings from U+0041"},
        {"two UCS values for one byte",
         sbcs + "<U0041> \\x41 |0\n<U0061> \\x41 |3\n" + end,
         {},
         "t.ucm:4: conflicting mappings of \\x41: U+0061 and U+0041 (line 3)"},
        {"a byte both single and lead",
         dbcs + "<U0041> \\x81 |0\n<U3000> \\x81\\x40 |0\n" + end,
         {},
         "t.ucm:4: byte 0x81 is both a single-byte character and a lead byte"},
        {"a first byte of two lengths",
         mbcs + "<U3000> \\x8F\\xA1 |0\n<U4E00> \\x8F\\xA1\\xA1 |0\n" + end,
         {},
         "t.ucm:5: first byte 0x8F starts characters of 2 and of 3 bytes"},
        {"a mapping to SO in a stateful table",
         sosi + "<U0041> \\xC1 |0\n<U000E> \\x0E |0\n" + end,
         {},
         "t.ucm:4: U+000E \\x0E: the shift bytes"},
        {"a pair that starts with SI", sosi + "<U3000> \\x0F\\x40 |0\n" + end, {}, "t.ucm:3: U+3000 \\x0F\\x40"},
        {"U+FFFF", sbcs + "<UFFFF> \\x41 |0\n" + end, {}, "t.ucm:3: U+FFFF cannot be mapped"},
        {"a two-byte character in a single-byte table",
         sbcs + "<U3000> \\x81\\x40 |0\n" + end,
         {},
         "t.ucm:3: U+3000 \\x81\\x40: a single-byte table holds characters of at most 1 bytes"},
        {"a pair led by 0x00", dbcs + "<U3000> \\x00\\x40 |0\n" + end, {}, "t.ucm:3: U+3000 \\x00\\x40"},
        {"the pair FF FF from UCS", dbcs + "<U3000> \\xFF\\xFF |0\n" + end, {}, "t.ucm:3: U+3000 \\xFF\\xFF"},
        {"an unknown precision flag", sbcs + "<U0041> \\x41 |5\n" + end, {}, "t.ucm:3: expected a precision flag"},
        {"bytes that are no escapes", sbcs + "<U0041> 0x41 |0\n" + end, {}, "t.ucm:3: expected the bytes"},
        {"a surrogate code point", sbcs + "<UD800> \\x41 |0\n" + end, {}, "t.ucm:3: code point <UD800>"},
        {"text after the flag", sbcs + "<U0041> \\x41 |0 x\n" + end, {}, "t.ucm:3: unexpected text"},
        {"an unknown class", "<uconv_class> \"UTF8\"\nCHARMAP\n" + end, {}, "t.ucm:1: unknown <uconv_class>"},
        {"a malformed subchar", "<subchar> 3F\nCHARMAP\n<U0041> \\x41 |0\n" + end, {}, "t.ucm:1: <subchar>"},
        {"no CHARMAP section", "<uconv_class> \"SBCS\"\n", {}, "t.ucm: no CHARMAP section"},
        {"a truncated file", sbcs + "<U0041> \\x41 |0\n", {}, "t.ucm: CHARMAP section without END CHARMAP"},
        {"a subchar that is a lead byte",
         "<uconv_class> \"DBCS\"\n<subchar> \\x81\nCHARMAP\n<U3000> \\x81\\x40 |0\n" + end,
         {},
         "t.ucm:2: substitution bytes \\x81: the byte is a lead byte"},
        {"a subchar of the wrong length",
         "<uconv_class> \"MBCS\"\n<subchar> \\xA1\nCHARMAP\n<U3000> \\xA1\\xA1\\xA1 |0\n" + end,
         {},
         "t.ucm:2: substitution bytes \\xA1: characters that start with 0xA1 are 3 bytes long"},
        {"a two-byte subchar in a single-byte table",
         "<subchar> \\x3F\\x3F\n" + sbcs + "<U0041> \\x41 |0\n" + end,
         {},
         "t.ucm:1: substitution bytes \\x3F\\x3F: a single-byte table takes at most 1 bytes"},
        {"a mapping against the declared structure",
         "<uconv_class> \"DBCS\"\n<icu:state> 0-7f, 81:1\n<icu:state> 40-fe\nCHARMAP\n<U3000> \\x41\\x40 |0\n" + end,
         {},
         "t.ucm:5: \\x41\\x40 disagrees with <icu:state> (line 2), by which byte 0x41 is a single-byte character"},
        {"an unreadable state", "<icu:state> 0-7f, zz\nCHARMAP\n" + end, {}, "t.ucm:1: cannot read <icu:state>"},
        {"no mappings at all",
         sbcs + "<U10000> \\x41 |0\n" + end,
         {},
         "t.ucm: no mappings that a UCS-2 table can hold; left out mappings that a UCS-2 table cannot hold: 1 "
         "beyond the BMP (the first at line 3)"},
    };
    for (const error_case &ec : cases) {
        SCOPED_TRACE(ec.name);
        compiled c = compile_ucm(ec.text, ec.type);
        // EXPECT and not ASSERT, so that one wrong row does not hide the results of the rows after
        // it.
        EXPECT_FALSE(c.ok);
        // A search for a part, so a row can leave out the rest of the message; what it does give
        // has to match exactly, line number included.
        EXPECT_NE(c.error.find(ec.expected), std::string::npos)
            << "message: " << c.error << "\nwanted: " << ec.expected;
    }
}

// Three spellings are accepted: \x escapes, bare pairs of hex digits, and digits after 0x, with
// letters in either case. The same vector takes every result, so a parse must replace what it
// held: the second call has to leave 3F 40 and not four bytes.
TEST(UcmSource, ParsesSubstitutionBytes) {
    bytes b;
    ASSERT_TRUE(dadeze::sources::parse_byte_string("\\xFE\\xfe", &b));
    EXPECT_EQ(b, (bytes{0xFE, 0xFE}));
    ASSERT_TRUE(dadeze::sources::parse_byte_string("3F40", &b));
    EXPECT_EQ(b, (bytes{0x3F, 0x40}));
    ASSERT_TRUE(dadeze::sources::parse_byte_string("0x1a", &b));
    EXPECT_EQ(b, bytes{0x1A});
    // Each of these breaks the form in its own way: nothing at all, half a byte, half an escape, a
    // character that is not a hex digit, a prefix without digits, and valid bytes with more text
    // after them. The last shows that the whole string has to be used up.
    for (const char *bad : {"", "3", "\\x3", "\\x3G", "0x", "zz", "\\xFE x"})
        EXPECT_FALSE(dadeze::sources::parse_byte_string(bad, &b)) << bad;
}

}  // namespace

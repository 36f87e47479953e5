// `dadeze convert` and `dadeze list` run as a user runs them: the built binary on fixture files,
// its output compared byte for byte with glibc's iconv(3) on the same text.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_loader.h"
#include "support/run_program.h"
#include "support/table_files.h"
#include "table_sources/compile.h"

namespace {

using dadeze::testing::program_result;
using dadeze::testing::read_whole_file;
using dadeze::testing::temp_table_dir;
using dadeze::testing::write_whole_file;

// DADEZE_BUILD_DIR must expand to a string literal, because it is joined to the rest of the path
// by literal concatenation.
const std::string TOOL = DADEZE_BUILD_DIR "/tools/dadeze";

// Runs the tool without a shell. `env` sets (or, with nullopt, removes) variables.
program_result run_tool(const std::vector<std::string> &args, const std::string &stdin_path = "/dev/null",
                        const std::map<std::string, std::optional<std::string>> &env = {}) {
    std::vector<std::string> argv{TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return dadeze::testing::run_program(argv, stdin_path, env);
}

// glibc's conversion of the whole text, with the shift state closed; nullopt when it refuses.
std::optional<std::string> glibc(const std::string &from, const std::string &to, const std::string &in) {
    // iconv_open takes the target first and the source second, the reverse of this helper's own
    // parameter order.
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Four bytes per input byte plus 64 leaves room for growth, a byte order mark and a closing
    // shift. If the room ran out, iconv would return -1 with E2BIG and the caller would see
    // nullopt, as if glibc had refused the text.
    std::string out(in.size() * 4 + 64, '\0');
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    // The second call has no input and writes the bytes that bring a stateful set such as IBM930
    // back to its initial state. Without it, text ending in double-byte mode would lack its last
    // shift byte. It is skipped when the first call fails. Just -1 counts as failure, so a
    // positive count of irreversible conversions is accepted.
    bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) &&
              iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
    iconv_close(cd);
    if (!ok) return std::nullopt;
    // ol is the room left over, so the difference is what was written. For "one\n" to UTF-16 the
    // buffer has 4 * 4 + 64 = 80 bytes, 70 stay free, and 10 remain: the mark and four units.
    out.resize(out.size() - ol);
    return out;
}

// Writes the low byte first whatever the machine's own order, and no mark: 0x20AC becomes AC 20.
// The result is meant for glibc's "UTF-16LE", which would take a mark for a character.
std::string utf16le(const std::vector<uint16_t> &units) {
    std::string s;
    for (uint16_t u : units) {
        s.push_back(static_cast<char>(u & 0xFF));
        s.push_back(static_cast<char>(u >> 8));
    }
    return s;
}

// A seeded text of `count` units: mostly words of ASCII letters, spaces and newlines, mixed with
// characters drawn from `repertoire`.
std::vector<uint16_t> make_text(const std::vector<uint16_t> &repertoire, size_t count, unsigned seed) {
    // The standard fixes the sequence mt19937 gives for a seed, and the draws below use plain
    // remainders rather than a library distribution, so a seed gives the same text with any
    // standard library and a failure can be repeated.
    std::mt19937 rng(seed);
    std::vector<uint16_t> text;
    text.reserve(count);
    std::vector<uint16_t> ascii;
    // The plain characters are picked from the repertoire itself, not assumed, so the text never
    // holds a character that the tested set cannot map.
    for (uint16_t u : repertoire) {
        if ((u >= 'a' && u <= 'z') || u == ' ' || u == '\n') ascii.push_back(u);
    }
    while (text.size() < count) {
        // About two runs in three are ASCII. With no ASCII in the repertoire each run draws from
        // the whole of it, so the repertoire may not be empty: the remainder below would divide by
        // zero. Runs of 1 to 12 characters make a stateful set shift often, and the last run is
        // cut so that exactly `count` units come out.
        const bool plain = !ascii.empty() && rng() % 3 != 0;
        const auto &from = plain ? ascii : repertoire;
        size_t run = 1 + rng() % 12;
        for (size_t i = 0; i < run && text.size() < count; ++i) text.push_back(from[rng() % from.size()]);
    }
    return text;
}

// The values 1 to 0xFFFD without the surrogates D800 to DFFF, 63485 in all. A surrogate on its own
// is no character, and glibc would refuse a text that held one.
std::vector<uint16_t> bmp_repertoire() {
    std::vector<uint16_t> all;
    for (uint32_t u = 1; u < 0xFFFE; ++u) {
        if (u < 0xD800 || u > 0xDFFF) all.push_back(static_cast<uint16_t>(u));
    }
    return all;
}

// Where two outputs first differ, for failure messages.
std::string first_difference(const std::string &got, const std::string &want) {
    // When one output is a prefix of the other, i stops at the shorter one's size, and that side
    // then prints no bytes in the message.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    std::ostringstream m;
    m << "sizes " << got.size() << " (dadeze) and " << want.size() << " (glibc), first difference at byte " << i;
    // Prints at most 12 bytes from the first difference on. The mask undoes sign extension where
    // char is signed: '\xE9' would otherwise print as ffffffe9.
    auto hex = [&](const std::string &s) {
        std::ostringstream h;
        for (size_t k = i; k < std::min(s.size(), i + 12); ++k)
            h << ' ' << std::hex << (static_cast<unsigned>(s[k]) & 0xFF);
        return h.str();
    };
    m << ": dadeze" << hex(got) << " / glibc" << hex(want);
    return m.str();
}

// GoogleTest builds a new fixture object for each test, so each has a scratch directory of its own
// and plain names such as "in" or "b" do not meet between tests. The tables built from glibc are
// not used here; the tests that need them set LOCPATH to another directory.
class ConvertCommand : public ::testing::Test {
  protected:
    temp_table_dir dir;  // also the scratch directory
    std::string path(const std::string &name) const { return dir.root() + "/" + name; }
    std::string file_with(const std::string &name, const std::string &bytes) const {
        write_whole_file(path(name), bytes);
        return path(name);
    }
};

// ---- Unicode forms: the tool's own codecs, compared with glibc ----

TEST_F(ConvertCommand, UnicodeFormsMatchGlibcAcrossChunkBoundaries) {
    const std::string text = utf16le(make_text(bmp_repertoire(), 300000, 1));
    struct pair_case {
        const char *from, *to;
        const char *buffer;  // --buffer-size
    };
    // Small and odd buffer sizes put chunk ends inside characters: 1 byte is less than a two-byte
    // unit, and 7 or 4093 shift the cut from chunk to chunk. The last row also checks that names
    // are accepted in lower case.
    const pair_case cases[] = {
        {"UTF-8", "UTF-16", "65536"}, {"UTF-8", "UTF-16LE", "7"},     {"UTF-8", "UCS-2BE", "1"},
        {"UTF-16", "UTF-8", "3"},     {"UTF-16BE", "UTF-8", "4093"},  {"UCS-2", "UTF-8", "65536"},
        {"UCS-2LE", "UTF-16BE", "5"}, {"UTF-16LE", "UCS-2", "65536"}, {"utf-8", "ucs-2le", "2"},
    };
    for (const pair_case &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to + " with --buffer-size " + c.buffer);
        // The input is made by glibc from one common text, so it has the form glibc gives that
        // encoding, with a mark for "UTF-16". The expected output is then made from this same
        // input, not from the original text.
        std::optional<std::string> input = glibc("UTF-16LE", c.from, text);
        ASSERT_TRUE(input);
        std::optional<std::string> want = glibc(c.from, c.to, *input);
        ASSERT_TRUE(want);
        const std::string in_path = file_with("in", *input);
        program_result r = run_tool({"convert", "-f", c.from, "-t", c.to, "--buffer-size", c.buffer, in_path});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both outputs, hundreds of
        // kilobytes each, on a mismatch.
        EXPECT_TRUE(r.out == *want) << first_difference(r.out, *want);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(ConvertCommand, UnicodeMarksAndFilesAsGlibcIconv) {
    // Each file is converted on its own: a UTF-16 mark is written for each and read in each.
    const std::string a = file_with("a", "one\n"), b = file_with("b", "two\n");
    program_result r = run_tool({"convert", "-f", "UTF-8", "-t", "UTF-16", a, b});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The expected bytes are two separate conversions joined, so a second mark stands in the
    // middle: 10 bytes for each file, 20 in all. Converting the joined text would give one mark
    // and 18 bytes.
    EXPECT_EQ(r.out, *glibc("UTF-8", "UTF-16", "one\n") + *glibc("UTF-8", "UTF-16", "two\n"));

    // The length is given because the literal holds a zero byte, at which the constructor without
    // a length would stop.
    const std::string be = file_with("be", std::string("\xFE\xFF\x00\x61", 4));
    const std::string le = file_with("le", std::string("\xFF\xFE\x62\x00", 4));
    const std::string none = file_with("none", std::string("\x63\x00", 2));  // machine order
    // Three byte orders in one run: big-endian by its mark, little-endian by its mark, and no
    // mark. The bytes 63 00 of the last file are "c" on a little-endian machine.
    r = run_tool({"convert", "-f", "UTF-16", "-t", "UTF-8", be, le, none});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "abc");

    // A mark in UTF-16LE or UCS-2 input is the character U+FEFF.
    r = run_tool({"convert", "-f", "UTF-16LE", "-t", "UTF-8", le});
    // EF BB BF is U+FEFF in UTF-8. The literal is split because "b" is a hexadecimal digit and
    // would be read as part of the escape \xBF.
    EXPECT_EQ(r.out,
              "\xEF\xBB\xBF"
              "b");

    // Standard input, and "-" among the files.
    r = run_tool({"convert", "-f", "UTF-8", "-t", "UCS-2BE"}, a);
    EXPECT_EQ(r.out, std::string("\0o\0n\0e\0\n", 8));
    // "-" takes its place in the order of the files, so the text of b comes first and standard
    // input, which is file a, second.
    r = run_tool({"convert", "-f", "UTF-8", "-t", "UTF-8", b, "-"}, a);
    EXPECT_EQ(r.out, "two\none\n");
}

TEST_F(ConvertCommand, BadInputStopsWithFileAndOffset) {
    std::string long_prefix(100000, 'x');
    struct bad_case {
        const char *what;
        std::string input;
        std::vector<std::string> options;
        std::string converted;  // what stays written before the stop
        std::string message;    // expected in stderr
    };
    // Offsets count from the start of the input to the first byte of the bad character, not from
    // the start of a chunk. In the first case 7-byte chunks put C3 at 14285 * 7 + 5 = 100000. In
    // the truncated case a 4-byte chunk ends between E3 and 81, yet the offset is 3, where the
    // character begins. C0 AF is "/" in two bytes, and ED A0 80 would be U+D800.
    const bad_case cases[] = {
        {"invalid UTF-8 after 100000 bytes, small chunks",
         long_prefix + "\xC3\x28",
         {"-t", "UTF-8", "--buffer-size", "7"},
         long_prefix,
         "invalid UTF-8 input at byte offset 100000"},
        {"overlong form", "ab\xC0\xAF", {"-t", "UTF-8"}, "ab", "invalid UTF-8 input at byte offset 2"},
        {"encoded surrogate", "a\xED\xA0\x80", {"-t", "UTF-8"}, "a", "invalid UTF-8 input at byte offset 1"},
        {"truncated character at the end",
         "abc\xE3\x81",
         {"-t", "UTF-8", "--buffer-size", "4"},
         "abc",
         "incomplete character or shift sequence at end of input at byte offset 3"},
        {"beyond the BMP",
         "ab\xF0\x9F\x98\x80"
         "c",
         {"-t", "UTF-8"},
         "ab",
         "cannot convert character U+1F600 (beyond U+FFFF, outside UCS-2; -s substitutes U+FFFD) at byte offset 2"},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = file_with("bad.txt", c.input);
        std::vector<std::string> args{"convert", "-f", "UTF-8"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(in);
        program_result r = run_tool(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, c.converted);
        // The message must follow the input's path directly, but it is searched for within the
        // text, so the tool may print more around it.
        EXPECT_NE(r.err.find(in + ": " + c.message), std::string::npos) << r.err;
    }
    // UTF-16 with a lone surrogate, and UCS-2 holding a surrogate.
    const std::string lone = file_with("lone", std::string("a\0\x00\xDC", 4));
    program_result r = run_tool({"convert", "-f", "UTF-16LE", "-t", "UTF-8", lone});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("invalid UTF-16LE input at byte offset 2"), std::string::npos) << r.err;
    // D83D DE00 is U+1F600 as a surrogate pair, which UTF-16 would accept. UCS-2 has no pairs, so
    // the first unit is already invalid and the offset is 0.
    const std::string pair = file_with("pair", std::string("\x3D\xD8\x00\xDE", 4));
    r = run_tool({"convert", "-f", "UCS-2LE", "-t", "UTF-8", pair});
    EXPECT_NE(r.err.find("invalid UCS-2LE input at byte offset 0"), std::string::npos) << r.err;
}

TEST_F(ConvertCommand, SubstituteReplacesBeyondTheBmpAndCounts) {
    // The two emoji are U+1F600 and U+1F389, four bytes each in UTF-8. Each must give a single
    // U+FFFD and count once, not once per byte or per surrogate half.
    const std::string in = file_with("emoji", "a\xF0\x9F\x98\x80 b \xF0\x9F\x8E\x89\n");
    program_result r = run_tool({"convert", "-s", "-f", "UTF-8", "-t", "UTF-16BE", in});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // glibc gets the text with U+FFFD (EF BF BD) already in place of the emoji, so it has nothing
    // to substitute itself and just supplies the expected UTF-16BE bytes.
    EXPECT_EQ(r.out, *glibc("UTF-8", "UTF-16BE", "a\xEF\xBF\xBD b \xEF\xBF\xBD\n"));
    EXPECT_EQ(r.err, "dadeze convert: 2 substitutions\n");
    // Malformed input too: -s never stops on what can be read on from.
    const std::string bad = file_with("bad", "a\xFF");
    r = run_tool({"convert", "--substitute", "-f", "UTF-8", "-t", "UTF-16BE", bad});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The byte FF can't occur in UTF-8. It becomes U+FFFD, which is FF FD in big-endian order,
    // after 00 61 for the "a".
    EXPECT_EQ(r.out, std::string("\0a\xFF\xFD", 4));
    EXPECT_EQ(r.err, "dadeze convert: 1 substitution\n");
}

TEST_F(ConvertCommand, UsageAndFileErrors) {
    const std::string in = file_with("in", "text\n");
    struct usage_case {
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    };
    // Exit code 2 stands for a command line the tool can't act on, and 1 for a file it can't open,
    // read or write. /dev/full is the Linux device on which each write fails for lack of space, so
    // it tests the error of the write and not of the open.
    const usage_case cases[] = {
        {{"convert", "-t", "UTF-8", in}, 2, "missing -f FROM"},
        {{"convert", "-f", "UTF-8", in}, 2, "missing -t TO"},
        {{"convert", "-f", "UTF-8", "-t", "UTF-8", "--bogus", in}, 2, "unknown option '--bogus'"},
        {{"convert", "-f", "UTF-8", "-t"}, 2, "option '-t' needs a value"},
        {{"convert", "-f", "UTF-8@sub=yes", "-t", "UTF-8", in}, 2, "modifiers apply to code sets"},
        {{"convert", "-f", "UTF-8", "-t", "IBM-930@endian=big", in}, 2, "the endian modifier does not apply"},
        {{"convert", "-f", "UTF-8", "-t", "@sub=yes", in}, 2, "no code-set name"},
        {{"convert", "-f", "UTF-8", "-t", "UTF-8", "--buffer-size", "0", in}, 2, "--buffer-size needs"},
        {{"convert", "-f", "UTF-8", "-t", "UTF-8", path("missing")}, 1, "cannot open " + path("missing")},
        {{"convert", "-f", "UTF-8", "-t", "UTF-8", "-o", path("no/such/dir/out"), in},
         1,
         "cannot open output " + path("no/such/dir/out")},
        {{"convert", "-f", "UTF-8", "-t", "UTF-8", "-o", in, in}, 1, "is also the input"},
        {{"convert", "-f", "UTF-8", "-t", "UTF-8", "-o", "/dev/full", in}, 1, "cannot write /dev/full"},
        {{"list", "--bogus"}, 2, "unknown option '--bogus'"},
    };
    for (const usage_case &c : cases) {
        std::string joined;
        for (const std::string &a : c.args) joined += " " + a;
        SCOPED_TRACE("dadeze" + joined);
        program_result r = run_tool(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // One case names the input as its own output. Opening that output for writing before the check
    // would have emptied the file, so its content is read again after all the cases.
    EXPECT_EQ(read_whole_file(in), "text\n") << "an input named as output was touched";
}

// What iconv users type: the command form without "convert", -l, the //IGNORE and //TRANSLIT
// suffixes, and several inputs of which one is missing.
TEST_F(ConvertCommand, IconvHabitsWork) {
    // The euro sign has no place in Latin-1, so each way of dropping or replacing a character
    // shows on this file, while b converts without loss.
    const std::string a = file_with("a", "a\xE2\x82\xAC\n");
    const std::string b = file_with("b", "b\n");
    // In CP037 "b" is 82 and the newline is 25. The missing file stands between two good ones, so
    // the expected 82 25 82 25 proves that the tool goes on after the failure and still ends with
    // exit code 1.
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string out;
        int exit_code;
        std::string err;  // a part of standard error
    } cases[] = {
        {"the command form", {"-f", "utf-8", "-t", "cp037", b}, "\x82\x25", 0, ""},
        {"//IGNORE is -c and exits 0", {"-f", "UTF-8", "-t", "latin1//IGNORE", a}, "a\n", 0, "1 character dropped"},
        {"//TRANSLIT substitutes and says so",
         {"-f", "UTF-8", "-t", "LATIN1//TRANSLIT", a},
         "a\x1A\n",
         0,
         "no transliteration is done"},
        {"//TRANSLIT//IGNORE drops", {"-f", "UTF-8", "-t", "latin1//TRANSLIT//IGNORE", a}, "a\n", 0, "dropped"},
        {"an empty suffix", {"-f", "UTF-8", "-t", "latin1//", b}, "b\n", 0, ""},
        {"an unknown suffix", {"-f", "UTF-8", "-t", "latin1//FOO", b}, "", 2, "unknown suffix '//FOO'"},
        {"a missing input among three: the others are converted, exit 1",
         {"-f", "UTF-8", "-t", "CP037", b, path("missing"), b},
         "\x82\x25\x82\x25",
         1,
         "cannot open " + path("missing")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        program_result r = run_tool(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    program_result listed = run_tool({"-l"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.out, run_tool({"list"}).out);
}

// A table by name in any spelling or by its file's path, for convert, info and dump alike.
TEST_F(ConvertCommand, TablesByNameOrByPath) {
    const std::string cp037 = std::string(DADEZE_DEFAULT_TABLES_DIR) + "/zoruconvTab/CP037";
    const std::string loose = path("MY-SET");  // not in a zoruconvTab directory
    // The copies have names that belong to no table elsewhere in the test, so a right result can
    // come from the file at that path alone.
    write_whole_file(loose, read_whole_file(cp037));
    write_whole_file(dir.table_path("IN-DIR"), read_whole_file(cp037));
    const std::string b = file_with("b", "b\n");
    // Two of these are paths and the third is a name for which no file is made here, so the tool
    // has to resolve it through its own search to reach the same table.
    for (const std::string &table : {loose, dir.table_path("IN-DIR"), std::string("ebcdic-cp-us")}) {
        SCOPED_TRACE(table);
        // The modifier is added to paths as well as to the name, so the tool must split it off
        // before it opens a file.
        program_result r = run_tool({"convert", "-f", "UTF-8", "-t", table + "@sub=yes", b});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "\x82\x25");
        r = run_tool({"info", table});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("single-byte"), std::string::npos) << r.out;
        r = run_tool({"dump", table});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("<uconv_class>                 \"SBCS\""), std::string::npos);
    }
    // The same table in the other direction, given by path as the source and in the command form
    // without "convert".
    const std::string in037 = file_with("in037", "\x82\x25");
    program_result r = run_tool({"-f", loose, "-t", "UTF-8", in037});
    EXPECT_EQ(r.out, "b\n") << r.err;
    r = run_tool({"info", "NO-SUCH-SET"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("a table is a file DIR/zoruconvTab/NAME"), std::string::npos) << r.err;
}

TEST_F(ConvertCommand, MissingTablesAreNamedWithTheSearchPath) {
    const std::string in = file_with("in", "text\n");
    const std::string nowhere = path("nowhere");
    for (const char *side : {"-t", "-f"}) {
        SCOPED_TRACE(side);
        std::vector<std::string> args{"convert", "-f", "UTF-8", "-t", "UTF-8", in};
        // In args, index 2 is the value of -f and index 4 the value of -t. The expected message
        // names the set without "@sub=yes", so the modifier must be gone from the name that is
        // reported.
        args[std::string(side) == "-t" ? 4 : 2] = "NO-SUCH-SET@sub=yes";
        program_result r = run_tool(args, "/dev/null", {{"LOCPATH", nowhere}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("code set 'NO-SUCH-SET': no such table or alias along the search path (" + nowhere +
                             "/zoruconvTab, "),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ConvertCommand, HelpDocumentsEveryOption) {
    program_result r = run_tool({"convert", "--help"});
    ASSERT_EQ(r.exit_code, 0);
    // These strings are searched for as they stand, spacing included, so rewording the help text
    // means changing this list too. Besides options it asks for the search path variable, some
    // Unicode forms and the "@" of the modifiers.
    for (const char *option :
         {"-f, --from FROM", "-t, --to TO", "-o, --output OUTPUT", "-s, --substitute", "--progress", "--no-progress",
          "--buffer-size N", "-h, --help", "LOCPATH", "UTF-16LE", "UCS-2BE", "@"}) {
        EXPECT_NE(r.out.find(option), std::string::npos) << "'" << option << "' missing from:\n" << r.out;
    }
    r = run_tool({"list", "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("-h, --help"), std::string::npos) << r.out;
    r = run_tool({"--help"});
    EXPECT_NE(r.out.find("convert"), std::string::npos) << r.out;
}

TEST_F(ConvertCommand, ProgressBarOnRequestOnly) {
    const std::string in = file_with("in", std::string(200000, 'a'));
    program_result r = run_tool({"convert", "--progress", "-f", "UTF-8", "-t", "UTF-16LE", in});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("100%"), std::string::npos) << r.err;
    // 200000 ASCII characters give two bytes each and UTF-16LE adds no mark. An exact 400000 also
    // shows that no part of the bar went into the converted output.
    EXPECT_EQ(r.out.size(), 400000u);
    // stderr is a file here, not a terminal: nothing by default.
    r = run_tool({"convert", "-f", "UTF-8", "-t", "UTF-16LE", in});
    EXPECT_EQ(r.err, "");
    r = run_tool({"convert", "--no-progress", "-f", "UTF-8", "-t", "UTF-16LE", in});
    EXPECT_EQ(r.err, "");
}

TEST_F(ConvertCommand, MemoryStaysFlatOnALargeInput) {
    // 24 MiB of UTF-8 against 64 KiB: the peak resident size may not grow with the input.
    std::string big;
    big.reserve(24u << 20);
    // Mixes UTF-8 characters of one, two and three bytes, so that chunk ends also fall inside
    // characters.
    const std::string line = "Grüße, κόσμε, мир, 世界 — 0123456789 abcdefghijklmnopqrstuvwxyz\n";
    while (big.size() < (24u << 20)) big += line;
    const std::string large = file_with("large", big);
    // Cut down to a whole number of lines. A cut at 65536 could fall inside a character, and the
    // run would then fail for incomplete input.
    const std::string small = file_with("small", big.substr(0, 65536 - 65536 % line.size()));
    program_result r_small = run_tool({"convert", "-f", "UTF-8", "-t", "UTF-16"}, small);
    program_result r_large = run_tool({"convert", "-f", "UTF-8", "-t", "UTF-16", "-o", path("large.out")}, large);
    ASSERT_EQ(r_small.exit_code, 0) << r_small.err;
    ASSERT_EQ(r_large.exit_code, 0) << r_large.err;
    // A tool that held the whole input in memory would need at least 24576 KiB more for the large
    // file. The limit of 4096 KiB is far below that and still leaves room for noise between two
    // runs.
    EXPECT_LT(r_large.max_rss_kib - r_small.max_rss_kib, 4096)
        << "peak RSS " << r_small.max_rss_kib << " KiB for 64 KiB of input, " << r_large.max_rss_kib
        << " KiB for 24 MiB";
    std::optional<std::string> want = glibc("UTF-8", "UTF-16", big);
    EXPECT_TRUE(read_whole_file(path("large.out")) == *want)
        << first_difference(read_whole_file(path("large.out")), *want);
}

// ---- code sets through the module, with tables imported from glibc's iconv ----

struct imported_set {
    std::string name;                  // glibc's name, also the table's
    std::vector<uint16_t> repertoire;  // characters that go both ways
};

// When a table can't be built, error names the set and the reason and the later sets are missing
// from the map. Each test that uses the tables therefore checks error first.
struct imported_tables {
    temp_table_dir dir;
    std::map<std::string, imported_set> sets;
    std::string error;
};

// Builds the tables once per run into one directory that the tests put on LOCPATH.
imported_tables &tables_from_glibc() {
    // The function's static runs the lambda on the first call and gives all later callers the same
    // object. Files that a test adds to the directory, such as NOT-A-TABLE or BROKEN, are still
    // there for the tests after it, so the checks on listings look for single lines and not for
    // the whole output.
    static imported_tables *made = [] {
        auto *t = new imported_tables;
        // One set for each type of table: single-byte, stateful, multi-byte and double-byte.
        for (const char *name : {"ISO-8859-1", "IBM930", "EUC-JP", "SHIFT_JIS"}) {
            dadeze::sources::compiled_table compiled =
                dadeze::sources::compile({dadeze::sources::table_source::iconv, name, {}});
            if (!compiled.ok()) {
                t->error = std::string(name) + ": " + compiled.error;
                break;
            }
            t->dir.write_file(name, compiled.image);
            imported_set s{name, {}};
            for (const auto &m : compiled.set.description.mappings) {
                // Mappings that go one way are left out because the tests compare both directions
                // with the same text. U+000E and U+000F are the shift-out and shift-in controls,
                // which a stateful set uses to change mode and not as characters of the text.
                if (m.direction == dadeze::build::precision::both && m.ucs != 0 && m.ucs != 0x0E && m.ucs != 0x0F)
                    s.repertoire.push_back(m.ucs);
            }
            // The order is needed later: std::set_intersection requires sorted ranges. Removing
            // duplicates also keeps a character that is mapped twice from being drawn more often.
            std::sort(s.repertoire.begin(), s.repertoire.end());
            s.repertoire.erase(std::unique(s.repertoire.begin(), s.repertoire.end()), s.repertoire.end());
            t->sets[name] = s;
        }
        // Each line gives the alias first and the table's file name second.
        t->dir.write_text("dadeze.lst", "# test aliases\nLATIN1 ISO-8859-1\nCP930 IBM930\n");
        return t;
    }();
    return *made;
}

TEST(ListCommand, ShowsTablesTypesAndAliases) {
    imported_tables &t = tables_from_glibc();
    ASSERT_EQ(t.error, "");
    // A file of four bytes that can't be a table. It has to show up in the list with the reason,
    // and the exit code has to stay 0.
    t.dir.write_text("NOT-A-TABLE", "text");
    program_result r = run_tool({"list"}, "/dev/null", {{"LOCPATH", t.dir.root()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char *line :
         {"Search path: LOCPATH=", "IBM930", "stateful (SO/SI), swaplfnl  aliases: CP930", "ISO-8859-1", "single-byte",
          "aliases: LATIN1", "EUC-JP", "multi-byte", "SHIFT_JIS", "double-byte", "NOT-A-TABLE",
          "not a table: shorter than a table header", "alias list dadeze.lst: 2 aliases", "/usr/nls/loc/zoruconvTab"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << "'" << line << "' missing from:\n" << r.out;
    }
}

TEST(ListCommand, ExplainsWhichTableANameOpensAndPrintsJson) {
    imported_tables &t = tables_from_glibc();
    ASSERT_EQ(t.error, "");
    const std::map<std::string, std::optional<std::string>> env{{"LOCPATH", t.dir.root()}};
    // One name for each way to be found: latin-1 by folding to the alias LATIN1, CP930 as an exact
    // alias, Iso8859-1 by folding to a table's own name, and utf8 as a Unicode form. The name that
    // fails comes last and sets the exit code, while the others must still be explained.
    program_result r = run_tool({"list", "latin-1", "CP930", "Iso8859-1", "utf8", "NO-SUCH"}, "/dev/null", env);
    EXPECT_EQ(r.exit_code, 1);  // NO-SUCH opens nothing
    for (const std::string &line :
         std::vector<std::string>{"latin-1: opens " + t.dir.table_path("ISO-8859-1") + ", a single-byte table",
                                  "spelled differently from the alias 'LATIN1'",
                                  "CP930: opens " + t.dir.table_path("IBM930") + ", a stateful (SO/SI) table",
                                  "an alias in " + t.dir.root() + "/zoruconvTab/dadeze.lst for the table IBM930",
                                  "Iso8859-1: opens " + t.dir.table_path("ISO-8859-1"), "utf8: the Unicode form UTF-8",
                                  "NO-SUCH: no table or alias"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << "'" << line << "' missing from:\n" << r.out;
    }

    r = run_tool({"list", "--json"}, "/dev/null", env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The IBM930 piece is a whole object, so it also fixes the order of the keys and the spacing.
    // A new key inside it would have to be added here.
    for (const char *piece :
         {"\"search_path\": [",
          "{\"name\": \"IBM930\", \"type\": \"sosi\", \"type_name\": \"stateful (SO/SI)\", \"swaplfnl\": true, "
          "\"aliases\": [\"CP930\"]}",
          "\"unicode_forms\": [\"UTF-8\", \"UTF-16\", \"UTF-16LE\", \"UTF-16BE\", \"UCS-2\", \"UCS-2LE\", "
          "\"UCS-2BE\"]"}) {
        EXPECT_NE(r.out.find(piece), std::string::npos) << "'" << piece << "' missing from:\n" << r.out;
    }
    r = run_tool({"list", "--json", "cp-930"}, "/dev/null", env);
    // A folded match on an alias reports the alias as the name to open, CP930, and not the table
    // IBM930 behind it.
    EXPECT_NE(r.out.find("\"match\": \"folded\", \"open_name\": \"CP930\""), std::string::npos) << r.out;
}

// Names are file names: any byte. Printed they are escaped so that none moves the terminal's
// cursor and no two look alike; in JSON a byte outside UTF-8 is a surrogate escape, so the output
// parses and gives the bytes back.
TEST(ListCommand, NamesOfAnyBytesPrintSafely) {
    temp_table_dir dir;
    const std::string cp037 = read_whole_file(std::string(DADEZE_DEFAULT_TABLES_DIR) + "/zoruconvTab/CP037");
    // In order: a lone E9, the valid two-byte é, the byte F5 that never occurs in UTF-8, an
    // overlong form, an encoded surrogate, a bell with an escape sequence that clears the screen,
    // and a backslash.
    const std::vector<std::string> names{"LATIN1\xE9",       "LATIN1\xC3\xA9", "F\xF5X",     "OVER\xE0\x80\x80",
                                         "SURR\xED\xA0\x80", "BELL\a\x1B[2J",  "BACK\\SLASH"};
    for (const std::string &name : names) write_whole_file(dir.table_path(name), cp037);
    program_result r = run_tool({"list"}, "/dev/null", {{"LOCPATH", dir.root()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Valid UTF-8 is printed as it is, while invalid bytes and controls become \x and two digits.
    // The backslash is doubled so that a name that really contains the characters \xE9 can't look
    // like the escaped byte. The space after the first two names shows that the name ends there.
    for (const char *shown : {"LATIN1\\xE9 ", "LATIN1\xC3\xA9 ", "F\\xF5X", "OVER\\xE0\\x80\\x80",
                              "SURR\\xED\\xA0\\x80", "BELL\\x07\\x1B[2J", "BACK\\\\SLASH"})
        EXPECT_NE(r.out.find(shown), std::string::npos) << shown << " missing from:\n" << r.out;
    EXPECT_EQ(r.out.find('\x1B'), std::string::npos);
    r = run_tool({"list", "--json"}, "/dev/null", {{"LOCPATH", dir.root()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Written beside the zoruconvTab directory and not in it, and after both listings, so the file
    // is never taken for a table.
    const std::string json = dir.root() + "/list.json";
    write_whole_file(json, r.out);
    // Python reads the JSON back and recovers every name's bytes.
    program_result check = dadeze::testing::run_program(
        {"/usr/bin/python3", "-c",
         "import json,sys\n"
         "d=json.load(open(sys.argv[1]))\n"
         "names=sorted(t['name'].encode('utf-8','surrogateescape') for t in d['directories'][0]['tables'])\n"
         "sys.stdout.buffer.write(b'|'.join(names))",
         json});
    ASSERT_EQ(check.exit_code, 0) << check.err;
    std::vector<std::string> sorted = names;
    // std::string compares its bytes as unsigned values, as Python does for bytes objects, so both
    // sides sort alike. None of the names contains the "|" that joins them.
    std::sort(sorted.begin(), sorted.end());
    std::string joined;
    for (const std::string &n : sorted) joined += (joined.empty() ? "" : "|") + n;
    EXPECT_EQ(check.out, joined);
}

// Listing takes time linear in tables and aliases: eight times the tables, not sixty-four times the
// time. The margin is wide: a quadratic pass took seconds here.
TEST(ListCommand, TimeGrowsLinearlyWithTheTables) {
    temp_table_dir dirs[2];
    for (int size = 0; size < 2; ++size) {
        const size_t tables = size == 0 ? 1000 : 8000;
        std::string aliases;
        for (size_t i = 0; i < tables; ++i) {
            // The files hold one byte and are no tables, so the time measured is that of the
            // listing and the alias lookup, not of loading tables. Each file has one alias, which
            // makes both counts grow together.
            dirs[size].write_text("T" + std::to_string(i), "x");
            aliases += "A" + std::to_string(i) + " T" + std::to_string(i) + "\n";
        }
        dirs[size].write_text("dadeze.lst", aliases);
    }
    // Measured again when a busy machine spoils a round: a quadratic pass fails every round.
    double seconds[2] = {0, 0};
    for (int round = 0; round < 3; ++round) {
        for (int size = 0; size < 2; ++size) {
            program_result r = run_tool({"list", "--names"}, "/dev/null", {{"LOCPATH", dirs[size].root()}});
            ASSERT_EQ(r.exit_code, 0) << r.err;
            seconds[size] = r.seconds;
        }
        // Linear growth gives a factor of 8, so 16 leaves a factor of two, and the half second
        // covers noise on short runs. If 1000 tables take 0.05 s the limit is 1.3 s, where
        // quadratic growth would take 3.2 s. The first round within the limit ends the loop, and
        // the check below uses the times of the last round run.
        if (seconds[1] < 16 * seconds[0] + 0.5) break;
    }
    EXPECT_LT(seconds[1], 16 * seconds[0] + 0.5) << seconds[0] << " s for 1000 tables, " << seconds[1] << " s for 8000";
}

TEST(ListCommand, SortsNumbersByValue) {
    temp_table_dir dir;
    // Compared as text, "CP1250" would come before "cp850" and "ISO-8859-10" before "ISO-8859-2".
    // The lower-case name also checks that case does not split the list.
    for (const char *name : {"ISO-8859-10", "ISO-8859-2", "CP1250", "CP037", "cp850"}) dir.write_text(name, "x");
    program_result r = run_tool({"list"}, "/dev/null", {{"LOCPATH", dir.root()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<size_t> at;
    // Collects where each name appears in the output, in the order expected, so a correct listing
    // gives rising positions.
    for (const char *name : {"CP037", "cp850", "CP1250", "ISO-8859-2", "ISO-8859-10"}) at.push_back(r.out.find(name));
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.front() != std::string::npos) << r.out;
}

class ModuleConversion : public ::testing::Test {
  protected:
    imported_tables *t = nullptr;

    // Opens the module in the test's own process and converts one letter before any test body
    // runs. A fatal failure here makes GoogleTest skip the body, so a module that can't convert is
    // reported as that and not as a difference in some long text.
    void SetUp() override {
        t = &tables_from_glibc();
        ASSERT_EQ(t->error, "");
        // Until the module's entries convert, there is nothing to compare.
        dadeze::host::loaded_module module;
        std::string error;
        ASSERT_TRUE(dadeze::host::load_module(DADEZE_MODULE_PATH, &module, &error)) << error;
        // The module runs in this process here, so the variable must be set in the test's own
        // environment and before the converter is opened. The tool gets it through run_tool's env
        // instead.
        dadeze::testing::scoped_env locpath("LOCPATH", t->dir.root());
        int error_number = 0;
        converter_handle *h = dadeze::host::open_converter(module, "ISO-8859-1", nullptr, &error_number);
        // Starts as an error so that a converter that did not open also fails the check at the
        // end.
        int rc = EBADF;
        if (h != nullptr) {
            const uint16_t unit = 'A';
            const uint16_t *in = &unit;
            size_t in_left = 1, out_left = 4;
            unsigned char out[4];
            unsigned char *op = out;
            int subst = 0;
            rc = h->uconv_from_ucs(h, &in, &in_left, &op, &out_left, &subst);
            dadeze::host::close_converter(module, h);
        }
        // Unloaded before the assertion, since ASSERT_EQ returns from the function at once on
        // failure. The converter has to be closed before this point because closing it calls into
        // the module.
        dadeze::host::unload_module(&module);
        ASSERT_EQ(rc, 0);
    }

    // The arguments are taken by value, so putting "convert" in front changes a copy and the
    // caller's list stays as it is.
    program_result convert(std::vector<std::string> args, const std::string &stdin_path = "/dev/null") {
        args.insert(args.begin(), "convert");
        return run_tool(args, stdin_path, {{"LOCPATH", t->dir.root()}});
    }
    // The files lie in the root and not in its zoruconvTab directory, so they don't appear among
    // the tables. A name used twice stands for the same file, since the directory is shared by all
    // these tests.
    std::string scratch(const std::string &name, const std::string &bytes) {
        // Inside the fixture's own directory: several test runs may share the machine.
        const std::string path = t->dir.root() + "/scratch_" + name;
        write_whole_file(path, bytes);
        return path;
    }
};

TEST_F(ModuleConversion, RealTextMatchesGlibcBothWays) {
    struct set_case {
        const char *set;
        size_t units;
        std::vector<const char *> buffers;  // --buffer-size values, awkward ones for the stateful set
    };
    const set_case cases[] = {
        {"ISO-8859-1", 1u << 20, {"65536", "3"}},
        {"IBM930", 600000, {"65536", "1", "7", "4093"}},
        {"EUC-JP", 600000, {"65536", "5"}},
        {"SHIFT_JIS", 600000, {"65536", "2"}},
    };
    for (const set_case &c : cases) {
        const imported_set &s = t->sets.at(c.set);
        // The text is drawn from characters that map both ways, so glibc can encode all of it and
        // decoding must give back the UTF-8 it came from. That is why one pair of files serves as
        // input and expected output in turn.
        const std::string text = utf16le(make_text(s.repertoire, c.units, 7));
        const std::string utf8 = *glibc("UTF-16LE", "UTF-8", text);
        std::optional<std::string> encoded = glibc("UTF-8", c.set, utf8);
        ASSERT_TRUE(encoded) << c.set;
        const std::string utf8_path = scratch("utf8", utf8), set_path = scratch("set", *encoded);
        for (const char *buffer : c.buffers) {
            SCOPED_TRACE(std::string(c.set) + " with --buffer-size " + buffer);
            program_result to = convert({"-f", "UTF-8", "-t", c.set, "--buffer-size", buffer, utf8_path});
            ASSERT_EQ(to.exit_code, 0) << to.err;
            EXPECT_TRUE(to.out == *encoded) << "to the set: " << first_difference(to.out, *encoded);
            program_result from = convert({"-f", c.set, "-t", "UTF-8", "--buffer-size", buffer, set_path});
            ASSERT_EQ(from.exit_code, 0) << from.err;
            EXPECT_TRUE(from.out == utf8) << "from the set: " << first_difference(from.out, utf8);
        }
    }
    // Code set to code set, through two converters; an alias names the stateful set.
    const std::vector<uint16_t> &common = t->sets.at("SHIFT_JIS").repertoire;
    std::vector<uint16_t> both;
    const auto &ebcdic = t->sets.at("IBM930").repertoire;
    // Characters found in both sets, so that none has to be substituted between the two
    // converters. Both repertoires were sorted when the tables were built, as this call requires.
    std::set_intersection(common.begin(), common.end(), ebcdic.begin(), ebcdic.end(), std::back_inserter(both));
    const std::string text = *glibc("UTF-16LE", "SHIFT_JIS", utf16le(make_text(both, 400000, 9)));
    // An 11-byte buffer often ends inside a double-byte character. The tool is given the alias
    // CP930, while glibc is asked for the table's own name below.
    program_result r = convert({"-f", "SHIFT_JIS", "-t", "CP930", "--buffer-size", "11", scratch("sjis", text)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::optional<std::string> want = glibc("SHIFT_JIS", "IBM930", text);
    EXPECT_TRUE(r.out == *want) << first_difference(r.out, *want);
}

TEST_F(ModuleConversion, NamesAsPeopleTypeThem) {
    const std::string text = "caf\xC3\xA9 \xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88\n";
    const std::string in = scratch("typed", text);
    const std::string want = *glibc("UTF-8", "IBM930", text);
    // Spellings that differ in case, in the separator and in a leading zero. Each has to lead to
    // the same table, whether through its own name or through the alias CP930.
    for (const char *typed : {"IBM930", "ibm-930", "Cp930", "cp_930", "IBM0930"}) {
        SCOPED_TRACE(typed);
        program_result r = convert({"-f", "utf8", "-t", typed, in});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out == want) << first_difference(r.out, want);
    }
    // Modifiers stay with the resolved name.
    program_result sub = convert({"-f", "UTF8", "-t", "latin.1@subchar=\\x3F", "-s", in});
    ASSERT_EQ(sub.exit_code, 0) << sub.err;
    EXPECT_EQ(sub.out, "caf\xE9 ???\n");

    // Two tables that fold alike: the tool names both and converts nothing.
    temp_table_dir two;
    const std::string latin1 = read_whole_file(t->dir.table_path("ISO-8859-1"));
    two.write_text("LAT-1", latin1);
    two.write_text("lat_1", latin1);
    // Calls run_tool directly because convert() would set LOCPATH to the shared directory. "Lat1"
    // matches neither file exactly and folds to both, so the tool must not pick one.
    program_result r = run_tool({"convert", "-f", "Lat1", "-t", "UTF-8", in}, "/dev/null", {{"LOCPATH", two.root()}});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("'Lat1' could mean several tables:\n  LAT-1  (" + two.root() + "/zoruconvTab/LAT-1)\n  lat_1"),
              std::string::npos)
        << r.err;
}

TEST_F(ModuleConversion, UnmappableAndInvalidInputStopWithOffsets) {
    // U+20AC at byte offset 70000 (after a multi-byte prefix) has no Latin-1 byte.
    std::string prefix;
    while (prefix.size() < 70000) prefix += "\xC3\xA9";  // é
    // The prefix is 35000 times the two-byte é. The odd buffer size of 999 makes chunk ends fall
    // inside these characters.
    const std::string in = scratch("euro", prefix + "\xE2\x82\xAC tail");
    program_result r = convert({"-f", "UTF-8", "-t", "LATIN1", "--buffer-size", "999", in});
    EXPECT_EQ(r.exit_code, 1);
    // All that comes before the bad character stays written, one byte E9 for each é. The offset in
    // the message is 70000 because it counts bytes of the input, not characters or bytes of
    // output.
    EXPECT_EQ(r.out, std::string(35000, '\xE9'));
    EXPECT_NE(r.err.find(in + ": cannot convert U+20AC to LATIN1 at byte offset 70000"), std::string::npos) << r.err;

    // Code set to code set: the offset is the character's in the input, also when the input is
    // stateful and the character sits in double-byte mode.
    const std::string ebcdic = *glibc("UTF-8", "IBM930", "abc \xE6\x97\xA5\xE6\x9C\xAC xyz");  // 日本
    const std::string e_path = scratch("ebcdic", ebcdic);
    r = convert({"-f", "IBM930", "-t", "ISO-8859-1", e_path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "abc ");
    EXPECT_NE(r.err.find(": cannot convert U+65E5 to ISO-8859-1 at byte offset 5"), std::string::npos) << r.err;

    // Invalid bytes in a code set, and a stateful text cut inside a double-byte character.
    const std::string sjis = scratch("sjis_bad", "ok\x81");
    r = convert({"-f", "SHIFT_JIS", "-t", "UTF-8", sjis});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("incomplete character or shift sequence at end of input at byte offset 2"), std::string::npos)
        << r.err;
    // Six bytes keep "abc ", the shift-out byte and the first half of the double-byte character.
    // The offset is 5, the start of that half character.
    const std::string cut = scratch("cut", ebcdic.substr(0, 6));
    r = convert({"-f", "IBM930", "-t", "UTF-8", cut});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("at byte offset 5"), std::string::npos) << r.err;

    // With -s: substituted both ways and counted.
    r = convert({"-s", "-f", "UTF-8", "-t", "LATIN1",
                 scratch("subst",
                         "a\xE2\x82\xAC"
                         "b\xE2\x82\xAC")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // 1A is the byte that replaces a character missing from this set. The literals are split
    // because the "b" after the escape would be read as another hexadecimal digit.
    EXPECT_EQ(r.out,
              "a\x1A"
              "b\x1A");
    EXPECT_EQ(r.err, "dadeze convert: 2 substitutions\n");
}

TEST_F(ModuleConversion, BadModifiersAndUnusableTablesAreExplained) {
    const std::string in = scratch("plain", "abc");
    // The message names the item that is wrong.
    const struct {
        const char *side;
        const char *name;
        const char *message;
    } bad[] = {
        {"-t", "ISO-8859-1@sub=maybe", "the modifier 'sub=maybe' is not valid"},
        {"-f", "ISO-8859-1@map=irv,", "an empty modifier"},
        {"-t", "ISO-8859-1@map=irv,bogus=1", "the modifier 'bogus=1' is not valid"},
        {"-t", "ISO-8859-1@map=irv,map=none", "the key 'map' is given twice"},
        {"-f", "ISO-8859-1@tilde", "the modifier 'tilde' has no '=VALUE'"},
    };
    program_result r;
    for (const auto &b : bad) {
        SCOPED_TRACE(b.name);
        const bool from = std::string(b.side) == "-f";
        // The faulty name goes on the side the case names and UTF-8 on the other, so the message
        // can come from one side alone.
        r = convert({"-f", from ? b.name : "UTF-8", "-t", from ? "UTF-8" : b.name, in});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
    }
    // This file is found under its name but is no table, so the message has to give the file's
    // path and not say that the set is missing.
    t->dir.write_text("BROKEN", "not a table");
    r = convert({"-f", "UTF-8", "-t", "BROKEN", in});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("the table " + t->dir.table_path("BROKEN") + " cannot be used"), std::string::npos) << r.err;
}

}  // namespace

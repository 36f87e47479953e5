// The `dadeze` tool's compile, dump and info commands, run as a user runs them, on inline fixtures:
// a dump compiles back into a table that converts identically (also for every default table);
// a source problem exits 1 with file and line and leaves nothing at the output path.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/engine_driver.h"
#include "support/run_program.h"
#include "support/table_files.h"
#include "table_builder/table_reader.h"
#include "table_sources/iconv_source.h"
#include "tables/table_format.h"
#include "tables/table_store.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;

using dadeze::testing::program_result;
using dadeze::testing::read_whole_file;
using dadeze::testing::write_whole_file;

// Makes a string one word for the shell. Inside single quotes nothing is special but the quote
// itself, so each one closes the quoting, adds an escaped quote and opens it again: a'b becomes
// 'a'\''b'.
std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the built tool with `args`.
program_result run_tool(const std::vector<std::string> &args) {
    std::vector<std::string> argv{DADEZE_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return dadeze::testing::run_program(argv);
}

// The bytes are held as unsigned values so that they can go straight to the image functions, which
// take the address of the data.
bytes read_bytes(const std::string &path) {
    std::string s = read_whole_file(path);
    return bytes(s.begin(), s.end());
}

// What decides every conversion through a table: both directions, the default substitution and,
// per type, how each first byte is read (for double-byte tables only single versus lead).
std::string conversions(const bytes &image) {
    // The size is tested first because the load checks need a complete header. Contents are read
    // only from an image that passed both, and a refused one gives a fixed text in place of a
    // listing.
    if (image.size() < dadeze::HEADER_SIZE || !dadeze::validate_table_image(image.data(), image.size()))
        return "(table fails the load checks)";
    dadeze::build::table_contents c = dadeze::build::read_table_contents(image.data());
    std::ostringstream s;
    // Type and substitution stand alone on the first line, so that a test comparing tables with
    // different substitutions can cut them off at the first line end.
    s << "type " << c.table_type << " subchar " << dadeze::testing::hex(c.default_subchar) << "\n";
    for (unsigned b = 0; b < 256; ++b) {
        // In a double-byte table class 1 prints as a single byte and every other class as a lead
        // byte, so differences among the other classes do not count. Multi-byte tables print the
        // class number itself, and the remaining types print nothing here.
        if (c.table_type == dadeze::TABLE_DBCS) s << (c.byte_class[b] == 1 ? 's' : 'L');
        if (c.table_type == dadeze::TABLE_MBCS) s << c.byte_class[b] << ',';
    }
    s << "\n";
    // The two directions are listed separately, with ">" from UCS and "<" to UCS, so a mapping
    // that works one way only shows up in just one of the lists.
    for (const auto &[u, b] : c.from_ucs) s << std::hex << u << ">" << dadeze::testing::hex(b) << "\n";
    for (const auto &[b, u] : c.to_ucs) s << dadeze::testing::hex(b) << "<" << std::hex << u << "\n";
    return s.str();
}

// First differing line of two texts, for failure messages.
std::string first_difference(const std::string &a, const std::string &b) {
    std::istringstream x(a), y(b);
    std::string la, lb;
    for (int n = 1;; ++n) {
        bool ga = static_cast<bool>(std::getline(x, la)), gb = static_cast<bool>(std::getline(y, lb));
        if (!ga && !gb) return "(same)";
        if (!ga || !gb || la != lb)
            return "line " + std::to_string(n) + ": '" + (ga ? la : "<end>") + "' vs '" + (gb ? lb : "<end>") + "'";
    }
}

// Fixtures per type, each with every precision flag.
const struct {
    // Tests pick the single-byte fixture as element 0 and the double-byte one as element 1, so new
    // fixtures belong at the end. The name is also the file name under which the text is written.
    const char *name;
    // The digit after the bar gives the direction: 0 works both ways, 1, 2 and 4 from UCS only,
    // and 3 to UCS only. "<U00C0> \x41 |1" can thus share byte 0x41 with U+0041, which keeps the
    // way back.
    const char *text;
} FIXTURES[] = {
    {"sbcs.ucm",
     "<code_set_name> \"sbcs\"\n<uconv_class> \"SBCS\"\n<subchar> \\x3F\nCHARMAP\n"
     "<U0000> \\x00 |0\n<U003F> \\x3F |0\n<U0041> \\x41 |0\n<U00C0> \\x41 |1\n<U0042> \\x62 |3\n"
     "<U00FF> \\xFF |0\n<U0100> \\xFE |4\n<U0101> \\x3F |2\nEND CHARMAP\n"},
    {"dbcs.ucm",
     "<code_set_name> \"dbcs\"\n<uconv_class> \"MBCS\"\n<mb_cur_max> 2\n<subchar> \\xFC\\xFC\n"
     "<icu:state> 0-80, 81-9f:1, a0-df, e0-fc:1\n<icu:state> 40-7e, 80-fc\nCHARMAP\n"
     "<U0041> \\x41 |0\n<U3000> \\x81\\x40 |0\n<UFF5E> \\x81\\x60 |1\n<U301C> \\x81\\x60 |3\n<U00A5> \\x5C |1\n"
     "<U005C> \\x5C |0\n<UE000> \\xF0\\x40 |0\nEND CHARMAP\n"},
    {"mbcs.ucm",
     "<code_set_name> \"mbcs\"\n<uconv_class> \"MBCS\"\n<mb_cur_max> 3\n<subchar> \\xA2\\xAE\n"
     "<icu:state> 0-7f, 8e:2, 8f:3, a1-fe:1\n<icu:state> a1-fe\n<icu:state> a1-e4\n<icu:state> a1-fe:1\n"
     "CHARMAP\n<U0041> \\x41 |0\n<U3000> \\xA1\\xA1 |0\n<U00A6> \\xA2\\xAE |0\n<UFF61> \\x8E\\xA1 |0\n"
     "<U4E02> \\x8F\\xB0\\xA1 |0\n<U4E03> \\x8F\\xB0\\xA2 |3\n<U4E04> \\x8F\\xB0\\xA1 |1\nEND CHARMAP\n"},
    {"sosi.ucm",
     "<code_set_name> \"sosi\"\n<uconv_class> \"EBCDIC_STATEFUL\"\n<subchar> \\xFE\\xFE\n<subchar1> \\x3F\n"
     "CHARMAP\n<U0041> \\xC1 |0\n<U3000> \\x40\\x40 |0\n<U4E00> \\x45\\x41 |0\n<U4E01> \\x45\\x42 |1\n"
     "<U4E02> \\x45\\x43 |3\n<U001A> \\x3F |0\nEND CHARMAP\n"},
};

class CompileCommand : public ::testing::Test {
  protected:
    // The test framework makes a new object for every test, so each one starts with an empty
    // directory and file names can be reused between tests.
    dadeze::testing::temp_table_dir dir;
    // Paths lie directly in the root of the temporary directory, not in its table subdirectory;
    // the tool gets full paths and does not search for tables.
    std::string path(const std::string &name) const { return dir.root() + "/" + name; }
};

TEST_F(CompileCommand, HelpExplainsEachCommand) {
    program_result r = run_tool({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char *command : {"compile", "dump", "info"}) EXPECT_NE(r.out.find(command), std::string::npos) << r.out;
    for (const char *command : {"compile", "dump", "info"}) {
        SCOPED_TRACE(command);
        r = run_tool({command, "--help"});
        EXPECT_EQ(r.exit_code, 0);
        // Searching backwards from position 0 finds the text only at the very start, so this asks
        // that the help begins with the usage line of the right command.
        EXPECT_EQ(r.out.rfind(std::string("usage: dadeze ") + command, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("Exit status"), std::string::npos) << r.out;
    }
    r = run_tool({"compile", "--help"});
    for (const char *word : {"--type", "sbcs", "sosi", "--subchar", "--from-iconv", "--from-icu", "|3", "charmap"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

TEST_F(CompileCommand, BadUsageExitsTwo) {
    // The source is valid, so the cases that name it can fail only through their arguments.
    write_whole_file(path("a.ucm"), FIXTURES[0].text);
    // Usage errors must be found before any file is opened: the tables named for "info" do not
    // exist, and the status must still be 2 and not the 1 of a file problem. The compile cases
    // cover a missing source or output, an option without its value, an unknown type, half a byte
    // as the substitution, and two sources at once.
    const std::vector<std::vector<std::string>> cases = {
        {"compile"},
        {"compile", path("a.ucm")},
        {"compile", path("a.ucm"), "-o"},
        {"compile", path("a.ucm"), "-o", path("t"), "--type", "utf8"},
        {"compile", path("a.ucm"), "-o", path("t"), "--subchar", "\\x3"},
        {"compile", path("a.ucm"), "-o", path("t"), "--bogus"},
        {"compile", path("a.ucm"), "--from-iconv", "KOI8-R", "-o", path("t")},
        {"compile", "--from-iconv", "KOI8-R", "--from-icu", "ibm-37", "-o", path("t")},
        {"compile", "-o", path("t"), "--from-icu"},
        {"dump"},
        {"info"},
        {"info", path("t"), path("u")},
    };
    for (const auto &args : cases) {
        program_result r = run_tool(args);
        EXPECT_EQ(r.exit_code, 2) << args[0] << " " << (args.size() > 1 ? args.back() : "") << "\n" << r.err;
        EXPECT_NE(r.err.find("usage: dadeze"), std::string::npos) << r.err;
    }
    // Several of the cases name this output, and none of them may have begun to write it.
    EXPECT_FALSE(fs::exists(path("t")));
}

TEST_F(CompileCommand, DumpCompilesBackToTheSameConversions) {
    for (const auto &fixture : FIXTURES) {
        SCOPED_TRACE(fixture.name);
        write_whole_file(path(fixture.name), fixture.text);
        program_result r = run_tool({"compile", path(fixture.name), "-o", path("first")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        r = run_tool({"dump", path("first"), "-o", path("dump.ucm")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        r = run_tool({"compile", path("dump.ucm"), "-o", path("second")});
        ASSERT_EQ(r.exit_code, 0) << r.err << "\n" << read_whole_file(path("dump.ucm"));
        // The conversions are compared before the raw bytes because their first differing line
        // tells what changed; a mismatch of the images alone would only say that something did.
        std::string a = conversions(read_bytes(path("first"))), b = conversions(read_bytes(path("second")));
        EXPECT_EQ(a, b) << first_difference(a, b);
        // This is stricter than equal conversions: the order of rows and every header field must
        // come out the same when the source is a dump.
        EXPECT_EQ(read_bytes(path("first")), read_bytes(path("second"))) << "the compiled dump is not byte-identical";
    }
    // The dump states each direction with its flag.
    write_whole_file(path("sbcs.ucm"), FIXTURES[0].text);
    ASSERT_EQ(run_tool({"compile", path("sbcs.ucm"), "-o", path("t")}).exit_code, 0);
    program_result r = run_tool({"dump", path("t")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The table keeps only the direction of a mapping, not the original digit. The source lines
    // for U+0100 with |4 and U+0101 with |2 therefore come back as |1, while |0 and |3 stay as
    // they were.
    for (const char *line :
         {"<uconv_class>                 \"SBCS\"", "<subchar>                     \\x3F", "<U0041> \\x41 |0",
          "<U00C0> \\x41 |1", "<U0042> \\x62 |3", "<U0100> \\xFE |1", "<U0101> \\x3F |1", "END CHARMAP"})
        EXPECT_NE(r.out.find(line), std::string::npos) << "missing '" << line << "' in\n" << r.out;
}

TEST_F(CompileCommand, EveryDefaultTableDumpsAndCompilesBack) {
    std::string tables = std::string(DADEZE_DEFAULT_TABLES_DIR) + "/zoruconvTab";
    ASSERT_TRUE(fs::is_directory(tables)) << tables;
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(tables))
        if (entry.path().filename() != "dadeze.lst") names.push_back(entry.path().filename().string());
    // With no names the loops below would check nothing and the test would pass.
    ASSERT_FALSE(names.empty()) << "no default tables in " << tables;
    // Dump and compile back every table, all at once, each pair in a shell of its own.
    std::string script;
    for (const std::string &name : names) {
        std::string table = quote(tables + "/" + name), dump = quote(path(name + ".ucm"));
        // The two steps are joined by "&&", so a failed dump leaves no second table behind. Each
        // pair has a log of its own, as the output of pairs running at the same time would mix in
        // a shared one.
        script += "( " + quote(DADEZE_TOOL_PATH) + " dump " + table + " -o " + dump + " && " + quote(DADEZE_TOOL_PATH) +
                  " compile " + dump + " -o " + quote(path(name + ".again")) + " ) >" + quote(path(name + ".log")) +
                  " 2>&1 &\n";
    }
    // Without this the shell would end while pairs are still running, and the checks below would
    // look for files not yet written.
    script += "wait\n";
    write_whole_file(path("run.sh"), script);
    // A plain "wait" returns 0 whatever its jobs returned, so this status covers only the script
    // itself. Whether a pair worked is decided below, by its output file.
    ASSERT_EQ(dadeze::testing::run_program({"/bin/sh", path("run.sh")}).exit_code, 0);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        // The log is the only trace of what went wrong in a background pair, so it becomes the
        // failure message.
        ASSERT_TRUE(fs::exists(path(name + ".again"))) << read_whole_file(path(name + ".log"));
        std::string a = conversions(read_bytes(tables + "/" + name)),
                    b = conversions(read_bytes(path(name + ".again")));
        // Only the conversions have to agree here; unlike for the fixtures, equal bytes are not
        // asked for.
        EXPECT_EQ(a, b) << first_difference(a, b);
    }
}

TEST_F(CompileCommand, SourceProblemsExitOneAndLeaveNothingBehind) {
    // The options can turn a good source into a bad one. U+000E at byte 0x0E is fine in a
    // single-byte table, but with "--type sosi" that byte is needed for shifting. In the same way
    // 0x81 cannot be the substitution of the double-byte fixture, where it opens a two-byte
    // sequence.
    const struct {
        const char *name;
        std::string text;
        std::vector<std::string> options;
        const char *expected;
    } cases[] = {
        {"conflict.ucm",
         "<uconv_class> \"SBCS\"\nCHARMAP\n<U0041> \\x41 |0\n<U0041> \\x42 |0\nEND CHARMAP\n",
         {},
         "conflict.ucm:4: conflicting mappings from U+0041"},
        {"lead.cm",
         "<mb_cur_max> 2\nCHARMAP\n<U0041> \\x81\n<U3000> \\x81\\x40\nEND CHARMAP\n",
         {},
         "lead.cm:4: byte 0x81 is both a single-byte character and a lead byte"},
        {"shift.ucm",
         "<uconv_class> \"SBCS\"\nCHARMAP\n<U000E> \\x0E |0\nEND CHARMAP\n",
         {"--type", "sosi"},
         "shift.ucm:3: U+000E \\x0E: the shift bytes"},
        {"subchar.ucm", FIXTURES[1].text, {"--subchar", "\\x81"}, "substitution bytes \\x81: the byte is a lead byte"},
        {"missing.ucm", "", {}, "missing.ucm: cannot open"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // This case needs a path without a file, so its empty text is not written.
        if (std::string(c.name) != "missing.ucm") write_whole_file(path(c.name), c.text);
        std::vector<std::string> args = {"compile", path(c.name), "-o", path("out")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        program_result r = run_tool(args);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        // The output is shared by all cases, so a file left by one of them would be noticed at
        // once.
        EXPECT_FALSE(fs::exists(path("out")));
    }
    // A failed compile leaves an existing table as it was, and no temporary file beside it.
    write_whole_file(path("sbcs.ucm"), FIXTURES[0].text);
    ASSERT_EQ(run_tool({"compile", path("sbcs.ucm"), "-o", path("out")}).exit_code, 0);
    bytes before = read_bytes(path("out"));
    // The conflicting source is still there from the loop above. The good table was written to the
    // same output one step earlier, so this shows that a failing run does not open it for writing.
    EXPECT_EQ(run_tool({"compile", path("conflict.ucm"), "-o", path("out")}).exit_code, 1);
    EXPECT_EQ(read_bytes(path("out")), before);
    // The whole directory is checked, so this also covers temporary files left by the failing
    // cases of the loop.
    for (const auto &entry : fs::directory_iterator(dir.root()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    // An output directory that does not exist is an error, not a crash.
    program_result r = run_tool({"compile", path("sbcs.ucm"), "-o", path("no/such/dir/t")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cannot create"), std::string::npos) << r.err;
}

TEST_F(CompileCommand, ASetTooLargeForTheFormatIsAnError) {
    // Distinct from-UCS rows for every high byte (1 KiB each in a multi-byte table) and distinct
    // trie nodes for 126 lead bytes need more than the 256 KiB that row numbers reach.
    std::string text = "<uconv_class> \"MBCS\"\n<mb_cur_max> 2\nCHARMAP\n";
    char line[64];
    for (unsigned h = 0; h < 256; ++h) {
        // Surrogates are not characters and cannot be mapped. Without these 8 high bytes 248 rows
        // remain, or 248 KiB, so the trie nodes must supply the rest that passes the limit.
        if (h >= 0xD8 && h <= 0xDF) continue;
        // Each row holds one mapping, and its column moves with the high byte: U+4E4F for 0x4E,
        // U+4F50 for 0x4F. No two rows are equal, so storing equal rows only once would save
        // nothing. For 0xFF the mask wraps to U+FF00.
        std::snprintf(line, sizeof line, "<U%02X%02X> \\x41 |1\n", h, (h + 1) & 0xFF);
        text += line;
    }
    for (unsigned l = 0x81; l <= 0xFE; ++l) {
        for (unsigned t = 0x01; t <= 0x80; ++t) {
            // All 128 second bytes of one lead byte go to the same character, U+4E81 for 0x81, and
            // the next lead byte has another, so no two nodes are equal. Flag 3 allows many
            // sequences for one character, as none of them claims the way from UCS.
            std::snprintf(line, sizeof line, "<U%04X> \\x%02X\\x%02X |3\n", 0x4E00 + l, l, t);
            text += line;
        }
    }
    text += "END CHARMAP\n";
    write_whole_file(path("big.ucm"), text);
    // The type is forced because the 1 KiB rows that the size rests on belong to the multi-byte
    // layout.
    program_result r = run_tool({"compile", path("big.ucm"), "-o", path("big"), "--type", "mbcs"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("big.ucm: code set too large for the table format"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("big")));
}

TEST_F(CompileCommand, OptionsAndReportOfLeftOutLines) {
    // --type and --subchar replace what the source says.
    write_whole_file(path("dbcs.ucm"), FIXTURES[1].text);
    // The substitution may be given as plain hexadecimal digits as well as with \x before each
    // byte. The source itself names \xFC\xFC, so finding 8140 in the table shows that the option
    // won.
    ASSERT_EQ(run_tool({"compile", path("dbcs.ucm"), "-o", path("m"), "--type", "mbcs", "--subchar", "8140"}).exit_code,
              0);
    bytes image = read_bytes(path("m"));
    // The accessors below read from the header without knowing the size of the image, so a short
    // file has to stop the test first.
    ASSERT_GE(image.size(), dadeze::HEADER_SIZE);
    EXPECT_EQ(dadeze::table_type(image.data()), dadeze::TABLE_MBCS);
    // Reading the field as a C string checks its end too: a zero byte must follow the two bytes of
    // the substitution.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(dadeze::default_subchar(image.data()))), "\x81\x40");

    // Lines beyond the BMP are reported on stderr; the table is still written.
    write_whole_file(path("wide.ucm"),
                     "<uconv_class> \"MBCS\"\nCHARMAP\n<U0041> \\x41 |0\n<U20000> \\x95\\x32\\x82\\x36 |0\n"
                     "END CHARMAP\n");
    program_result r = run_tool({"compile", path("wide.ucm"), "-o", path("w")});
    // Leaving out mappings is a report and not a failure, so the status stays 0 and the message is
    // looked for on the error stream.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("1 beyond the BMP (the first at line 4)"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(path("w")));

    // So are the mappings that ICU has and a table cannot hold; ICU's subchar becomes the default.
    r = run_tool({"compile", "--from-icu", "ibm-1390_P110-2003", "-o", path("icu")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("icu:ibm-1390_P110-2003: left out mappings that a UCS-2 table cannot hold: 303 beyond the "
                         "BMP, 25 of several code points"),
              std::string::npos)
        << r.err;
    image = read_bytes(path("icu"));
    ASSERT_GE(image.size(), dadeze::HEADER_SIZE);
    EXPECT_EQ(dadeze::table_type(image.data()), dadeze::TABLE_SOSI);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(dadeze::default_subchar(image.data()))), "\xFE\xFE");
    r = run_tool({"compile", "--from-icu", "UTF-8", "-o", path("utf8")});
    // A code set without a mapping table to read is a source problem like any other: status 1, a
    // message, and no output file.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("icu:UTF-8: ICU converts this code set by an algorithm"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("utf8")));

    // The same set read from the system iconv and from glibc's charmap converts alike.
    std::string charmap = std::string(DADEZE_CHARMAP_DIR) + "/KOI8-R.gz";
    // Skipping leaves the test at this point, so everything that does not need the charmap stands
    // above. A check added below would not run on machines without the file.
    if (!fs::exists(charmap)) GTEST_SKIP() << "no charmap " << charmap << " on this machine";
    ASSERT_EQ(run_tool({"compile", "--from-iconv", "KOI8-R", "-o", path("k1")}).exit_code, 0);
    ASSERT_EQ(run_tool({"compile", charmap, "-o", path("k2")}).exit_code, 0);
    std::string a = conversions(read_bytes(path("k1"))), b = conversions(read_bytes(path("k2")));
    // iconv's table names U+001A as its default substitution; the charmap names none.
    a = a.substr(a.find('\n'));
    b = b.substr(b.find('\n'));
    EXPECT_EQ(a, b) << first_difference(a, b);
}

// Every reader reports what it leaves out on one line, and the mappings of each direction with
// their one-way counts as `info` shows them for the table written.
TEST_F(CompileCommand, EveryReaderReportsWhatItLeavesOut) {
    write_whole_file(path("wide.ucm"),
                     "<uconv_class> \"MBCS\"\nCHARMAP\n<U0041> \\x41 |0\n<U00C0> \\x41 |1\n"
                     "<U20000> \\x95\\x32\\x82\\x36 |0\n<U0041><U0300> \\x42 |0\nEND CHARMAP\n");
    write_whole_file(path("wide.cm"),
                     "<escape_char> /\nCHARMAP\n<U0041> /x41\n<U0042> /x42\n%IRREVERSIBLE%<U0043> /x43\n"
                     "<U00010000> /x44\nEND CHARMAP\n");
    dadeze::sources::source_code_set hkscs;
    std::string error;
    // The count beyond the BMP depends on the iconv of the machine, so it is read here through the
    // same reader that the tool uses and not written down as a fixed number.
    ASSERT_TRUE(dadeze::sources::read_iconv_source("BIG5-HKSCS", std::nullopt, &hkscs, &error)) << error;
    const struct {
        // The source stands as separate arguments, since it is either one path or an option with
        // its value.
        std::vector<std::string> source;
        // An empty text for the directions means that the counts are not fixed for this source;
        // they are then only compared with those of "info". In the first case U+0041 and U+00C0
        // both go to 0x41, which makes 2 mappings from UCS, one of them one-way, and a single one
        // back.
        std::string left_out, directions;
    } cases[] = {
        {{path("wide.ucm")},
         path("wide.ucm") + ": left out mappings that a UCS-2 table cannot hold: 1 beyond the BMP, 1 of several code "
                            "points (the first at line 5)",
         "from UCS:     2 mappings (1 one-way)\nto UCS:       1 mappings (0 one-way)\n"},
        {{path("wide.cm")},
         path("wide.cm") + ": left out mappings that a UCS-2 table cannot hold: 1 beyond the BMP (the first at line 6)",
         "from UCS:     2 mappings (0 one-way)\nto UCS:       3 mappings (1 one-way)\n"},
        {{"--from-iconv", "BIG5-HKSCS"},
         "iconv:BIG5-HKSCS: left out mappings that a UCS-2 table cannot hold: " + std::to_string(hkscs.beyond_bmp) +
             " beyond the BMP, 4 of several code points",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source.back());
        std::vector<std::string> args = {"compile"};
        args.insert(args.end(), c.source.begin(), c.source.end());
        args.insert(args.end(), {"-o", path("t")});
        program_result compiled = run_tool(args);
        ASSERT_EQ(compiled.exit_code, 0) << compiled.err;
        // The whole error stream is compared, so a second message, or a report split over two
        // lines, fails as well.
        EXPECT_EQ(compiled.err, "dadeze compile: " + c.left_out + "\n");
        program_result info = run_tool({"info", path("t")});
        ASSERT_EQ(info.exit_code, 0) << info.err;
        // The first line of the output is cut off; the lines on the two directions follow it and
        // must appear word for word in what "info" prints.
        std::string directions = compiled.out.substr(compiled.out.find('\n') + 1);
        // An empty text would be found in any output, so this makes sure that there is something
        // to compare below.
        EXPECT_NE(directions.find("one-way"), std::string::npos) << compiled.out;
        EXPECT_NE(info.out.find(directions), std::string::npos) << "compile:\n"
                                                                << compiled.out << "info:\n"
                                                                << info.out;
        if (!c.directions.empty()) {
            EXPECT_EQ(directions, c.directions);
        }
    }
}

TEST_F(CompileCommand, InfoDescribesAndChecksATable) {
    write_whole_file(path("dbcs.ucm"), FIXTURES[1].text);
    ASSERT_EQ(run_tool({"compile", path("dbcs.ucm"), "-o", path("t")}).exit_code, 0);
    program_result r = run_tool({"info", path("t")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string size = std::to_string(fs::file_size(path("t")));
    // The size of the derived tables is worked out from the image that was just written, so the
    // test does not break when the layout changes.
    std::string derived = std::to_string(dadeze::derived_tables_size(read_bytes(path("t")).data()));
    // The counts follow from the fixture. All lines but the one with flag 3 go from UCS, which
    // gives 6, and two of them have flag 1. All but those two go to UCS, which gives 5, and U+301C
    // is the one-way mapping there.
    for (const std::string &line :
         {std::string("type:         double-byte (2)"), "size:         " + size + " bytes",
          "derived:      " + derived + " bytes of engine tables", std::string("subchar:      \\xFC\\xFC"),
          std::string("from UCS:     6 mappings (2 one-way)"), std::string("to UCS:       5 mappings (1 one-way)"),
          std::string("load check:   passed")})
        EXPECT_NE(r.out.find(line), std::string::npos) << "missing '" << line << "' in\n" << r.out;

    // A table the module would refuse: a from-UCS row beyond the image, and a short file.
    bytes image = read_bytes(path("t"));
    // The row numbers take two bytes each and are indexed by the high byte of the character, so
    // this changes the row of U+30xx. The number 0xFFFF lies far beyond the end of this small
    // image.
    dadeze::write_u16(image.data() + dadeze::OFF_FROM_UCS_ROWS + 2 * 0x30, 0xFFFF);
    dadeze::testing::temp_table_dir bad;
    bad.write_file("rows", image);
    bad.write_file("short", bytes(image.begin(), image.begin() + 100));
    for (const char *name : {"rows", "short"}) {
        SCOPED_TRACE(name);
        // A failed load check is still a report on standard output, so scripts have to go by the
        // exit status.
        r = run_tool({"info", bad.table_path(name)});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find("load check:   FAILED"), std::string::npos) << r.out;
        r = run_tool({"dump", bad.table_path(name)});
        EXPECT_EQ(r.exit_code, 1);
        // A refused table must not leave half a dump on standard output, where it could be
        // redirected into a file and taken for a source.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

}  // namespace

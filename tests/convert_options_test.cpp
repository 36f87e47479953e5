// dadeze convert's -c, --replacement, --quiet and --strip-bom, dadeze --version, and the
// messages that name the refused bytes, explain a table that cannot substitute and cut a long
// source line, run as a user runs them on the bundled tables.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/table_files.h"
#include "tables/table_format.h"

namespace {

using dadeze::testing::program_result;
using dadeze::testing::program_run;
using dadeze::testing::run_program;
using dadeze::testing::temp_table_dir;

// Converts `input` (written to a file) with the bundled tables, or those of `locpath`.
program_result convert(const std::vector<std::string> &options, const std::string &input,
                       const std::string &locpath = {}) {
    // A fresh scratch directory for every call, so no run sees the input of another.
    temp_table_dir scratch;
    const std::string in = scratch.root() + "/in";
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file closed before the tool opens it. Binary mode and the string's own length keep
    // line feeds and NUL bytes as given.
    std::ofstream(in, std::ios::binary) << input;
    program_run r;
    r.argv = {DADEZE_TOOL_PATH, "convert"};
    r.argv.insert(r.argv.end(), options.begin(), options.end());
    // The path goes in last, after every option with its value, so a case lists only options and
    // must not end with one that still waits for its value.
    r.argv.push_back(in);
    // No locpath gives nullopt rather than an empty string, because an empty value is still a
    // value. The version test below sets nullopt the same way and expects the tool to report that
    // LOCPATH was not set.
    if (locpath.empty()) r.env["LOCPATH"] = std::nullopt;
    else r.env["LOCPATH"] = locpath;
    r.timeout_seconds = 20;
    return run_program(r);
}

// Each case pins the converted bytes, the whole of stderr and the exit code together. In the
// stateful case, 62 is the "a", 0E shifts to double-byte mode, 42 6F is the replacement U+FF1F and
// 0F shifts back, so the substitute brings its own shift bytes. With --strip-bom only a mark at
// the start goes: the second EF BB BF, after the "a", comes out as FF FE.
TEST(ConvertOptions, DropReplaceAndStripAsDocumented) {
    const struct {
        const char *what;
        std::vector<std::string> options;
        // Strings rather than char pointers, since UTF-16LE output holds NUL bytes; those cases
        // pass an explicit length, without which the text would end at the first NUL. Literals are
        // split after an escape such as \xAC because a following "b" would be read as one more hex
        // digit.
        std::string input, output, err;
        // Every case here ends with 0: a dropped or replaced character is reported on stderr but
        // does not make the run fail.
        int exit_code;
    } cases[] = {
        {"-c drops what the output cannot hold and exits 0, as iconv -c",
         {"-c", "-f", "UTF-8", "-t", "ISO-8859-1"},
         "a\xE2\x82\xAC"
         "b",
         "ab",
         "dadeze convert: 1 character dropped that could not be converted\n",
         0},
        {"-c drops a damaged lead byte (the space after it stays) and a byte that starts none",
         {"-c", "-f", "CP932", "-t", "UTF-8"},
         "a\x81\x20"
         "b\xFF",
         "a b",
         "dadeze convert: 2 characters dropped that could not be converted\n",
         0},
        {"-c drops malformed UTF-8 a byte at a time",
         {"-c", "-f", "UTF-8", "-t", "UTF-16LE"},
         "\xC3(",
         std::string("(\0", 2),
         "dadeze convert: 1 character dropped that could not be converted\n",
         0},
        {"--quiet: no count",
         {"-c", "--quiet", "-f", "UTF-8", "-t", "ISO-8859-1"},
         "a\xE2\x82\xAC"
         "b",
         "ab",
         "",
         0},
        {"--replacement on output",
         {"--replacement", "?", "-f", "UTF-8", "-t", "ISO-8859-1"},
         "a\xE2\x82\xAC"
         "b",
         "a?b",
         "dadeze convert: 1 substitution\n",
         0},
        {"--replacement on input, also for a lead byte at the end",
         {"--replacement=?", "-f", "CP932", "-t", "UTF-8"},
         "a\x81\x20"
         "b\xFF",
         "a? b?",
         "dadeze convert: 2 substitutions\n",
         0},
        {"--replacement of a double-byte character into a stateful set",
         {"--replacement", "\xEF\xBC\x9F", "--quiet", "-f", "UTF-8", "-t", "CP930"},
         "a\xE2\x82\xAC",
         "\x62\x0E\x42\x6F\x0F",
         "",
         0},
        {"--strip-bom drops the mark of UTF-8 input",
         {"--strip-bom", "-f", "UTF-8", "-t", "UTF-16LE"},
         "\xEF\xBB\xBF"
         "a\xEF\xBB\xBF",
         std::string("a\0\xFF\xFE", 4),
         "",
         0},
        {"without it the mark stays, as iconv keeps it",
         {"-f", "UTF-8", "-t", "UTF-16LE"},
         "\xEF\xBB\xBF"
         "a",
         std::string("\xFF\xFE"
                     "a\0",
                     4),
         "",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        program_result r = convert(c.options, c.input);
        // EXPECT, not ASSERT, so a wrong exit code still lets the output and the message be
        // compared for the same case.
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, c.output);
        // An exact match, so an empty err demands silence, and the singular and plural forms of
        // the count are both held to.
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(ConvertOptions, ReplacementsThatCannotServeAreUsageErrors) {
    const struct {
        const char *what;
        std::vector<std::string> options;
        const char *message;
    } cases[] = {
        {"two bytes for a single-byte set",
         {"--replacement", "??", "-f", "UTF-8", "-t", "ISO-8859-1"},
         "it is the bytes 3F 3F in ISO-8859-1, and a single-byte table takes a substitute of one byte"},
        {"no mapping in the set",
         {"--replacement", "\xE2\x82\xAC", "-f", "UTF-8", "-t", "ISO-8859-1"},
         "some of it has no mapping in ISO-8859-1"},
        {"with a subchar= of its own",
         {"--replacement", "?", "-f", "UTF-8", "-t", "ISO-8859-1@subchar=x"},
         "both set the substitute"},
        {"with -c", {"--replacement", "?", "-c", "-f", "UTF-8", "-t", "ISO-8859-1"}, "-c drops what"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The input "a" has a mapping in ISO-8859-1 and would never need a substitute, so the
        // refusal has to come from the options and not from the text.
        program_result r = convert(c.options, "a");
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Nothing may reach the output once the options are refused.
        EXPECT_EQ(r.out, "");
    }
}

// Offsets count input bytes from 0: in "ab" 85 40 the refused character starts at 2 and both its
// bytes are named. In C1 0F the C1 is a complete character, so the SI is reported at 1.
TEST(ConvertOptions, DecodeErrorsNameTheBytes) {
    const struct {
        std::vector<std::string> options;
        std::string input;
        // Looked for inside stderr, so text around it may change. Where it ends in a line feed,
        // nothing may follow the named byte on that line.
        const char *message;
    } cases[] = {
        {{"-f", "CP932", "-t", "UTF-8"}, "ab\x85\x40", "input at byte offset 2 (bytes 85 40)"},
        // A lead byte before a byte that ends no pair is a character of one byte.
        {{"-f", "CP932", "-t", "UTF-8"}, "ab\x81\x20", "input at byte offset 2 (byte 81)\n"},
        {{"-f", "EUC-JP", "-t", "UTF-8"},
         "A\xFF",
         "a byte that starts no character of EUC-JP at byte offset 1 (byte FF)"},
        {{"-f", "CP930", "-t", "UTF-8"}, "\xC1\x0F", "SI in single-byte mode of CP930 (-s drops it) at byte offset 1"},
        {{"-f", "UTF-8", "-t", "UTF-16LE"}, "a\xFF", "invalid UTF-8 input at byte offset 1 (byte FF)"},
        {{"-f", "CP932", "-t", "UTF-8"}, "a\x81", "at end of input at byte offset 1 (byte 81)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        program_result r = convert(c.options, c.input);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A table with no default substitution bytes and no mapping of U+001A cannot substitute; -s
// says so, and does not blame modifiers the user never gave.
TEST(ConvertOptions, SubstitutionWithoutUsableBytesIsExplained) {
    // This directory stands in for the bundled tables: its root is handed to convert as LOCPATH.
    temp_table_dir dir;
    dadeze::build::code_set_description d;
    d.table_type = dadeze::TABLE_SBCS;
    // Maps 0x20 to 0x7E to themselves, 95 characters. The control characters stay out, which
    // leaves U+001A without a mapping, while "a" and "?" have one.
    for (unsigned b = 0x20; b < 0x7F; ++b)
        d.mappings.push_back({{static_cast<unsigned char>(b)}, static_cast<uint16_t>(b)});
    dir.write_table("NOSUB", d);
    program_result r = convert({"-s", "-f", "UTF-8", "-t", "NOSUB"}, "a", dir.root());
    // The "a" is mapped, yet the run must fail: asking for -s on such a table is the error,
    // whether or not the text needs a substitute.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("the table has no substitution bytes it can use (it names none, and U+001A"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("modifiers"), std::string::npos) << r.err;
    // --replacement gives it some.
    r = convert({"--replacement", "?", "-f", "UTF-8", "-t", "NOSUB"}, "a\xC3\xA9", dir.root());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // U+00E9, sent as C3 A9, has no mapping and turns into a single 3F.
    EXPECT_EQ(r.out, "a?");
}

TEST(ToolMessages, VersionAndLongSourceLines) {
    program_run version;
    version.argv = {DADEZE_TOOL_PATH, "--version"};
    // Must be unset here, because one of the expected lines says that LOCPATH was not set.
    version.env["LOCPATH"] = std::nullopt;
    version.timeout_seconds = 30;
    program_result r = run_program(version);
    EXPECT_EQ(r.exit_code, 0);
    // Each piece is searched for on its own, so their order in the output is not checked.
    for (const char *line :
         {"dadeze 1.", "descriptor version 0x34000001", "tables:", "(bundled; LOCPATH was not set)", "default dir:"})
        EXPECT_NE(r.out.find(line), std::string::npos) << "'" << line << "' missing from:\n" << r.out;

    // A 10 MB line is cut in the message to its start and its length.
    temp_table_dir dir;
    const std::string source = dir.root() + "/long.ucm";
    // The long line is the third, hence "long.ucm:3: " below. Its length is 8 characters for
    // "<U0041> " plus 10,000,000, which gives the 10000008 expected in the message.
    std::ofstream(source) << "<uconv_class> \"SBCS\"\nCHARMAP\n<U0041> " << std::string(10'000'000, 'x') << "\n";
    program_run compile;
    compile.argv = {DADEZE_TOOL_PATH, "compile", source, "-o", dir.root() + "/t"};
    compile.timeout_seconds = 30;
    r = run_program(compile);
    EXPECT_EQ(r.exit_code, 1);
    // On failure only the first 400 bytes are printed; otherwise a message that was not cut would
    // put all 10 MB into the test log.
    EXPECT_LT(r.err.size(), 400u) << r.err.substr(0, 400);
    EXPECT_NE(r.err.find("long.ucm:3: "), std::string::npos) << r.err.substr(0, 400);
    EXPECT_NE(r.err.find("... (10000008 characters)"), std::string::npos) << r.err.substr(0, 400);
}

}  // namespace

// Damaged input costs only the damaged character: -s, -c and --replacement read on after it with
// the byte that could not continue it, whatever the read size; only a character cut off at the
// very end still stops.
TEST(ConvertOptions, DamagedInputNeverCostsTheTextAfterIt) {
    // Read in order: C1 is "A", 0E starts double-byte mode, 45 62 is U+65E5, and the next 45 has
    // lost its second byte. The 0F cannot continue it, so only the 45 is damaged and the 0F still
    // ends the mode. C1 C2 C3 25 C4 C5 25 then reads as "ABC" and "DE", each with its line feed.
    const std::string cp930 = "\xC1\x0E\x45\x62\x45\x0F\xC1\xC2\xC3\x25\xC4\xC5\x25";
    const struct {
        const char *what;
        std::vector<std::string> options;
        std::string input;
        std::string output;
        // With redundant shift bytes the count rises although no substitute is written: in C1 0F
        // 0E 45 62 0E 0F C1 the first 0F and the second 0E change no mode, which makes 2.
        std::string err;
        int exit_code;
    } cases[] = {
        {"a stray lead byte keeps the line feed after it",
         {"-s", "-f", "CP932", "-t", "UTF-8"},
         "abc\x81\ndef\n",
         "abc\xEF\xBF\xBD\ndef\n",
         "dadeze convert: 1 substitution\n",
         0},
        {"an odd double-byte run keeps the SI and the lines after it",
         {"-s", "-f", "CP930", "-t", "UTF-8"},
         cp930,
         "A\xE6\x97\xA5\xEF\xBF\xBD"
         "ABC\nDE\n",
         "dadeze convert: 1 substitution\n",
         0},
        {"a byte that starts no character",
         {"-s", "-f", "EUC-JP", "-t", "UTF-8"},
         "A\xFF"
         "B",
         "A\xEF\xBF\xBD"
         "B",
         "dadeze convert: 1 substitution\n",
         0},
        {"into a code set, the output table's own substitution",
         {"-s", "-f", "CP932", "-t", "CP037"},
         "abc\x81\n",
         "\x81\x82\x83\x3F\x25",
         "dadeze convert: 1 substitution\n",
         0},
        {"-c drops the same span",
         {"-c", "-f", "CP930", "-t", "UTF-8"},
         cp930,
         "A\xE6\x97\xA5"
         "ABC\nDE\n",
         "dadeze convert: 1 character dropped that could not be converted\n",
         0},
        {"--replacement writes its text for it",
         {"--replacement", "?", "-f", "CP932", "-t", "UTF-8"},
         "abc\x81\ndef\n",
         "abc?\ndef\n",
         "dadeze convert: 1 substitution\n",
         0},
        {"redundant SO and SI are dropped and counted",
         {"-s", "-f", "CP930", "-t", "UTF-8"},
         "\xC1\x0F\x0E\x45\x62\x0E\x0F\xC1",
         "A\xE6\x97\xA5"
         "A",
         "dadeze convert: 2 substitutions\n",
         0},
        {"a character cut off at the very end still stops",
         {"-s", "-f", "CP932", "-t", "UTF-8"},
         "abc\x81",
         "abc",
         "dadeze convert: 0 substitutions\n",
         1},
    };
    // Eight cases at five read sizes make 40 runs of the tool. At 1048576 the whole input fits one
    // read; at 1 a lead byte arrives without the byte that decides whether it is damaged, and the
    // result has to be the same.
    for (const auto &c : cases) {
        // Every read size, so that the damaged character and what follows it fall on a boundary.
        for (const char *buffer : {"1048576", "1", "2", "3", "5"}) {
            SCOPED_TRACE(std::string(c.what) + ", --buffer-size " + buffer);
            // A copy, so that the size added for one run does not pile up in the case for the
            // next.
            std::vector<std::string> options = c.options;
            options.insert(options.end(), {"--buffer-size", buffer});
            program_result r = convert(options, c.input);
            EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
            // Checked for the failing case too: the "abc" before the cut-off character must have
            // been written although the run exits with 1.
            EXPECT_EQ(r.out, c.output);
            if (c.exit_code == 0) {
                EXPECT_EQ(r.err, c.err);
            } else {
                // A run that stops may print more than the count, so the count is only searched
                // for. It is 0 there because the unfinished 81 is not replaced.
                EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            }
        }
    }
}

// The offset named for a character the output cannot take is where that character starts,
// whatever the read size and wherever a batch begins: not at an SO or a byte-order mark before it.
TEST(ConvertOptions, OffsetsDoNotDependOnReadSizes) {
    const struct {
        const char *from, *to;
        // In the first input the SO sits at 32768 and the pair 45 62 at 32769. In the second, SO,
        // SI and SO fill 70000 to 70002, so the pair starts at 70003. In the third, FF FE takes 0
        // and 1, and AC 20, U+20AC, starts at 2.
        std::string input;
        const char *offset;
    } cases[] = {
        {"CP930", "CP037", std::string(32768, '\xC1') + "\x0E\x45\x62\x0F", "at byte offset 32769"},
        {"CP930", "CP037", std::string(70000, '\xC1') + "\x0E\x0F\x0E\x45\x62\x0F", "at byte offset 70003"},
        {"UTF-16", "ISO-8859-1", "\xFF\xFE\xAC\x20", "at byte offset 2"},
    };
    for (const auto &c : cases) {
        // 32768 ends a read just before the SO of the first input and 32769 just after it; 70000
        // does the former for the second input. The small sizes split the pairs and the byte-order
        // mark.
        for (const char *buffer : {"1", "2", "3", "5", "1000", "32767", "32768", "32769", "65536", "70000"}) {
            SCOPED_TRACE(std::string(c.from) + " --buffer-size " + buffer);
            program_result r = convert({"-f", c.from, "-t", c.to, "--buffer-size", buffer}, c.input);
            // No -s, -c or --replacement is given, so the first character without a mapping ends
            // the run.
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE(r.err.find(c.offset), std::string::npos) << r.err;
        }
    }
}

// Values out of range or out of place are usage errors, with exit code 2. The size asked for is 2
// to the power 30, above the limit of 2 to the power 24, and CP037 input is not Unicode, so there
// is no mark to strip.
TEST(ConvertOptions, OptionsThatCannotServeSayWhy) {
    const struct {
        std::vector<std::string> options;
        const char *message;
    } cases[] = {
        {{"--buffer-size", "1073741824", "-f", "CP037", "-t", "UTF-8"}, "from 1 to 16777216 (16 MiB)"},
        {{"--strip-bom", "-f", "CP037", "-t", "UTF-8"}, "--strip-bom applies to Unicode input"},
        // A long replacement is measured in full, not cut by a fixed buffer.
        {{"--replacement", std::string(100, '?'), "-f", "UTF-8", "-t", "CP037"},
         "and a single-byte table takes a substitute of one byte"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        program_result r = convert(c.options, "a");
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

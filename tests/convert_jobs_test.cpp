// dadeze convert --jobs: a file of a few MiB converted in pieces on four workers gives the bytes,
// the counts and the first failure of --jobs 1, for each way of cutting; a file that cannot be cut
// is converted in one piece and, with --jobs given, that is said once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/table_files.h"

namespace {

using dadeze::testing::program_result;
using dadeze::testing::program_run;
using dadeze::testing::read_whole_file;
using dadeze::testing::run_program;
using dadeze::testing::temp_table_dir;
using dadeze::testing::write_whole_file;

// Equals 4 * 2^20 = 4194304 bytes. The first two tests assert that each case's input is at least
// this long, because a shorter file is converted in one piece and would exercise no cutting.
constexpr size_t CUT_SIZE = size_t{4} << 20;  // the tool cuts files from this size on

// The tool's convert with `args`; standard input from `piped` through a pipe when it is given.
program_result tool(const std::vector<std::string> &args, const std::string &piped = {}) {
    program_run r;
    r.argv = {DADEZE_TOOL_PATH, "convert"};
    // The shell takes the tool's path as $0 and the piped file as $1. The script saves $1 in f and
    // shifts it away, so "$@" holds just the arguments appended below. The tool is the last
    // command of the pipeline, so the shell's exit status is the tool's.
    if (!piped.empty())
        r.argv = {"/bin/sh", "-c", "f=$1; shift; cat \"$f\" | \"$0\" convert \"$@\"", DADEZE_TOOL_PATH, piped};
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    r.env["LOCPATH"] = std::nullopt;
    r.timeout_seconds = 60;
    return run_program(r);
}

// Puts `more` in front and works on its own copy of `args`. The input file therefore stays the
// last argument, which the tests rely on when they read args.back() to check its size.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more) {
    args.insert(args.begin(), more.begin(), more.end());
    return args;
}

// Lines of Japanese text that CP932, EUC-JP and CP930 all hold, up to 39 characters each.
std::string japanese_lines(size_t bytes, unsigned seed) {
    static const char *const characters[] = {"日", "本", "語", "東", "京", "都", "千", "代", "田", "区",
                                             "カ", "タ", "ナ", "ひ", "ら", "が", "な", "ｶ",  "ﾀ",  "ﾅ",
                                             " ",  "A",  "b",  "Z",  "0",  "9",  "、", "。", "　"};
    // The standard fixes the sequence of mt19937 for a given seed, and the draws are reduced with
    // % instead of a library-dependent distribution, so the text is the same on each run and each
    // standard library.
    std::mt19937 rnd(seed);
    std::string s;
    while (s.size() < bytes) {
        // Gives 0 to 39, so empty lines occur too. The size is tested between lines only: the
        // result ends with a whole line and may run a little past `bytes`.
        const size_t n = rnd() % 40;
        for (size_t i = 0; i < n; ++i) s += characters[rnd() % std::size(characters)];
        s += '\n';
    }
    return s;
}

// Inserts `damage` at line starts every `step` bytes or so (even offsets for UTF-16).
std::string sprinkled(std::string text, const std::string &line_end, const std::string &damage, size_t step) {
    for (size_t at = step; at < text.size(); at += step + damage.size()) {
        // In UTF-16LE the bytes 0A 00 can also match at an odd offset, as the high byte of one
        // unit followed by the low byte of the next. Such a match is no line feed, and inserting
        // there would split a unit, so the search goes on to an even offset.
        size_t line = text.find(line_end, at);
        while (line != std::string::npos && line_end.size() == 2 && line % 2 != 0) line = text.find(line_end, line + 1);
        if (line == std::string::npos) break;
        text.insert(line + line_end.size(), damage);
        // Continuing from the line end found, plus the damage's own size, keeps the search from
        // matching a line feed inside the damage. With step 37000, 3 bytes of damage and a line
        // feed at 37010, the damage fills 37011 to 37013 and the next search starts at 74013.
        at = line;
    }
    return text;
}

// Each RDW record's data, as (offset, size).
std::vector<std::pair<size_t, size_t>> rdw_records(const std::string &bytes) {
    std::vector<std::pair<size_t, size_t>> records;
    for (size_t at = 0; at + 4 <= bytes.size();) {
        // The length is big-endian and includes the 4-byte header: 00 54 gives 84, so the data is
        // 80 bytes at offset 4 and the next header is at 84. The casts stop bytes from 80 up being
        // sign-extended where char is signed. Lengths must be at least 4, or the subtraction below
        // wraps, and a length of 0 would never advance.
        const size_t length = static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]);
        records.emplace_back(at + 4, length - 4);
        at += length;
    }
    return records;
}

// CP930 bytes that -s repairs: a redundant SO inside a double-byte run.
const std::string REDUNDANT_SO = "\x0E\x45\x62\x0E\x45\x62\x0F";

// Holds one directory of converted files for the whole suite, since making them takes several
// conversions of megabytes. Tests read the text.* files and write their altered copies under other
// names, so no test depends on another having run.
class ConvertJobs : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new temp_table_dir;
        // Makes 6758400 bytes or slightly more. The surplus over CUT_SIZE is needed because the
        // three-byte characters used here shrink to two bytes or one in CP932 and EUC-JP, and the
        // files made from this text must still be large enough to cut.
        const std::string text = japanese_lines(6600u << 10, 7);
        write_whole_file(path("text.utf8"), text);
        std::mt19937 rnd(11);
        std::string random_bytes(CUT_SIZE + 300000, '\0');
        // Keeps the low eight bits of each draw, so the file can hold any byte value, line feeds
        // and zeros included.
        for (char &b : random_bytes) b = static_cast<char>(rnd());
        write_whole_file(path("random.cp037"), random_bytes);
        const struct {
            const char *name;
            std::vector<std::string> args;
        } made[] = {
            {"text.cp932", {"-t", "CP932"}},
            {"text.eucjp", {"-t", "EUC-JP"}},
            {"text.utf16le", {"-t", "UTF-16LE"}},
            {"text.cp930", {"-t", "CP930"}},
            {"text.fb80", {"-t", "CP930", "--to-records", "fixed:80", "--cut-long"}},
            {"text.rdw", {"-t", "CP930", "--to-records", "rdw"}},
        };
        for (const auto &m : made) {
            // The sources are made with one worker, so that they don't depend on the cutting under
            // test. The input path is added after the options.
            std::vector<std::string> args = with(m.args, {"--jobs", "1", "-f", "UTF-8", "-o", path(m.name)});
            args.push_back(path("text.utf8"));
            const program_result r = tool(args);
            ASSERT_EQ(r.exit_code, 0) << m.name << ": " << r.err;
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::string path(const std::string &name) { return dir->root() + "/" + name; }
    // Returns the path it wrote, so a case table can create its input in the middle of an argument
    // list.
    static std::string file_with(const std::string &name, const std::string &bytes) {
        write_whole_file(path(name), bytes);
        return path(name);
    }
    static std::string bytes_of(const std::string &name) { return read_whole_file(path(name)); }

    // `args` with --jobs 1, then with --jobs 4 and a small buffer (many pieces): the same exit
    // status, output and standard error. The second run gives no "one piece" message, so the file
    // was cut.
    static void expect_same_in_pieces(const std::vector<std::string> &args) {
        const program_result one = tool(with(args, {"--jobs", "1"}));
        const program_result four = tool(with(args, {"--jobs", "4", "--buffer-size", "5000"}));
        EXPECT_EQ(four.exit_code, one.exit_code);
        EXPECT_EQ(four.err, one.err);
        EXPECT_EQ(four.out.size(), one.out.size());
        // Compares with EXPECT_TRUE so that a failure prints an offset and not megabytes of
        // output. The mismatch call is given both ends: if one output is a prefix of the other,
        // the offset reported is the shorter one's length.
        EXPECT_TRUE(four.out == one.out)
            << "outputs differ from byte "
            << std::distance(four.out.begin(),
                             std::mismatch(four.out.begin(), four.out.end(), one.out.begin(), one.out.end()).first);
    }

    // Valid only between SetUpTestSuite and TearDownTestSuite, and path() dereferences it, so
    // paths can't be built in static initialisers.
    static temp_table_dir *dir;
};

temp_table_dir *ConvertJobs::dir = nullptr;

TEST_F(ConvertJobs, EveryCutRuleGivesTheBytesAndCountsOfOnePiece) {
    // Damage every 37 KiB or so, so that most pieces substitute something.
    const std::string cp932 = file_with("s.cp932", sprinkled(bytes_of("text.cp932"), "\n", "\xFF\x81\n", 37000));
    const std::string eucjp = file_with("s.eucjp", sprinkled(bytes_of("text.eucjp"), "\n", "\xFF\x8F\xA1\n", 37000));
    const std::string utf8 = file_with("s.utf8", sprinkled(bytes_of("text.utf8"), "\n", "\xC3\n\xE9\xE3\x81\n", 37000));
    // Lone surrogates, then a run of characters beyond U+FFFF (each one substitution), so that
    // some cuts fall inside the run.
    std::string beyond = std::string("\x00\xD8\x41\x00\x00\xDC", 6);
    // Each turn appends the pair D83D DE00, which is U+1F600. The lone surrogates before the run
    // have an A between them, or D800 and DC00 would form a pair. In all 6 + 500 * 4 = 2006 bytes
    // are inserted, an even number, so the units after them stay aligned.
    for (int n = 0; n < 500; ++n) beyond += std::string("\x3D\xD8\x00\xDE", 4);
    const std::string utf16 =
        file_with("s.utf16le", sprinkled(bytes_of("text.utf16le"), std::string("\n\0", 2), beyond, 37000));
    std::string fixed = bytes_of("text.fb80");
    // Hits the start of records 7, 438, 869 and so on. Seven bytes replace seven, so no record
    // boundary moves.
    for (size_t at = 80 * 7; at + 80 <= fixed.size(); at += 80 * 431)
        fixed.replace(at, REDUNDANT_SO.size(), REDUNDANT_SO);
    std::string rdw = bytes_of("text.rdw");
    size_t k = 0;
    // The size test comes first, so k counts only records with room for the seven bytes, and every
    // 331st of those is damaged. Replacing in place leaves the headers and the offsets already
    // collected correct.
    for (const auto &[at, size] : rdw_records(rdw))
        if (size >= REDUNDANT_SO.size() && ++k % 331 == 0) rdw.replace(at, REDUNDANT_SO.size(), REDUNDANT_SO);
    const struct {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"single-byte: any byte (output substituted by CP932)",
         {"-s", "-f", "CP037", "-t", "CP932", path("random.cp037")}},
        {"UTF-8: between characters", {"-s", "-f", "UTF-8", "-t", "CP932", utf8}},
        {"UTF-8 to UTF-16LE, dropping", {"-c", "-f", "UTF-8", "-t", "UTF-16LE", utf8}},
        {"CP932: after a line feed", {"-s", "-f", "CP932", "-t", "UTF-8", cp932}},
        {"EUC-JP: after a line feed", {"-s", "-f", "EUC-JP", "-t", "UTF-8", eucjp}},
        {"UTF-16LE: between units, off surrogate pairs", {"-s", "-f", "UTF-16LE", "-t", "UTF-8", utf16}},
        {"CP930 fixed records",
         {"-s", "-f", "CP930", "-t", "UTF-8", "--records", "fixed:80", file_with("s.fb80", fixed)}},
        {"CP930 RDW records, trimmed",
         {"-s", "-f", "CP930", "-t", "UTF-8", "--records", "rdw", "--trim", file_with("s.rdw", rdw)}},
        {"lines to CP930 records",
         {"-f", "UTF-8", "-t", "CP930", "--to-records", "fixed:80", "--cut-long", path("text.utf8")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(read_whole_file(c.args.back()).size(), CUT_SIZE);
        expect_same_in_pieces(c.args);
    }
    // The counts are those of the damage: two substitutions for each FF 81 LF.
    const std::string damaged = read_whole_file(cp932);
    const program_result r = tool({"--jobs", "4", "-s", "-f", "CP932", "-t", "UTF-8", cp932});
    // FF is neither a lead nor a trail byte in CP932, so each FF in the file comes from one
    // insertion: 100 insertions would mean 200 substitutions.
    EXPECT_EQ(r.err, "dadeze convert: " + std::to_string(2 * std::count(damaged.begin(), damaged.end(), '\xFF')) +
                         " substitutions\n");
}

TEST_F(ConvertJobs, TheFirstFailureOfTheFileIsTheOneReported) {
    // One damage early in the file, one late: the early one stops the conversion, after the same
    // output; with -s both are counted.
    auto damaged = [](const std::string &name, std::string bytes, const std::string &line_end,
                      const std::string &damage) {
        // Both offsets are computed before anything is inserted, and the late one is handled
        // first, so the early insertion doesn't shift it.
        for (const size_t at : {bytes.size() - 200000, size_t{100000}}) {
            size_t line = bytes.find(line_end, at);
            while (line_end.size() == 2 && line % 2 != 0) line = bytes.find(line_end, line + 1);
            bytes.insert(line + line_end.size(), damage);
        }
        return file_with(name, bytes);
    };
    const std::string nl16("\n\0", 2);
    std::string fixed = bytes_of("text.fb80");
    // The early record starts at byte 104000 and the late one 160000 bytes before the end. The 7
    // is the length of REDUNDANT_SO, so the records keep their places.
    for (const size_t record : {size_t{1300}, fixed.size() / 80 - 2000}) fixed.replace(record * 80, 7, REDUNDANT_SO);
    const std::string rdw = bytes_of("text.rdw");
    std::string long_lines = bytes_of("text.utf8");
    // 300 letters overflow a 200-byte record, while an ordinary line fits: at worst 20 double-byte
    // characters alternate with 19 single-byte ones, taking 20 * 4 + 19 = 99 bytes with their
    // shifts.
    for (const size_t at : {long_lines.size() - 200000, size_t{100000}})
        long_lines.insert(long_lines.find('\n', at) + 1, std::string(300, 'A') + "\n");
    // The RDW case differs from the others: it has a single fault, at the very end, where dropping
    // three bytes leaves the last record shorter than its header says.
    const struct {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"a stray CP932 lead byte",
         {"-f", "CP932", "-t", "UTF-8", damaged("d.cp932", bytes_of("text.cp932"), "\n", "\x81\n")}},
        {"a character CP932 lacks",
         {"-f", "UTF-8", "-t", "CP932", damaged("d.utf8", bytes_of("text.utf8"), "\n", "é")}},
        {"a lone surrogate",
         {"-f", "UTF-16LE", "-t", "UTF-8",
          damaged("d.utf16", bytes_of("text.utf16le"), nl16, std::string("\x00\xDC", 2))}},
        {"a damaged fixed record", {"-f", "CP930", "-t", "UTF-8", "--records", "fixed:80", file_with("d.fb80", fixed)}},
        {"an RDW that runs past the end",
         {"-f", "CP930", "-t", "UTF-8", "--records", "rdw", file_with("d.rdw", rdw.substr(0, rdw.size() - 3))}},
        {"lines too long for their record",
         {"-f", "UTF-8", "-t", "CP930", "--to-records", "fixed:200", file_with("d.lines", long_lines)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(read_whole_file(c.args.back()).size(), CUT_SIZE);
        const program_result strict = tool(with(c.args, {"--jobs", "1"}));
        ASSERT_EQ(strict.exit_code, 1) << strict.err;
        // Exactly one line of standard error shows that the run stopped at one fault and didn't
        // report the second as well.
        ASSERT_EQ(std::count(strict.err.begin(), strict.err.end(), '\n'), 1) << strict.err;
        expect_same_in_pieces(c.args);
        // Only agreement with the one-worker run is required here; the exit status itself isn't
        // fixed.
        expect_same_in_pieces(with(c.args, {"-s"}));
    }
}

TEST_F(ConvertJobs, AFileThatCannotBeCutIsConvertedInOnePieceAndSaysSoOnce) {
    const std::string cp930 = path("text.cp930"), utf8 = path("text.utf8");
    const std::string small = file_with("small.utf8", "abc\n");
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string piped;  // standard input through a pipe from this file
        std::string said;   // with --jobs 3; nothing without --jobs
    } cases[] = {
        {"stateful input, twice",
         {"-f", "CP930", "-t", "UTF-8", cp930, cp930},
         "",
         "dadeze convert: --jobs 3: " + cp930 +
             " is converted in one piece (CP930 keeps a shift state across the text; --records cuts between "
             "records)\n"},
        {"standard input",
         {"-f", "UTF-8", "-t", "CP932"},
         utf8,
         "dadeze convert: --jobs 3: standard input is converted in one piece (not a regular file)\n"},
        {"a small file",
         {"-f", "UTF-8", "-t", "CP932", small},
         "",
         "dadeze convert: --jobs 3: " + small + " is converted in one piece (smaller than 4 MiB)\n"},
        {"stateful output",
         {"-f", "UTF-8", "-t", "CP930", utf8},
         "",
         "dadeze convert: --jobs 3: " + utf8 +
             " is converted in one piece (the output CP930 keeps a shift state across the text)\n"},
        {"UTF-16 output with its mark",
         {"-f", "UTF-8", "-t", "UTF-16", utf8},
         "",
         "dadeze convert: --jobs 3: " + utf8 +
             " is converted in one piece (UTF-16 output writes its byte-order mark at the start)\n"},
    };
    // Three runs per case: one worker and no --jobs must both stay silent, three workers must
    // explain themselves, and all must give the same output.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const program_result one = tool(with(c.args, {"--jobs", "1"}), c.piped);
        const program_result given = tool(with(c.args, {"--jobs", "3"}), c.piped);
        const program_result by_default = tool(c.args, c.piped);
        ASSERT_EQ(one.exit_code, 0) << one.err;
        EXPECT_EQ(one.err, "");
        EXPECT_EQ(given.exit_code, 0);
        // Compares the whole of standard error, so a message repeated for the second input of the
        // first case would fail.
        EXPECT_EQ(given.err, c.said);
        EXPECT_TRUE(given.out == one.out);
        EXPECT_EQ(by_default.err, "");
        EXPECT_TRUE(by_default.out == one.out);
    }
    // 0 and 1025 lie just outside the accepted range. The other arguments are valid, so exit
    // status 2, unlike the 1 of a failed conversion, comes from the --jobs value.
    for (const char *bad : {"0", "1025", "two", ""}) {
        const program_result r = tool({"--jobs", bad, "-f", "UTF-8", "-t", "CP932", small});
        EXPECT_EQ(r.exit_code, 2) << bad;
        EXPECT_NE(r.err.find("--jobs needs a number of workers from 1 to 1024"), std::string::npos) << r.err;
    }
}

}  // namespace

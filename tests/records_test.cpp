// Mainframe records: the framing reader on good and broken files, and dadeze convert --records,
// --to-records and ",swaplfnl" on the bundled tables, each record converted on its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/records.h"
#include "support/run_program.h"
#include "support/table_files.h"

namespace {

using dadeze::cli::parse_record_format;
using dadeze::cli::record_format;
using dadeze::cli::record_reader;
using dadeze::testing::program_result;
using dadeze::testing::read_whole_file;
using dadeze::testing::run_program;
using dadeze::testing::temp_table_dir;
using dadeze::testing::write_whole_file;

// The length counts the four header bytes as well as the data, high byte first: "ab" becomes 00 06
// 00 00 61 62, and an empty record is 00 04 00 00. The braces list single characters, so the zero
// bytes stay in the string. The length has 16 bits, so data must not exceed 65531 bytes.
std::string rdw(const std::string &data) {
    const size_t n = data.size() + 4;
    return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF), 0, 0} + data;
}
// The block's length therefore counts its own four bytes plus the complete records inside, their
// headers included.
std::string bdw(const std::string &records) { return rdw(records); }  // a BDW is laid out as an RDW

// The records of `bytes` in `format`, or the reader's message.
std::vector<std::string> read_all(const std::string &format, const std::string &bytes, std::string *error) {
    // Holds the input file while the reader works on its descriptor.
    temp_table_dir scratch;
    const std::string path = scratch.root() + "/in";
    write_whole_file(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::string problem;
    // The parse result is dereferenced unchecked, so `format` must be one that parses. A parse
    // message would go to `problem`, which keeps `error` for what the reader reports.
    record_reader reader(fd, *parse_record_format(format, &problem));
    std::vector<std::string> records;
    for (;;) {
        const unsigned char *data;
        size_t size;
        uint64_t offset;
        const int got = reader.next(&data, &size, &offset, error);
        // End of input and a failure both leave the loop here. Records read before a failure are
        // still returned, and the caller tells the two apart by `error`.
        if (got <= 0) break;
        // Built from pointer and size, so zero bytes inside a record survive and an empty record
        // is still an entry.
        records.emplace_back(reinterpret_cast<const char *>(data), size);
    }
    ::close(fd);
    return records;
}

TEST(Records, FramingIsReadOrRefusedWithTheRecordAndOffset) {
    // Literals with zero bytes are given an explicit size, because a plain C string would end at
    // the first zero. Their escapes are octal: \11 is 9, \13 is 11 and \20 is 16. In "a record
    // past its block" the block claims 9 bytes, which leaves 5 for records, but the record needs
    // 6. The extended block length 80 00 00 0B has its high bit set and means 11: 4 for the header
    // and 7 for the record "abc".
    const struct {
        const char *what;
        const char *format;
        std::string bytes;
        // What must have been read before the error, so a broken file still yields its good
        // leading records.
        std::vector<std::string> records;
        std::string error;  // a part of the message; empty: none
    } cases[] = {
        {"fixed", "fixed:3", "abcdef", {"abc", "def"}, ""},
        {"fixed, a short last record",
         "fb:3",
         "abcde",
         {"abc"},
         "record 2 at file offset 3: the last record is short: 2 of 3"},
        {"rdw, an empty record among others", "rdw", rdw("ab") + rdw("") + rdw("c"), {"ab", "", "c"}, ""},
        {"rdw length below 4",
         "v",
         rdw("a") + std::string("\0\3\0\0", 4),
         {"a"},
         "record 2 at file offset 5: its RDW gives a length of 3"},
        {"rdw length 0", "rdw", std::string("\0\0\0\0", 4), {}, "length of 0, less than 4"},
        {"rdw beyond the file",
         "rdw",
         std::string("\0\11\0\0ab", 6),
         {},
         "reaches beyond the end of the file (6 bytes left)"},
        {"rdw cut inside",
         "rdw",
         rdw("ab") + std::string("\0", 1),
         {"ab"},
         "the file ends inside its RDW (1 of 4 bytes)"},
        {"rdw of spanned records", "rdw", std::string("\0\5\1\0a", 5), {}, "spanned records are not read"},
        {"bdw, two blocks", "bdw", bdw(rdw("ab") + rdw("c")) + bdw(rdw("d")), {"ab", "c", "d"}, ""},
        {"bdw with an extended length", "vb", std::string("\x80\0\0\13", 4) + rdw("abc"), {"abc"}, ""},
        {"bdw longer than its records",
         "bdw",
         bdw(rdw("ab") + "x"),
         {"ab"},
         "disagrees with its records: 1 bytes left over"},
        {"a record past its block", "bdw", std::string("\0\11\0\0", 4) + rdw("ab"), {}, "runs past its block"},
        {"a block past the file",
         "bdw",
         std::string("\0\20\0\0", 4) + rdw("ab"),
         {"ab"},
         "the file ends inside its RDW"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_EQ(read_all(c.format, c.bytes, &error), c.records);
        // Success needs a check of its own: an empty string is found in every message, so the
        // search below would pass whatever the reader said.
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    std::string error;
    // In turn: a missing size, a zero size, a size that is no number, a size on a format that
    // takes none, an unknown name, and a size beyond the accepted limit.
    for (const char *bad : {"fixed", "fixed:0", "fixed:x", "rdw:80", "vsam", "fixed:99999999"})
        EXPECT_FALSE(parse_record_format(bad, &error)) << bad;
}

class RecordConversion : public ::testing::Test {
  protected:
    temp_table_dir scratch;
    std::string path(const std::string &name) const { return scratch.root() + "/" + name; }
    // Puts the program's path in front of the arguments. With /dev/null as standard input, a run
    // that reads it meets end of file at once instead of waiting.
    program_result tool(std::vector<std::string> args, const std::string &stdin_path = "/dev/null") {
        args.insert(args.begin(), DADEZE_TOOL_PATH);
        return run_program(args, stdin_path, {{"LOCPATH", std::nullopt}});
    }
    // Lines of Japanese and Latin text that switch modes in CP930 at every few characters.
    std::string mixed_lines(size_t count) {
        // No word ends in a space, and the ideographic space stands before another character. The
        // round trip relies on this, because --trim would otherwise remove text along with the
        // padding.
        static const char *const words[] = {"日本語", "テキスト", "ABC", "漢字かな交じり文", "123", "東京都", "ｶﾀｶﾅ",
                                            "住所",   "Data",     "，",  "〒100-0001",       "　の"};
        std::string text;
        for (size_t i = 0; i < count; ++i) {
            for (size_t w = 0; w < 1 + i % 7; ++w) text += words[(i * 5 + w * 3) % 12];
            text += "\n";
        }
        return text;
    }
};

// A few thousand 80-byte CP930 records: lines -> records -> lines is the identity, and each record
// converts as it does alone.
TEST_F(RecordConversion, RecordsRoundTripAndConvertOnTheirOwn) {
    const std::string lines = mixed_lines(3000);
    write_whole_file(path("lines"), lines);
    for (const char *format : {"fixed:80", "rdw"}) {
        SCOPED_TRACE(format);
        program_result made = tool({"convert", "-f", "UTF-8", "-t", "CP930", "--to-records", format, path("lines")});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        if (std::string(format) == "fixed:80") {
            // Fixed records follow each other with no separator, so the size is exactly 240000
            // bytes.
            ASSERT_EQ(made.out.size(), 3000u * 80);
        }
        write_whole_file(path("records"), made.out);
        // --trim takes off the padding that fills short lines up to 80 bytes; without it the fixed
        // records would come back with trailing spaces.
        program_result back =
            tool({"convert", "-f", "CP930", "-t", "UTF-8", "--records", format, "--trim", path("records")});
        ASSERT_EQ(back.exit_code, 0) << back.err;
        EXPECT_TRUE(back.out == lines) << "lines -> records -> lines changed the text";
        // Record 123 alone, as a file of its own.
        const size_t n = 123;
        std::string one;
        if (std::string(format) == "fixed:80") {
            one = made.out.substr((n - 1) * 80, 80);
        } else {
            size_t at = 0;
            // Variable records have to be walked from the start. Each length includes its own
            // header, so adding it lands on the next header. The casts keep a byte of 0x80 or more
            // from turning negative where char is signed.
            for (size_t k = 1; k < n; ++k)
                at += (static_cast<unsigned char>(made.out[at]) << 8) + static_cast<unsigned char>(made.out[at + 1]);
            one = made.out.substr(
                at, (static_cast<unsigned char>(made.out[at]) << 8) + static_cast<unsigned char>(made.out[at + 1]));
        }
        write_whole_file(path("one"), one);
        program_result alone =
            tool({"convert", "-f", "CP930", "-t", "UTF-8", "--records", format, "--trim", path("one")});
        size_t start = 0;
        for (size_t k = 1; k < n; ++k) start = lines.find('\n', start) + 1;
        EXPECT_EQ(alone.out, lines.substr(start, lines.find('\n', start) + 1 - start));
    }
    // bdw: the rdw records in blocks of up to ten.
    program_result made = tool({"convert", "-f", "UTF-8", "-t", "CP930", "--to-records", "rdw", path("lines")});
    std::string blocks, block;
    size_t in_block = 0;
    for (size_t at = 0; at < made.out.size();) {
        const size_t length =
            (static_cast<unsigned char>(made.out[at]) << 8) + static_cast<unsigned char>(made.out[at + 1]);
        block += made.out.substr(at, length);
        at += length;
        // The second condition writes out a last block that holds fewer than ten records.
        if (++in_block == 10 || at == made.out.size()) {
            blocks += bdw(block);
            block.clear();
            in_block = 0;
        }
    }
    write_whole_file(path("blocks"), blocks);
    // No --trim here: rdw records have the length of their line and carry no padding.
    program_result back = tool({"convert", "-f", "CP930", "-t", "UTF-8", "--records", "bdw", path("blocks")});
    EXPECT_EQ(back.exit_code, 0) << back.err;
    EXPECT_TRUE(back.out == lines) << "bdw records changed the text";
}

// Each record starts in single-byte mode and ends closed; damage stays in its record.
TEST_F(RecordConversion, EveryRecordStandsAlone) {
    // In CP930, 0E switches to double-byte mode and 0F back. For --cut-long, "A" and the first
    // kanji take C1 0E 45 62 0F, 5 bytes; the second kanji would make 7, more than the 6 allowed,
    // so it is dropped and one space fills the record. In the damage case, offset 1 counts from
    // the start of record 2, while 3 is that record's place in the file.
    const struct {
        const char *what;
        std::vector<std::string> options;
        std::string input;
        // Compared whole even when the exit code is 1: records finished before the failure must
        // have been written.
        std::string output;
        int exit_code;
        std::string err;  // a part of standard error
    } cases[] = {
        {"a record cut off in double-byte mode is repaired, the next starts in single-byte mode",
         {"-s", "-f", "CP930", "-t", "UTF-8", "--records", "fixed:4"},
         "\x0E\x45\x62\xC1"
         "\xC1\xC2\xC3\xC4",
         "\xE6\x97\xA5\xEF\xBF\xBD\nABCD\n",
         0,
         "1 substitution"},
        {"a record left in double-byte mode is closed and reported",
         {"-f", "CP930", "-t", "UTF-8", "--records", "fixed:3"},
         "\x0E\x45\x62"
         "\xC1\xC2\xC3",
         "\xE6\x97\xA5\nABC\n",
         0,
         "1 record ended in double-byte mode; closed"},
        {"damage stops at its record, named with both offsets",
         {"-f", "CP930", "-t", "UTF-8", "--records", "fixed:3"},
         "\xC1\xC2\xC3"
         "\x0E\x45\x0F",
         "ABC\n",
         1,
         "record 2 (file offset 3): invalid or unmappable CP930 input at byte offset 1 (byte 45)"},
        {"--trim drops the code set's spaces at the end only",
         {"-f", "CP930", "-t", "UTF-8", "--records", "fixed:6", "--trim"},
         "\x40\xC1\x40\x40\x40\x40"
         "\x0E\x40\x40\x0F\x40\x40",
         " A\n\n",
         0,
         ""},
        {"a line too long for its record",
         {"-f", "UTF-8", "-t", "CP037", "--to-records", "fixed:3"},
         "ab\nabcd\n",
         "\x81\x82\x40",
         1,
         "line 2 does not fit record 2: it is 4 bytes in CP037, a record holds 3"},
        {"--cut-long cuts between characters and closes the record in single-byte mode",
         {"-f", "UTF-8", "-t", "CP930", "--to-records", "fixed:6", "--cut-long"},
         "A\xE6\x97\xA5\xE6\x9C\xAC\n",
         "\xC1\x0E\x45\x62\x0F\x40",
         0,
         "1 line cut to fit its record"},
        {"one byte-order mark for the whole UTF-16 output",
         {"-f", "CP037", "-t", "UTF-16", "--records", "fixed:2"},
         "\xC1\xC2\xC3\xC4",
         std::string("\xFF\xFE"
                     "A\0B\0\n\0C\0D\0\n\0",
                     14),
         0,
         ""},
        {"CR LF line ends, and a last line without one",
         {"-f", "UTF-8", "-t", "CP037", "--to-records", "rdw"},
         "ab\r\nc",
         std::string("\0\6\0\0\x81\x82\0\5\0\0\x83", 11),
         0,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_whole_file(path("in"), c.input);
        std::vector<std::string> args{"convert"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(path("in"));
        program_result r = tool(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, c.output);
        // An empty `err` matches any text, so those rows make no claim about standard error.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

// NL and LF exchanged for the EBCDIC tables that have both, as uconv's ",swaplfnl" does.
TEST_F(RecordConversion, SwapLfNl) {
    write_whole_file(path("ebcdic"), "\xC1\x15\xC2\x15");
    program_result r = tool({"convert", "-f", "CP1047,swaplfnl", "-t", "UTF-8", path("ebcdic")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "A\nB\n");
    write_whole_file(path("text"), "A\nB\n");
    // The code set name and the suffix are accepted in either case, and the exchange also works
    // when encoding: LF becomes 0x15.
    r = tool({"convert", "-f", "UTF-8", "-t", "cp1047,SWAPLFNL", path("text")});
    EXPECT_EQ(r.out, "\xC1\x15\xC2\x15");
    // Without the suffix NL stays U+0085.
    r = tool({"convert", "-f", "CP1047", "-t", "UTF-8", path("ebcdic")});
    // The literal is split because a hex escape takes every hex digit that follows, and B would be
    // read as part of \x85.
    EXPECT_EQ(r.out,
              "A\xC2\x85"
              "B\xC2\x85");
    // Exit code 2 marks a refused request, unlike the 1 of a conversion that fails on its data.
    r = tool({"convert", "-f", "UTF-8", "-t", "CP932,swaplfnl", path("text")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(",swaplfnl applies to tables that map 0x15 to U+0085"), std::string::npos) << r.err;
    r = tool({"list"});
    EXPECT_NE(r.out.find("swaplfnl"), std::string::npos);
}

}  // namespace

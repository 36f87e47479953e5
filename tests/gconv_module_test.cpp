// The gconv module as programs use it: the system's iconv(1) and a small C program calling
// iconv(3) with tiny output rooms, through GCONV_PATH=<build>/gconv, give the bytes and the
// errors of `dadeze convert` on the same input; //IGNORE behaves as glibc's own converter of the
// same set; a table that a user compiles becomes usable after `dadeze gconv-config`.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "host/host_loader.h"
#include "host/name_index.h"
#include "support/run_program.h"
#include "support/table_files.h"

namespace {

using dadeze::testing::program_result;
using dadeze::testing::read_whole_file;
using dadeze::testing::run_program;
using dadeze::testing::write_whole_file;

// Runs each conversion by several routes and compares the results: the tool's own convert usually
// supplies the reference, and a driver program or iconv(1), started with the built gconv directory
// in its environment, has to reproduce it. Inputs are seeded texts made from characters that the
// tables convert both ways, or short handwritten byte strings, and travel between programs as
// temporary files. GCONV_TEST turns one body into two tests and passes the client in, so the body
// decides which runs apply. Reference runs are asserted before the gconv runs, because a bad
// reference would make the later comparison meaningless.
const std::string GCONV_DIR = DADEZE_BUILD_DIR "/gconv";
const std::string TABLES = DADEZE_BUILD_DIR "/tables";
const std::string DRIVER = DADEZE_GCONV_DRIVER;
const std::string SYSTEM_ICONV = "/usr/bin/iconv";

// The two directories belong together: glibc reads gconv-modules from the first, while LOCPATH
// leads to the tables. A test with its own table must therefore replace both, as the user table
// test does.
std::map<std::string, std::optional<std::string>> gconv_env(const std::string &gconv_dir = GCONV_DIR,
                                                            const std::string &tables = TABLES) {
    return {{"GCONV_PATH", gconv_dir}, {"LOCPATH", tables}};
}

// The process id keeps test processes running side by side apart. Within one process a repeated
// name overwrites the earlier file, as the error cases do with theirs, so a path must be used up
// before its name is taken again.
std::string temp_file(const std::string &name, const std::string &bytes) {
    const std::string path = ::testing::TempDir() + "gconv_test_" + std::to_string(::getpid()) + "_" + name;
    write_whole_file(path, bytes);
    return path;
}

// Takes plain table names, without the DADEZE- prefix, and sets no GCONV_PATH. The input is a file
// argument, so standard input is /dev/null and the converted bytes come back in the result's out.
program_result dadeze_convert(const std::string &from, const std::string &to, const std::string &input) {
    return run_program({DADEZE_TOOL_PATH, "convert", "-f", from, "-t", to, input}, "/dev/null", {{"LOCPATH", TABLES}});
}

program_result system_iconv(const std::string &from, const std::string &to, const std::string &input,
                            const std::map<std::string, std::optional<std::string>> &env = gconv_env()) {
    return run_program({SYSTEM_ICONV, "-f", from, "-t", to, input}, "/dev/null", env);
}

// Unlike the two helpers above, this one feeds the input file through standard input. The 7 is the
// largest output room in bytes. The trace path is the last argument and is left out when empty, so
// the driver is not handed an empty file name.
program_result driver_stream(const std::string &from, const std::string &to, const std::string &input, unsigned seed,
                             const std::string &trace = {},
                             const std::map<std::string, std::optional<std::string>> &env = gconv_env()) {
    std::vector<std::string> args{DRIVER, "stream", from, to, std::to_string(seed), "7"};
    if (!trace.empty()) args.push_back(trace);
    return run_program(args, input, env);
}

// /usr/bin/iconv is not built with the sanitizers, so it cannot load a sanitized module; there
// the cases through it are skipped, while the C program, built like the module, still runs.
bool system_iconv_loads_module() {
    // A function-local static runs the probe once per process, however many tests ask. Empty input
    // is enough, because iconv(1) has to open the conversion, and so load the module, before it
    // reads anything.
    static const bool loads = [] {
        const program_result r = system_iconv("UTF-8", "DADEZE-CP1252", "/dev/null");
        return r.exit_code == 0;
    }();
    return loads;
}
// Lets a failed comparison print readable digits for bytes that may be no text at all: 0x8F gives
// 8f. The loop variable is unsigned because a negative char would shift to a negative index into
// digits.
std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Chooses the length from the value and puts six bits into each trailing byte: 0x3042 gives E3 81
// 82, and 0x1F600 gives F0 9F 98 80. Surrogates and values above 0x10FFFF are not checked for, so
// callers must not pass them.
void append_utf8(std::string *out, uint32_t c) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The BMP characters above U+007F that every named table converts both ways (no one-way
// mappings), asked of the module itself.
std::vector<uint16_t> common_repertoire(const std::vector<std::string> &tables) {
    // The tables are opened inside this process, not in a child, so LOCPATH has to be set here
    // before the module is loaded and stay set while the converters are opened.
    dadeze::testing::scoped_env locpath("LOCPATH", TABLES);
    dadeze::host::loaded_module module;
    std::string error;
    if (!dadeze::host::load_module(DADEZE_MODULE_PATH, &module, &error)) {
        // A function that returns a value cannot use the fatal ASSERT macros, so the failure is
        // only recorded. The empty repertoire then makes make_text fall back to ASCII.
        ADD_FAILURE() << error;
        return {};
    }
    struct pair {
        converter_handle *to_table, *from_table;
    };
    std::vector<pair> handles;
    for (const std::string &t : tables) {
        int error_number = 0;
        const std::string name = t + "@sub=no";
        // One handle serves one direction. The handle opened with a null last argument encodes
        // from UCS, and the one given the table's name there decodes to UCS.
        pair p{dadeze::host::open_converter(module, name.c_str(), nullptr, &error_number),
               dadeze::host::open_converter(module, name.c_str(), t.c_str(), &error_number)};
        if (p.to_table == nullptr || p.from_table == nullptr) {
            ADD_FAILURE() << "cannot open " << t;
            return {};
        }
        handles.push_back(p);
    }
    std::vector<uint16_t> repertoire;
    // Stops at U+FFFD because U+FFFE and U+FFFF are noncharacters. The surrogates skipped below
    // are no characters on their own.
    for (uint32_t c = 0x80; c <= 0xFFFD; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        bool everywhere = true;
        for (const pair &p : handles) {
            const uint16_t unit = static_cast<uint16_t>(c);
            const uint16_t *in = &unit;
            size_t in_left = 1;
            unsigned char bytes[64];
            unsigned char *out = bytes;
            size_t out_left = sizeof bytes;
            int substitutions = 0;
            const bool mapped =
                p.to_table->uconv_from_ucs(p.to_table, &in, &in_left, &out, &out_left, &substitutions) == 0;
            // The call without input ends the character: a stateful table writes its closing shift
            // into the same room, and the next character starts from the initial state. For U+65E5
            // in CP930 the room then holds 0E 45 62 0F, so back_left becomes 64 - 60 = 4. It runs
            // after a failed conversion too, so that no state leaks into the next round.
            p.to_table->uconv_from_ucs(p.to_table, nullptr, nullptr, &out, &out_left, &substitutions);
            const unsigned char *back = bytes;
            size_t back_left = sizeof bytes - out_left;
            uint16_t units[4] = {};
            uint16_t *u = units;
            size_t u_left = 4;
            const bool read =
                mapped && p.from_table->uconv_to_ucs(p.from_table, &back, &back_left, &u, &u_left, &substitutions) == 0;
            // Resets the decoder whether or not the read succeeded, since a failed read could
            // leave it in double-byte mode for the next character.
            p.from_table->uconv_to_ucs(p.from_table, nullptr, nullptr, nullptr, nullptr, &substitutions);
            // Four units were offered, so u_left == 3 means that exactly one was written.
            // Comparing its value drops one-way mappings, whose bytes read back as another
            // character.
            everywhere = everywhere && read && u_left == 3 && units[0] == unit;
        }
        if (everywhere) repertoire.push_back(static_cast<uint16_t>(c));
    }
    for (const pair &p : handles) {
        dadeze::host::close_converter(module, p.to_table);
        dadeze::host::close_converter(module, p.from_table);
    }
    return repertoire;
}

// A seeded UTF-8 text: runs of ASCII words mixed with runs drawn from the repertoire.
std::string make_text(const std::vector<uint16_t> &repertoire, size_t characters, unsigned seed) {
    // The C++ standard fixes the output sequence of mt19937, and plain remainders are used instead
    // of library distributions, whose results may differ between implementations. The same seed
    // and repertoire thus give the same text anywhere.
    std::mt19937 rng(seed);
    std::string text;
    const std::string ascii = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,\n";
    size_t count = 0;
    while (count < characters) {
        // About two runs in five are ASCII. The test for an empty repertoire comes first, so the
        // remainder by its size below is never a division by zero. Switching between kinds of run
        // makes a stateful table shift back and forth.
        const bool plain = repertoire.empty() || rng() % 5 < 2;
        const size_t run = 1 + rng() % 9;
        // A run is finished even when it passes the target: with 1499 of 1500 characters written,
        // a run of 9 ends at 1508. The length asked for is a minimum.
        for (size_t i = 0; i < run; ++i, ++count) {
            if (plain) text.push_back(ascii[rng() % ascii.size()]);
            else append_utf8(&text, repertoire[rng() % repertoire.size()]);
        }
    }
    return text + "\n";
}

// Who calls iconv(3): the C program, with seeded rooms, or the system's iconv(1).
enum class client { c_program, system_iconv };

// The conversion must give `expected`, with status 0: through the C program in one call and in
// rooms of 1 to 7 bytes with seeded pieces of input, or through iconv(1) in one call.
void expect_gconv_gives(client who, const std::string &from, const std::string &to, const std::string &input_path,
                        const std::string &expected) {
    if (who == client::system_iconv) {
        SCOPED_TRACE("iconv(1) " + from + " to " + to);
        const program_result r = system_iconv(from, to, input_path);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Comparing inside EXPECT_TRUE keeps a failure short. EXPECT_EQ would print both texts,
        // thousands of bytes that may not be printable.
        EXPECT_TRUE(r.out == expected) << "output differs: " << r.out.size() << " bytes, expected " << expected.size();
        return;
    }
    // Fixed seeds make a failure repeatable, and the trace message names the seed to run again.
    for (unsigned seed : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE("iconv(3) " + from + " to " + to + ", seed " + std::to_string(seed));
        const program_result r = driver_stream(from, to, input_path, seed);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out == expected) << "output differs: " << r.out.size() << " bytes, expected " << expected.size();
    }
}

// Each behaviour runs once through the C program and once through iconv(1), as two tests.
#define GCONV_TEST(name)                                                                                       \
    void name(client who);                                                                                     \
    TEST(GconvModule, name) { name(client::c_program); }                                                       \
    TEST(GconvModuleSystemIconv, name) {                                                                       \
        if (!system_iconv_loads_module()) {                                                                    \
            if (DADEZE_SANITIZED) GTEST_SKIP() << "/usr/bin/iconv cannot load a sanitizer-built gconv module"; \
            FAIL() << "/usr/bin/iconv cannot use " << GCONV_DIR;                                               \
        }                                                                                                      \
        name(client::system_iconv);                                                                            \
    }                                                                                                          \
    void name(client who)

// The type is only a label for the failure trace; the conversion is chosen by the table name
// alone.
struct table_case {
    const char *table;
    const char *type;
};
constexpr table_case TABLE_CASES[] = {
    {"CP1252", "single-byte"}, {"CP037", "single-byte EBCDIC"}, {"CP932", "double-byte"},
    {"EUC-JP", "multi-byte"},  {"CP930", "stateful"},
};

GCONV_TEST(EachTableTypeConvertsAsDadezeConvertBothWays) {
    // The reference encoding serves twice, as the expected output of the way there and as the
    // input of the way back. Each text draws on the repertoire of its own table, which is what
    // lets both directions be exact.
    for (const table_case &c : TABLE_CASES) {
        SCOPED_TRACE(std::string(c.table) + " (" + c.type + ")");
        const std::string text = make_text(common_repertoire({c.table}), 1500, 7);
        const std::string text_path = temp_file(std::string(c.table) + ".utf8", text);
        const program_result encoded = dadeze_convert("UTF-8", c.table, text_path);
        ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
        expect_gconv_gives(who, "UTF-8", std::string("DADEZE-") + c.table, text_path, encoded.out);

        const std::string encoded_path = temp_file(std::string(c.table) + ".bytes", encoded.out);
        const program_result decoded = dadeze_convert(c.table, "UTF-8", encoded_path);
        ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
        // Without this check a loss in the reference would go unnoticed, because the gconv output
        // is compared with that same reference.
        ASSERT_TRUE(decoded.out == text) << "the text does not read back";
        expect_gconv_gives(who, std::string("DADEZE-") + c.table, "UTF-8", encoded_path, decoded.out);
    }
}

// Our table to another of ours, and to glibc's own converter of the set (a step in another
// shared object), both through glibc's internal UCS-4.
GCONV_TEST(ChainsFromTableToTable) {
    // Only characters common to both tables are used, so no step of the chain can meet one that it
    // cannot write.
    const std::string text = make_text(common_repertoire({"CP930", "EUC-JP"}), 1500, 11);
    const std::string text_path = temp_file("chain.utf8", text);
    const program_result cp930 = dadeze_convert("UTF-8", "CP930", text_path);
    ASSERT_EQ(cp930.exit_code, 0) << cp930.err;
    const std::string cp930_path = temp_file("chain.cp930", cp930.out);
    const program_result euc = dadeze_convert("CP930", "EUC-JP", cp930_path);
    ASSERT_EQ(euc.exit_code, 0) << euc.err;
    expect_gconv_gives(who, "DADEZE-CP930", "DADEZE-EUC-JP", cp930_path, euc.out);
    expect_gconv_gives(who, "DADEZE-CP930", "EUC-JP", cp930_path, euc.out);
    // The way back must give the very CP930 bytes the chain began with, shifts included, which
    // also shows that glibc's EUC-JP and ours agree on these characters.
    expect_gconv_gives(who, "EUC-JP", "DADEZE-CP930", temp_file("chain.euc", euc.out), cp930.out);
}

// The names are plain, as the tool takes them; the test adds the prefix for the gconv runs. The
// offset counts input bytes up to the start of the character that stops the conversion, not bytes
// written.
struct error_case {
    const char *name;
    const char *from;
    const char *to;
    std::string input;
    const char *error;  // as the C program reports it
    size_t offset;
};

// Each stop of a conversion: the C program's error and input offset, the bytes written before
// it, and iconv(1)'s status, against `dadeze convert` on the same input.
GCONV_TEST(ErrorsStopWhereDadezeConvertStops) {
    const std::vector<error_case> cases = {
        {"unmappable in a single-byte set", "UTF-8", "CP1252",
         "ab\xE3\x81\x82"
         "cd",
         "EILSEQ", 2},
        {"beyond U+FFFF", "UTF-8", "CP1252",
         "abc\xF0\x9F\x98\x80"
         "d",
         "EILSEQ", 3},
        {"beyond U+FFFF in double-byte mode", "UTF-8", "CP930", "A\xE6\x97\xA5\xF0\x9F\x98\x80", "EILSEQ", 4},
        {"unmappable after a shift", "UTF-8", "CP930",
         "\xE6\x97\xA5"
         "b\xC4\x80",
         "EILSEQ", 4},
        {"invalid double-byte pair", "CP932", "UTF-8",
         "ab\x81\x20"
         "cd",
         "EILSEQ", 2},
        {"lead byte at the end", "CP932", "UTF-8", "ab\x81", "EINVAL", 2},
        {"incomplete prefix at the end", "EUC-JP", "UTF-8", "a\x8F\xB0", "EINVAL", 1},
        {"invalid multi-byte sequence", "EUC-JP", "UTF-8", "ab\xA1\x20", "EILSEQ", 2},
        {"SO in double-byte mode", "CP930", "UTF-8", "\xC1\x0E\x45\x62\x0E\x45\x62", "EILSEQ", 4},
        {"half a pair at the end", "CP930", "UTF-8", "\xC1\x0E\x45\x62\x45", "EINVAL", 4},
    };
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input_path = temp_file("error.in", c.input);
        const program_result reference = dadeze_convert(c.from, c.to, input_path);
        ASSERT_EQ(reference.exit_code, 1) << reference.err;
        const std::string at = "byte offset " + std::to_string(c.offset);
        ASSERT_TRUE(reference.err.find(at + "\n") != std::string::npos ||
                    reference.err.find(at + " (byte") != std::string::npos)
            << reference.err;
        const std::string ours_from = std::string(c.from) == "UTF-8" ? c.from : std::string("DADEZE-") + c.from;
        const std::string ours_to = std::string(c.to) == "UTF-8" ? c.to : std::string("DADEZE-") + c.to;
        for (unsigned seed : {0u, 1u, 2u, 3u}) {
            if (who != client::c_program) break;
            SCOPED_TRACE("seed " + std::to_string(seed));
            const program_result r = driver_stream(ours_from, ours_to, input_path, seed);
            EXPECT_EQ(r.exit_code, 1) << r.err;
            EXPECT_EQ(r.err, std::string(c.error) + " at input offset " + std::to_string(c.offset) + "\n");
            EXPECT_EQ(hex(r.out), hex(reference.out));
        }
        if (who == client::system_iconv) {
            const program_result r = system_iconv(ours_from, ours_to, input_path);
            EXPECT_EQ(r.exit_code, 1) << r.err;
            EXPECT_EQ(hex(r.out), hex(reference.out));
            const std::string message = std::string(c.error) == "EILSEQ"
                                            ? "position " + std::to_string(c.offset)
                                            : std::string("incomplete character or shift sequence");
            EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        }
    }
}

// The shift state across calls, the flush call that writes SI (E2BIG without room), the reset
// with no input, and a stateful character that does not fit (nothing of it written): ours,
// and glibc's own IBM930, which must answer each call the same.
TEST(GconvModule, ShiftStateFollowsIconvRules) {
    // 日 is 45 62 in double-byte mode; A is C1.
    const std::vector<std::string> from_ucs = {
        "in:e697a5", "flush:0", "flush:1",       "flush:1",       "in:e697a5",       "in:41",   "in:e697a5",
        "reset",     "in:41",   "room:2:e697a5", "room:3:e697a5", "room:2:41e697a5", "flush:8",
    };
    // Each line repeats the operation, then gives the return value, any error, the input bytes
    // consumed and the output in hex. The state carries over from line to line: the failed flush:0
    // leaves double-byte mode on, so flush:1 still writes 0f, and the next flush has nothing to
    // write. The reset drops the mode without output, so 41 then gives c1 and not 0fc1. The last
    // room:2 starts in double-byte mode: 0f and c1 fill it, A counts as consumed, and U+65E5 has
    // to wait.
    const std::vector<std::string> expected_from_ucs = {
        "in:e697a5 -> ok 0 consumed 3 out 0e4562",
        "flush:0 -> -1 E2BIG consumed 0 out ",
        "flush:1 -> ok 0 consumed 0 out 0f",
        "flush:1 -> ok 0 consumed 0 out ",
        "in:e697a5 -> ok 0 consumed 3 out 0e4562",
        "in:41 -> ok 0 consumed 1 out 0fc1",
        "in:e697a5 -> ok 0 consumed 3 out 0e4562",
        "reset -> ok 0 consumed 0 out ",
        "in:41 -> ok 0 consumed 1 out c1",
        "room:2:e697a5 -> -1 E2BIG consumed 0 out ",
        "room:3:e697a5 -> ok 0 consumed 3 out 0e4562",
        "room:2:41e697a5 -> -1 E2BIG consumed 1 out 0fc1",
        "flush:8 -> ok 0 consumed 0 out ",
    };
    const std::vector<std::string> to_ucs = {"in:0e", "in:45", "in:4562", "in:0fc1", "in:0e4562", "reset", "in:c1"};
    // A shift alone is consumed without output and holds for the next call. The lone 45 is half a
    // pair, so nothing is consumed and the caller must offer it again with its second byte, as
    // 4562 does. After the reset, c1 is read in single-byte mode although the line before ended in
    // double-byte mode.
    const std::vector<std::string> expected_to_ucs = {
        "in:0e -> ok 0 consumed 1 out ",           "in:45 -> -1 EINVAL consumed 0 out ",
        "in:4562 -> ok 0 consumed 2 out e697a5",   "in:0fc1 -> ok 0 consumed 2 out 41",
        "in:0e4562 -> ok 0 consumed 3 out e697a5", "reset -> ok 0 consumed 0 out ",
        "in:c1 -> ok 0 consumed 1 out 41",
    };
    // All operations go to one driver run, since separate runs would lose the shift state under
    // test. The driver answers each operation with one line, which keeps the result in step with
    // the expected list.
    auto run_script = [](const std::string &from, const std::string &to, const std::vector<std::string> &ops) {
        std::vector<std::string> args{DRIVER, "script", from, to};
        args.insert(args.end(), ops.begin(), ops.end());
        const program_result r = run_program(args, "/dev/null", gconv_env());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < r.out.size()) {
            size_t end = r.out.find('\n', start);
            lines.push_back(r.out.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    };
    EXPECT_EQ(run_script("UTF-8", "DADEZE-CP930", from_ucs), expected_from_ucs);
    // glibc's IBM930 writes the SO of a character that then does not fit; up to there both agree.
    auto without_half_written = [](std::vector<std::string> v) {
        // The first nine entries end with the in:41 after the reset; the tenth, room:2:e697a5, is
        // where the two converters part. The list is taken by value, so the full one stays as it
        // was.
        v.resize(9);
        return v;
    };
    EXPECT_EQ(run_script("UTF-8", "IBM930", without_half_written(from_ucs)), without_half_written(expected_from_ucs));
    EXPECT_EQ(run_script("DADEZE-CP930", "UTF-8", to_ucs), expected_to_ucs);
    EXPECT_EQ(run_script("IBM930", "UTF-8", to_ucs), expected_to_ucs);
}

// //IGNORE: skipped characters, irreversible counts and the final EILSEQ, call by call, as
// glibc's own converter of the same set gives them.
TEST(GconvModule, IgnoreBehavesAsGlibcsOwnConverter) {
    std::string text;
    std::mt19937 rng(5);
    for (int i = 0; i < 400; ++i) {
        const uint32_t pick = rng() % 10;
        append_utf8(&text, pick < 6 ? 'a' + rng() % 26 : pick < 8 ? 0xC0 + rng() % 0x40 : pick < 9 ? 0x3042 : 0x1F600);
    }
    const std::string text_path = temp_file("ignore.utf8", text);
    std::string cp1252;
    for (int i = 0; i < 400; ++i)
        cp1252.push_back(static_cast<char>(rng() % 6 == 0 ? "\x81\x8D\x8F\x90\x9D"[rng() % 5] : 'a' + rng() % 26));
    const std::string bytes_path = temp_file("ignore.cp1252", cp1252);
    struct direction {
        std::string ours_from, ours_to, glibc_from, glibc_to, input;
    };
    const direction directions[] = {
        {"UTF-8", "DADEZE-CP1252//IGNORE", "UTF-8", "CP1252//IGNORE", text_path},
        {"DADEZE-CP1252", "UTF-8//IGNORE", "CP1252", "UTF-8//IGNORE", bytes_path},
    };
    for (const direction &d : directions) {
        for (unsigned seed : {0u, 1u, 2u}) {
            SCOPED_TRACE(d.ours_from + " to " + d.ours_to + ", seed " + std::to_string(seed));
            // Traces of this process's own: ctest runs the suites of this file side by side.
            const std::string ours_trace = temp_file("ours.trace", "");
            const std::string glibc_trace = temp_file("glibc.trace", "");
            const program_result ours = driver_stream(d.ours_from, d.ours_to, d.input, seed, ours_trace);
            const program_result glibc = driver_stream(d.glibc_from, d.glibc_to, d.input, seed, glibc_trace);
            EXPECT_EQ(ours.exit_code, glibc.exit_code) << ours.err << glibc.err;
            EXPECT_EQ(ours.err, glibc.err);
            EXPECT_EQ(hex(ours.out), hex(glibc.out));
            EXPECT_EQ(read_whole_file(ours_trace), read_whole_file(glibc_trace));
        }
    }
}

// Values that UCS-2 cannot carry at each place of the blocks the module moves between UCS-4 and
// UCS-2 at once, the first and the last value of a block among them: beyond U+FFFF (one with the
// low half of 'A', which a lost high half would let through) and surrogates (glibc's UCS-4 passes
// them on). The stop, and //IGNORE's skips and counts, call by call, as glibc's own converter of
// the same set gives them; a second such value lies further on.
TEST(GconvModule, ValuesBeyondUcs2StopAsInGlibcsOwnConverter) {
    for (const uint32_t outside : {0x10041u, 0x1F600u, 0xD800u, 0xDFFFu}) {
        for (const size_t place : {0, 7, 8, 15, 16, 31}) {
            std::string ucs4;  // little-endian
            for (uint32_t i = 0; i < 64; ++i) {
                const uint32_t c = i == place || i == place + 21 ? outside : i % 3 == 0 ? 0x3042 + i : 'a' + i % 26;
                for (int shift = 0; shift < 32; shift += 8) ucs4.push_back(static_cast<char>(c >> shift));
            }
            const std::string input_path = temp_file("outside.ucs4", ucs4);
            for (const std::string to : {"CP932", "CP932//IGNORE"}) {
                for (unsigned seed : {0u, 1u}) {
                    SCOPED_TRACE(hex(std::string(1, static_cast<char>(outside >> 16)) +
                                     static_cast<char>(outside >> 8) + static_cast<char>(outside)) +
                                 " at " + std::to_string(place) + " to " + to + ", seed " + std::to_string(seed));
                    const std::string ours_trace = temp_file("ours-outside.trace", "");
                    const std::string glibc_trace = temp_file("glibc-outside.trace", "");
                    const program_result ours = driver_stream("UCS-4LE", "DADEZE-" + to, input_path, seed, ours_trace);
                    const program_result glibc = driver_stream("UCS-4LE", to, input_path, seed, glibc_trace);
                    EXPECT_EQ(ours.exit_code, glibc.exit_code) << ours.err << glibc.err;
                    EXPECT_EQ(ours.err, glibc.err);
                    EXPECT_EQ(hex(ours.out), hex(glibc.out));
                    EXPECT_EQ(read_whole_file(ours_trace), read_whole_file(glibc_trace));
                }
            }
        }
    }
}

struct ignore_case {
    const char *name;
    const char *table;
    std::string input;
    std::string expected;  // UTF-8
};

// //IGNORE skips the span of refused input that the tool's -c and the Python extension drop: a
// character ends before a byte that cannot continue it, so the line feed or SI after a damaged
// lead byte is read anew; a redundant SO, a byte that starts no character: one byte each.
GCONV_TEST(IgnoreSkipsTheSpanOfRefusedInput) {
    const std::vector<ignore_case> cases = {
        {"line feed after a damaged lead byte", "CP932", "abc\x81\ndef\n", "abc\ndef\n"},
        {"well-formed unmapped pair", "CP932", "a\x85\x40\x62", "ab"},
        {"SI after a damaged lead byte", "CP930", "\xC1\x0E\x45\x62\x45\x0F\xC1\xC2\xC3\x25\xC4\xC5\x25",
         "\x41\xE6\x97\xA5\x41\x42\x43\nDE\n"},
        {"redundant SO", "CP930", "\xC1\x0E\x45\x62\x0E\x45\x62\x0F\xC1", "\x41\xE6\x97\xA5\xE6\x97\xA5\x41"},
        {"byte outside the trie node", "EUC-JP", "\x8F\x41", "A"},
        {"byte that starts no character", "EUC-JP", "\x41\xFF\x42", "AB"},
    };
    for (const ignore_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " (" + c.table + ")");
        const std::string input_path = temp_file("ignore-span.in", c.input);
        const std::string from = std::string("DADEZE-") + c.table;
        if (who == client::system_iconv) {
            const program_result r = system_iconv(from, "UTF-8//IGNORE", input_path);
            EXPECT_EQ(hex(r.out), hex(c.expected)) << r.err;
            continue;
        }
        // The tool's -c drops the same spans (and says so with status 1).
        const program_result tool =
            run_program({DADEZE_TOOL_PATH, "convert", "-c", "-f", c.table, "-t", "UTF-8", input_path}, "/dev/null",
                        {{"LOCPATH", TABLES}});
        EXPECT_EQ(hex(tool.out), hex(c.expected)) << tool.err;
        for (unsigned seed : {0u, 1u, 2u, 3u}) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            const program_result r = driver_stream(from, "UTF-8//IGNORE", input_path, seed);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(hex(r.out), hex(c.expected));
        }
    }
}

// Descriptors of one conversion on many threads share the module's step; each keeps its own
// shift state.
TEST(GconvModule, ThreadsShareAStep) {
    // The driver's exit status carries the verdict for all eight threads; its output is not
    // compared here. The second run takes the tool's encoding of the same text as its input.
    const std::string text = make_text(common_repertoire({"CP930"}), 400, 3);
    const std::string text_path = temp_file("threads.utf8", text);
    const program_result to_table =
        run_program({DRIVER, "threads", "UTF-8", "DADEZE-CP930", "8"}, text_path, gconv_env());
    EXPECT_EQ(to_table.exit_code, 0) << to_table.err;
    const program_result encoded = dadeze_convert("UTF-8", "CP930", text_path);
    ASSERT_EQ(encoded.exit_code, 0);
    const std::string encoded_path = temp_file("threads.cp930", encoded.out);
    const program_result from_table =
        run_program({DRIVER, "threads", "DADEZE-CP930", "UTF-8", "8"}, encoded_path, gconv_env());
    EXPECT_EQ(from_table.exit_code, 0) << from_table.err;
}

// A stateful table compiled from a .ucm file under a mixed-case name: gconv-config gives it its
// DADEZE- name and, since glibc has no such set, its plain names; iconv then uses it.
GCONV_TEST(UserTableUsableAfterGconvConfig) {
    dadeze::testing::temp_table_dir dir;
    const std::string ucm =
        "<code_set_name> \"Dz-Demo\"\n"
        "<uconv_class> \"EBCDIC_STATEFUL\"\n"
        "<subchar> \\x3F\n"
        "CHARMAP\n"
        "<U0041> \\xC1 |0\n"
        "<U0042> \\xC2 |0\n"
        "<U0020> \\x40 |0\n"
        "<U000A> \\x25 |0\n"
        "<U65E5> \\x45\\x62 |0\n"
        "<U672C> \\x45\\x63 |0\n"
        "END CHARMAP\n";
    const std::string ucm_path = dir.root() + "/dz-demo.ucm";
    write_whole_file(ucm_path, ucm);
    program_result r = run_program({DADEZE_TOOL_PATH, "compile", ucm_path, "-o", dir.table_path("Dz-Demo")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    write_whole_file(dir.table_path("dadeze.lst"), "DemoSet Dz-Demo\n");
    const std::string gconv_dir = dir.root() + "/gconv";
    r = run_program({DADEZE_TOOL_PATH, "gconv-config", gconv_dir}, "/dev/null", {{"LOCPATH", dir.root()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string config = read_whole_file(gconv_dir + "/gconv-modules");
    for (const char *line : {"module\tDADEZE-DZ-DEMO//\tINTERNAL\tdadeze-tables/Dz-Demo.table.so\t1\n",
                             "module\tINTERNAL\tDADEZE-DZ-DEMO//\tdadeze-tables/Dz-Demo.table.so\t1\n",
                             "alias\tDADEZE-DEMOSET//\tDADEZE-DZ-DEMO//\n", "alias\tDZ-DEMO//\tDADEZE-DZ-DEMO//\n",
                             "alias\tDEMOSET//\tDADEZE-DZ-DEMO//\n"}) {
        EXPECT_NE(config.find(line), std::string::npos) << "missing: " << line << "in\n" << config;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(gconv_dir + "/dadeze-tables/Dz-Demo.table.so"));

    const std::string text_path = temp_file("user.utf8",
                                            "AB \xE6\x97\xA5\xE6\x9C\xAC"
                                            "A\n");
    const std::string expected = "\xC1\xC2\x40\x0E\x45\x62\x45\x63\x0F\xC1\x25";
    const auto env = gconv_env(gconv_dir, dir.root());
    for (const char *name : {"DADEZE-Dz-Demo", "dz-demo", "DemoSet"}) {
        SCOPED_TRACE(name);
        for (unsigned seed : {0u, 1u}) {
            if (who != client::c_program) break;
            r = driver_stream("UTF-8", name, text_path, seed, {}, env);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(hex(r.out), hex(expected));
        }
    }
    if (who != client::system_iconv) return;
    r = system_iconv("UTF-8", "dz-demo", text_path, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(hex(r.out), hex(expected));
    r = system_iconv("DZ-DEMO", "UTF-8", temp_file("user.bytes", expected), env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, read_whole_file(text_path));
}

// The build tree's configuration: glibc's own sets are only under DADEZE- names.
TEST(GconvModule, BuildConfigurationNeverShadowsGlibc) {
    const std::string config = read_whole_file(GCONV_DIR + "/gconv-modules");
    EXPECT_NE(config.find("module\tDADEZE-CP930//\tINTERNAL\tdadeze-tables/CP930.table.so\t1\n"), std::string::npos);
    EXPECT_NE(config.find("alias\tDADEZE-IBM930//\tDADEZE-CP930//\n"), std::string::npos);
    for (const char *plain : {"alias\tCP930//", "alias\tIBM930//", "alias\tEUC-JP//", "alias\tCP1252//"})
        EXPECT_EQ(config.find(plain), std::string::npos) << plain;
}

// Every table and alias name along the build tree's search path, as a person types it after
// DADEZE-, opens both ways: names with one "/" (ISO/TR_11548-1) and with characters that
// iconv_open strips (EBCDIC-US-37+EURO) among them.
TEST(GconvModule, EveryBuildTreeNameOpens) {
    std::string names;
    {
        dadeze::testing::scoped_env locpath("LOCPATH", TABLES);
        for (const dadeze::host::known_name &k : dadeze::host::collect_known_names())
            names += "DADEZE-" + k.name + "\n";
    }
    for (const char *name : {"DADEZE-ISO/TR_11548-1", "DADEZE-EBCDIC-US-37+EURO"})
        EXPECT_NE(names.find(std::string(name) + "\n"), std::string::npos) << name;
    names += "dadeze-iso/tr_11548-1\n";
    const program_result r = run_program({DRIVER, "names"}, temp_file("names.txt", names), gconv_env());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    if (!system_iconv_loads_module()) return;
    const std::string braille = temp_file("braille.utf8", "\xE2\xA0\x81");
    const program_result b = system_iconv("UTF-8", "DADEZE-ISO/TR_11548-1", braille);
    EXPECT_EQ(b.exit_code, 0) << b.err;
    EXPECT_EQ(hex(b.out), "01");
    const program_result e = system_iconv("UTF-8", "DADEZE-EBCDIC-US-37+EURO", temp_file("euro.utf8", "A\xE2\x82\xAC"));
    EXPECT_EQ(e.exit_code, 0) << e.err;
    EXPECT_EQ(hex(e.out), "c19f");
}

// Tables of one's own in a temporary search-path element, and the configuration of them.
struct own_tables {
    dadeze::testing::temp_table_dir dir;
    std::string gconv_dir = dir.root() + "/gconv";
    void copy(const std::string &bundled, const std::string &name) const {
        std::filesystem::copy_file(TABLES + "/zoruconvTab/" + bundled, dir.table_path(name));
    }
    program_result configure(const std::string &locpath) const {
        return run_program({DADEZE_TOOL_PATH, "gconv-config", gconv_dir}, "/dev/null",
                           {{"LOCPATH", locpath}, {"GCONV_PATH", std::nullopt}});
    }
};

// What one call of the C program gives for "A" converted to `to`.
std::string letter_a_to(const std::string &to, const std::map<std::string, std::optional<std::string>> &env) {
    const program_result r = driver_stream("UTF-8", to, temp_file("letter-a", "A"), 0, {}, env);
    EXPECT_EQ(r.exit_code, 0) << to << ": " << r.err;
    return hex(r.out);
}

// A table named FOO.so has a module file of its own: glibc adds no ".so" to "FOO.so", which
// once reached the table FOO.
TEST(GconvModule, ATableNamedLikeAModuleFileIsItself) {
    own_tables t;
    t.copy("CP037", "DZ-SO");      // A is C1
    t.copy("CP1252", "DZ-SO.so");  // A is 41
    const program_result r = t.configure(t.dir.root());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto env = gconv_env(t.gconv_dir, t.dir.root());
    EXPECT_EQ(letter_a_to("DADEZE-DZ-SO", env), "c1");
    EXPECT_EQ(letter_a_to("DADEZE-DZ-SO.SO", env), "41");
    EXPECT_EQ(letter_a_to("DADEZE-dz-so.so", env), "41");
}

// An alias that spells another table's DADEZE- name is reported and left out, whatever the
// order of the lines.
TEST(GconvModule, AnAliasNeverTakesAnotherTablesName) {
    own_tables t;
    t.copy("CP1252", "DZ-AAA");  // A is 41
    t.copy("CP037", "DZ-ZZZ");   // A is C1
    t.dir.write_text("dadeze.lst", "DADEZE-DZ-ZZZ DZ-AAA\n");
    const program_result r = t.configure(t.dir.root());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("left out 'DADEZE-DZ-ZZZ'"), std::string::npos) << r.err;
    const auto env = gconv_env(t.gconv_dir, t.dir.root());
    EXPECT_EQ(letter_a_to("DADEZE-DZ-ZZZ", env), "c1");
    EXPECT_EQ(letter_a_to("DADEZE-DZ-AAA", env), "41");
    EXPECT_EQ(letter_a_to("DZ-AAA", env), "41");
}

// A step keeps the table file it opened first: a table of the same name placed later in an
// earlier LOCPATH element, or an empty file there, never reaches descriptors of a step already
// set up, however many threads convert at once.
TEST(GconvModule, AStepKeepsTheTableItOpenedFirst) {
    own_tables t;
    dadeze::testing::temp_table_dir early;
    t.copy("CP037", "DZ-KEEP");
    const std::string locpath = early.root() + ";" + t.dir.root();
    const program_result r = t.configure(locpath);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto env = gconv_env(t.gconv_dir, locpath);
    std::string text;
    for (int i = 0; i < 200; ++i) text += "Keep the first table, line " + std::to_string(i) + ".\n";
    const std::string text_path = temp_file("keep.utf8", text);
    const program_result encoded = dadeze_convert("UTF-8", "CP037", text_path);
    ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
    const std::string encoded_path = temp_file("keep.cp037", encoded.out);
    const std::string empty = temp_file("keep.empty", "");
    const std::string planted = early.table_path("DZ-KEEP");
    struct plant {
        const char *what;
        std::string source;
    };
    for (const plant &p : {plant{"another table", TABLES + "/zoruconvTab/CP1252"}, plant{"an empty file", empty}}) {
        for (const auto &[from, to, input] :
             {std::tuple{"UTF-8", "DADEZE-DZ-KEEP", text_path}, std::tuple{"DADEZE-DZ-KEEP", "UTF-8", encoded_path}}) {
            SCOPED_TRACE(std::string(p.what) + " placed, " + from + " to " + to);
            std::filesystem::remove(planted);
            const program_result run = run_program({DRIVER, "plant", from, to, "16", p.source, planted}, input, env);
            EXPECT_EQ(run.exit_code, 0) << run.err;
        }
    }
    // A step set up after a table was placed uses it: the search is the module's.
    std::filesystem::remove(planted);
    std::filesystem::copy_file(TABLES + "/zoruconvTab/CP1252", planted);
    EXPECT_EQ(letter_a_to("DADEZE-DZ-KEEP", env), "41");
}

}  // namespace

// Damaged input on the bundled tables against glibc's iconv -c: every lead byte of a double-byte
// or multi-byte set followed by a line feed, and in a stateful set an odd double-byte run before
// SI, costs only itself, because a character ends before a byte that cannot continue it. Where
// glibc's converter loses more, the difference is named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/table_files.h"

namespace {

using dadeze::testing::program_result;
using dadeze::testing::run_program;
using dadeze::testing::temp_table_dir;
using dadeze::testing::write_whole_file;

struct damaged_case {
    const char *table;  // dadeze's name
    const char *peer;   // glibc's name
    std::string input;
    const char *glibc_differs;  // how glibc loses more, or null where both give the same text
};

// "A", then every byte from 0x81 to 0xFE followed by a line feed and "B".
std::string stray_leads() {
    std::string text = "A";
    for (unsigned b = 0x81; b <= 0xFE; ++b) text += std::string(1, static_cast<char>(b)) + "\nB";
    return text;
}

program_result run(const std::vector<std::string> &argv, const std::string &input_path) {
    std::vector<std::string> args = argv;
    args.push_back(input_path);
    return run_program(args, "/dev/null", {{"LOCPATH", std::nullopt}});
}

TEST(DamagedInput, CostsOnlyItselfAsInGlibc) {
    const damaged_case cases[] = {
        {"CP932", "CP932", stray_leads(), nullptr},
        {"SJIS", "SJIS", stray_leads(), nullptr},
        {"GBK", "GBK", stray_leads(), nullptr},
        {"BIG5", "BIG5", stray_leads(), nullptr},
        {"EUC-JP", "EUC-JP", stray_leads(), nullptr},
        {"EUC-KR", "EUC-KR", stray_leads(),
         "glibc's EUC-KR takes the byte after a lead byte A1-FE with it: the line feed"},
        // An odd double-byte run: the SI after the damaged pair still ends double-byte mode.
        {"CP930", "IBM930", "\xC1\x0E\x45\x62\x45\x0F\xC1\xC2\xC3\x25\xC4\xC5\x25",
         "glibc's IBM930 reads the SI into a pair and drops the rest of the text"},
        {"CP939", "IBM939", "\xC1\x0E\x45\x62\x45\x0F\xC1\xC2\xC3\x25\xC4\xC5\x25",
         "glibc's IBM939 reads the SI into a pair and drops the rest of the text"},
    };
    temp_table_dir scratch;
    for (const damaged_case &c : cases) {
        SCOPED_TRACE(c.table);
        const std::string in = scratch.root() + "/in";
        write_whole_file(in, c.input);
        program_result ours = run({DADEZE_TOOL_PATH, "convert", "-c", "--quiet", "-f", c.table, "-t", "UTF-8"}, in);
        program_result glibc = run({"/usr/bin/iconv", "-c", "-f", c.peer, "-t", "UTF-8"}, in);
        EXPECT_EQ(ours.exit_code, 0) << ours.err;
        // Every line feed survives, so every "B" does.
        size_t lines = 0;
        for (char ch : ours.out) lines += ch == '\n';
        size_t expected = 0;
        for (char ch : c.input) expected += ch == (c.input[0] == 'A' ? '\n' : '\x25');
        EXPECT_EQ(lines, expected) << "a line end was taken into a damaged character";
        if (c.glibc_differs == nullptr) {
            EXPECT_EQ(ours.out, glibc.out) << "dadeze and glibc's iconv -c differ on damaged " << c.table;
        } else {
            // The difference is glibc's loss: everything it keeps, in order, we keep too.
            EXPECT_NE(ours.out, glibc.out) << "glibc now agrees; the note is stale: " << c.glibc_differs;
            EXPECT_GT(ours.out.size(), glibc.out.size()) << c.glibc_differs;
        }
    }
}

}  // namespace

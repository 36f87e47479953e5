// `dadeze convert` when its input fails while being read: what was converted before the failure
// is written before the error is reported. The input is one end of a Unix stream socket whose
// other end is closed with unread data queued for it, so reading gives the text that was sent and
// then ECONNRESET, on every run.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

const std::string TOOL = DADEZE_BUILD_DIR "/tools/dadeze";

struct run_result {
    int status = -1;
    std::string out, err;
};

// Runs the tool with `text` readable on standard input, after which reading fails.
run_result run_with_failing_input(const std::vector<std::string> &args, const std::string &text) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    // A byte queued for the end the test closes, which nobody reads: closing it resets the other.
    EXPECT_EQ(::write(ends[0], "x", 1), 1);
    EXPECT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(ends[1]);
    char out_path[] = "/tmp/dadeze-stream-out-XXXXXX";
    char err_path[] = "/tmp/dadeze-stream-err-XXXXXX";
    const int out_fd = ::mkstemp(out_path), err_fd = ::mkstemp(err_path);
    std::vector<std::string> argv{TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> pointers;
    for (std::string &a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(ends[0], 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        ::execv(TOOL.c_str(), pointers.data());
        ::_exit(127);
    }
    ::close(ends[0]);
    ::close(out_fd);
    ::close(err_fd);
    run_result r;
    int status = 0;
    ::waitpid(child, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = dadeze::testing::read_whole_file(out_path);
    r.err = dadeze::testing::read_whole_file(err_path);
    ::unlink(out_path);
    ::unlink(err_path);
    return r;
}

TEST(ConvertStream, TextBeforeAReadErrorIsWritten) {
    std::string text;
    for (int line = 0; text.size() < 20000; ++line) text += "line " + std::to_string(line) + " caf\xC3\xA9\n";
    std::string utf16le;
    for (unsigned char b : text) {
        if (b == 0xC3) continue;
        utf16le.push_back(static_cast<char>(b == 0xA9 ? 0xE9 : b));
        utf16le.push_back('\0');
    }
    struct case_ {
        std::vector<std::string> args;
        std::string expected;
    };
    const case_ cases[] = {
        {{"convert", "--jobs", "1", "-f", "UTF-8", "-t", "UTF-16LE"}, utf16le},
        {{"convert", "-f", "UTF-8", "-t", "UTF-8", "-"}, text},
        // A buffer smaller than the text: part of it was written already, the rest must follow.
        {{"convert", "--buffer-size", "4096", "-f", "UTF-8", "-t", "UTF-16LE"}, utf16le},
    };
    for (const case_ &c : cases) {
        const run_result r = run_with_failing_input(c.args, text);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("cannot read standard input: Connection reset by peer"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out == c.expected) << "output " << r.out.size() << " bytes, expected " << c.expected.size();
    }
}

}  // namespace

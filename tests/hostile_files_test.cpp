// The tool on files an attacker or a slip of the hand puts where it reads and writes: output
// paths that are FIFOs, device nodes, links, directories or sockets; tables and sources that are
// not regular files; a trie that leads back to itself; standard output appended onto an input.
// Every run has a time limit, and everything happens inside a temporary directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/table_files.h"
#include "tables/table_format.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;
using dadeze::testing::program_result;
using dadeze::testing::program_run;
using dadeze::testing::read_whole_file;
using dadeze::testing::run_program;
using dadeze::testing::temp_table_dir;
using dadeze::testing::write_whole_file;

const std::string TABLES = DADEZE_DEFAULT_TABLES_DIR;

// Runs the tool with a time limit, with LOCPATH when given.
program_result run(const std::vector<std::string> &args, const std::string &locpath = {}) {
    program_run r;
    r.argv = {DADEZE_TOOL_PATH};
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    r.timeout_seconds = 20;
    if (!locpath.empty()) r.env["LOCPATH"] = locpath;
    return run_program(r);
}

// The same with standard output appended to `stdout_path`, as ">>" does.
program_result run_appending(const std::vector<std::string> &args, const std::string &stdin_path,
                             const std::string &stdout_path) {
    program_run r;
    r.argv = {DADEZE_TOOL_PATH};
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    r.stdin_path = stdin_path;
    r.stdout_path = stdout_path;
    r.stdout_append = true;
    r.timeout_seconds = 20;
    return run_program(r);
}

// Temporary files the writer leaves beside a target (".NAME.tmp-XXXXXX").
std::vector<std::string> leftovers(const std::string &dir) {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(entry.path());
    return found;
}

constexpr const char *SMALL_UCM =
    "<code_set_name> \"SMALL\"\n<uconv_class> \"SBCS\"\nCHARMAP\n<U0041> \\x41 |0\n<U0042> \\x42 |0\nEND CHARMAP\n";

// The three writers, each aimed at `target`.
struct writer {
    const char *name;
    std::function<std::vector<std::string>(const std::string &dir, const std::string &target)> args;
};

const writer WRITERS[] = {
    {"compile",
     [](const std::string &dir, const std::string &target) {
         write_whole_file(dir + "/small.ucm", SMALL_UCM);
         return std::vector<std::string>{"compile", dir + "/small.ucm", "-o", target};
     }},
    {"dump",
     [](const std::string &, const std::string &target) {
         return std::vector<std::string>{"dump", TABLES + "/zoruconvTab/CP1252", "-o", target};
     }},
    {"convert -o",
     [](const std::string &dir, const std::string &target) {
         write_whole_file(dir + "/text", "hello\n");
         return std::vector<std::string>{"convert", "-f", "UTF-8", "-t", "UTF-16LE", "-o", target, dir + "/text"};
     }},
};

TEST(HostileOutputs, AFifoIsWrittenDirectlyAndStaysAFifo) {
    for (const writer &w : WRITERS) {
        SCOPED_TRACE(w.name);
        temp_table_dir dir;
        const std::string fifo = dir.root() + "/fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // A reader is there before the tool opens the FIFO, so its open does not wait; every
        // output here fits in the pipe's buffer.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        program_result r = run(w.args(dir.root(), fifo));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        char buffer[65536];
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        ::close(reader);
        EXPECT_GT(n, 0) << "nothing came through the FIFO";
        struct stat st {};
        ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
        EXPECT_TRUE(leftovers(dir.root()).empty());
    }
}

TEST(HostileOutputs, ADeviceNodeIsWrittenDirectlyAndStaysADevice) {
    temp_table_dir dir;
    const std::string null_device = dir.root() + "/null";
    // A node of /dev/null's numbers, made here so that nothing outside the temporary directory is
    // at stake; making one needs root (as CI runs).
    if (::mknod(null_device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    for (const writer &w : WRITERS) {
        SCOPED_TRACE(w.name);
        program_result r = run(w.args(dir.root(), null_device));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(::lstat(null_device.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node was replaced";
        EXPECT_EQ(st.st_rdev, makedev(1, 3));
        EXPECT_TRUE(leftovers(dir.root()).empty());
    }
}

TEST(HostileOutputs, ALinkIsFollowedAndItsTargetReplacedInItsOwnDirectory) {
    for (const writer &w : WRITERS) {
        SCOPED_TRACE(w.name);
        temp_table_dir dir;
        fs::create_directory(dir.root() + "/real");
        const std::string target = dir.root() + "/real/file", link = dir.root() + "/link";
        write_whole_file(target, "old");
        ::chmod(target.c_str(), 0640);
        // A relative link, resolved from the link's directory, not from the tool's.
        fs::create_symlink("real/file", link);
        program_result r = run(w.args(dir.root(), link));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(fs::is_symlink(link)) << "the link was replaced";
        EXPECT_EQ(fs::read_symlink(link), "real/file");
        EXPECT_NE(read_whole_file(target), "old");
        EXPECT_FALSE(read_whole_file(target).empty());
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640)) << "the mode was not kept";
        EXPECT_TRUE(leftovers(dir.root()).empty());
        EXPECT_TRUE(leftovers(dir.root() + "/real").empty());

        // A link whose file does not exist yet: the file is made where the link points.
        const std::string dangling = dir.root() + "/dangling";
        fs::create_symlink("real/new", dangling);
        r = run(w.args(dir.root(), dangling));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(fs::is_symlink(dangling));
        EXPECT_TRUE(fs::is_regular_file(dir.root() + "/real/new"));
    }
}

TEST(HostileOutputs, DirectoriesAndSocketsAreRefusedAndLeftAlone) {
    for (const writer &w : WRITERS) {
        SCOPED_TRACE(w.name);
        temp_table_dir dir;
        const std::string directory = dir.root() + "/directory";
        fs::create_directory(directory);
        program_result r = run(w.args(dir.root(), directory));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("is a directory; not written"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_directory(directory));
        EXPECT_TRUE(fs::is_empty(directory));

        const std::string socket_path = dir.root() + "/socket";
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(socket_path.size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, socket_path.c_str());
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        r = run(w.args(dir.root(), socket_path));
        ::close(s);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("is a socket; not written"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_socket(socket_path));
        EXPECT_TRUE(leftovers(dir.root()).empty());
    }
}

// Files named as tables or sources that are no regular files: a FIFO (which would block a
// plain open), a directory, and a link to /dev/zero (which never ends).
TEST(HostileInputs, NonRegularTablesAndSourcesAreRefusedAtOnce) {
    temp_table_dir dir;
    ASSERT_EQ(::mkfifo(dir.table_path("FIFO").c_str(), 0600), 0);
    fs::create_directory(dir.table_path("DIRECTORY"));
    fs::create_symlink("/dev/zero", dir.table_path("ZERO"));
    fs::copy_file(TABLES + "/zoruconvTab/CP1252", dir.table_path("CP1252"));
    const std::string locpath = dir.root();

    program_result r = run({"list"}, locpath);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const char *line :
         {"FIFO       not a table: a FIFO, not a regular file",
          "DIRECTORY  not a table: a directory, not a regular file",
          "ZERO       not a table: a character device, not a regular file", "CP1252     single-byte"})
        EXPECT_NE(r.out.find(line), std::string::npos) << "'" << line << "' missing from:\n" << r.out;

    const struct {
        const char *name;
        const char *kind;
    } files[] = {{"FIFO", "a FIFO"}, {"DIRECTORY", "a directory"}, {"ZERO", "a character device"}};
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = dir.table_path(f.name);
        const std::string refusal = std::string(f.kind) + ", not a regular file";
        r = run({"convert", "-f", f.name, "-t", "UTF-8"}, locpath);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("the table " + path + " cannot be used: " + refusal), std::string::npos) << r.err;
        for (const char *command : {"info", "dump"}) {
            r = run({command, path});
            EXPECT_EQ(r.exit_code, 1) << command;
            EXPECT_NE(r.err.find(refusal), std::string::npos) << command << ": " << r.err;
        }
        r = run({"compile", path, "--format", "ucm", "-o", dir.root() + "/out"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir.root() + "/out"));
    }
}

// A multi-byte table whose byte 0x81 starts 8-byte characters through one node that points back
// to itself: the module accepts it and converts through it, but it describes 256^7 sequences.
TEST(HostileInputs, ACyclicTrieIsReportedQuickly) {
    dadeze::build::code_set_description d;
    d.table_type = dadeze::TABLE_MBCS;
    for (unsigned b = 0x20; b < 0x7F; ++b)
        d.mappings.push_back({{static_cast<unsigned char>(b)}, static_cast<uint16_t>(b)});
    d.mappings.push_back({{0x81, 1, 1, 1, 1, 1, 1, 1}, 0x3042});
    bytes image = dadeze::testing::build_image(d);
    // Append the node {256 entries from byte 0, each naming the node itself} and start 0x81 there.
    while (image.size() % 4 != 0) image.push_back(0);
    const auto node = static_cast<uint16_t>(image.size() / 4);
    image.resize(image.size() + 4 + 512);
    unsigned char *p = image.data() + size_t{node} * 4;
    dadeze::write_u16(p, 256);
    dadeze::write_u16(p + 2, 0);
    for (unsigned i = 0; i < 256; ++i) dadeze::write_u16(p + 4 + 2 * i, node);
    dadeze::write_u16(image.data() + dadeze::OFF_TO_UCS_ROWS + 2 * 0x81, node);
    dadeze::write_u32(image.data(), static_cast<uint32_t>(image.size()));

    temp_table_dir dir;
    dir.write_file("CYCLE", image);
    program_result r = run({"info", dir.table_path("CYCLE")});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_LT(r.seconds, 5.0);
    EXPECT_NE(r.out.find("load check:   passed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("its trie describes more than 65536 byte sequences"), std::string::npos) << r.out;
    r = run({"dump", dir.table_path("CYCLE")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_LT(r.seconds, 5.0);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("its trie describes more than"), std::string::npos) << r.err;

    // The module converts through it all the same: eight bytes from 0x81 are one character.
    const std::string in = dir.root() + "/in";
    write_whole_file(in, std::string("A\x81\x41\x41\x41\x41\x41\x41\x41", 9));
    r = run({"convert", "-f", "CYCLE", "-t", "UTF-16LE", in}, dir.root());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.size(), 4u);
}

// convert FILE >> FILE would read its own output back without end.
TEST(HostileInputs, StandardOutputOntoAnInputIsRefusedBeforeReading) {
    temp_table_dir dir;
    const std::string file = dir.root() + "/text";
    write_whole_file(file, "hello\n");
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string stdin_path;
    } cases[] = {
        {"the file named", {"convert", "-f", "UTF-8", "-t", "ISO-8859-1", file}, "/dev/null"},
        {"standard input", {"convert", "-f", "UTF-8", "-t", "ISO-8859-1"}, file},
        {"among others", {"convert", "-f", "UTF-8", "-t", "ISO-8859-1", "/dev/null", file}, "/dev/null"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        program_result r = run_appending(c.args, c.stdin_path, file);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("standard output is the input"), std::string::npos) << r.err;
        EXPECT_EQ(read_whole_file(file), "hello\n");
    }
    // Appending to another file is fine.
    const std::string other = dir.root() + "/other";
    write_whole_file(other, "x");
    program_result r = run_appending({"convert", "-f", "UTF-8", "-t", "ISO-8859-1", file}, "/dev/null", other);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_whole_file(other), "xhello\n");
}

}  // namespace

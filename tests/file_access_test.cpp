// The file-access layer: handles, the read position after a short read, and what it refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/table_files.h"
#include "tables/file_access.h"

namespace {

using dadeze::file_handle;
using dadeze::testing::temp_table_dir;

// A file of `size` bytes 0, 1, 2, ...
std::string numbered_file(const temp_table_dir &dir, size_t size) {
    // Each byte holds its own offset, so the first byte of a read shows where the read began.
    // Values repeat from 256 on; the files in these tests are smaller.
    std::vector<unsigned char> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i);
    dir.write_file("data", data);
    return dir.table_path("data");
}

TEST(FileAccess, HandleIsTheDescriptorPlus32) {
    temp_table_dir dir;
    std::string path = numbered_file(dir, 16);
    file_handle h = dadeze::file_open(path.c_str(), "rb");
    // The added 32 keeps 0 free to mean failure: even descriptor 0 would become handle 32.
    ASSERT_GE(h, 32);
    // fcntl fails with -1 on a number that is not open, so this shows that the subtraction yields
    // a live descriptor.
    int flags = fcntl(h - 32, F_GETFD);
    ASSERT_GE(flags, 0) << "handle - 32 is not an open descriptor";
    EXPECT_TRUE(flags & FD_CLOEXEC);
    EXPECT_EQ(fcntl(h - 32, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(dadeze::file_close(h), 0);
    EXPECT_EQ(dadeze::file_close(h), -1) << "closing twice";
    EXPECT_EQ(dadeze::file_close(0), -1);
}

TEST(FileAccess, OpensOnlyRegularFilesForReading) {
    temp_table_dir dir;
    std::string path = numbered_file(dir, 4);
    // A plain read-only open of a FIFO waits for a writer. None exists here, so a blocking open
    // would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(dir.table_path("fifo").c_str(), 0600), 0);
    struct row {
        std::string path;
        const char *mode;
    } rows[] = {
        {dir.table_path("missing"), "rb"},
        {dir.root(), "rb"},              // a directory
        {dir.table_path("fifo"), "rb"},  // must neither block nor open
        {path, "r"},
        {path, "wb"},
        {path, "rb+"},
    };
    // The last three rows name a file that is fit to open, so the mode alone causes the refusal;
    // even "r" without the b is turned down.
    for (const auto &r : rows) EXPECT_EQ(dadeze::file_open(r.path.c_str(), r.mode), 0) << r.path << " " << r.mode;
}

TEST(FileAccess, ShortReadConsumesWholeItemsOnly) {
    temp_table_dir dir;
    std::string path = numbered_file(dir, 13);
    file_handle h = dadeze::file_open(path.c_str(), "rb");
    ASSERT_NE(h, 0);
    ASSERT_EQ(dadeze::file_seek(h, 4, 0), 0);
    unsigned char buffer[40] = {};
    // 9 bytes left: two whole items of 4, the position 8 bytes on.
    EXPECT_EQ(dadeze::file_read(buffer, 4, 10, h), 2u);
    EXPECT_EQ(dadeze::file_tell(h), 12);
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(buffer[7], 11);
    // The last byte is still there to read.
    EXPECT_EQ(dadeze::file_read(buffer, 1, 5, h), 1u);
    EXPECT_EQ(buffer[0], 12);
    EXPECT_EQ(dadeze::file_read(buffer, 1, 1, h), 0u) << "at the end";
    // A whole read is one item.
    ASSERT_EQ(dadeze::file_seek(h, 0, 0), 0);
    EXPECT_EQ(dadeze::file_read(buffer, 13, 1, h), 1u);
    EXPECT_EQ(dadeze::file_tell(h), 13);
    // An item count whose byte count wraps reads nothing.
    ASSERT_EQ(dadeze::file_seek(h, 0, 0), 0);
    // With a 64-bit size_t the product wraps to 2^63 - 3. The unchanged position proves that the
    // request was refused before any byte was read.
    EXPECT_EQ(dadeze::file_read(buffer, SIZE_MAX / 2, 3, h), 0u);
    EXPECT_EQ(dadeze::file_tell(h), 0);
    dadeze::file_close(h);
}

TEST(FileAccess, SeekAndTell) {
    temp_table_dir dir;
    std::string path = numbered_file(dir, 100);
    file_handle h = dadeze::file_open(path.c_str(), "rb");
    ASSERT_NE(h, 0);
    struct row {
        int64_t offset;
        int whence;
        int result;
        int64_t position;  // after the call
    } rows[] = {
        {10, 0, 0, 10},  {5, 1, 0, 15},     {-1, 2, 0, 99},
        {0, 2, 0, 100},  {7, 3, 1, 100},     // unknown whence: fails, position untouched
        {7, -1, 1, 100}, {-200, 1, 1, 100},  // before the start
    };
    // The rows share one handle and depend on their order, each starting where the last one ended:
    // 10, then 10 + 5 = 15, then 100 - 1 = 99, then 100. From there, -200 would land at -100, so
    // it fails and the position stays at 100.
    for (const auto &r : rows) {
        EXPECT_EQ(dadeze::file_seek(h, r.offset, r.whence), r.result) << r.offset << " whence " << r.whence;
        EXPECT_EQ(dadeze::file_tell(h), r.position) << r.offset << " whence " << r.whence;
    }
    dadeze::file_close(h);
    // Relies on nothing being opened since the close, as a new file could receive the same
    // descriptor number and make the old handle work again.
    EXPECT_EQ(dadeze::file_seek(h, 0, 0), 1) << "closed handle";
    EXPECT_EQ(dadeze::file_tell(h), -1);
    EXPECT_EQ(dadeze::file_tell(0), -1);
}

TEST(FileAccess, ExistsForFilesAndDirectories) {
    temp_table_dir dir;
    std::string path = numbered_file(dir, 1);
    // 0 means the path exists and -1 that it does not, so the result must not be used as a truth
    // value.
    EXPECT_EQ(dadeze::file_exists(path.c_str()), 0);
    EXPECT_EQ(dadeze::file_exists(dir.root().c_str()), 0);
    EXPECT_EQ(dadeze::file_exists(dir.table_path("missing").c_str()), -1);
}

}  // namespace

// The file-access layer over POSIX descriptors.
#include "tables/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace dadeze {

namespace {

constexpr int32_t HANDLE_BIAS = 32;

// Handle 35 gives descriptor 3. Every handle below 32, the "no file" value 0 included, gives -1,
// which the callers test for before any system call.
int descriptor_of(file_handle handle) { return handle >= HANDLE_BIAS ? handle - HANDLE_BIAS : -1; }

}  // namespace

file_handle file_open(const char *path, const char *mode) {
    if (path == nullptr || mode == nullptr || std::strcmp(mode, "rb") != 0) return 0;
    // O_NONBLOCK keeps a FIFO or device of that name from stalling the open; such files are
    // refused right after by the regular-file test.
    int fd;
    // A signal can interrupt the open before it completes; only that case is tried again.
    do {
        fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return 0;
    struct stat status;
    // The last test keeps fd + HANDLE_BIAS from overflowing the 32-bit handle.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || fd > INT32_MAX - HANDLE_BIAS) {
        // close may overwrite errno, and acquire_table reports the value left here, turning 0 into
        // EINVAL.
        int saved = errno;
        close(fd);
        errno = saved;
        return 0;
    }
    return fd + HANDLE_BIAS;
}

int file_close(file_handle handle) {
    int fd = descriptor_of(handle);
    if (fd < 0) return -1;
    // Linux releases the descriptor even when close reports EINTR, so it is never retried.
    return close(fd) == 0 ? 0 : -1;
}

size_t file_read(void *buffer, size_t item_size, size_t item_count, file_handle handle) {
    int fd = descriptor_of(handle);
    if (fd < 0 || buffer == nullptr || item_size == 0 || item_count == 0) return 0;
    // Dividing avoids the wrap that the product below could suffer; item_size is known to be
    // non-zero here.
    if (item_count > SIZE_MAX / item_size) return 0;
    off_t start = lseek(fd, 0, SEEK_CUR);
    if (start < 0) return 0;
    size_t wanted = item_size * item_count;
    size_t got = 0;
    auto *out = static_cast<unsigned char *>(buffer);
    // read may deliver less than asked before the end of the file, so only a return of 0 ends the
    // loop early.
    while (got < wanted) {
        size_t chunk = wanted - got;
        if (chunk > SSIZE_MAX) chunk = SSIZE_MAX;
        ssize_t n = read(fd, out + got, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Items already read are not reported. load_table_file looks at errno to tell a read
            // error from a file that is too short.
            return 0;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == wanted) return item_count;
    // A short read consumes whole items only: the position goes back to just behind the last one.
    size_t whole = got / item_size;
    // With 4-byte items and 10 bytes read, whole is 2 and the position becomes start + 8, so the 2
    // leftover bytes can be read again.
    if (lseek(fd, start + static_cast<off_t>(whole * item_size), SEEK_SET) < 0) return 0;
    return whole;
}

int file_seek(file_handle handle, int64_t offset, int whence) {
    int fd = descriptor_of(handle);
    int how;
    switch (whence) {
    case 0: how = SEEK_SET; break;
    case 1: how = SEEK_CUR; break;
    case 2: how = SEEK_END; break;
    default: return 1;
    }
    if (fd < 0) return 1;
    // Where off_t is narrower than 64 bits, a large offset would be cut to a different position;
    // the round trip detects that.
    if (static_cast<int64_t>(static_cast<off_t>(offset)) != offset) return 1;
    return lseek(fd, static_cast<off_t>(offset), how) < 0 ? 1 : 0;
}

int64_t file_tell(file_handle handle) {
    int fd = descriptor_of(handle);
    if (fd < 0) return -1;
    off_t position = lseek(fd, 0, SEEK_CUR);
    return position < 0 ? -1 : static_cast<int64_t>(position);
}

int file_exists(const char *path) {
    if (path == nullptr) return -1;
    struct stat status;
    // stat follows symbolic links, so a link whose target is missing counts as absent.
    return stat(path, &status) == 0 ? 0 : -1;
}

int file_identify(const char *path, file_identity *identity) {
    if (path == nullptr || identity == nullptr) return -1;
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
    identity->device = static_cast<uint64_t>(status.st_dev);
    identity->inode = static_cast<uint64_t>(status.st_ino);
    identity->size = static_cast<uint64_t>(status.st_size);
    // Widening before multiplying keeps the product in 64 bits: 5 s and 7 ns give 5000000007.
    identity->modified_ns = int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
    identity->changed_ns = int64_t{status.st_ctim.tv_sec} * 1000000000 + status.st_ctim.tv_nsec;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t now_ns = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
    // A file modified 1.5 s ago is not settled, nor is one dated in the future, whose difference
    // is negative.
    identity->settled = now_ns - identity->modified_ns >= FILE_SETTLED_NS;
    return 0;
}

// settled is left out because it depends on when the identity was taken, so one unchanged version
// can show both values.
bool same_file_version(const file_identity &a, const file_identity &b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified_ns == b.modified_ns &&
           a.changed_ns == b.changed_ns;
}

}  // namespace dadeze

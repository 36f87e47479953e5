/*
 * Opens a file, checks its kind on the descriptor itself and reads its first bytes. A caller
 * passes the descriptor from the open step to the read step and closes it afterwards; failures
 * come back as text in *reason.
 */
#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dadeze::host {

const char *file_kind(unsigned mode) {
    switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    default: return "not a regular file";
    }
}

int open_regular_file(const std::string &path, uint64_t *size, std::string *reason) {
    int fd;
    do {
        // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before fstat
        // could reject it.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *reason = std::string("cannot open: ") + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *reason = std::string("cannot be examined: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = std::string(file_kind(st.st_mode)) + ", not a regular file";
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

bool read_file_prefix(int fd, size_t length, std::vector<unsigned char> *data, std::string *reason) {
    data->resize(length);
    size_t got = 0;
    while (got < length) {
        // Short reads resume at an explicit offset, leaving the file position alone: with 4 of 10
        // bytes read, the next call asks for 6 at offset 4.
        ssize_t n = ::pread(fd, data->data() + got, length - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *reason = std::string("cannot be read: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // A 3-byte file read with length 16 leaves 3 bytes and still returns true, so callers must
    // check the size.
    data->resize(got);
    return true;
}

}  // namespace dadeze::host

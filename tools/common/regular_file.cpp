#include "host/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tables/table_format.h"
#include "tables/table_store.h"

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

namespace {

// Reads exactly `length` bytes from the start of the file, unless it ends first.
bool read_prefix(int fd, size_t length, std::vector<unsigned char> *data, std::string *reason) {
    data->resize(length);
    size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd, data->data() + got, length - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *reason = std::string("cannot be read: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    data->resize(got);
    return true;
}

}  // namespace

bool read_regular_file(const std::string &path, size_t limit, std::vector<unsigned char> *data, uint64_t *file_size,
                       std::string *reason) {
    const int fd = open_regular_file(path, file_size, reason);
    if (fd < 0) return false;
    const size_t wanted = *file_size < limit ? static_cast<size_t>(*file_size) : limit;
    const bool read = read_prefix(fd, wanted, data, reason);
    ::close(fd);
    return read;
}

bool read_table_image(const std::string &path, std::vector<unsigned char> *image, std::string *reason, bool *refused) {
    *refused = false;
    uint64_t file_size = 0;
    const int fd = open_regular_file(path, &file_size, reason);
    if (fd < 0) return false;
    std::vector<unsigned char> data;
    bool read = read_prefix(fd, HEADER_SIZE, &data, reason);
    if (read && data.size() < HEADER_SIZE) {
        *refused = true;
        *reason = "shorter than a table header (" + std::to_string(file_size) + " bytes, the header has " +
                  std::to_string(HEADER_SIZE) + ")";
        read = false;
    }
    uint32_t size = read ? image_size(data.data()) : 0;
    if (read && size > file_size) {
        *refused = true;
        *reason =
            "image_size " + std::to_string(size) + " is larger than the file (" + std::to_string(file_size) + " bytes)";
        read = false;
    } else if (read && size > TABLE_IMAGE_LIMIT) {
        *refused = true;
        *reason = "image_size " + std::to_string(size) + " is larger than any table (" +
                  std::to_string(TABLE_IMAGE_LIMIT >> 20) + " MiB at most)";
        read = false;
    }
    // The module reads image_size bytes and checks exactly those.
    if (read) read = read_prefix(fd, size, &data, reason);
    ::close(fd);
    if (!read) return false;
    if (data.size() != size) {
        *reason = "the file shrank while it was read";
        return false;
    }
    *refused = true;
    const int checked = check_table_image(data.data(), data.size());
    if (checked == ST_RESOURCE) {
        *reason = "out of memory for the table checks";
        return false;
    }
    if (checked != ST_OK) {
        *reason = "fails the module's load checks (bad magic, version, size or a lookup outside the image)";
        return false;
    }
    *refused = false;
    *image = std::move(data);
    return true;
}

}  // namespace dadeze::host

/*
 * Loads a table file into memory for host commands and accepts it only when it passes the module's
 * load checks. The header is read first and its image_size is held against the file's size and a
 * fixed limit, then that many bytes are read and checked. The line-end test goes through the same
 * reader, so it looks up mappings only in an image that passed.
 */
#include "host/table_file.h"

#include <unistd.h>

#include "common/regular_file.h"
#include "host/line_ends.h"
#include "tables/table_format.h"
#include "tables/table_store.h"  // check_table_image only: its definition is table_validate.cpp

namespace dadeze::host {

bool read_table_image(const std::string &path, std::vector<unsigned char> *image, std::string *reason, bool *refused) {
    *refused = false;
    uint64_t file_size = 0;
    const int fd = open_regular_file(path, &file_size, reason);
    if (fd < 0) return false;
    std::vector<unsigned char> data;
    bool read = read_file_prefix(fd, HEADER_SIZE, &data, reason);
    if (read && data.size() < HEADER_SIZE) {
        *refused = true;
        *reason = "shorter than a table header (" + std::to_string(file_size) + " bytes, the header has " +
                  std::to_string(HEADER_SIZE) + ")";
        read = false;
    }
    // A failed header read gives size 0 and skips the tests below, so the failing paths still
    // reach the one close of fd.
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
    if (read) read = read_file_prefix(fd, size, &data, reason);
    ::close(fd);
    if (!read) return false;
    // The file size was measured before reading, so a shorter result means the file changed
    // meanwhile; *refused stays false because no check has judged the content.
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

bool table_file_swaps_line_ends(const std::string &path) {
    std::vector<unsigned char> image;
    std::string reason;
    bool refused = false;
    return read_table_image(path, &image, &reason, &refused) && image_swaps_line_ends(image.data());
}

}  // namespace dadeze::host

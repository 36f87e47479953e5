// Regular-file access shared by the table compiler and the hosts: a file is opened only when it is
// a regular file, so a FIFO or device of that name never stalls a read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dadeze::host {

// Opens a regular file read-only; the descriptor is in blocking mode again once it is known to
// be regular. -1 with a reason ("a directory", "a FIFO", "cannot open: ...") otherwise.
int open_regular_file(const std::string &path, uint64_t *size, std::string *reason);

// What kind of file a mode is, in words for a message: "a directory", "a FIFO", ...
const char *file_kind(unsigned mode);

// Reads exactly `length` bytes from the start of an open file into *data, fewer when it ends
// first. false with a reason when a read fails.
bool read_file_prefix(int fd, size_t length, std::vector<unsigned char> *data, std::string *reason);

}  // namespace dadeze::host

// Files that a user or a search path names, opened the way the module opens tables: without
// blocking (a FIFO or a device of that name never stalls), regular files only, the size known
// before anything is read, and every failure a message rather than an exception.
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

// Reads the first `limit` bytes of a regular file at most, or the whole file when shorter
// (*file_size tells which). false with a reason.
bool read_regular_file(const std::string &path, size_t limit, std::vector<unsigned char> *data, uint64_t *file_size,
                       std::string *reason);

// Largest table image the tool reads: far beyond any table the format can address (rows start
// below 256 KiB), so only a broken or hostile header asks for more.
inline constexpr size_t TABLE_IMAGE_LIMIT = size_t{64} << 20;

// The image the module would load from a table file: image_size bytes of it, checked by the
// module's own load checks. false with a reason; *refused tells a file that was read but fails
// the checks from one that could not be read at all.
bool read_table_image(const std::string &path, std::vector<unsigned char> *image, std::string *reason, bool *refused);

}  // namespace dadeze::host

// The small file-access layer that the table store and the alias list read files through.
// Results are plain integers; the layer sets no errno of its own (the platform's calls may).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dadeze {

// An open file: the descriptor plus 32, so that 0 means "no file" although descriptor 0 is valid.
using file_handle = int32_t;

// Opens read-only (O_NONBLOCK, O_CLOEXEC) and only regular files; mode must be "rb". 0 on failure.
file_handle file_open(const char *path, const char *mode);
// 0, or -1 when the platform's close fails.
int file_close(file_handle handle);
// Number of whole items read. A short read leaves the position behind the last whole item.
size_t file_read(void *buffer, size_t item_size, size_t item_count, file_handle handle);
// whence 0 start, 1 current, 2 end; 0 on success, 1 on failure (any other whence fails untouched).
int file_seek(file_handle handle, int64_t offset, int whence);
// The current position, or -1.
int64_t file_tell(file_handle handle);
// 0 when a file or directory of that name exists, -1 otherwise.
int file_exists(const char *path);

// What tells one version of a file from another without reading it.
struct file_identity {
    uint64_t device;
    uint64_t inode;
    uint64_t size;
    int64_t modified_ns;
    int64_t changed_ns;
    // Modified at least FILE_SETTLED_NS ago. A file written more recently may be written again
    // within the file system's timestamp granularity without its identity changing, so what was
    // read of it must not be kept. (A change that sets the modification time back still moves
    // the change time, which is part of the identity.)
    bool settled;
};
inline constexpr int64_t FILE_SETTLED_NS = int64_t{2} * 1000 * 1000 * 1000;
// 0 with *identity filled for a regular file, -1 for anything else or when it does not exist.
int file_identify(const char *path, file_identity *identity);
bool same_file_version(const file_identity &a, const file_identity &b);

}  // namespace dadeze

// A table file as the module would load it, read by a host for `dadeze info` and `dump`, the
// table types of the listing and the open checks, and the ",swaplfnl" test: the image is checked
// with the module's own load checks (src/tables/table_validate.cpp, compiled in alone: no table
// store or cache comes with it), so accessors may be used on it afterwards.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dadeze::host {

// Largest table image the tool reads: far beyond any table the format can address (rows start
// below 256 KiB), so only a broken or hostile header asks for more.
inline constexpr size_t TABLE_IMAGE_LIMIT = size_t{64} << 20;

// The image the module would load from a table file: image_size bytes of it, checked by the
// module's own load checks. false with a reason; *refused tells a file that was read but fails
// the checks from one that could not be read at all.
bool read_table_image(const std::string &path, std::vector<unsigned char> *image, std::string *reason, bool *refused);

// Whether the table file maps 0x15 <-> U+0085 and 0x25 <-> U+000A both ways (host/line_ends.h);
// false when it cannot be read or fails the load checks.
bool table_file_swaps_line_ends(const std::string &path);

}  // namespace dadeze::host

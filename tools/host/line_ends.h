// EBCDIC line ends: z/OS UNIX text ends its lines with NL (0x15), which the tables read as U+0085,
// where other text uses LF (0x25, U+000A). The line-end swap ("NAME,swaplfnl", as ICU spells it)
// exchanges U+0085 and U+000A on the UCS-2 side of a converter, so that NL reads as LF and LF is
// written as NL. It lives in the hosts; the module and its modifier grammar know nothing of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dadeze::host {

inline constexpr char SWAP_LINE_ENDS_SUFFIX[] = ",swaplfnl";

// Removes a ",swaplfnl" suffix (any case) from a code-set name, before any "@modifiers"; true when
// there was one. "CP1047,swaplfnl@sub=yes" becomes "CP1047@sub=yes".
bool take_swap_line_ends_suffix(std::string *name);

// Whether the table maps 0x15 <-> U+0085 and 0x25 <-> U+000A both ways: the tables the swap
// applies to. From an image that passed the load checks; host/table_file.h reads one from a file.
bool image_swaps_line_ends(const unsigned char *image);

// Exchanges U+0085 and U+000A in place.
inline void swap_line_ends(uint16_t *units, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint16_t u = units[i];
        units[i] = u == 0x000A ? 0x0085 : u == 0x0085 ? 0x000A : u;
    }
}

}  // namespace dadeze::host

/*
 * Strips the swap suffix from a code-set name and tells from a table image whether the swap
 * applies to it. The check reads two fixed characters through the table in both directions. The
 * two helpers cover the four table types and answer -1 for whatever has no one-byte form, a value
 * that equals none of the constants compared.
 */
#include "host/line_ends.h"

#include <cctype>

#include "tables/table_format.h"

namespace dadeze::host {

namespace {

constexpr unsigned char NL_BYTE = 0x15, LF_BYTE = 0x25;
constexpr uint16_t NL_UNIT = 0x0085, LF_UNIT = 0x000A;

// The one-byte character `b` reads as, and the one byte `u` is written as (-1 for anything else),
// in a table's single-byte part.
int byte_to_unit(const unsigned char *img, unsigned b) {
    switch (table_type(img)) {
    case TABLE_SBCS: return to_ucs_row(img, b);
    case TABLE_DBCS:
        if (byte_class(img, b) != 1) return -1;
        return to_ucs_row_value(img, to_ucs_row(img, 0), b);
    case TABLE_SOSI: return to_ucs_row_value(img, to_ucs_row(img, 0), b);
    case TABLE_MBCS: return byte_class(img, b) == 1 ? to_ucs_row(img, b) : -1;
    default: return -1;
    }
}

int unit_to_byte(const unsigned char *img, uint16_t u) {
    switch (table_type(img)) {
    case TABLE_SBCS: {
        const unsigned char b = sbcs_from_entry(img, u);
        // The invalid byte marks an unmapped value unless it is the character's own mapping.
        if (b == sbcs_invalid_byte(img) && sbcs_invalid_byte_ucs(img) != u) return -1;
        return b;
    }
    case TABLE_DBCS:
    case TABLE_SOSI: {
        const uint16_t v = dbcs_from_entry(img, u);
        // A code of 0x100 or more takes two bytes: 0x4260 gives -1, while 0x15 comes back as it
        // is.
        return v < 0x100 ? v : -1;
    }
    case TABLE_MBCS: {
        const mbcs_from_entry e = mbcs_from_lookup(img, u);
        return e.code < 0x100 ? e.code : -1;
    }
    default: return -1;
    }
}

}  // namespace

bool take_swap_line_ends_suffix(std::string *name) {
    const size_t at = name->find('@');
    // In "CP1047,swaplfnl@sub=yes" the "@" is at 15 and the suffix is 9 long, so characters 6 to
    // 14 are compared and erased.
    const size_t end = at == std::string::npos ? name->size() : at;
    const size_t length = sizeof SWAP_LINE_ENDS_SUFFIX - 1;
    // Keeps the unsigned end - length from wrapping on a short name.
    if (end < length) return false;
    for (size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>((*name)[end - length + i])) != SWAP_LINE_ENDS_SUFFIX[i])
            return false;
    }
    name->erase(end - length, length);
    return true;
}

bool image_swaps_line_ends(const unsigned char *image) {
    return byte_to_unit(image, NL_BYTE) == NL_UNIT && byte_to_unit(image, LF_BYTE) == LF_UNIT &&
           unit_to_byte(image, NL_UNIT) == NL_BYTE && unit_to_byte(image, LF_UNIT) == LF_BYTE;
}

}  // namespace dadeze::host

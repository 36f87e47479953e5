// Load-time checks of a table image: after them, no lookup of an engine can read outside the
// image, so the engines use it without bounds of their own.
#include <cstdint>
#include <cstdlib>

#include "tables/table_format.h"
#include "tables/table_store.h"

namespace dadeze {

namespace {

constexpr unsigned MAX_CHARACTER_LENGTH = 32;
constexpr size_t NODE_COUNT = 65536;

bool block_inside(size_t offset, size_t length, size_t size) { return offset <= size && length <= size - offset; }

bool row_inside(uint16_t row, size_t row_length, size_t size) {
    return block_inside(size_t{row} * ROW_UNIT, row_length, size);
}

bool from_rows_inside(const unsigned char *image, size_t row_length, size_t size) {
    for (unsigned high = 0; high < 256; ++high)
        if (!row_inside(from_ucs_row(image, high), row_length, size)) return false;
    return true;
}

// Double-byte: the single-byte row and the row of every lead byte. Byte 0 must be a single-byte
// character, since entry 0 names the single-byte row and cannot be a lead's row as well.
bool dbcs_to_rows_inside(const unsigned char *image, size_t size) {
    if (byte_class(image, 0) != 1) return false;
    if (!row_inside(to_ucs_row(image, 0), TO_UCS_ROW_SIZE, size)) return false;
    for (unsigned b = 1; b < 256; ++b)
        if (byte_class(image, b) != 1 && !row_inside(to_ucs_row(image, b), TO_UCS_ROW_SIZE, size)) return false;
    return true;
}

// Stateful: every entry names a row except those of the shift bytes, which never select one.
bool sosi_to_rows_inside(const unsigned char *image, size_t size) {
    for (unsigned b = 0; b < 256; ++b) {
        if (b == 0x0E || b == 0x0F) continue;
        if (!row_inside(to_ucs_row(image, b), TO_UCS_ROW_SIZE, size)) return false;
    }
    return true;
}

// Every prefix record that a two-byte-or-longer from-UCS entry names lies inside and says at
// most 30 prefix bytes.
bool mbcs_prefixes_inside(const unsigned char *image, size_t size) {
    for (unsigned high = 0; high < 256; ++high) {
        const unsigned char *row = row_at(image, from_ucs_row(image, high));
        for (unsigned low = 0; low < 256; ++low) {
            uint16_t index = read_u16(row + 4 * low);
            uint16_t code = read_u16(row + 4 * low + 2);
            if (code < 0x100 || index == UNMAPPED) continue;
            size_t offset = OFF_PREFIX_RECORDS + size_t{index} * PREFIX_RECORD_SIZE;
            if (!block_inside(offset, PREFIX_RECORD_SIZE, size)) return false;
            if (prefix_len(image + offset) > PREFIX_BYTES_MAX) return false;
        }
    }
    return true;
}

// Number of entries of a node that some byte 0-255 can select; the engine reads no other.
size_t selectable_entries(const unsigned char *image, uint16_t node) {
    unsigned first = node_first_byte(image, node);
    if (first > 255) return 0;
    size_t count = node_entry_count(image, node);
    return count < 256 - first ? count : 256 - first;
}

// The trie, walked iteratively: levels_needed[node] is the most levels below any start byte at
// which the node is reached. A node checked for n levels is valid for fewer too, so handling the
// levels from deepest to shallowest checks each node once, cycles and shared nodes included.
int mbcs_trie_inside(const unsigned char *image, size_t size) {
    bool any_trie = false;
    for (unsigned b = 0; b < 256; ++b) {
        uint16_t length = byte_class(image, b);
        if (length == 0) return ST_BAD_TABLE;
        if (length == CLASS_INVALID || length == 1) continue;
        if (length > MAX_CHARACTER_LENGTH) return ST_BAD_TABLE;
        any_trie = true;
    }
    if (!any_trie) return ST_OK;

    auto *levels_needed = static_cast<unsigned char *>(std::calloc(NODE_COUNT, 1));
    if (levels_needed == nullptr) return ST_RESOURCE;
    for (unsigned b = 0; b < 256; ++b) {
        uint16_t length = byte_class(image, b);
        if (length == CLASS_INVALID || length == 1) continue;
        unsigned char &need = levels_needed[to_ucs_row(image, b)];
        if (need < length - 1) need = static_cast<unsigned char>(length - 1);
    }
    int status = ST_OK;
    for (unsigned levels = MAX_CHARACTER_LENGTH - 1; levels >= 1 && status == ST_OK; --levels) {
        for (size_t node = 0; node < NODE_COUNT; ++node) {
            if (levels_needed[node] != levels) continue;
            auto number = static_cast<uint16_t>(node);
            if (!row_inside(number, 4, size)) {
                status = ST_BAD_TABLE;
                break;
            }
            size_t entries = selectable_entries(image, number);
            if (!row_inside(number, 4 + 2 * entries, size)) {
                status = ST_BAD_TABLE;
                break;
            }
            if (levels == 1) continue;  // the last level holds UCS-2 values
            for (size_t i = 0; i < entries; ++i) {
                unsigned char &need = levels_needed[node_entry(image, number, static_cast<unsigned>(i))];
                if (need < levels - 1) need = static_cast<unsigned char>(levels - 1);
            }
        }
    }
    std::free(levels_needed);
    return status;
}

}  // namespace

int check_table_image(const unsigned char *image, size_t size) {
    if (image == nullptr || size < HEADER_SIZE || size > UINT32_MAX) return ST_BAD_TABLE;
    if (image_size(image) != size || read_u16(image + OFF_TABLE_MAGIC) != TABLE_MAGIC ||
        read_u16(image + OFF_FORMAT_VERSION) != FORMAT_VERSION)
        return ST_BAD_TABLE;
    uint16_t type = table_type(image);
    if (size < min_image_size(type)) return ST_BAD_TABLE;
    switch (type) {
    case TABLE_SBCS: return from_rows_inside(image, SBCS_FROM_ROW_SIZE, size) ? ST_OK : ST_BAD_TABLE;
    case TABLE_DBCS:
        return from_rows_inside(image, DBCS_FROM_ROW_SIZE, size) && dbcs_to_rows_inside(image, size) ? ST_OK
                                                                                                     : ST_BAD_TABLE;
    case TABLE_SOSI:
        return from_rows_inside(image, DBCS_FROM_ROW_SIZE, size) && sosi_to_rows_inside(image, size) ? ST_OK
                                                                                                     : ST_BAD_TABLE;
    case TABLE_MBCS:
        if (!from_rows_inside(image, MBCS_FROM_ROW_SIZE, size) || !mbcs_prefixes_inside(image, size))
            return ST_BAD_TABLE;
        return mbcs_trie_inside(image, size);
    default:
        // Any other type loads; conversions through it fail at dispatch.
        return ST_OK;
    }
}

bool validate_table_image(const unsigned char *image, size_t size) { return check_table_image(image, size) == ST_OK; }

}  // namespace dadeze

// Layout of a compiled conversion table and the accessors that read it.
//
// A table file is read whole into memory (the image) and used in place. All 16- and 32-bit
// fields are little-endian and read byte by byte, so the accessors work at any alignment and on
// any host byte order. The one exception is the two-byte from-UCS entry of double-byte and
// stateful tables, which holds the code bytes in output order (first byte first).
//
// Header (offsets 0..627):
//   0   u32  image_size        bytes of the image, header included
//   4   u16  table_magic       0xFFFE (bytes FE FF)
//   6   u16  format_version    1
//   78  u16  table_type        TABLE_SBCS 1, TABLE_DBCS 2, TABLE_MBCS 3, TABLE_SOSI 4
//   82  32 B default_subchar   0..31 non-zero bytes then a zero byte; empty = no default
//   other header bytes are not read (the builder writes zeros).
//
// Fixed areas (256 u16 each, indexed by a byte):
//   628  from_ucs_rows   row number per high byte of a UCS-2 value (all types)
//   1140 to_ucs_rows     SBCS: UCS-2 value of the byte; DBCS/SOSI: [0] single-byte row, [lead]
//                        the lead's row; MBCS: class-1 byte's value or the first trie node
//   1652 byte_class      DBCS: 1 = single-byte character, else lead byte; MBCS: character length
//                        (0xFFFF = starts no character); SBCS: u16 invalid_byte_ucs at 1652 and
//                        u8 invalid_byte at 1654; SOSI: not read
//   2164 prefix_records  MBCS only: 32-byte records {30 bytes prefix_bytes, u16 prefix_len}
//
// A row number r addresses image offset r * 4. From-UCS rows: SBCS 256 x u8, DBCS/SOSI 256 x
// 2 bytes (output order), MBCS 256 x {u16 prefix_index (0xFFFF unmappable), u16 code}. To-UCS rows
// (DBCS/SOSI) are 256 x u16. A trie node is {u16 entry_count, u16 first_byte, u16 entries[]}; a byte
// outside [first_byte, first_byte + entry_count) has no entry. The entries of a character's last
// byte are UCS-2 values; those of an earlier byte are node numbers of the next level (the builder
// points a missing continuation at a node with no entries).
// 0xFFFF marks an unmappable character in the two-byte from-UCS entries of DBCS/SOSI, in an MBCS
// prefix_index (unless the code is below 0x100, a one-byte character) and in every UCS-2 value
// (to-UCS rows, a trie's last level), so U+FFFF has no mapping. (SBCS marks with invalid_byte.)
// Where a value is a node number, in an inner trie entry or the to_ucs_rows entry of an MBCS lead
// byte, 0xFFFF is no mark but node 0xFFFF.
//
// format_version history: 1, the only version.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dadeze {

inline constexpr uint16_t TABLE_SBCS = 1;
inline constexpr uint16_t TABLE_DBCS = 2;
inline constexpr uint16_t TABLE_MBCS = 3;
inline constexpr uint16_t TABLE_SOSI = 4;

inline constexpr uint16_t TABLE_MAGIC = 0xFFFE;
inline constexpr uint16_t FORMAT_VERSION = 1;

inline constexpr size_t HEADER_SIZE = 628;
inline constexpr size_t OFF_IMAGE_SIZE = 0;
inline constexpr size_t OFF_TABLE_MAGIC = 4;
inline constexpr size_t OFF_FORMAT_VERSION = 6;
inline constexpr size_t OFF_TABLE_TYPE = 78;
inline constexpr size_t OFF_DEFAULT_SUBCHAR = 82;
inline constexpr size_t DEFAULT_SUBCHAR_FIELD = 32;

inline constexpr size_t OFF_FROM_UCS_ROWS = 628;
inline constexpr size_t OFF_TO_UCS_ROWS = 1140;
inline constexpr size_t OFF_BYTE_CLASS = 1652;
inline constexpr size_t OFF_INVALID_BYTE_UCS = 1652;  // SBCS
inline constexpr size_t OFF_INVALID_BYTE = 1654;      // SBCS
inline constexpr size_t OFF_PREFIX_RECORDS = 2164;    // MBCS

inline constexpr size_t PREFIX_RECORD_SIZE = 32;
inline constexpr size_t PREFIX_BYTES_MAX = 30;
inline constexpr size_t OFF_PREFIX_LEN = 30;  // within a prefix record

// Largest offset a 16-bit row number can address, and the row sizes in bytes.
inline constexpr size_t ROW_UNIT = 4;
inline constexpr size_t MAX_ROW_OFFSET = 65535 * ROW_UNIT;
inline constexpr size_t SBCS_FROM_ROW_SIZE = 256;
inline constexpr size_t DBCS_FROM_ROW_SIZE = 512;  // DBCS and SOSI
inline constexpr size_t MBCS_FROM_ROW_SIZE = 1024;
inline constexpr size_t TO_UCS_ROW_SIZE = 512;  // DBCS and SOSI

inline constexpr uint16_t UNMAPPED = 0xFFFF;
inline constexpr uint16_t CLASS_INVALID = 0xFFFF;  // MBCS byte_class: starts no character

// End of the fixed areas each type reads; an image_size below it is refused.
inline constexpr size_t min_image_size(uint16_t table_type) {
    switch (table_type) {
    case TABLE_SBCS: return 1655;
    case TABLE_SOSI: return 1652;
    case TABLE_DBCS:
    case TABLE_MBCS: return 2164;
    default: return HEADER_SIZE;
    }
}

inline uint16_t read_u16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t read_u32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline void write_u16(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void write_u32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Accessors over an image. They compute offsets only; bounds are guaranteed by load-time checks.
inline uint32_t image_size(const unsigned char *img) { return read_u32(img + OFF_IMAGE_SIZE); }
inline uint16_t table_type(const unsigned char *img) { return read_u16(img + OFF_TABLE_TYPE); }
inline const unsigned char *default_subchar(const unsigned char *img) { return img + OFF_DEFAULT_SUBCHAR; }
inline uint16_t from_ucs_row(const unsigned char *img, unsigned high) {
    return read_u16(img + OFF_FROM_UCS_ROWS + 2 * high);
}
inline uint16_t to_ucs_row(const unsigned char *img, unsigned byte) {
    return read_u16(img + OFF_TO_UCS_ROWS + 2 * byte);
}
inline uint16_t byte_class(const unsigned char *img, unsigned byte) {
    return read_u16(img + OFF_BYTE_CLASS + 2 * byte);
}
inline uint16_t sbcs_invalid_byte_ucs(const unsigned char *img) { return read_u16(img + OFF_INVALID_BYTE_UCS); }
inline unsigned char sbcs_invalid_byte(const unsigned char *img) { return img[OFF_INVALID_BYTE]; }

inline const unsigned char *row_at(const unsigned char *img, uint16_t row) { return img + size_t{row} * ROW_UNIT; }

// SBCS from-UCS entry: the code byte.
inline unsigned char sbcs_from_entry(const unsigned char *img, uint16_t u) {
    return row_at(img, from_ucs_row(img, u >> 8))[u & 0xFF];
}
// DBCS/SOSI from-UCS entry: first byte * 256 + second byte (output order).
inline uint16_t dbcs_from_entry(const unsigned char *img, uint16_t u) {
    const unsigned char *e = row_at(img, from_ucs_row(img, u >> 8)) + 2 * (u & 0xFF);
    return static_cast<uint16_t>((e[0] << 8) | e[1]);
}
// DBCS/SOSI to-UCS value of byte t in row `row`.
inline uint16_t to_ucs_row_value(const unsigned char *img, uint16_t row, unsigned t) {
    return read_u16(row_at(img, row) + 2 * t);
}
// MBCS from-UCS entry.
struct mbcs_from_entry {
    uint16_t prefix_index;
    uint16_t code;
};
inline mbcs_from_entry mbcs_from_lookup(const unsigned char *img, uint16_t u) {
    const unsigned char *e = row_at(img, from_ucs_row(img, u >> 8)) + 4 * (u & 0xFF);
    return {read_u16(e), read_u16(e + 2)};
}
inline const unsigned char *prefix_record(const unsigned char *img, uint16_t index) {
    return img + OFF_PREFIX_RECORDS + size_t{index} * PREFIX_RECORD_SIZE;
}
inline uint16_t prefix_len(const unsigned char *record) { return read_u16(record + OFF_PREFIX_LEN); }
// MBCS trie node fields.
inline uint16_t node_entry_count(const unsigned char *img, uint16_t node) { return read_u16(row_at(img, node)); }
inline uint16_t node_first_byte(const unsigned char *img, uint16_t node) { return read_u16(row_at(img, node) + 2); }
inline uint16_t node_entry(const unsigned char *img, uint16_t node, unsigned i) {
    return read_u16(row_at(img, node) + 4 + 2 * i);
}

}  // namespace dadeze

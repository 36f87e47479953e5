// The table builder: turns an in-memory description of a code set into a table image in the
// module's format. The table compiler and the test fixtures both build tables through it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dadeze::build {

// Direction of one mapping, as the precision flags of mapping sources say.
enum class precision : uint8_t {
    both = 0,           // round trip
    from_ucs_only = 1,  // fallback: UCS-2 -> bytes only
    to_ucs_only = 3,    // bytes -> UCS-2 only
};

struct mapping {
    std::vector<unsigned char> bytes;  // the character's code bytes (stateful: without SO/SI)
    uint16_t ucs = 0;
    precision direction = precision::both;
};

struct code_set_description {
    uint16_t table_type = 0;                     // TABLE_SBCS .. TABLE_SOSI
    std::vector<unsigned char> default_subchar;  // 0..31 non-zero bytes; empty: none
    std::vector<mapping> mappings;
    // Byte classes: double-byte, 1 = single-byte character, else lead byte; multi-byte, the
    // length of characters starting with the byte, 0xFFFF none. When absent they are derived from
    // the mappings (a byte starting no mapping gets 0xFFFF in multi-byte tables and 1 in double-
    // byte tables). Needed explicitly only for lead bytes without any mapping.
    std::optional<std::array<uint16_t, 256>> byte_class;
    // Single-byte tables: the byte that marks an unmappable from-UCS entry and the one UCS-2 value
    // whose real mapping is that byte. Chosen by the builder when absent.
    std::optional<unsigned char> invalid_byte;
    std::optional<uint16_t> invalid_byte_ucs;
};

// Builds the image. On failure returns false with a clear message in *error (conflicting or
// inexpressible mappings, a set too large for 16-bit row numbers, ...).
bool build_table_image(const code_set_description &description, std::vector<unsigned char> *image, std::string *error);

}  // namespace dadeze::build

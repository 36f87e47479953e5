// What the iconv and the ICU importers share: both learn a code set by probing a converter, a
// prefix walk of the byte sequences to UCS and every BMP value from UCS, and settle the table's
// structure from what the walk saw. Each importer keeps only how it probes its library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "table_builder/table_builder.h"

namespace dadeze::sources {

using byte_string = std::vector<unsigned char>;

// Byte-wise order written out: g++ 12 warns falsely on the memcmp of the standard operator<.
struct bytes_less {
    bool operator()(const byte_string &a, const byte_string &b) const {
        size_t common = std::min(a.size(), b.size());
        for (size_t i = 0; i < common; ++i)
            if (a[i] != b[i]) return a[i] < b[i];
        return a.size() < b.size();
    }
};

using to_ucs_map = std::map<byte_string, uint16_t, bytes_less>;
using from_ucs_map = std::map<uint16_t, byte_string>;

inline constexpr unsigned char SHIFT_OUT = 0x0E;
inline constexpr unsigned char SHIFT_IN = 0x0F;
inline constexpr size_t WALK_DEPTH_MAX = 4;                 // longest byte sequence the to-UCS walk tries
inline constexpr size_t WALK_PROBES_MAX = size_t{1} << 24;  // bound on the to-UCS walk as a whole
inline constexpr size_t CHARACTER_BYTES_MAX = 32;           // longest character the table format holds

std::string hex_bytes(const byte_string &bytes);

// What the walk learns about the characters that start with one byte.
struct first_byte_facts {
    size_t length = 0;      // length of its characters (0: none seen yet)
    size_t min_length = 0;  // at least this long: an incomplete prefix of length - 1 was seen
};

using first_byte_table = std::array<first_byte_facts, 256>;

// What one probe of a byte sequence found: a character (its length counts for the first byte),
// a sequence to extend by one byte, or nothing to follow.
enum class probe_finding { character, incomplete, nothing };

// The prefix walk to UCS over every byte sequence up to WALK_DEPTH_MAX bytes: `probe` reads one
// sequence (and keeps what it maps to); the walk extends the incomplete ones and notes each first
// byte's length in *facts. `name` starts the message in *error.
bool walk_prefixes(const std::string &name, const std::function<probe_finding(const byte_string &)> &probe,
                   first_byte_table *facts, std::string *error);

// Checks the length of a one-way from-UCS result (`bytes` for `u`) against the walk and notes it.
bool fit_one_way_length(const std::string &name, uint16_t u, const byte_string &bytes, first_byte_table *facts,
                        std::string *error);

// Both directions as mappings: round trips, then what goes one way only, in byte order.
std::vector<build::mapping> mappings_of(const from_ucs_map &from_ucs, const to_ucs_map &to_ucs);

// The table type: given, or the simplest that holds the structure the walk found; a stateful set
// is always TABLE_SOSI.
bool settle_type(const std::string &name, const first_byte_table &facts, bool stateful, std::optional<uint16_t> given,
                 uint16_t *type, std::string *error);

// Every first byte's character length, also of lead bytes without any mapping (0: none).
std::array<uint16_t, 256> first_byte_lengths(const first_byte_table &facts);

}  // namespace dadeze::sources

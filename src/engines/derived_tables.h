// Derived engine tables: forms of a table's mappings that the run paths read in place of the image
// (engines/runs.h says why). They are built once when a table enters the cache, after its load
// checks, shared by every converter of the table and, like the image, never freed. They are in
// host order and aligned; the table file does not change. A table whose derived form would need
// more than DERIVED_LIMIT bytes gets none, and its engines use the image alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tables/table_store.h"

namespace dadeze {

inline constexpr size_t DERIVED_LIMIT = size_t{1} << 20;

// A 256-entry byte-to-unit lookup for 32 bytes at once with 16-byte shuffles: each output byte
// plane (low and high byte of the unit) is x's own byte (x, or 0 for the high plane; for some
// lookups 0 for both) XOR a difference looked up in sixteen slots, one per chunk of sixteen bytes,
// telescoped so that the slot of chunk c in a half of the byte range covers the chunks up to c
// with one saturating add, one shuffle and one XOR (derived_tables.cpp). Slots that are all zero
// are marked off in the masks and skipped.
struct byte_lookup {
    alignas(32) unsigned char low[16][32];  // each slot's sixteen differences, in both lanes
    alignas(32) unsigned char high[16][32];
    alignas(32) unsigned char direct[16][32];  // the low bytes of the values, chunk by chunk, in both lanes
    uint32_t low_mask, high_mask;              // bit s: slot s is not all zero
    unsigned char used[16];                    // the slots with a non-zero plane, in order
    uint32_t used_count;
    uint32_t has_unmapped;  // some byte maps to UNMAPPED: a block holding one is left to the rules
};

struct derived_tables;

// Why a run of steps ended.
enum class run_stop {
    bounds,     // too little input or room left for a step
    decision,   // the next step holds a character that needs a decision
    seven_bit,  // the last step was all 7-bit: time to try the 32-character run again
};

// The run paths of one instruction set, as function pointers. Each converts whole blocks of
// characters that need no decision and says how far it got; it never writes beyond them nor reads
// beyond the count it is given (engines/runs.h).
struct run_kernels {
    const char *name;  // "portable" or "AVX2", for the tests
    // The set has the 32-character 7-bit runs: the eight-character steps then stop after an
    // all-7-bit step, so that the longer run takes over. Without, the runs below convert nothing.
    bool wide;
    // The single-byte lookup to UCS; shift_bytes: SO and SI end it (a stateful table's single-byte mode).
    size_t (*lookup)(const byte_lookup &lookup, const unsigned char *input, size_t count, unsigned char *output,
                     bool shift_bytes);
    // 7-bit units to bytes (derived_tables::seven_bit_from_ucs holds); count is min(units, room).
    size_t (*seven_bit_from_ucs)(const derived_tables &tables, const unsigned char *input, size_t count,
                                 unsigned char *output);
    // 7-bit bytes to units (derived_tables::seven_bit_to_ucs holds); count is min(bytes, room).
    size_t (*seven_bit_to_ucs)(const unsigned char *input, size_t count, unsigned char *output);
    // Multi-byte and double-byte to UCS, eight characters a step, for this table (with or without
    // third bytes); positions move on over what was converted.
    run_stop (*to_ucs_steps)(const derived_tables &tables, const unsigned char *input, size_t bytes,
                             unsigned char *output, size_t room, bool seven_bit_stops, size_t &in_pos, size_t &out_pos);
    // Single-byte from UCS, units below 0x100 through derived_tables::sbcs_from_lookup; a block
    // that holds a wider unit or writes `invalid` for a unit other than invalid_ucs ends it.
    // count is min(units, room).
    size_t (*sbcs_from_ucs)(const byte_lookup &lookup, const unsigned char *input, size_t count, unsigned char *output,
                            unsigned char invalid, uint16_t invalid_ucs);
};

// The options of a converter that change bytes in the 7-bit range: map=irv, and the multi-byte
// backslash and tilde flags. A table where an option changes no character is as fast with it.
inline constexpr unsigned OPTION_IRV = 1, OPTION_BACKSLASH = 2, OPTION_TILDE = 4;

struct alignas(64) derived_tables {
    size_t bytes;  // the whole allocation
    uint16_t table_type;

    // From UCS (double-byte, multi-byte, stateful), without options that change bytes: per high
    // byte of the unit a row of 256 entries, the character's bytes in output order (first byte
    // lowest) in bits 0-23 and their count (1-3) in bits 24-31; 0 when the character needs a
    // decision (unmappable, or longer than three bytes).
    const uint32_t *from_rows[256];
    // Every unit below 0x80 is one byte: seven_bit_code holds them, seven_bit_identity says that
    // each is its own value. To UCS: every byte below 0x80 is a one-byte character read as itself.
    bool seven_bit_from_ucs;
    bool seven_bit_identity;
    bool seven_bit_to_ucs;
    byte_lookup seven_bit_lookup;  // the 128 codes as a lookup (from UCS, when not the identity)

    // Single-byte to UCS; stateful: the single-byte mode, where SO and SI read as unmapped.
    byte_lookup sbcs_lookup;
    // Single-byte from UCS: the bytes of U+0000-U+00FF (the table's first row, invalid_byte where
    // a unit is unmappable).
    byte_lookup sbcs_from_lookup;

    // Multi-byte and double-byte to UCS, without options: the length of a character from its first byte (1-3,
    // 0 when it needs a decision); per first and second byte (index first | second << 8) the
    // value of the character they start (one or two bytes), or for three bytes its row in thirds
    // (row 0 unmapped), and UNMAPPED after a first byte of length 0; the rows of 256 third bytes.
    const unsigned char *lead_length;
    byte_lookup lead_length_lookup;
    bool has_three;  // some first byte starts a character of three bytes
    // Stateful: pairs alone, the value of each pair in double-byte mode (UNMAPPED where the rules
    // decide), which the rules read before the image's rows.
    const uint16_t *pairs;
    const uint16_t *thirds;

    // The OPTION_* bits that change no character of this table, per direction: with only those
    // set a converter still runs on the tables above.
    unsigned inert_from_ucs;
    unsigned inert_to_ucs;

    // The run paths, picked when the tables are built: AVX2 where the processor has it, else the
    // portable set, which is kept as well for force_portable_kernels.
    run_kernels chosen;
    run_kernels portable;
};

// The derived tables of a checked image, or null (no memory, or more than DERIVED_LIMIT).
const derived_tables *derive_engine_tables(const unsigned char *image);
// The bytes derive_engine_tables would use for the image, or 0 when it builds none.
size_t derived_tables_size(const unsigned char *image);
// For tables that never reached a node.
void free_derived_tables(const derived_tables *tables);

// The node's derived tables, or null while there are none.
inline const derived_tables *engine_tables_of(const table_node *node) {
    return std::atomic_ref<const derived_tables *const>(node->derived).load(std::memory_order_acquire);
}
// Builds the derived tables of a node that has none yet, outside every lock, and publishes them
// with one atomic exchange: of two opens racing on a new table one keeps its tables, the other
// frees its own. The image was checked on load. The tables the node holds afterwards.
const derived_tables *attach_engine_tables(table_node *node);

// Forces the portable run paths (on) or lets the tables' choice stand (off). For the tests and
// fuzz targets that link the module's objects; no entry of the module reaches it.
void force_portable_kernels(bool on);
extern std::atomic<bool> portable_kernels_forced;
// Whether tables built now choose AVX2 and the test hook lets them: the processor has it and the
// portable path is not forced.
bool avx2_kernels();

// The run paths an engine call takes on the tables: their choice, unless the test hook forces the
// portable set (one relaxed load per call).
inline const run_kernels &kernels_of(const derived_tables &tables) {
    return portable_kernels_forced.load(std::memory_order_relaxed) ? tables.portable : tables.chosen;
}

}  // namespace dadeze

// The engine contract: the result codes, the one engine signature, the part of the conversion
// context that engines read, and the engines and dispatchers of the four table types.
//
// engine(context, input, in_count, output, out_count, subst_count) -> CONV_* result
//   from UCS: input is UCS-2 units (host order), in_count counts units; output is code bytes,
//             out_count counts bytes.
//   to UCS:   input is code bytes, in_count counts bytes; output is UCS-2 units (host order),
//             out_count counts units.
//   Units are addressed through byte pointers and moved with load_unit/store_unit, because a
//   plain-entry buffer may hold them at odd addresses. input is never null, also for no input.
//
// On entry in_count is the input available and out_count the room; the context's table has passed
// the load checks and is trusted. At return *in_count is what was consumed, *out_count what was
// produced and *subst_count the substitutions made, and exactly one of these holds:
//   CONV_OK      all input consumed.
//   CONV_E2BIG   the next character did not fit whole; nothing of it was written.
//   CONV_EILSEQ  in_count stops before an unmappable character (substitution off for the
//                direction) or before bytes that are no character of the table.
//   CONV_EINVAL  in_count stops before an incomplete character at the end of the input.
//   CONV_BADF    no usable context, input or table type (dispatchers only); nothing converted.
// Every exit but CONV_OK sets errno to error_number(result); CONV_OK leaves errno as it was.
// The character at which an engine stops is neither consumed nor partly written, and nothing is
// written beyond what out_count reports.
//
// An invalid character ends before a byte that cannot continue it: a double-byte or stateful
// lead byte followed by a byte that ends no pair of the table (table_node::trail_bytes) is a
// character of one byte, and a multi-byte character ends before a byte outside its trie node's
// range; the byte after it is read anew. A character whose bytes all continue it but that maps
// to nothing is taken whole. So a damaged lead byte never takes a line feed, a quote or an SI
// with it, and the text after it converts as it would without the damage. A character is
// incomplete only when every byte of it present continues it.
//
// Per character the tests run in the order incomplete, unmappable, room. A substitution is counted
// when it is chosen, before the room test, so a character that then finds no room is counted and a
// retry after E2BIG counts it again. The exceptions, each kept on purpose:
//   - The single-byte engines have no counting mode: an out_count of 0 is no room.
//   - The single-byte to-UCS engine tests the room once for the call: it converts the bytes that fit,
//     and the first byte beyond them decides between EILSEQ (unmappable, substitution off) and
//     E2BIG without being converted or counted as a substitution.
//   - Multi-byte to UCS: a byte whose class starts no character is EILSEQ whatever the
//     substitution mode; a character with all its bytes but no mapping is substituted.
//   - Stateful: SO in double-byte mode and SI in single-byte mode are EILSEQ whatever the
//     substitution mode; a pair whose first byte is 0x00 is unmappable. A shift byte that changes
//     the mode is consumed with no output; from UCS a character and the shift byte before it are
//     one unit for the room test, and the mode changes only once the character is out.
// Counting mode (out_count 0, double-byte, multi-byte and stateful engines): nothing is written,
// the output pointer is unused, there is no room test, and out_count returns the size the output
// would have had. A stateful engine in counting mode leaves shift_state as it found it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tables/table_store.h"

namespace dadeze {

inline constexpr int CONV_OK = 0;
inline constexpr int CONV_BADF = 1;
inline constexpr int CONV_E2BIG = 7;
inline constexpr int CONV_EILSEQ = 8;
inline constexpr int CONV_EINVAL = 9;

// The error number of a result, for the engines' exit and for the entries; anything unexpected
// reads as EINVAL.
constexpr int error_number(int result) {
    switch (result) {
    case CONV_OK: return 0;
    case CONV_BADF: return EBADF;
    case CONV_E2BIG: return E2BIG;
    case CONV_EILSEQ: return EILSEQ;
    default: return EINVAL;
    }
}

inline constexpr uint32_t SUB_NONE = 0;
inline constexpr uint32_t SUB_TO_UCS = 1;
inline constexpr uint32_t SUB_FROM_UCS = 2;  // the default
inline constexpr uint32_t SUB_BOTH = 3;

inline constexpr bool substitutes_from_ucs(uint32_t mode) { return mode == SUB_FROM_UCS || mode == SUB_BOTH; }
inline constexpr bool substitutes_to_ucs(uint32_t mode) { return mode == SUB_TO_UCS || mode == SUB_BOTH; }

// Room for the substitution bytes: given and table-default bytes are at most 31, bytes derived
// from U+001A at most 32 (a multi-byte character of a 30-byte prefix and a pair).
inline constexpr size_t SUBCHAR_ROOM = 32;
inline constexpr uint16_t UCS_SUBST = 0x001A;

// The per-converter state. Engines read every field and write only shift_state; the open
// (interface/context.h) fills it and nothing changes it afterwards but the conversions.
struct conv_context {
    // The shared table, trusted after its load checks; the context holds one reference.
    table_node *table;
    // The image's table_type, copied for the dispatchers.
    uint16_t table_type;
    // Stateful tables: 1 while in double-byte mode, carried from call to call and shared by both
    // directions. 0 for the other types.
    uint32_t shift_state;
    // Non-zero: a value 0x00-0x7F passes through as that byte where the byte is a one-byte
    // character of the table (double-byte and multi-byte engines).
    uint32_t map_irv;
    // SUB_*: the directions in which unmappable characters are substituted.
    uint32_t subst_mode;
    // The unit written to UCS in place of an unmappable character (U+001A).
    uint16_t ucs_subst;
    // The bytes written from UCS in place of an unmappable character: single-byte engines write
    // subchar[0], double-byte and stateful ones one or two bytes (substitute_value), multi-byte
    // ones all subchar_len bytes.
    unsigned char subchar[SUBCHAR_ROOM];
    // The bytes used in subchar, at most SUBCHAR_ROOM; 0: the converter has none.
    uint32_t subchar_len;
    // Multi-byte: U+005C and byte 0x5C stay 0x5C where 0x5C is a one-byte character of the table.
    uint32_t path_flag;
    // Multi-byte: the same for U+007E and byte 0x7E.
    uint32_t tilde_flag;
    // Multi-byte: both of the above.
    uint32_t all_flag;
};

using engine_fn = int (*)(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                          size_t *out_count, size_t *subst_count);

inline uint16_t load_unit(const unsigned char *p) {
    uint16_t u;
    std::memcpy(&u, p, 2);
    return u;
}
inline void store_unit(unsigned char *p, uint16_t u) { std::memcpy(p, &u, 2); }

// The single exit of every engine: writes the three counts back and sets errno for a failing result.
inline int finish_conversion(int result, size_t consumed, size_t produced, size_t substitutions, size_t *in_count,
                             size_t *out_count, size_t *subst_count) {
    *in_count = consumed;
    *out_count = produced;
    *subst_count = substitutions;
    if (result != CONV_OK) errno = error_number(result);
    return result;
}

// The eight engines, one from-UCS and one to-UCS per table type (engines/<type>.cpp).
int sbcs_from_ucs(conv_context *, const unsigned char *, size_t *, unsigned char *, size_t *, size_t *);
int sbcs_to_ucs(conv_context *, const unsigned char *, size_t *, unsigned char *, size_t *, size_t *);
int dbcs_from_ucs(conv_context *, const unsigned char *, size_t *, unsigned char *, size_t *, size_t *);
int dbcs_to_ucs(conv_context *, const unsigned char *, size_t *, unsigned char *, size_t *, size_t *);
int mbcs_from_ucs(conv_context *, const unsigned char *, size_t *, unsigned char *, size_t *, size_t *);
int mbcs_to_ucs(conv_context *, const unsigned char *, size_t *, unsigned char *, size_t *, size_t *);
int sosi_from_ucs(conv_context *, const unsigned char *, size_t *, unsigned char *, size_t *, size_t *);
int sosi_to_ucs(conv_context *, const unsigned char *, size_t *, unsigned char *, size_t *, size_t *);

// The engine of the context's table type for each direction; CONV_BADF (errno EBADF, all counts 0)
// for no context, no input or a type without engines.
int dispatch_from_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                      size_t *out_count, size_t *subst_count);
int dispatch_to_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                    size_t *out_count, size_t *subst_count);

inline constexpr unsigned char SHIFT_OUT = 0x0E;
inline constexpr unsigned char SHIFT_IN = 0x0F;
inline constexpr int DIRECTION_TO_UCS = 0;
inline constexpr int DIRECTION_FROM_UCS = 1;

// Closes the double-byte mode of a stateful converter; from UCS with output given it writes SI.
// 0, or -1 with errno EBADF (no context) or E2BIG (no room for SI; the state stays).
int reset_shift(conv_context *context, unsigned char **outbuf, size_t *outleft, int direction);

}  // namespace dadeze

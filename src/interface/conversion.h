// The engine calling convention, shared by every engine and both dispatchers.
//
// engine(context, input, in_count, output, out_count, subst_count) -> CONV_* result
//   from UCS: input is UCS-2 units (host order), in_count counts units; output is code bytes,
//             out_count counts bytes.
//   to UCS:   input is code bytes, in_count counts bytes; output is UCS-2 units (host order),
//             out_count counts units.
//   Units are addressed through byte pointers and moved with load_unit/store_unit, because a
//   plain-entry buffer may hold them at odd addresses.
//
// On entry in_count is the input available and out_count the room; *subst_count is set to 0.
// At return exactly one of these holds, and the counts say what was consumed and produced:
//   CONV_OK      all input consumed.
//   CONV_E2BIG   the next character did not fit whole; nothing of it was written (errno E2BIG).
//   CONV_EILSEQ  in_count stops before an unconvertible or invalid character (errno EILSEQ).
//   CONV_EINVAL  in_count stops before an incomplete character at the end (errno EINVAL).
//   CONV_BADF    no usable context, input or table type (dispatchers only, errno EBADF).
// The character at which an engine stops is neither consumed nor partly written. Per character the
// tests run in the order incomplete, unmappable, room; a substitution is counted when chosen,
// before the room test. An out_count of 0 selects counting mode where the engine has one (double-
// byte, multi-byte, stateful): nothing written, the output pointer unused, no room test, and
// out_count returns the size the output would have had. CONV_OK leaves errno as it was.
#pragma once

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "interface/context.h"

namespace dadeze {

inline constexpr int CONV_OK = 0;
inline constexpr int CONV_BADF = 1;
inline constexpr int CONV_E2BIG = 7;
inline constexpr int CONV_EILSEQ = 8;
inline constexpr int CONV_EINVAL = 9;

using engine_fn = int (*)(conv_context *context, const unsigned char *input, size_t *in_count,
                          unsigned char *output, size_t *out_count, size_t *subst_count);

inline uint16_t load_unit(const unsigned char *p) {
    uint16_t u;
    std::memcpy(&u, p, 2);
    return u;
}
inline void store_unit(unsigned char *p, uint16_t u) { std::memcpy(p, &u, 2); }

// flag ? a : b (flag 0 or 1) as arithmetic. Compilers turn a plain condition on table data into a
// jump, and text that mixes kinds of characters at random then pays a misprediction per character.
inline uint32_t pick(uint32_t flag, uint32_t a, uint32_t b) { return b ^ ((a ^ b) & (0u - flag)); }
inline const unsigned char *pick(uint32_t flag, const unsigned char *a, const unsigned char *b) {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return reinterpret_cast<const unsigned char *>(y ^ ((x ^ y) & (uintptr_t{0} - flag)));
}

// Where byte k of an 8-byte word goes, so that memcpy puts it at offset k on either byte order.
constexpr unsigned byte_shift(size_t k) {
    return std::endian::native == std::endian::little ? 8 * unsigned(k) : 8 * (7 - unsigned(k));
}

// Whether the next eight units (sixteen bytes), or the next eight bytes, are all below 0x80: the
// test that opens the run paths for 7-bit text in the double-byte, multi-byte and stateful engines.
inline bool eight_ascii_units(const unsigned char *p) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    return ((a | b) & 0xFF80FF80FF80FF80u) == 0;  // each 16-bit lane is one unit on either byte order
}
inline bool eight_ascii_bytes(const unsigned char *p) {
    uint64_t a;
    std::memcpy(&a, p, 8);
    return (a & 0x8080808080808080u) == 0;
}

// Four units in one 8-byte store; the packing follows the host's byte order so
// that memory holds them in sequence.
inline void store_units4(unsigned char *p, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    uint64_t w;
    if constexpr (std::endian::native == std::endian::little) w = a | b << 16 | c << 32 | d << 48;
    else w = a << 48 | b << 32 | c << 16 | d;
    std::memcpy(p, &w, 8);
}
// The single exit of every engine: writes the three counts back and sets errno for a failing
// result (CONV_OK leaves it as it was).
inline int finish_conversion(int result, size_t consumed, size_t produced, size_t substitutions,
                             size_t *in_count, size_t *out_count, size_t *subst_count) {
    *in_count = consumed;
    *out_count = produced;
    *subst_count = substitutions;
    if (result == CONV_E2BIG) errno = E2BIG;
    else if (result == CONV_EILSEQ) errno = EILSEQ;
    else if (result == CONV_EINVAL) errno = EINVAL;
    return result;
}

int dispatch_from_ucs(conv_context *context, const unsigned char *input, size_t *in_count,
                      unsigned char *output, size_t *out_count, size_t *subst_count);
int dispatch_to_ucs(conv_context *context, const unsigned char *input, size_t *in_count,
                    unsigned char *output, size_t *out_count, size_t *subst_count);

// Exchanges the two bytes of each unit of `bytes` bytes (rounded down to even): into dest when
// given, otherwise in place in src.
void swap_ucs2(unsigned char *dest, unsigned char *src, size_t bytes);

}  // namespace dadeze

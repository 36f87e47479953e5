// What the engines share beyond the contract: the run-path helpers, the substitute of the
// double-byte types, and the per-character tail to UCS. Only the engine files include it.
//
// Why the run paths exist. Read one character at a time, the rules cost several decisions per
// character: is it complete, is it mapped, does a pass-through option apply, is there room, is
// this counting mode. Most text needs none of them: its characters are mapped, whole, and the
// room suffices. So every engine first runs a loop over the characters that need no decision,
// inside a range where input and room are known to suffice for the longest character the loop
// takes, and hands the first character that needs one to the full rules, which then decide it
// exactly as if no run path existed (the engine model test holds them to that). Two kinds of run
// pay most:
//   - Eight 7-bit characters at once. Text is often mostly ASCII; one mask test tells whether the
//     next eight units or bytes are all below 0x80, and then the eight lookups go out in one store.
//     The test is made once per eight characters, so that mixed text pays little for it.
//   - Lengths and shift bytes picked with arithmetic rather than branches. Text that mixes
//     one-byte and two-byte characters at random makes a branch on the length mispredict about
//     every other character; a select costs a few operations instead.
// Where a branch-free form made the loads of one character wait for the one before (multi-byte
// to UCS, stateful to UCS), the branches stay, as the engine files say.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engines/engine.h"
#include "tables/table_format.h"

namespace dadeze {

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

// Whether the next eight units (sixteen bytes), or the next eight bytes, are all below 0x80.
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

// Four units in one 8-byte store; the packing follows the host's byte order so that memory holds
// them in sequence.
inline void store_units4(unsigned char *p, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    uint64_t w;
    if constexpr (std::endian::native == std::endian::little) w = a | b << 16 | c << 32 | d << 48;
    else w = a << 48 | b << 32 | c << 16 | d;
    std::memcpy(p, &w, 8);
}

// Eight values (each below 0x10000) as eight units, unless one of them is UNMAPPED: then nothing
// is written. A value of 0xFFFF carries into bit 16 when one is added.
inline bool store_eight_units(unsigned char *output, const uint64_t (&v)[8]) {
    uint64_t seen = 0;
    for (size_t k = 0; k < 8; ++k) seen |= v[k] + 1;
    if (seen & 0x10000) return false;
    store_units4(output, v[0], v[1], v[2], v[3]);
    store_units4(output + 8, v[4], v[5], v[6], v[7]);
    return true;
}

// From UCS: the next eight units, when they are all 7-bit and each maps to one byte (code_of(u)
// below 0x100), as eight bytes in one store. Needs eight units of input and eight bytes of room;
// false (nothing written) otherwise.
template <typename CodeOf>
inline bool seven_bit_block_from_ucs(const unsigned char *input, unsigned char *output, CodeOf code_of) {
    if (!eight_ascii_units(input)) return false;
    uint64_t word = 0;
    unsigned wide = 0;
    for (size_t k = 0; k < 8; ++k) {
        const unsigned code = code_of(load_unit(input + 2 * k));
        wide |= code;
        word |= uint64_t{code & 0xFF} << byte_shift(k);
    }
    if (wide >= 0x100) return false;
    std::memcpy(output, &word, 8);
    return true;
}

// To UCS: the next eight bytes, each a one-byte character, as eight units, when none of them is
// unmappable (value_of(byte) is the byte's UCS-2 value or UNMAPPED). Needs eight bytes of input
// and eight units of room; false (nothing written) otherwise. The caller decides whether the bytes
// must be 7-bit (eight_ascii_bytes).
template <typename ValueOf>
inline bool block_to_ucs(const unsigned char *input, unsigned char *output, ValueOf value_of) {
    uint64_t v[8];
    uint64_t seen = 0;
    for (size_t k = 0; k < 8; ++k) {
        v[k] = value_of(input[k]);
        seen |= v[k] + 1;
    }
    if (seen & 0x10000) return false;
    store_units4(output, v[0], v[1], v[2], v[3]);
    store_units4(output + 8, v[4], v[5], v[6], v[7]);
    return true;
}

// The substitute of a double-byte or stateful converter as a from-UCS table value: one byte, or
// two bytes first byte high.
inline uint16_t substitute_value(const conv_context *context) {
    if (context->subchar_len == 1) return context->subchar[0];
    return static_cast<uint16_t>((context->subchar[0] << 8) | context->subchar[1]);
}

// The end of the full rules for one character to UCS, once its value v (UNMAPPED when it has no
// mapping) is known: substitution, room, store, and the counts moved on. CONV_OK when the unit is
// out (or counted), else the result to stop with; the character is then neither consumed nor written.
inline int put_unit_to_ucs(uint16_t v, const conv_context *context, bool substitute, bool counting,
                           unsigned char *output, size_t room, size_t &produced, size_t &substitutions) {
    if (v == UNMAPPED) {
        if (!substitute) return CONV_EILSEQ;
        ++substitutions;
        v = context->ucs_subst;
    }
    if (!counting) {
        if (produced == room) return CONV_E2BIG;
        store_unit(output + 2 * produced, v);
    }
    ++produced;
    return CONV_OK;
}

}  // namespace dadeze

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
// Where a branch-free form made the loads of one character wait for the one before (stateful to
// UCS, and multi-byte to UCS on the image alone), the branches stay, as the engine files say.
//
// Derived tables (engines/derived_tables.h) take the run paths further where a table has them,
// with the rules above unchanged for every character the runs leave:
//   - From UCS (double-byte, multi-byte, stateful), eight characters per step from one u32 entry
//     each (the bytes and their count), one test for the eight, and stores placed so that each
//     byte of the step ends up written by its own character; the stateful engine folds the shift
//     bytes in arithmetically.
//   - Multi-byte and double-byte to UCS, eight characters per step: the lengths of 24 bytes (with
//     AVX2, of 288 at once) are read first and
//     packed two bits each, so that the walk from one character to the next is a shift and an
//     add rather than two dependent loads, and each character's value comes from its first two
//     bytes in one load (or a third-byte row).
//   - With AVX2, runs of 32 characters in one step: 7-bit units packed to bytes (and mapped with
//     shuffles where the code set's 7-bit bytes differ from ASCII), 7-bit bytes widened to units,
//     and the single-byte lookup to UCS as shuffles over the 256 values in chunks of sixteen.
//     The processor is asked once (avx2_kernels()); elsewhere the portable runs above serve.
// A step is taken only where input and room hold all of it, and it writes only the characters it
// converts: a step holding a character that needs a decision writes nothing, and the plain run
// path, then the full rules, take the characters from there.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engines/derived_tables.h"
#include "engines/engine.h"
#include "tables/table_format.h"

#if defined(__x86_64__) || defined(__i386__)
#define DADEZE_X86_KERNELS 1
#else
#define DADEZE_X86_KERNELS 0
#endif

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

// --- runs on the derived tables ----------------------------------------------------------------

// The AVX2 runs (engines/runs_avx2.cpp): whole blocks of 32 characters, the count converted.
// Single-byte lookup to UCS: stops before a block holding an unmapped byte (or SO or SI, where
// shift_bytes: the single-byte mode of a stateful table).
size_t lookup_run_avx2(const byte_lookup &lookup, const unsigned char *input, size_t count, unsigned char *output,
                       bool shift_bytes);
// 7-bit units to bytes (tables.seven_bit_from_ucs holds); count is min(units, room).
size_t seven_bit_from_ucs_avx2(const derived_tables &tables, const unsigned char *input, size_t count,
                               unsigned char *output);
// 7-bit bytes to units, each its own value (tables.seven_bit_to_ucs holds); count is min(bytes, room).
size_t seven_bit_to_ucs_avx2(const unsigned char *input, size_t count, unsigned char *output);

// The same behind the run-time choice: 0 (nothing converted) without AVX2.
inline size_t lookup_run(bool simd, const byte_lookup &lookup, const unsigned char *input, size_t count,
                         unsigned char *output, bool shift_bytes = false) {
#if DADEZE_X86_KERNELS
    if (simd) return lookup_run_avx2(lookup, input, count, output, shift_bytes);
#endif
    (void)simd, (void)lookup, (void)input, (void)count, (void)output, (void)shift_bytes;
    return 0;
}
inline size_t seven_bit_run_from_ucs(bool simd, const derived_tables &tables, const unsigned char *input, size_t count,
                                     unsigned char *output) {
#if DADEZE_X86_KERNELS
    if (simd) return seven_bit_from_ucs_avx2(tables, input, count, output);
#endif
    (void)simd, (void)tables, (void)input, (void)count, (void)output;
    return 0;
}
inline size_t seven_bit_run_to_ucs(bool simd, const unsigned char *input, size_t count, unsigned char *output) {
#if DADEZE_X86_KERNELS
    if (simd) return seven_bit_to_ucs_avx2(input, count, output);
#endif
    (void)simd, (void)input, (void)count, (void)output;
    return 0;
}

// Why a run of steps ended.
enum class run_stop {
    bounds,     // too little input or room left for a step
    decision,   // the next step holds a character that needs a decision
    seven_bit,  // the last step was all 7-bit: time to try the 32-character run again
};

inline constexpr size_t FROM_UCS_STEP_ROOM = 24;  // eight characters of up to three bytes
inline constexpr size_t TO_UCS_STEP_INPUT = 24;

// From UCS on derived_tables::from_rows, eight characters a step; the stateful form keeps the
// mode in `mode` and writes SO or SI before a character of the other mode. A 7-bit step ends the
// run when seven_bit_stops, so that the caller can take a longer 7-bit run.
template <bool stateful>
inline run_stop from_ucs_steps(const derived_tables &tables, const unsigned char *input, size_t units,
                               unsigned char *output, size_t room, bool seven_bit_stops, size_t &in_pos,
                               size_t &out_pos, uint32_t &mode) {
    size_t i = in_pos, o = out_pos;
    uint32_t m = mode;
    run_stop stop = run_stop::bounds;
    while (units - i >= 8 && room - o >= FROM_UCS_STEP_ROOM) {
        const unsigned char *in = input + 2 * i;
        uint32_t entry[8];
        uint32_t missing = 0, wide = 0;
        for (size_t k = 0; k < 8; ++k) {
            const uint16_t u = load_unit(in + 2 * k);
            wide |= u;
            entry[k] = tables.from_rows[u >> 8][u & 0xFF];
            missing |= entry[k] < (uint32_t{1} << 24);
        }
        if (missing) {
            stop = run_stop::decision;
            break;
        }
        // The first five characters go out with one 4-byte store each: the bytes past a character
        // are rewritten by the three after it, which hold at least three bytes. Those three go out
        // with three byte stores each, at positions 0, min(1, last) and last of the character, so
        // that nothing past the step is touched.
        unsigned char *out = output + o;
        size_t p = 0;
        for (size_t k = 0; k < 8; ++k) {
            uint32_t length = entry[k] >> 24;
            uint32_t word = entry[k] & 0xFFFFFF;
            if constexpr (stateful) {
                const uint32_t next = length - 1;  // 1: a double-byte character
                const uint32_t shift = next ^ m;
                word = pick(shift, (SHIFT_IN - next) | word << 8, word);
                length += shift;
                m = next;
            }
            if (k < 5) {
                uint32_t stored = word;
                if constexpr (std::endian::native == std::endian::big) stored = __builtin_bswap32(word);
                std::memcpy(out + p, &stored, 4);
            } else {
                const size_t last = length - 1;
                const size_t middle = (last + 1) >> 1;  // min(last, 1)
                out[p] = static_cast<unsigned char>(word);
                out[p + middle] = static_cast<unsigned char>(word >> (8 * middle));
                out[p + last] = static_cast<unsigned char>(word >> (8 * last));
            }
            p += length;
        }
        i += 8;
        o += p;
        if (seven_bit_stops && wide < 0x80) {
            stop = run_stop::seven_bit;
            break;
        }
    }
    in_pos = i;
    out_pos = o;
    mode = m;
    return stop;
}

// Multi-byte (and double-byte) to UCS on the derived tables, eight characters of one to three
// bytes a step, from
// input + i with at least `window` bytes readable there; lengths_of(in) gives the lengths of the
// first TO_UCS_STEP_INPUT bytes, two bits each.
// `three`: the table has characters of three bytes (else the third-byte rows are never read).
template <bool three, typename LengthsOf>
inline run_stop mbcs_to_ucs_steps(const derived_tables &tables, const unsigned char *input, size_t bytes,
                                  unsigned char *output, size_t room, bool seven_bit_stops, size_t window,
                                  LengthsOf lengths_of, size_t &in_pos, size_t &out_pos) {
    size_t i = in_pos, o = out_pos;
    run_stop stop = run_stop::bounds;
    const uint16_t *pairs = tables.pairs, *thirds = tables.thirds;
    while (bytes - i >= window && room - o >= 8) {
        const unsigned char *in = input + i;
        uint64_t lengths = lengths_of(in);  // shifted on by each character, so that the next is lowest
        uint64_t value[8];
        size_t p = 0;
        for (size_t k = 0; k < 8; ++k) {
            const uint32_t length = static_cast<uint32_t>(lengths) & 3;
            lengths >>= 2 * length;
            // A first byte of no length here has UNMAPPED in every pair, and takes no step.
            const uint32_t pair = pairs[read_u16(in + p)];
            if constexpr (three) {
                const uint32_t is_three = length == 3;
                const uint32_t third = thirds[size_t{pick(is_three, pair, 0)} * 256 + in[p + 2]];
                value[k] = pick(is_three, third, pair);
            } else {
                value[k] = pair;
            }
            p += length;
        }
        if (!store_eight_units(output + 2 * o, value)) {
            stop = run_stop::decision;
            break;
        }
        i += p;
        o += 8;
        if (seven_bit_stops && p == 8 && eight_ascii_bytes(in)) {
            stop = run_stop::seven_bit;
            break;
        }
    }
    in_pos = i;
    out_pos = o;
    return stop;
}

// The lengths of the first TO_UCS_STEP_INPUT bytes, one table read each.
inline uint64_t lead_lengths(const derived_tables &tables, const unsigned char *in) {
    uint64_t lengths = 0;
    for (size_t k = 0; k < TO_UCS_STEP_INPUT; ++k) lengths |= uint64_t{tables.lead_length[in[k]]} << (2 * k);
    return lengths;
}

// The same steps with the lengths of 32 bytes found with AVX2 (engines/runs_avx2.cpp).
template <bool three>
run_stop mbcs_to_ucs_steps_avx2(const derived_tables &tables, const unsigned char *input, size_t bytes,
                                unsigned char *output, size_t room, bool seven_bit_stops, size_t &in_pos,
                                size_t &out_pos);

// The steps with AVX2 where `avx2`, else portably; seven_bit_stops as for the steps.
inline run_stop mbcs_to_ucs_run(bool avx2, bool seven_bit_stops, const derived_tables &tables,
                                const unsigned char *input, size_t bytes, unsigned char *output, size_t room,
                                size_t &in_pos, size_t &out_pos) {
#if DADEZE_X86_KERNELS
    if (avx2 && tables.has_three)
        return mbcs_to_ucs_steps_avx2<true>(tables, input, bytes, output, room, seven_bit_stops, in_pos, out_pos);
    if (avx2)
        return mbcs_to_ucs_steps_avx2<false>(tables, input, bytes, output, room, seven_bit_stops, in_pos, out_pos);
#endif
    (void)avx2;
    const auto lengths_of = [&tables](const unsigned char *in) { return lead_lengths(tables, in); };
    if (tables.has_three)
        return mbcs_to_ucs_steps<true>(tables, input, bytes, output, room, seven_bit_stops, TO_UCS_STEP_INPUT,
                                       lengths_of, in_pos, out_pos);
    return mbcs_to_ucs_steps<false>(tables, input, bytes, output, room, seven_bit_stops, TO_UCS_STEP_INPUT, lengths_of,
                                    in_pos, out_pos);
}

}  // namespace dadeze

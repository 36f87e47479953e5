// The AVX2 forms of the run paths (engines/runs.h), compiled for AVX2 function by function, since
// the module is built for the baseline processor; derived tables built on a processor with AVX2
// choose them (derived_tables::chosen). Each takes whole blocks of 32 characters that need no
// decision and returns how many characters it converted; it never writes beyond them nor reads
// beyond the count it is given.
#include "engines/runs.h"

#if DADEZE_X86_KERNELS
#include <immintrin.h>

namespace dadeze {

namespace {

// The addend of the slots of chunk c of either half: 0x70 - 16c in every byte.
alignas(32) constexpr unsigned char SLOT_ADDEND[8][32] = {
#define DADEZE_ADDEND(v) \
    { v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v }
    DADEZE_ADDEND(0x70), DADEZE_ADDEND(0x60), DADEZE_ADDEND(0x50), DADEZE_ADDEND(0x40),
    DADEZE_ADDEND(0x30), DADEZE_ADDEND(0x20), DADEZE_ADDEND(0x10), DADEZE_ADDEND(0x00),
#undef DADEZE_ADDEND
};

__attribute__((target("avx2"))) inline __m256i slot_index(__m256i x, __m256i upper, unsigned slot) {
    const __m256i from = slot < 8 ? x : upper;
    return _mm256_adds_epu8(from, _mm256_load_si256(reinterpret_cast<const __m256i *>(SLOT_ADDEND[slot & 7])));
}

__attribute__((target("avx2"))) inline __m256i shuffle_slot(const unsigned char (&slot)[32], __m256i index) {
    return _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i *>(slot)), index);
}

// The lookup of 32 bytes (engines/derived_tables.h): each plane starts from the caller's base
// and takes the XOR of every slot whose chunk range covers the byte, over the slots in use (with
// the high plane when `high`). every_slot: a full permutation into one row (all sixteen low
// slots, no high one), unrolled.
template <bool high_plane>
__attribute__((target("avx2"))) inline void look_up(const byte_lookup &lookup, __m256i x, __m256i &low, __m256i &high) {
    const __m256i upper = _mm256_xor_si256(x, _mm256_set1_epi8(static_cast<char>(0x80)));
    for (uint32_t k = 0; k < lookup.used_count; ++k) {
        const unsigned slot = lookup.used[k];
        const __m256i index = slot_index(x, upper, slot);
        low = _mm256_xor_si256(low, shuffle_slot(lookup.low[slot], index));
        if (high_plane) high = _mm256_xor_si256(high, shuffle_slot(lookup.high[slot], index));
    }
}

// A full permutation into one row: the sixteen chunks' values for the low nibble, the two halves
// of the byte range joined by OR (a shuffle writes 0 where its index has bit 7 set, so each chunk
// of the upper half is shuffled with bit 7 flipped), then a tree of selects on bits 4 to 6
// (vpblendvb reads bit 7 of each mask byte; byte additions of x to itself bring each lower bit
// there, off the shuffle ports).
__attribute__((target("avx2"))) inline __m256i look_up_every_slot(const byte_lookup &lookup, __m256i x) {
    const __m256i lower = _mm256_and_si256(x, _mm256_set1_epi8(static_cast<char>(0x8F)));
    const __m256i upper = _mm256_xor_si256(lower, _mm256_set1_epi8(static_cast<char>(0x80)));
    __m256i level[8];
#pragma GCC unroll 8
    for (unsigned c = 0; c < 8; ++c)
        level[c] = _mm256_or_si256(shuffle_slot(lookup.direct[c], lower), shuffle_slot(lookup.direct[c + 8], upper));
    const __m256i bit6 = _mm256_add_epi8(x, x), bit5 = _mm256_add_epi8(bit6, bit6), bit4 = _mm256_add_epi8(bit5, bit5);
    const __m256i masks[3] = {bit4, bit5, bit6};
    unsigned n = 8;
#pragma GCC unroll 3
    for (unsigned level_bit = 0; level_bit < 3; ++level_bit) {
#pragma GCC unroll 4
        for (unsigned k = 0; k < n / 2; ++k)
            level[k] = _mm256_blendv_epi8(level[2 * k], level[2 * k + 1], masks[level_bit]);
        n /= 2;
    }
    return level[0];
}

__attribute__((target("avx2"))) inline __m256i look_up_low(const byte_lookup &lookup, __m256i x, __m256i base) {
    __m256i high = _mm256_setzero_si256();
    look_up<false>(lookup, x, base, high);
    return base;
}

// `shift_bytes`: a block holding SO or SI is found before the lookup (stateful tables read them
// as unmapped anyway), which keeps a failed try cheap in text that changes mode often.
template <bool every_low, bool shift_bytes>
__attribute__((target("avx2"))) size_t lookup_blocks(const byte_lookup &lookup, const unsigned char *input,
                                                     size_t count, unsigned char *output) {
    const __m256i ones = _mm256_set1_epi8(-1);
    size_t done = 0;
    for (; count - done >= 32; done += 32) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(input + done));
        if (shift_bytes) {
            const __m256i shifts = _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(SHIFT_OUT)),
                                                   _mm256_cmpeq_epi8(x, _mm256_set1_epi8(SHIFT_IN)));
            if (!_mm256_testz_si256(shifts, shifts)) break;
        }
        // Bytes 0-7 and 16-23 in the low lane, 8-15 and 24-31 in the high one, so that the unpacks
        // below give the units in order.
        x = _mm256_permute4x64_epi64(x, 0xD8);
        __m256i low = x, high = _mm256_setzero_si256();
        if (every_low) low = look_up_every_slot(lookup, x);
        else look_up<true>(lookup, x, low, high);
        if (lookup.has_unmapped) {
            const __m256i unmapped = _mm256_cmpeq_epi8(_mm256_and_si256(low, high), ones);
            if (!_mm256_testz_si256(unmapped, unmapped)) break;
        }
        unsigned char *out = output + 2 * done;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_unpacklo_epi8(low, high));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), _mm256_unpackhi_epi8(low, high));
    }
    return done;
}

__attribute__((target("avx2"))) size_t lookup_run(const byte_lookup &lookup, const unsigned char *input, size_t count,
                                                  unsigned char *output, bool shift_bytes) {
    if (shift_bytes) return lookup_blocks<false, true>(lookup, input, count, output);
    if (lookup.low_mask == 0xFFFF && lookup.high_mask == 0)
        return lookup_blocks<true, false>(lookup, input, count, output);
    return lookup_blocks<false, false>(lookup, input, count, output);
}

// Single-byte from UCS: 32 units below 0x100 a step, packed to bytes and looked up in the first
// from-UCS row; a step that holds a wider unit or writes invalid_byte for a unit other than
// invalid_ucs (an unmappable one) is left to the blocks and the rules.
template <bool every_low>
__attribute__((target("avx2"))) size_t sbcs_from_blocks(const byte_lookup &lookup, const unsigned char *input,
                                                        size_t count, unsigned char *output, unsigned char invalid,
                                                        uint16_t invalid_ucs) {
    const __m256i high_bytes = _mm256_set1_epi16(static_cast<short>(0xFF00));
    const __m256i invalid_bytes = _mm256_set1_epi8(static_cast<char>(invalid));
    const __m256i invalid_units = _mm256_set1_epi16(static_cast<short>(invalid_ucs));
    size_t done = 0;
    for (; count - done >= 32; done += 32) {
        const unsigned char *in = input + 2 * done;
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32));
        const __m256i wide = _mm256_and_si256(_mm256_or_si256(a, b), high_bytes);
        if (!_mm256_testz_si256(wide, wide)) break;
        __m256i x = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
        x = every_low ? look_up_every_slot(lookup, x) : look_up_low(lookup, x, x);
        // Units equal to invalid_ucs as bytes of all ones, in the order of x.
        const __m256i own = _mm256_permute4x64_epi64(
            _mm256_packs_epi16(_mm256_cmpeq_epi16(a, invalid_units), _mm256_cmpeq_epi16(b, invalid_units)), 0xD8);
        const __m256i marked = _mm256_andnot_si256(own, _mm256_cmpeq_epi8(x, invalid_bytes));
        if (!_mm256_testz_si256(marked, marked)) break;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(output + done), x);
    }
    return done;
}

__attribute__((target("avx2"))) size_t sbcs_from_ucs_run(const byte_lookup &lookup, const unsigned char *input,
                                                         size_t count, unsigned char *output, unsigned char invalid,
                                                         uint16_t invalid_ucs) {
    if (lookup.low_mask == 0xFFFF && lookup.high_mask == 0)
        return sbcs_from_blocks<true>(lookup, input, count, output, invalid, invalid_ucs);
    return sbcs_from_blocks<false>(lookup, input, count, output, invalid, invalid_ucs);
}

__attribute__((target("avx2"))) size_t seven_bit_from_ucs(const derived_tables &tables, const unsigned char *input,
                                                          size_t count, unsigned char *output) {
    const __m256i high_bits = _mm256_set1_epi16(static_cast<short>(0xFF80));
    const byte_lookup &lookup = tables.seven_bit_lookup;
    const bool identity = tables.seven_bit_identity;
    size_t done = 0;
    for (; count - done >= 32; done += 32) {
        const unsigned char *in = input + 2 * done;
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32));
        const __m256i wide = _mm256_and_si256(_mm256_or_si256(a, b), high_bits);
        if (!_mm256_testz_si256(wide, wide)) break;
        // packus interleaves the lanes: a0-7 b0-7 | a8-15 b8-15; the permute puts them in order.
        __m256i x = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
        if (!identity) x = look_up_low(lookup, x, x);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(output + done), x);
    }
    return done;
}

__attribute__((target("avx2"))) size_t seven_bit_to_ucs(const unsigned char *input, size_t count,
                                                        unsigned char *output) {
    size_t done = 0;
    for (; count - done >= 32; done += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(input + done));
        if (_mm256_movemask_epi8(x) != 0) break;
        unsigned char *out = output + 2 * done;
        const __m128i first = _mm256_castsi256_si128(x), second = _mm256_extracti128_si256(x, 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_cvtepu8_epi16(first));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), _mm256_cvtepu8_epi16(second));
    }
    return done;
}

// The lengths of 32 bytes, two bits each: looked up with shuffles, then packed by multiply-adds
// (two lengths to a nibble, four to a byte) and narrowing.
__attribute__((target("avx2"))) inline uint64_t lengths32(const byte_lookup &lookup, const unsigned char *in) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    const __m256i length = look_up_low(lookup, x, _mm256_setzero_si256());
    const __m256i nibbles = _mm256_maddubs_epi16(length, _mm256_set1_epi16(0x0401));
    const __m256i fours = _mm256_madd_epi16(nibbles, _mm256_set1_epi32(0x00100001));
    const __m256i packed = _mm256_packus_epi16(_mm256_packus_epi32(fours, fours), _mm256_setzero_si256());
    return uint64_t{static_cast<uint32_t>(_mm256_cvtsi256_si32(packed))} |
           uint64_t{static_cast<uint32_t>(_mm256_extract_epi32(packed, 4))} << 32;
}

// The lengths of a stretch of 288 bytes are found first, all at once, so that no step waits for
// them; the steps then read theirs from that. The last bytes take a lookup per step.
template <bool three>
__attribute__((target("avx2"))) run_stop mbcs_to_ucs_steps_avx2(const derived_tables &tables,
                                                                const unsigned char *input, size_t bytes,
                                                                unsigned char *output, size_t room,
                                                                bool seven_bit_stops, size_t &in_pos, size_t &out_pos) {
    constexpr size_t WORDS = 9, STRETCH = 32 * WORDS;
    const byte_lookup &lookup = tables.lead_length_lookup;
    while (bytes - in_pos >= STRETCH && room - out_pos >= 8) {
        uint64_t words[WORDS];
        const unsigned char *base = input + in_pos;
        for (size_t j = 0; j < WORDS; ++j) words[j] = lengths32(lookup, base + 32 * j);
        const auto lengths_of = [&words, base](const unsigned char *in) {
            const size_t offset = static_cast<size_t>(in - base);
            const size_t j = offset >> 5, shift = 2 * (offset & 31);
            return words[j] >> shift | words[j + 1] << 1 << (63 - shift);
        };
        // Steps start within the first 256 bytes, so that each reads two words that exist.
        const size_t end = in_pos + 256 + TO_UCS_STEP_INPUT - 1;
        const run_stop stop = mbcs_to_ucs_steps<three>(tables, input, end, output, room, seven_bit_stops,
                                                       TO_UCS_STEP_INPUT, lengths_of, in_pos, out_pos);
        if (stop != run_stop::bounds) return stop;
    }
    return mbcs_to_ucs_steps<three>(
        tables, input, bytes, output, room, seven_bit_stops, 32,
        [&lookup](const unsigned char *in) { return lengths32(lookup, in); }, in_pos, out_pos);
}

}  // namespace

run_kernels avx2_run_kernels(bool three) {
    return {"AVX2",           true,
            lookup_run,       seven_bit_from_ucs,
            seven_bit_to_ucs, three ? mbcs_to_ucs_steps_avx2<true> : mbcs_to_ucs_steps_avx2<false>,
            sbcs_from_ucs_run};
}

}  // namespace dadeze

#endif

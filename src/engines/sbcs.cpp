// Engines for single-byte tables: one table lookup per character, no state between calls.
//
// From UCS a row entry equal to invalid_byte marks an unmappable character, except for the one
// value invalid_byte_ucs whose real mapping is that byte. To UCS 0xFFFF marks an unmappable byte.
// Neither engine has a counting mode: an out_count of 0 is no room.
//
// Both engines convert blocks of eight characters that need no decision (no unmappable
// character among them) with one store per block, inside the range where input and room both
// suffice; any other character goes through the full rules one at a time. Where the table has
// derived tables and their kernels are AVX2, runs of 32 characters go first through a lookup as
// shuffles (engines/derived_tables.h): to UCS the single-byte lookup, from UCS that of the first
// row for units below 0x100. The blocks of eight take the 32 characters after a run that stopped.
#include <cstring>

#include "engines/runs.h"
#include "tables/table_format.h"

namespace dadeze {

namespace {

constexpr size_t BLOCK = 8;

// Whether each byte of the block that equals invalid_byte is the mapping of invalid_byte_ucs (so
// that the block needs no decision): text that holds that character, such as U+001A for an EBCDIC
// table's 0x3F, then stays on the blocks.
bool invalid_bytes_are_mapped(const unsigned char *in, uint64_t word, unsigned char invalid, uint16_t invalid_ucs) {
    bool mapped = true;
    for (size_t k = 0; k < BLOCK; ++k)
        mapped &= static_cast<unsigned char>(word >> byte_shift(k)) != invalid || load_unit(in + 2 * k) == invalid_ucs;
    return mapped;
}

// Blocks of eight units from `done` while a whole block fits before `stretch` and none of its
// characters needs a decision; returns where they stopped.
inline size_t from_ucs_blocks(const unsigned char *img, const unsigned char *input, size_t done, size_t stretch,
                              unsigned char *output) {
    const unsigned char *from_rows = img + OFF_FROM_UCS_ROWS;
    const unsigned char invalid = sbcs_invalid_byte(img);
    const uint16_t invalid_ucs = sbcs_invalid_byte_ucs(img);
    const uint64_t invalid_pattern = 0x0101010101010101u * invalid;
    while (stretch - done >= BLOCK) {
        const unsigned char *in = input + 2 * done;
        uint64_t word = 0;  // the eight bytes in memory order
        for (size_t k = 0; k < BLOCK; ++k) {
            const uint16_t u = load_unit(in + 2 * k);
            const uint64_t b = row_at(img, read_u16(from_rows + 2 * static_cast<size_t>(u >> 8)))[u & 0xFF];
            word |= b << byte_shift(k);
        }
        // Any byte equal to invalid_byte (a zero byte of word ^ pattern) needs the full test.
        const uint64_t t = word ^ invalid_pattern;
        if ((t - 0x0101010101010101u) & ~t & 0x8080808080808080u &&
            !invalid_bytes_are_mapped(in, word, invalid, invalid_ucs))
            break;
        std::memcpy(output + done, &word, BLOCK);
        done += BLOCK;
    }
    return done;
}

}  // namespace

int sbcs_from_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                  size_t *out_count, size_t *subst_count) {
    const unsigned char *img = context->table->image;
    const unsigned char invalid = sbcs_invalid_byte(img);
    const uint16_t invalid_ucs = sbcs_invalid_byte_ucs(img);
    const bool substitute = substitutes_from_ucs(context->subst_mode);
    const size_t units = *in_count;
    const size_t room = *out_count;
    // Every character is one byte, so up to `fits` units there is room without a test.
    const size_t fits = units < room ? units : room;
    const derived_tables *derived = engine_tables_of(context->table);
    const run_kernels *kernels = derived != nullptr ? &kernels_of(*derived) : nullptr;
    const bool wide = kernels != nullptr && kernels->wide;
    size_t done = 0;  // units consumed, which is also bytes written
    size_t substitutions = 0;
    int result = CONV_OK;
    while (done < units) {
        // With AVX2, 32 units a step; the blocks then take the next 32 units, or 256 after a run
        // that took nothing (text where most steps hold a unit from U+0100 up).
        size_t stretch = fits;
        if (wide) {
            const size_t n = kernels->sbcs_from_ucs(derived->sbcs_from_lookup, input + 2 * done, fits - done,
                                                    output + done, invalid, invalid_ucs);
            done += n;
            const size_t blocks = n == 0 ? 256 : 32;
            stretch = fits - done > blocks ? done + blocks : fits;
        }
        done = from_ucs_blocks(img, input, done, stretch, output);
        // The next block holds a character that needs a decision, or too little is left for one.
        const size_t until = stretch - done >= BLOCK ? done + BLOCK : stretch < fits ? stretch : units;
        for (; done < until; ++done) {
            const uint16_t u = load_unit(input + 2 * done);
            unsigned char b = sbcs_from_entry(img, u);
            if (b == invalid && u != invalid_ucs) {
                if (!substitute) {
                    result = CONV_EILSEQ;
                    break;
                }
                ++substitutions;  // counted when chosen, also when it then finds no room
                b = context->subchar[0];
            }
            if (done == room) {
                result = CONV_E2BIG;
                break;
            }
            output[done] = b;
        }
        if (result != CONV_OK) break;
    }
    return finish_conversion(result, done, done, substitutions, in_count, out_count, subst_count);
}

int sbcs_to_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                size_t *out_count, size_t *subst_count) {
    const unsigned char *img = context->table->image;
    const unsigned char *values = img + OFF_TO_UCS_ROWS;  // 256 little-endian u16
    const bool substitute = substitutes_to_ucs(context->subst_mode);
    const uint16_t replacement = context->ucs_subst;
    size_t work = *in_count;
    int result = CONV_OK;
    // Room is tested once: only the bytes that fit are converted, and the first byte beyond them
    // decides between EILSEQ and E2BIG without being converted or counted.
    if (work > *out_count) {
        work = *out_count;
        const bool unmappable = to_ucs_row(img, input[work]) == UNMAPPED;
        result = (unmappable && !substitute) ? CONV_EILSEQ : CONV_E2BIG;
    }
    size_t done = 0;
    size_t substitutions = 0;
    const derived_tables *derived = engine_tables_of(context->table);
    const run_kernels *kernels = derived != nullptr ? &kernels_of(*derived) : nullptr;
    const bool wide = kernels != nullptr && kernels->wide;
    while (done < work) {
        // With AVX2, 32 bytes a step; the portable blocks then take the next 32 bytes.
        size_t stretch = work;
        if (wide) {
            done += kernels->lookup(derived->sbcs_lookup, input + done, work - done, output + 2 * done, false);
            stretch = work - done > 32 ? done + 32 : work;
        }
        while (stretch - done >= BLOCK &&
               block_to_ucs(input + done, output + 2 * done, [values](size_t b) { return read_u16(values + 2 * b); }))
            done += BLOCK;
        // The next block holds an unmappable byte, or too little is left for one.
        const size_t until = stretch - done >= BLOCK ? done + BLOCK : stretch;
        for (; done < until; ++done) {
            uint16_t v = read_u16(values + 2 * size_t{input[done]});
            if (v == UNMAPPED) {
                if (!substitute) {
                    result = CONV_EILSEQ;
                    break;
                }
                ++substitutions;
                v = replacement;
            }
            store_unit(output + 2 * done, v);
        }
        if (done < until) break;  // stopped at an unmappable byte
    }
    return finish_conversion(result, done, done, substitutions, in_count, out_count, subst_count);
}

}  // namespace dadeze

// Engines for stateful double-byte tables: SO (0x0E) enters double-byte mode, SI (0x0F) returns to
// single-byte mode, and the mode lives in the context's shift_state between calls (one state for
// both directions). Each character is sized with the shift byte it needs before anything is written,
// and the new mode is taken only once the character is out, so a character that does not fit
// leaves both output and mode untouched. A measuring call (output count 0) changes the mode while
// it runs but leaves shift_state as it found it, so the conversion that follows starts where the
// measurement started and produces exactly the measured size.
//
// From UCS a fast loop takes the characters that need no decision (mapped, with room for the
// longest form, a shift byte included): runs of eight 7-bit characters in single-byte mode in one
// store, otherwise lengths and shift bytes picked with arithmetic rather than branches, so that
// text switching modes at random costs no mispredictions. Every other
// character, and counting mode, takes the full per-character rules. To UCS the per-character
// loop stays (with AVX2, a single-byte start in blocks of 32 aside): the position of each character
// depends on the bytes before it, and branches that the processor predicts across runs of one
// mode beat any branch-free walk there.
#include "engines/runs.h"
#include "tables/table_format.h"

namespace dadeze {

namespace {

inline int finish(conv_context *context, bool counting, uint32_t mode, int result, size_t consumed, size_t produced,
                  size_t substitutions, size_t *in_count, size_t *out_count, size_t *subst_count) {
    if (!counting) context->shift_state = mode;
    return finish_conversion(result, consumed, produced, substitutions, in_count, out_count, subst_count);
}

}  // namespace

int sosi_from_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                  size_t *out_count, size_t *subst_count) {
    const unsigned char *img = context->table->image;
    const size_t units = *in_count;
    const size_t room = *out_count;
    const bool counting = room == 0;
    const bool substitute = substitutes_from_ucs(context->subst_mode);
    uint32_t mode = context->shift_state != 0 ? 1 : 0;
    size_t i = 0;
    size_t o = 0;
    size_t substitutions = 0;
    int result = CONV_OK;
    // The derived steps take the characters first; the plain run then takes those up to the
    // next character that needs a decision, within eight.
    const derived_tables *derived = counting ? nullptr : engine_tables_of(context->table);
    const bool simd = derived != nullptr && derived->seven_bit_from_ucs && avx2_kernels();
    for (; i < units; ++i) {
        if (!counting) {
            size_t plain_end = units;
            if (derived != nullptr) {
                run_stop stop;
                do {
                    if (mode == 0) {
                        const size_t n = seven_bit_run_from_ucs(
                            simd, *derived, input + 2 * i, units - i < room - o ? units - i : room - o, output + o);
                        i += n;
                        o += n;
                    }
                    stop = from_ucs_steps<true>(*derived, input, units, output, room, simd, i, o, mode);
                } while (stop == run_stop::seven_bit);
                plain_end = units - i > 8 ? i + 8 : units;
            }
            while (i < plain_end && room - o >= 3) {
                // Eight 7-bit units in single-byte mode that all stay one-byte characters: one
                // store. Tested once per eight characters, so that mixed text pays little for it.
                if (mode == 0 && plain_end - i >= 8 && room - o >= 8 &&
                    seven_bit_block_from_ucs(input + 2 * i, output + o,
                                             [img](uint16_t u) { return dbcs_from_entry(img, u); })) {
                    i += 8;
                    o += 8;
                    continue;
                }
                const size_t stop = plain_end - i < 8 ? plain_end : i + 8;
                for (; i < stop && room - o >= 3; ++i) {
                    const unsigned v = dbcs_from_entry(img, load_unit(input + 2 * i));
                    if (v == UNMAPPED) break;
                    const uint32_t next_mode = (v + 0xFF00u) >> 16;  // 1 when v >= 0x100
                    const uint32_t shift = next_mode ^ mode;
                    // The bytes in output order, first byte lowest: [SO or SI] [high byte] low byte.
                    const uint32_t body = pick(next_mode, (v >> 8) | (v & 0xFF) << 8, v);
                    const uint32_t shift_byte = SHIFT_IN - next_mode;  // SO is SI - 1
                    const uint32_t word = pick(shift, shift_byte | body << 8, body);
                    const size_t last = shift + next_mode;
                    const size_t middle = (last + 1) >> 1;  // min(last, 1)
                    // Three stores at positions 0, min(last, 1) and last: nothing past the
                    // character is touched.
                    unsigned char *out = output + o;
                    out[0] = static_cast<unsigned char>(word);
                    out[middle] = static_cast<unsigned char>(word >> (8 * middle));
                    out[last] = static_cast<unsigned char>(word >> (8 * last));
                    o += last + 1;
                    mode = next_mode;
                }
                if (i < stop) break;  // stopped before a character that needs a decision, or no room
            }
            if (i == units) break;
        }
        const uint16_t u = load_unit(input + 2 * i);
        uint16_t v = dbcs_from_entry(img, u);
        if (v == UNMAPPED) {
            if (!substitute) {
                result = CONV_EILSEQ;
                break;
            }
            ++substitutions;
            v = substitute_value(context);
        }
        const uint32_t next_mode = v >= 0x100 ? 1 : 0;
        const size_t shift = next_mode != mode ? 1 : 0;
        const size_t length = shift + (next_mode ? 2 : 1);
        if (!counting) {
            if (room - o < length) {
                result = CONV_E2BIG;
                break;
            }
            unsigned char *p = output + o;
            if (shift) *p++ = next_mode ? SHIFT_OUT : SHIFT_IN;
            if (next_mode) *p++ = static_cast<unsigned char>(v >> 8);
            *p = static_cast<unsigned char>(v);
        }
        o += length;
        mode = next_mode;
    }
    return finish(context, counting, mode, result, i, o, substitutions, in_count, out_count, subst_count);
}

int sosi_to_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                size_t *out_count, size_t *subst_count) {
    const unsigned char *img = context->table->image;
    const size_t bytes = *in_count;
    const size_t room = *out_count;
    const bool counting = room == 0;
    const bool substitute = substitutes_to_ucs(context->subst_mode);
    const uint16_t single_row = to_ucs_row(img, 0);
    uint32_t mode = context->shift_state != 0 ? 1 : 0;
    size_t i = 0;
    size_t o = 0;
    size_t substitutions = 0;
    int result = CONV_OK;
    // With AVX2, a single-byte mode start runs in blocks of 32 bytes through the single-byte
    // lookup, up to the first block that holds a shift byte or an unmapped byte. Only there: a
    // try inside the loop costs text that changes mode often more than it gains.
    const derived_tables *derived = engine_tables_of(context->table);
    if (!counting && mode == 0 && derived != nullptr && avx2_kernels()) {
        const size_t n = lookup_run(true, derived->sbcs_lookup, input, bytes < room ? bytes : room, output, true);
        i = o = n;
    }
    while (i < bytes) {
        const unsigned b = input[i];
        uint16_t v;
        size_t length;
        if (mode == 0) {
            // A shift byte that does not change the mode is never a character, whatever the
            // substitution mode says.
            if (b == SHIFT_IN) {
                result = CONV_EILSEQ;
                break;
            }
            if (b == SHIFT_OUT) {
                mode = 1;
                ++i;
                continue;
            }
            length = 1;
            v = to_ucs_row_value(img, single_row, b);
        } else {
            if (b == SHIFT_OUT) {
                result = CONV_EILSEQ;
                break;
            }
            if (b == SHIFT_IN) {
                mode = 0;
                ++i;
                continue;
            }
            if (i + 1 == bytes) {
                result = CONV_EINVAL;
                break;
            }
            // A byte that ends no pair (an SI, a line feed, where no pair ends in them) is not
            // part of this one: the lead byte alone is the invalid character, and that byte is
            // read anew. Entry 0 of to_ucs_rows is the single-byte row; it never decodes a pair.
            const unsigned t = input[i + 1];
            const bool pair = is_trail_byte(context->table, t);
            length = pair ? 2 : 1;
            v = !pair || b == 0 ? UNMAPPED : to_ucs_row_value(img, to_ucs_row(img, b), t);
        }
        result = put_unit_to_ucs(v, context, substitute, counting, output, room, o, substitutions);
        if (result != CONV_OK) break;
        i += length;
    }
    return finish(context, counting, mode, result, i, o, substitutions, in_count, out_count, subst_count);
}

int reset_shift(conv_context *context, unsigned char **outbuf, size_t *outleft, int direction) {
    if (context == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (context->table_type != TABLE_SOSI || context->shift_state == 0) return 0;
    if (direction == DIRECTION_FROM_UCS && outbuf != nullptr && *outbuf != nullptr && outleft != nullptr) {
        if (*outleft == 0) {
            // The state stays, so that a call with room still writes the SI.
            errno = E2BIG;
            return -1;
        }
        **outbuf = SHIFT_IN;
        ++*outbuf;
        --*outleft;
    }
    context->shift_state = 0;
    return 0;
}

}  // namespace dadeze

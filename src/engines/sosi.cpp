// Engines for stateful double-byte tables: SO (0x0E) enters double-byte mode, SI (0x0F) returns to
// single-byte mode, and the mode lives in the context's shift_state between calls (one state for
// both directions). Each character is sized with the shift byte it needs before anything is written,
// and the new mode is taken only once the character is out, so a character that does not fit
// leaves both output and mode untouched. A measuring call (output count 0) changes the mode while
// it runs but leaves shift_state as it found it, so the conversion that follows starts where the
// measurement started and produces exactly the measured size.
//
// From UCS the fast path on the derived tables runs first (engines/runs.h: eight characters a
// step with the shift bytes folded in arithmetically, 7-bit runs of 32 in single-byte mode with
// AVX2); every character that needs a decision, and counting mode, takes the full per-character
// rules. To UCS the per-character loop stays (reading double-byte mode's pairs from the derived
// tables' pair values where the table has them, one read for the two image rows and the check of
// the second byte), but for one run through the single-byte lookup
// (AVX2) at a single-byte start, up to the first block of 32 bytes holding a shift byte or an
// unmapped byte: the position of each character depends on the bytes before it, branches that
// the processor predicts across runs of one mode beat any branch-free walk there, and a try
// inside the loop costs text that changes mode often more than it gains.
#include <algorithm>

#include "engines/runs.h"
#include "tables/table_format.h"

namespace dadeze {

namespace {

// One character from UCS by the full rules, with the shift byte it needs; false when the call
// stops before it.
bool character_from_ucs(engine_call &call, bool substitute) {
    uint16_t v;
    if (!table_value_from_ucs(call, load_unit(call.input + 2 * call.i), substitute, v)) return false;
    const uint32_t next_mode = v >= 0x100 ? 1 : 0;
    if (!put_value_from_ucs(call, v, next_mode != call.mode)) return false;
    call.mode = next_mode;
    return true;
}

// The value of the pair that first byte b starts in double-byte mode, and its length: 2, or 1
// where the second byte t ends no pair (an SI, a line feed, where no pair ends in them), which is
// then not part of it. Entry 0 of to_ucs_rows is the single-byte row; it never decodes a pair.
inline uint16_t pair_value(const uint16_t *pairs, const table_node *node, unsigned b, unsigned t, size_t &length) {
    const uint16_t v = pairs != nullptr ? pairs[b | t << 8] : UNMAPPED;
    if (v != UNMAPPED || !is_trail_byte(node, t)) {
        length = v != UNMAPPED ? 2 : 1;
        return v;
    }
    length = 2;
    const unsigned char *img = node->image;
    return b != 0 ? to_ucs_row_value(img, to_ucs_row(img, b), t) : UNMAPPED;
}

// The rest of the input to UCS by the full rules, character by character and shift byte by shift
// byte; false always, the call having taken all of its input or stopped. The position, mode and
// counts are locals in the loop: the unit stores could write the call's fields, as far as the
// compiler knows, and it would keep them in memory.
bool rest_to_ucs(engine_call &call, bool substitute) {
    const unsigned char *const in = call.input, *const img = call.img;
    unsigned char *const out = call.output;
    const size_t count = call.count, room = call.room;
    const bool counting = call.counting();
    const uint16_t single_row = call.single_row, ucs_subst = call.context->ucs_subst;
    const table_node *const node = call.context->table;
    const derived_tables *const derived = engine_tables_of(node);
    const uint16_t *const pairs = derived != nullptr ? derived->pairs : nullptr;
    size_t i = call.i, o = call.o, substitutions = call.substitutions;
    uint32_t mode = call.mode;
    int result = CONV_OK;
    while (i < count) {
        const unsigned b = in[i];
        uint16_t v;
        size_t length = 1;
        // A shift byte that does not change the mode is never a character, whatever the
        // substitution mode says; one that changes it is consumed with no output.
        if (b == (mode == 0 ? SHIFT_IN : SHIFT_OUT)) {
            result = CONV_EILSEQ;
            break;
        }
        if (b == (mode == 0 ? SHIFT_OUT : SHIFT_IN)) {
            mode ^= 1;
            ++i;
            continue;
        }
        if (mode == 0) {
            v = to_ucs_row_value(img, single_row, b);
        } else {
            if (i + 1 == count) {
                result = CONV_EINVAL;
                break;
            }
            v = pair_value(pairs, node, b, in[i + 1], length);
        }
        if (v == UNMAPPED) {
            if (!substitute) {
                result = CONV_EILSEQ;
                break;
            }
            ++substitutions;
            v = ucs_subst;
        }
        if (!counting) {
            if (o == room) {
                result = CONV_E2BIG;
                break;
            }
            store_unit(out + 2 * o, v);
        }
        ++o;
        i += length;
    }
    call.i = i;
    call.o = o;
    call.substitutions = substitutions;
    call.mode = mode;
    if (result != CONV_OK) call.stop(result);
    return false;
}

// The rules of one direction, with no options. To UCS the fast path is one run through the
// single-byte lookup at a single-byte start, tried once per call.
template <bool from_ucs> struct sosi_rules : engine_rules<from_ucs, true> {
    using engine_rules<from_ucs, true>::engine_rules;
    static run_stop fast(const fast_tables &tables, engine_call &call) {
        if constexpr (from_ucs) {
            return from_ucs_fast<true>(tables, call);
        } else {
            if (call.mode == 0)
                call.i = call.o = tables.kernels->lookup(tables.tables->sbcs_lookup, call.input,
                                                         std::min(call.count, call.room), call.output, true);
            return run_stop::bounds;
        }
    }
    bool operator()(engine_call &call) const {
        if constexpr (from_ucs) return character_from_ucs(call, this->substitute);
        else return rest_to_ucs(call, this->substitute);
    }
};

}  // namespace

int sosi_from_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                  size_t *out_count, size_t *subst_count) {
    return run_engine<sosi_rules<true>>(context, input, in_count, output, out_count, subst_count);
}

int sosi_to_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                size_t *out_count, size_t *subst_count) {
    return run_engine<sosi_rules<false>>(context, input, in_count, output, out_count, subst_count);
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

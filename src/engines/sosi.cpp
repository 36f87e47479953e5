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
// rules. To UCS the per-character loop stays, but for one run through the single-byte lookup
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

// One character or shift byte to UCS by the full rules; false when the call stops before it.
bool character_to_ucs(engine_call &call, bool substitute) {
    const unsigned b = call.input[call.i];
    // A shift byte that does not change the mode is never a character, whatever the substitution
    // mode says; one that changes it is consumed with no output.
    const unsigned same = call.mode == 0 ? SHIFT_IN : SHIFT_OUT, other = call.mode == 0 ? SHIFT_OUT : SHIFT_IN;
    if (b == same) return call.stop(CONV_EILSEQ);
    if (b == other) {
        call.mode ^= 1;
        ++call.i;
        return true;
    }
    if (call.mode == 0) return put_unit_to_ucs(call, to_ucs_row_value(call.img, call.single_row, b), substitute, 1);
    if (call.i + 1 == call.count) return call.stop(CONV_EINVAL);
    // A byte that ends no pair (an SI, a line feed, where no pair ends in them) is not part of
    // this one. Entry 0 of to_ucs_rows is the single-byte row; it never decodes a pair.
    size_t length;
    const uint16_t v = pair_to_ucs(call, b, length);
    return put_unit_to_ucs(call, b == 0 ? UNMAPPED : v, substitute, length);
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
        else return character_to_ucs(call, this->substitute);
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

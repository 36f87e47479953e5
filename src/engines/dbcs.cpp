// Engines for double-byte tables: a character is one byte or two, and byte_class of the first byte
// tells which. With map_irv the 7-bit range passes through where the byte is a single-byte
// character, so that every byte written reads back as itself. An output count of 0 counts.
//
// Each engine runs the fast path on the derived tables first (engines/runs.h: eight characters a
// step, 7-bit runs of 32 with AVX2) and hands every character that needs a decision, and
// everything in counting mode, to the full per-character rules below.
#include "engines/runs.h"
#include "tables/table_format.h"

namespace dadeze {

namespace {

// One character from UCS by the full rules; false when the call stops before it.
bool character_from_ucs(engine_call &call, bool irv, bool substitute) {
    const uint16_t u = load_unit(call.input + 2 * call.i);
    uint16_t v = u;
    if (!(irv && u <= 0x7F && byte_class(call.img, u) == 1) && !table_value_from_ucs(call, u, substitute, v))
        return false;
    return put_value_from_ucs(call, v, false);
}

// One character to UCS by the full rules; false when the call stops before it.
bool character_to_ucs(engine_call &call, bool irv, bool substitute) {
    const unsigned b = call.input[call.i];
    if (byte_class(call.img, b) == 1) {
        const uint16_t v =
            (irv && b <= 0x7F) ? static_cast<uint16_t>(b) : to_ucs_row_value(call.img, call.single_row, b);
        return put_unit_to_ucs(call, v, substitute, 1);
    }
    // A lead byte alone at the end is not consumed: the caller brings its second byte.
    if (call.i + 1 == call.count) return call.stop(CONV_EINVAL);
    size_t length;
    const uint16_t v = pair_to_ucs(call, b, length);
    return put_unit_to_ucs(call, v, substitute, length);
}

// The rules of one direction; map_irv is the one option.
template <bool from_ucs> struct dbcs_rules : engine_rules<from_ucs> {
    bool irv;
    explicit dbcs_rules(const conv_context *context) : engine_rules<from_ucs>(context), irv(context->map_irv != 0) {}
    unsigned options() const { return irv ? OPTION_IRV : 0; }
    bool operator()(engine_call &call) const {
        if constexpr (from_ucs) return character_from_ucs(call, irv, this->substitute);
        else return character_to_ucs(call, irv, this->substitute);
    }
};

}  // namespace

int dbcs_from_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                  size_t *out_count, size_t *subst_count) {
    return run_engine<dbcs_rules<true>>(context, input, in_count, output, out_count, subst_count);
}

int dbcs_to_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                size_t *out_count, size_t *subst_count) {
    return run_engine<dbcs_rules<false>>(context, input, in_count, output, out_count, subst_count);
}

}  // namespace dadeze

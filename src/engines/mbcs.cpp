// Engines for multi-byte tables: a character is one or more bytes and its first byte's class
// gives its length. From UCS a character is one byte, or a shared prefix record followed by two
// code bytes (at most 32 bytes); to UCS a longer character walks one trie node per byte after the
// first. Both engines keep no state, trust the image (it was validated when loaded) and have a
// counting mode (room 0: nothing written, the size reported, the output pointer unused).
//
// Each engine runs the fast path on the derived tables first (engines/runs.h: eight characters of
// up to three bytes a step, lengths and third-byte rows picked with selects, 7-bit runs of 32 with
// AVX2) and hands every character that needs a decision (longer, unmappable, incomplete, or kept
// by an option where the table would change it), and everything in counting mode, to the full
// per-character rules below.
#include <cassert>

#include "engines/runs.h"
#include "tables/table_format.h"

namespace dadeze {

namespace {

constexpr size_t MBCS_CHAR_MAX = 32;  // prefix of at most 30 bytes and two code bytes

// A pass-through byte must read back as itself: it has to be a one-byte character of the table.
inline bool single_byte_character(const unsigned char *img, unsigned byte) { return byte_class(img, byte) == 1; }

// The options of a converter as the rules read them.
struct mbcs_options {
    bool irv, keep_backslash, keep_tilde, substitute;
    explicit mbcs_options(const conv_context *context, bool substitutes)
        : irv(context->map_irv != 0),
          keep_backslash(context->path_flag != 0 || context->all_flag != 0),
          keep_tilde(context->tilde_flag != 0 || context->all_flag != 0),
          substitute(substitutes) {}
    unsigned bits() const {
        return (irv ? OPTION_IRV : 0) | (keep_backslash ? OPTION_BACKSLASH : 0) | (keep_tilde ? OPTION_TILDE : 0);
    }
};

// The bytes of unit u from UCS by the full rules into `assembled` (or the substitute's), and
// their count; the call's result says whether it stops there (EILSEQ).
size_t character_bytes(engine_call &call, const mbcs_options &options, uint16_t u, unsigned char *assembled,
                       const unsigned char *&bytes) {
    const unsigned char *img = call.img;
    bytes = assembled;
    if (options.irv && u <= 0x7F && single_byte_character(img, u)) {
        assembled[0] = static_cast<unsigned char>(u);
        return 1;
    }
    const mbcs_from_entry entry = mbcs_from_lookup(img, u);
    if (entry.code < 0x100) {
        unsigned char b = static_cast<unsigned char>(entry.code);
        if (u == 0x5C && options.keep_backslash && single_byte_character(img, 0x5C)) b = 0x5C;
        if (u == 0x7E && options.keep_tilde && single_byte_character(img, 0x7E)) b = 0x7E;
        assembled[0] = b;
        return 1;
    }
    if (entry.prefix_index == UNMAPPED) {
        if (!options.substitute) {
            call.stop(CONV_EILSEQ);
            return 0;
        }
        ++call.substitutions;
        // Given and table-default bytes are at most 31, derived ones a whole character of up to
        // 32: a substitution writes all of them or, without room, none.
        assert(call.context->subchar_len <= SUBCHAR_ROOM);
        bytes = call.context->subchar;
        return call.context->subchar_len;
    }
    const unsigned char *record = prefix_record(img, entry.prefix_index);
    const size_t prefix = prefix_len(record);
    assert(prefix <= PREFIX_BYTES_MAX);  // the load check refuses a longer prefix
    for (size_t k = 0; k < prefix; ++k) assembled[k] = record[k];
    assembled[prefix] = static_cast<unsigned char>(entry.code >> 8);
    assembled[prefix + 1] = static_cast<unsigned char>(entry.code);
    return prefix + 2;
}

// One character from UCS by the full rules; false when the call stops before it.
bool character_from_ucs(engine_call &call, const mbcs_options &options) {
    unsigned char assembled[MBCS_CHAR_MAX];
    const unsigned char *bytes;
    const size_t length = character_bytes(call, options, load_unit(call.input + 2 * call.i), assembled, bytes);
    if (call.result != CONV_OK) return false;
    if (!call.counting()) {
        if (length > call.room - call.o) return call.stop(CONV_E2BIG);
        unsigned char *out = call.output + call.o;
        for (size_t k = 0; k < length; ++k) out[k] = bytes[k];
    }
    call.o += length;
    ++call.i;
    return true;
}

// One character to UCS by the full rules; false when the call stops before it.
bool character_to_ucs(engine_call &call, const mbcs_options &options) {
    const unsigned char *img = call.img;
    const unsigned b = call.input[call.i];
    const size_t length = byte_class(img, b);
    assert(length != 0);  // the load check refuses class 0
    if (length == CLASS_INVALID) return call.stop(CONV_EILSEQ);
    uint16_t v = to_ucs_row(img, b);
    if (length == 1) {
        if ((options.irv && b <= 0x7F) || (b == 0x5C && options.keep_backslash) || (b == 0x7E && options.keep_tilde))
            v = static_cast<uint16_t>(b);
        return put_unit_to_ucs(call, v, options.substitute, 1);
    }
    // The bytes of the character: all `length` of them, or up to the first byte outside its
    // node's range, which is not part of it and is read anew.
    size_t taken = 1;
    for (; taken < length; ++taken) {
        // Every byte so far continues the character, and the input ends before it does.
        if (call.i + taken == call.count) return call.stop(CONV_EINVAL);
        const unsigned c = call.input[call.i + taken];
        const unsigned first = node_first_byte(img, v);
        if (c < first || c - first >= node_entry_count(img, v)) {
            v = UNMAPPED;
            break;
        }
        v = node_entry(img, v, c - first);
    }
    return put_unit_to_ucs(call, v, options.substitute, taken);
}

// The rules of one direction; the options are map_irv and the backslash and tilde flags.
template <bool from_ucs> struct mbcs_rules : engine_rules<from_ucs> {
    mbcs_options options_set;
    explicit mbcs_rules(const conv_context *context)
        : engine_rules<from_ucs>(context), options_set(context, this->substitute) {}
    unsigned options() const { return options_set.bits(); }
    bool operator()(engine_call &call) const {
        if constexpr (from_ucs) return character_from_ucs(call, options_set);
        else return character_to_ucs(call, options_set);
    }
};

}  // namespace

int mbcs_from_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                  size_t *out_count, size_t *subst_count) {
    return run_engine<mbcs_rules<true>>(context, input, in_count, output, out_count, subst_count);
}

int mbcs_to_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                size_t *out_count, size_t *subst_count) {
    return run_engine<mbcs_rules<false>>(context, input, in_count, output, out_count, subst_count);
}

}  // namespace dadeze

// What the engines share beyond the contract: the call every engine but the single-byte ones makes
// (prologue, loop and exit), the fast-path drivers on the derived tables, the run-path helpers,
// and the pieces of the per-character rules that several types share. Only the engine files
// include it.
//
// Why the run paths exist. Read one character at a time, the rules cost several decisions per
// character: is it complete, is it mapped, does a pass-through option apply, is there room, is
// this counting mode. Most text needs none of them: its characters are mapped, whole, and the
// room suffices. So every engine first runs a loop over the characters that need no decision,
// inside a range where input and room are known to suffice for the longest character the loop
// takes, and hands the first character that needs one to the full rules, which then decide it
// exactly as if no run path existed (the engine model test holds them to that). Two kinds of run
// pay most:
//   - Eight characters at once: one test tells whether the next eight are all mapped (and short
//     enough), and then their values go out in one or a few stores. The test is made once per
//     eight characters, so that text with rare decisions pays little for it. The single-byte
//     engines run these on the image, the others on the derived tables below.
//   - Lengths and shift bytes picked with arithmetic rather than branches. Text that mixes
//     one-byte and two-byte characters at random makes a branch on the length mispredict about
//     every other character; a select costs a few operations instead.
// Where a branch-free form made the loads of one character wait for the one before (stateful to
// UCS), the branches stay, as the engine file says.
//
// The double-byte, multi-byte and stateful engines run on derived tables (engines/derived_tables.h),
// which every table within the size limit gets, with the rules unchanged for every character the
// runs leave; without them (counting mode, a table beyond the limit, an option that changes one of
// the table's characters) the rules take every character:
//   - From UCS (double-byte, multi-byte, stateful), eight characters per step from one u32 entry
//     each (the bytes and their count), one test for the eight, and stores placed so that each
//     byte of the step ends up written by its own character; the stateful engine folds the shift
//     bytes in arithmetically.
//   - Multi-byte and double-byte to UCS, eight characters per step: the lengths of 24 bytes
//     (with AVX2, of 288 at once) are read first and packed two bits each, so that the walk from
//     one character to the next is a shift and an add rather than two dependent loads, and each
//     character's value comes from its first two bytes in one load (or a third-byte row).
//   - With AVX2, runs of 32 characters in one step: 7-bit units packed to bytes (and mapped with
//     shuffles where the code set's 7-bit bytes differ from ASCII), 7-bit bytes widened to units,
//     and the single-byte lookup to UCS as shuffles over the 256 values in chunks of sixteen.
//     The choice is made once, when the derived tables are built (derived_tables::chosen);
//     elsewhere the portable runs above serve.
// A step is taken only where input and room hold all of it, and it writes only the characters it
// converts: a step holding a character that needs a decision writes nothing, and the full rules
// take its eight characters before the steps start again (engine_loop).
#pragma once

#include <algorithm>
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

// Where byte k of an 8-byte word goes, so that memcpy puts it at offset k on either byte order.
constexpr unsigned byte_shift(size_t k) {
    return std::endian::native == std::endian::little ? 8 * unsigned(k) : 8 * (7 - unsigned(k));
}

// Whether the next eight bytes are all below 0x80.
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

// To UCS: the next eight bytes, each a one-byte character, as eight units, when none of them is
// unmappable (value_of(byte) is the byte's UCS-2 value or UNMAPPED). Needs eight bytes of input
// and eight units of room; false (nothing written) otherwise.
template <typename ValueOf>
inline bool block_to_ucs(const unsigned char *input, unsigned char *output, ValueOf value_of) {
    uint64_t v[8];
    for (size_t k = 0; k < 8; ++k) v[k] = value_of(input[k]);
    return store_eight_units(output, v);
}

// --- the engine call -------------------------------------------------------------------------

// One call of a double-byte, multi-byte or stateful engine: what its prologue reads, the
// positions its pieces move on, and its exit. Input items are units from UCS and bytes to UCS,
// output items the other way round.
struct engine_call {
    conv_context *context;
    const unsigned char *img;
    const unsigned char *input;
    size_t count;  // input items
    unsigned char *output;
    size_t room;          // output items; 0 counts
    uint16_t single_row;  // double-byte and stateful: the to-UCS row of the one-byte characters
    size_t i = 0, o = 0, substitutions = 0;
    uint32_t mode;  // stateful: 1 in double-byte mode
    int result = CONV_OK;

    engine_call(conv_context *c, const unsigned char *in, const size_t *in_count, unsigned char *out,
                const size_t *out_count)
        : context(c),
          img(c->table->image),
          input(in),
          count(*in_count),
          output(out),
          room(*out_count),
          single_row(to_ucs_row(img, 0)),
          mode(c->shift_state != 0 ? 1 : 0) {}

    bool counting() const { return room == 0; }
    // Stops before the current character with `why`; false, for the rules to return.
    bool stop(int why) {
        result = why;
        return false;
    }
    int finish(size_t *in_count, size_t *out_count, size_t *subst_count) const {
        return finish_conversion(result, i, o, substitutions, in_count, out_count, subst_count);
    }
};

// The substitute of a double-byte or stateful converter as a from-UCS table value: one byte, or
// two bytes first byte high.
inline uint16_t substitute_value(const conv_context *context) {
    if (context->subchar_len == 1) return context->subchar[0];
    return static_cast<uint16_t>((context->subchar[0] << 8) | context->subchar[1]);
}

// The rules of a double-byte or stateful table from UCS up to the value: the table's, or the
// substitute; false (EILSEQ) for an unmappable unit without substitution.
inline bool table_value_from_ucs(engine_call &call, uint16_t u, bool substitute, uint16_t &v) {
    v = dbcs_from_entry(call.img, u);
    if (v != UNMAPPED) return true;
    if (!substitute) return call.stop(CONV_EILSEQ);
    ++call.substitutions;  // counted when chosen, also when it then finds no room
    v = substitute_value(call.context);
    return true;
}

// The end of those rules: the value v (one byte, or two first byte high) after an SO or SI where
// `shift`, as one unit for the room test; false (E2BIG) when it does not fit.
inline bool put_value_from_ucs(engine_call &call, uint16_t v, bool shift) {
    const bool two = v >= 0x100;
    const size_t length = size_t{shift} + (two ? 2 : 1);
    if (!call.counting()) {
        if (call.room - call.o < length) return call.stop(CONV_E2BIG);
        unsigned char *out = call.output + call.o;
        if (shift) *out++ = two ? SHIFT_OUT : SHIFT_IN;
        if (two) *out++ = static_cast<unsigned char>(v >> 8);
        *out = static_cast<unsigned char>(v);
    }
    call.o += length;
    ++call.i;
    return true;
}

// To UCS, a double-byte lead byte b at call.i with a byte after it: the pair's value and length 2,
// or, where that byte ends no pair, UNMAPPED and length 1 (the lead byte alone is the invalid
// character, and the byte is read anew).
inline uint16_t pair_to_ucs(const engine_call &call, unsigned b, size_t &length) {
    const unsigned t = call.input[call.i + 1];
    const bool pair = is_trail_byte(call.context->table, t);
    length = pair ? 2 : 1;
    return pair ? to_ucs_row_value(call.img, to_ucs_row(call.img, b), t) : UNMAPPED;
}

// The end of the rules for one character to UCS of `length` bytes, once its value v (UNMAPPED
// when it has no mapping) is known: substitution, room, store, and the counts moved on. False
// when the call stops before the character, which is then neither consumed nor written.
inline bool put_unit_to_ucs(engine_call &call, uint16_t v, bool substitute, size_t length) {
    if (v == UNMAPPED) {
        if (!substitute) return call.stop(CONV_EILSEQ);
        ++call.substitutions;
        v = call.context->ucs_subst;
    }
    if (!call.counting()) {
        if (call.o == call.room) return call.stop(CONV_E2BIG);
        store_unit(call.output + 2 * call.o, v);
    }
    ++call.o;
    call.i += length;
    return true;
}

// The derived tables a call's fast path reads and the run paths it takes on them, or none:
// counting mode, no derived tables, or an option set that changes one of the table's characters.
struct fast_tables {
    const derived_tables *tables = nullptr;
    const run_kernels *kernels = nullptr;
};
inline fast_tables fast_tables_of(const engine_call &call, unsigned options, bool from_ucs) {
    const derived_tables *tables = call.counting() ? nullptr : engine_tables_of(call.context->table);
    if (tables == nullptr || (options & ~(from_ucs ? tables->inert_from_ucs : tables->inert_to_ucs)) != 0) return {};
    return {tables, &kernels_of(*tables)};
}

// --- runs on the derived tables ----------------------------------------------------------------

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

// The kernel sets for a table with or without characters of three bytes: the portable one
// (engines/derived_tables.cpp) and the AVX2 one (engines/runs_avx2.cpp, x86 only), whose steps
// find the lengths of 32 bytes at once.
run_kernels portable_run_kernels(bool three);
#if DADEZE_X86_KERNELS
run_kernels avx2_run_kernels(bool three);
#endif

// --- the fast-path drivers ---------------------------------------------------------------------

// From UCS: the kernels' 7-bit runs (in single-byte mode, for a stateful table) and the
// eight-character steps in turn, while the steps end on 7-bit text.
template <bool stateful> inline run_stop from_ucs_fast(const fast_tables &fast, engine_call &call) {
    const derived_tables &tables = *fast.tables;
    const bool wide = fast.kernels->wide && tables.seven_bit_from_ucs;
    run_stop stop;
    do {
        if (wide && (!stateful || call.mode == 0)) {
            const size_t n = fast.kernels->seven_bit_from_ucs(tables, call.input + 2 * call.i,
                                                              std::min(call.count - call.i, call.room - call.o),
                                                              call.output + call.o);
            call.i += n;
            call.o += n;
        }
        stop = from_ucs_steps<stateful>(tables, call.input, call.count, call.output, call.room, wide, call.i, call.o,
                                        call.mode);
    } while (stop == run_stop::seven_bit);
    return stop;
}

// To UCS (double-byte and multi-byte): the kernels' 7-bit runs and the eight-character steps in
// turn, the same way.
inline run_stop to_ucs_fast(const fast_tables &fast, engine_call &call) {
    const derived_tables &tables = *fast.tables;
    const bool wide = fast.kernels->wide && tables.seven_bit_to_ucs;
    run_stop stop;
    do {
        if (wide) {
            const size_t n = fast.kernels->seven_bit_to_ucs(
                call.input + call.i, std::min(call.count - call.i, call.room - call.o), call.output + 2 * call.o);
            call.i += n;
            call.o += n;
        }
        // Through copies: the call's own positions never have their address taken, so that the
        // rules keep them in registers.
        size_t i = call.i, o = call.o;
        stop = fast.kernels->to_ucs_steps(tables, call.input, call.count, call.output, call.room, wide, i, o);
        call.i = i;
        call.o = o;
    } while (stop == run_stop::seven_bit);
    return stop;
}

// --- the engines -------------------------------------------------------------------------------

// The loop of every engine but the single-byte ones: fast() (a run_stop) takes the characters
// that need no decision, rules() one character by the full rules (false: the call stops there).
// After a step that held a decision the rules take its eight characters before fast() runs
// again; once too little is left for a step the rules take the rest.
inline constexpr size_t STEP_CHARACTERS = 8;
template <typename Fast, typename Rules>
inline void engine_loop(engine_call &call, bool fast_on, Fast fast, Rules rules) {
    while (fast_on && fast() == run_stop::decision)
        for (size_t k = 0; k < STEP_CHARACTERS; ++k)
            if (call.i == call.count || !rules()) return;
    while (call.i < call.count && rules()) {}
}

// What the rules of one engine give run_engine: the direction, whether the table is stateful, the
// substitution mode of the direction, the OPTION_* bits the converter sets (none here), and the
// fast path on the derived tables. Each type's rules derive from it and add operator()(call):
// one character by the full rules, false when the call stops there.
template <bool from_ucs_direction, bool stateful_table = false> struct engine_rules {
    static constexpr bool from_ucs = from_ucs_direction;
    static constexpr bool stateful = stateful_table;
    bool substitute;
    explicit engine_rules(const conv_context *context)
        : substitute(from_ucs ? substitutes_from_ucs(context->subst_mode) : substitutes_to_ucs(context->subst_mode)) {}
    unsigned options() const { return 0; }
    static run_stop fast(const fast_tables &tables, engine_call &call) {
        if constexpr (from_ucs) return from_ucs_fast<stateful>(tables, call);
        else return to_ucs_fast(tables, call);
    }
};

// Every engine but the single-byte ones: the prologue, the loop and the exit, where a stateful
// converter keeps its mode (not in counting mode).
template <typename Rules>
int run_engine(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
               size_t *out_count, size_t *subst_count) {
    engine_call call(context, input, in_count, output, out_count);
    const Rules rules(context);
    const fast_tables fast = fast_tables_of(call, rules.options(), Rules::from_ucs);
    engine_loop(
        call, fast.tables != nullptr, [&] { return Rules::fast(fast, call); }, [&] { return rules(call); });
    if (Rules::stateful && !call.counting()) context->shift_state = call.mode;
    return call.finish(in_count, out_count, subst_count);
}

}  // namespace dadeze

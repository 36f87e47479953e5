// Engines for double-byte tables: a character is one byte or two, and byte_class of the first byte
// tells which. With map_irv the 7-bit range passes through where the byte is a single-byte
// character, so that every byte written reads back as itself. An output count of 0 counts.
//
// Each engine runs a fast loop over the characters that need no decision (mapped, complete, with
// room for the longest character): runs of eight 7-bit characters in one store, otherwise from UCS
// one or two bytes picked without a branch, and to UCS blocks of eight characters whose lead bytes
// are found before the walk, so that text mixing both lengths at random costs no mispredictions.
// Anything else, and counting mode, goes through the full per-character rules.
#include "engines/runs.h"
#include "tables/table_format.h"

namespace dadeze {

namespace {

// The fast loops, one instance with the 7-bit pass-through and one without, so that the
// option costs no test per character when it is off. They advance i and o over the characters
// that need no decision and stop before the first one that does.
// The positions are copied into locals: the byte stores could otherwise write them, as far as the
// compiler knows, and it would keep them in memory.
template <bool irv>
void from_ucs_run(const unsigned char *img, const unsigned char *input, size_t units, unsigned char *output,
                  size_t room, size_t &in_pos, size_t &out_pos) {
    size_t i = in_pos, o = out_pos;
    while (i < units && room - o >= 2) {
        // Eight 7-bit units that are all one-byte characters: one store. Tested once per eight
        // characters, so that mixed text pays little for it.
        if (!irv && units - i >= 8 && room - o >= 8 &&
            seven_bit_block_from_ucs(input + 2 * i, output + o,
                                     [img](uint16_t u) { return dbcs_from_entry(img, u); })) {
            i += 8;
            o += 8;
            continue;
        }
        const size_t stop = units - i < 8 ? units : i + 8;
        for (; i < stop && room - o >= 2; ++i) {
            const uint16_t u = load_unit(input + 2 * i);
            unsigned v = dbcs_from_entry(img, u);
            if (irv && u <= 0x7F && byte_class(img, u) == 1) v = u;
            if (v == UNMAPPED) break;
            // One byte: both stores write v at o. Two: the high byte at o, the low at o + 1.
            // Arithmetic rather than a condition keeps the compiler from branching on it.
            const size_t two = (v + 0xFF00u) >> 16;  // 1 when v >= 0x100
            output[o] = static_cast<unsigned char>(v >> (8 * two));
            output[o + two] = static_cast<unsigned char>(v);
            o += 1 + two;
        }
        if (i < stop) break;  // stopped before a character that needs a decision, or no room
    }
    in_pos = i;
    out_pos = o;
}

// Eight characters at a time: the lead bytes among the next sixteen are found first, each with
// its own table read, so that the walk from one character to the next is a few register
// operations instead of a chain of loads. A block with an unmappable character is left to the
// full rules (and the caller takes the next eight characters carefully).
template <bool irv>
bool to_ucs_run(const unsigned char *img, const unsigned char *input, size_t bytes, unsigned char *output, size_t room,
                bool ascii_single, size_t &in_pos, size_t &out_pos) {
    size_t i = in_pos, o = out_pos;
    bool plain = true;
    const uint16_t single_row = to_ucs_row(img, 0);
    // Eight characters take at most sixteen bytes; the seventeenth is read as a possible second byte.
    while (bytes - i >= 17 && room - o >= 8) {
        const unsigned char *in = input + i;
        // Eight 7-bit bytes where those are all one-byte characters: no walk at all.
        if (ascii_single && eight_ascii_bytes(in)) {
            const auto value_of = [img, single_row](unsigned b) {
                return irv ? static_cast<uint16_t>(b) : to_ucs_row_value(img, single_row, b);
            };
            if (!block_to_ucs(in, output + 2 * o, value_of)) {
                plain = false;
                break;
            }
            o += 8;
            i += 8;
            continue;
        }
        uint32_t leads = 0;
        for (unsigned k = 0; k < 16; ++k) leads |= uint32_t{byte_class(img, in[k]) != 1} << k;
        uint64_t v[8];
        size_t p = 0;
        for (size_t k = 0; k < 8; ++k) {
            const size_t lead = leads >> p & 1;
            const unsigned b = in[p];
            const uint16_t row =
                static_cast<uint16_t>(pick(static_cast<uint32_t>(lead), to_ucs_row(img, b), single_row));
            uint16_t value = to_ucs_row_value(img, row, in[p + lead]);
            if (irv && !lead && b <= 0x7F) value = static_cast<uint16_t>(b);
            v[k] = value;
            p += 1 + lead;
        }
        if (!store_eight_units(output + 2 * o, v)) {
            plain = false;
            break;
        }
        o += 8;
        i += p;
    }
    in_pos = i;
    out_pos = o;
    return plain;
}

// Whether every byte below 0x80 is a one-byte character; read once per call of some length.
bool seven_bit_single(const unsigned char *img) {
    bool all = true;
    for (unsigned b = 0; b < 0x80; ++b) all &= byte_class(img, b) == 1;
    return all;
}

}  // namespace

int dbcs_from_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                  size_t *out_count, size_t *subst_count) {
    const unsigned char *img = context->table->image;
    const size_t units = *in_count;
    const size_t room = *out_count;
    const bool counting = room == 0;
    const bool irv = context->map_irv != 0;
    const bool substitute = substitutes_from_ucs(context->subst_mode);
    size_t i = 0;
    size_t o = 0;
    size_t substitutions = 0;
    int result = CONV_OK;
    // The derived steps take the characters first; the plain run then takes those up to the
    // next character that needs a decision, within eight.
    const derived_tables *derived = irv ? nullptr : engine_tables_of(context->table);
    const bool simd = derived != nullptr && derived->seven_bit_from_ucs && avx2_kernels();
    while (i < units) {
        if (!counting) {
            size_t plain_end = units;
            if (derived != nullptr) {
                uint32_t mode = 0;
                run_stop stop;
                do {
                    const size_t n = seven_bit_run_from_ucs(simd, *derived, input + 2 * i,
                                                            units - i < room - o ? units - i : room - o, output + o);
                    i += n;
                    o += n;
                    stop = from_ucs_steps<false>(*derived, input, units, output, room, simd, i, o, mode);
                } while (stop == run_stop::seven_bit);
                plain_end = units - i > 8 ? i + 8 : units;
            }
            if (irv) from_ucs_run<true>(img, input, plain_end, output, room, i, o);
            else from_ucs_run<false>(img, input, plain_end, output, room, i, o);
            if (i == units) break;
        }
        const uint16_t u = load_unit(input + 2 * i);
        uint16_t v;
        if (irv && u <= 0x7F && byte_class(img, u) == 1) {
            v = u;
        } else {
            v = dbcs_from_entry(img, u);
            if (v == UNMAPPED) {
                if (!substitute) {
                    result = CONV_EILSEQ;
                    break;
                }
                ++substitutions;
                v = substitute_value(context);
            }
        }
        const size_t length = v < 0x100 ? 1 : 2;
        if (!counting) {
            if (room - o < length) {
                result = CONV_E2BIG;
                break;
            }
            if (length == 2) {
                output[o] = static_cast<unsigned char>(v >> 8);
                output[o + 1] = static_cast<unsigned char>(v);
            } else {
                output[o] = static_cast<unsigned char>(v);
            }
        }
        o += length;
        ++i;
    }
    return finish_conversion(result, i, o, substitutions, in_count, out_count, subst_count);
}

int dbcs_to_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                size_t *out_count, size_t *subst_count) {
    const unsigned char *img = context->table->image;
    const size_t bytes = *in_count;
    const size_t room = *out_count;
    const bool counting = room == 0;
    const bool irv = context->map_irv != 0;
    const bool substitute = substitutes_to_ucs(context->subst_mode);
    const uint16_t single_row = to_ucs_row(img, 0);
    size_t i = 0;
    size_t o = 0;
    size_t substitutions = 0;
    int result = CONV_OK;
    size_t careful = 0;  // characters to take through the full rules before the next block
    const bool ascii_single = !counting && bytes >= 64 && seven_bit_single(img);
    // The derived steps take the characters first (map=irv changes nothing where every 7-bit byte
    // reads as itself); the plain run then takes one block of eight.
    const derived_tables *derived = counting ? nullptr : engine_tables_of(context->table);
    const bool steps = derived != nullptr && (!irv || derived->seven_bit_to_ucs);
    const bool avx2 = derived != nullptr && avx2_kernels();
    const bool simd = avx2 && derived->seven_bit_to_ucs;
    while (i < bytes) {
        size_t plain_room = room;
        if (derived != nullptr && careful == 0) {
            run_stop stop = run_stop::bounds;
            do {
                const size_t n =
                    seven_bit_run_to_ucs(simd, input + i, bytes - i < room - o ? bytes - i : room - o, output + 2 * o);
                i += n;
                o += n;
                if (steps) stop = mbcs_to_ucs_run(avx2, simd, *derived, input, bytes, output, room, i, o);
            } while (stop == run_stop::seven_bit);
            if (steps) plain_room = room - o > 8 ? o + 8 : room;
        }
        if (!counting && careful == 0) {
            const bool plain = irv ? to_ucs_run<true>(img, input, bytes, output, plain_room, ascii_single, i, o)
                                   : to_ucs_run<false>(img, input, bytes, output, plain_room, ascii_single, i, o);
            if (!plain) careful = 8;
            if (i == bytes) break;
        }
        if (careful != 0) --careful;
        const unsigned b = input[i];
        uint16_t v;
        size_t length;
        if (byte_class(img, b) == 1) {
            length = 1;
            v = (irv && b <= 0x7F) ? static_cast<uint16_t>(b) : to_ucs_row_value(img, single_row, b);
        } else {
            // A lead byte alone at the end is not consumed: the caller brings its second byte.
            if (i + 1 == bytes) {
                result = CONV_EINVAL;
                break;
            }
            // A byte that ends no pair is not part of this one: the lead byte alone is the
            // invalid character, and that byte is read anew.
            const unsigned t = input[i + 1];
            const bool pair = is_trail_byte(context->table, t);
            length = pair ? 2 : 1;
            v = pair ? to_ucs_row_value(img, to_ucs_row(img, b), t) : UNMAPPED;
        }
        result = put_unit_to_ucs(v, context, substitute, counting, output, room, o, substitutions);
        if (result != CONV_OK) break;
        i += length;
    }
    return finish_conversion(result, i, o, substitutions, in_count, out_count, subst_count);
}

}  // namespace dadeze

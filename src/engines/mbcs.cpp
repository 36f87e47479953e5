// Engines for multi-byte tables: a character is one or more bytes and its first byte's class
// gives its length. From UCS a character is one byte, or a shared prefix record followed by two
// code bytes (at most 32 bytes); to UCS a longer character walks one trie node per byte after the
// first. Both engines keep no state, trust the image (it was validated when loaded) and have a
// counting mode (room 0: nothing written, the size reported, the output pointer unused).
//
// Each engine first runs a fast loop over the characters of up to three bytes (from UCS: a prefix of
// at most two bytes) that need no decision, with room and input for the longest of them, and takes
// runs of eight 7-bit characters in one step. Every other character, and counting mode, takes the
// full rules. (Selects in place of the branches on the length were tried: to UCS each step then
// waits for the loads of the one before, which costs more than the mispredictions.)
#include <cassert>

#include "engines/runs.h"
#include "tables/table_format.h"

namespace dadeze {

namespace {

constexpr size_t MBCS_CHAR_MAX = 32;  // prefix of at most 30 bytes and two code bytes

// A pass-through byte must read back as itself: it has to be a one-byte character of the table.
inline bool single_byte_character(const unsigned char *img, unsigned byte) { return byte_class(img, byte) == 1; }

// Stand-ins that the fast loops read in place of a prefix record or a trie node where the
// character needs none, so that no address is formed from a value that is not an index.
alignas(4) constexpr unsigned char NO_PREFIX[PREFIX_RECORD_SIZE] = {};  // prefix_len 0
alignas(4) constexpr unsigned char NO_NODE[4] = {};                     // entry_count 0
alignas(2) constexpr unsigned char NO_ENTRY[2] = {0xFF, 0xFF};          // UNMAPPED

// One step of the trie walk without a branch: the entry for byte c in `node`, or UNMAPPED.
inline uint16_t trie_step(const unsigned char *node, unsigned c) {
    const unsigned first = read_u16(node + 2);
    const bool inside = c >= first && c - first < read_u16(node);
    const unsigned char *entry = inside ? node + 4 + 2 * (c - first) : NO_ENTRY;
    return read_u16(entry);
}

}  // namespace

int mbcs_from_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                  size_t *out_count, size_t *subst_count) {
    const unsigned char *img = context->table->image;
    const size_t units = *in_count;
    const size_t room = *out_count;
    const bool counting = room == 0;
    const bool irv = context->map_irv != 0;
    const bool keep_backslash = context->path_flag != 0 || context->all_flag != 0;
    const bool keep_tilde = context->tilde_flag != 0 || context->all_flag != 0;
    const bool substitute = substitutes_from_ucs(context->subst_mode);
    // Given and table-default bytes are at most 31, derived ones a whole character of up to 32: a
    // substitution writes all of them or, without room, none.
    const size_t subchar_len = context->subchar_len;
    assert(subchar_len <= SUBCHAR_ROOM);

    size_t consumed = 0;
    size_t produced = 0;
    size_t substitutions = 0;
    int result = CONV_OK;
    unsigned char assembled[MBCS_CHAR_MAX];
    const bool backslash_stays = keep_backslash && single_byte_character(img, 0x5C);
    const bool tilde_stays = keep_tilde && single_byte_character(img, 0x7E);
    const bool plain_options = !irv && !backslash_stays && !tilde_stays;

    // The derived steps take the characters first; the plain run then takes those up to the
    // next character that needs a decision, within eight.
    const derived_tables *derived = plain_options ? engine_tables_of(context->table) : nullptr;
    const bool simd = derived != nullptr && derived->seven_bit_from_ucs && avx2_kernels();

    for (; consumed < units; ++consumed) {
        if (!counting) {
            size_t plain_end = units;
            if (derived != nullptr) {
                uint32_t mode = 0;
                run_stop stop;
                do {
                    const size_t n = seven_bit_run_from_ucs(
                        simd, *derived, input + 2 * consumed,
                        units - consumed < room - produced ? units - consumed : room - produced, output + produced);
                    consumed += n;
                    produced += n;
                    stop = from_ucs_steps<false>(*derived, input, units, output, room, simd, consumed, produced, mode);
                } while (stop == run_stop::seven_bit);
                plain_end = units - consumed > 8 ? consumed + 8 : units;
            }
            while (consumed < plain_end && room - produced >= 4) {
                // Eight 7-bit units that are all one-byte characters: one store. Tested once per
                // eight characters, so that mixed text pays little for it.
                if (plain_options && plain_end - consumed >= 8 && room - produced >= 8 &&
                    seven_bit_block_from_ucs(input + 2 * consumed, output + produced,
                                             [img](uint16_t u) { return mbcs_from_lookup(img, u).code; })) {
                    consumed += 8;
                    produced += 8;
                    continue;
                }
                const size_t stop = plain_end - consumed < 8 ? plain_end : consumed + 8;
                for (; consumed < stop && room - produced >= 4; ++consumed) {
                    const uint16_t u = load_unit(input + 2 * consumed);
                    const mbcs_from_entry entry = mbcs_from_lookup(img, u);
                    const bool irv_byte = irv && u <= 0x7F && single_byte_character(img, u);
                    const bool one = irv_byte || entry.code < 0x100;
                    if (!one && entry.prefix_index == UNMAPPED) break;
                    const bool stays = irv_byte || (u == 0x5C && backslash_stays) || (u == 0x7E && tilde_stays);
                    const unsigned single = stays ? u : entry.code;
                    const unsigned char *records = one ? NO_PREFIX : img + OFF_PREFIX_RECORDS;
                    const unsigned char *record = records + size_t{one ? 0u : entry.prefix_index} * PREFIX_RECORD_SIZE;
                    const unsigned prefix = prefix_len(record);
                    if (prefix > 2) break;
                    // The character's bytes in output order, first byte lowest, and its length.
                    const uint32_t code_bytes = (entry.code >> 8 & 0xFF) | (entry.code & 0xFF) << 8;
                    const uint32_t prefix_bytes = (record[0] | uint32_t{record[1]} << 8) & ((1u << (8 * prefix)) - 1);
                    const uint32_t word = one ? single : prefix_bytes | code_bytes << (8 * prefix);
                    const size_t last = one ? 0 : prefix + 1;
                    // Four stores at positions min(k, last): each position gets its own byte, a short
                    // character rewrites its last byte, and nothing past the character is touched.
                    unsigned char *out = output + produced;
                    for (size_t k = 0; k < 4; ++k) {
                        const size_t at = k < last ? k : last;
                        out[at] = static_cast<unsigned char>(word >> (8 * at));
                    }
                    produced += last + 1;
                }
                if (consumed < stop) break;  // stopped before a character that needs a decision, or no room
            }
            if (consumed == units) break;
        }
        const uint16_t u = load_unit(input + 2 * consumed);
        const unsigned char *bytes = assembled;
        size_t length = 1;
        if (irv && u <= 0x7F && single_byte_character(img, u)) {
            assembled[0] = static_cast<unsigned char>(u);
        } else {
            const mbcs_from_entry entry = mbcs_from_lookup(img, u);
            if (entry.code < 0x100) {
                unsigned char b = static_cast<unsigned char>(entry.code);
                if (u == 0x5C && keep_backslash && single_byte_character(img, 0x5C)) b = 0x5C;
                if (u == 0x7E && keep_tilde && single_byte_character(img, 0x7E)) b = 0x7E;
                assembled[0] = b;
            } else if (entry.prefix_index == UNMAPPED) {
                if (!substitute) {
                    result = CONV_EILSEQ;
                    break;
                }
                ++substitutions;
                bytes = context->subchar;
                length = subchar_len;
            } else {
                const unsigned char *record = prefix_record(img, entry.prefix_index);
                const size_t prefix = prefix_len(record);
                assert(prefix <= PREFIX_BYTES_MAX);  // the load check refuses a longer prefix
                for (size_t i = 0; i < prefix; ++i) assembled[i] = record[i];
                assembled[prefix] = static_cast<unsigned char>(entry.code >> 8);
                assembled[prefix + 1] = static_cast<unsigned char>(entry.code);
                length = prefix + 2;
            }
        }
        if (!counting) {
            if (length > room - produced) {
                result = CONV_E2BIG;
                break;
            }
            unsigned char *out = output + produced;
            for (size_t i = 0; i < length; ++i) out[i] = bytes[i];
        }
        produced += length;
    }

    return finish_conversion(result, consumed, produced, substitutions, in_count, out_count, subst_count);
}

int mbcs_to_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                size_t *out_count, size_t *subst_count) {
    const unsigned char *img = context->table->image;
    const size_t available = *in_count;
    const size_t room = *out_count;
    const bool counting = room == 0;
    const bool irv = context->map_irv != 0;
    const bool keep_backslash = context->path_flag != 0 || context->all_flag != 0;
    const bool keep_tilde = context->tilde_flag != 0 || context->all_flag != 0;
    const bool substitute = substitutes_to_ucs(context->subst_mode);

    size_t consumed = 0;
    size_t produced = 0;
    size_t substitutions = 0;
    int result = CONV_OK;
    // The 7-bit run path: only without the options that keep bytes, and where every byte below
    // 0x80 is a one-byte character (read once per call of some length).
    bool ascii_single = !counting && !irv && !keep_backslash && !keep_tilde && available >= 64;
    for (unsigned b = 0; ascii_single && b < 0x80; ++b) ascii_single = single_byte_character(img, b);

    // The derived steps take the characters first (without the options that keep bytes); the
    // plain run then takes those up to the next character that needs a decision, within eight.
    const derived_tables *derived = counting ? nullptr : engine_tables_of(context->table);
    const bool steps = derived != nullptr && !irv && !keep_backslash && !keep_tilde;
    const bool avx2 = derived != nullptr && avx2_kernels();
    const bool simd = avx2 && derived->seven_bit_to_ucs;
    while (consumed < available) {
        if (!counting) {
            size_t plain_produced_end = room;
            if (derived != nullptr) {
                run_stop stop = run_stop::bounds;
                do {
                    const size_t n = seven_bit_run_to_ucs(
                        simd, input + consumed,
                        available - consumed < room - produced ? available - consumed : room - produced,
                        output + 2 * produced);
                    consumed += n;
                    produced += n;
                    if (steps)
                        stop =
                            mbcs_to_ucs_run(avx2, simd, *derived, input, available, output, room, consumed, produced);
                } while (stop == run_stop::seven_bit);
                if (steps) plain_produced_end = room - produced > 8 ? produced + 8 : room;
            }
            // Three bytes readable, room for one unit.
            while (available - consumed >= 3 && produced < plain_produced_end) {
                // Eight 7-bit bytes where those are all one-byte characters: no lengths to find.
                if (ascii_single && available - consumed >= 8 && room - produced >= 8 &&
                    eight_ascii_bytes(input + consumed) &&
                    block_to_ucs(input + consumed, output + 2 * produced,
                                 [img](unsigned b) { return to_ucs_row(img, b); })) {
                    consumed += 8;
                    produced += 8;
                    continue;
                }
                const size_t stop = produced + 8;
                for (; available - consumed >= 3 && produced < plain_produced_end && produced < stop;) {
                    const unsigned char *in = input + consumed;
                    const unsigned b = in[0];
                    const unsigned length = byte_class(img, b);
                    if (length - 1 >= 3) break;  // no length, or a character longer than three bytes
                    uint16_t v = to_ucs_row(img, b);
                    const bool stays = (irv && b <= 0x7F) || (b == 0x5C && keep_backslash) || (b == 0x7E && keep_tilde);
                    if (length == 1 && stays) v = static_cast<uint16_t>(b);
                    // Steps past the character's length read the stand-in node and leave v as it is.
                    const bool second = length >= 2;
                    const uint16_t v2 = trie_step(second ? img + size_t{v} * ROW_UNIT : NO_NODE, in[1]);
                    v = second ? v2 : v;
                    const bool third = length == 3 && v != UNMAPPED;
                    const uint16_t v3 = trie_step(third ? img + size_t{v} * ROW_UNIT : NO_NODE, in[2]);
                    v = third ? v3 : v;
                    if (v == UNMAPPED) break;
                    store_unit(output + 2 * produced, v);
                    ++produced;
                    consumed += length;
                }
                if (produced < stop) break;  // stopped before a character that needs a decision, or at a bound
            }
            if (consumed == available) break;
        }
        const unsigned b = input[consumed];
        const size_t length = byte_class(img, b);
        assert(length != 0);  // the load check refuses class 0
        if (length == CLASS_INVALID) {
            result = CONV_EILSEQ;
            break;
        }
        uint16_t v = to_ucs_row(img, b);
        // The bytes of the character: all `length` of them, or up to the first byte outside its
        // node's range, which is not part of it and is read anew.
        size_t taken = 1;
        if (length == 1) {
            if ((irv && b <= 0x7F) || (b == 0x5C && keep_backslash) || (b == 0x7E && keep_tilde))
                v = static_cast<uint16_t>(b);
        } else {
            bool cut = false;
            for (; taken < length; ++taken) {
                if (consumed + taken == available) {
                    cut = true;
                    break;
                }
                const unsigned c = input[consumed + taken];
                const unsigned first = node_first_byte(img, v);
                if (c < first || c - first >= node_entry_count(img, v)) {
                    v = UNMAPPED;
                    break;
                }
                v = node_entry(img, v, c - first);
            }
            // Every byte so far continues the character, and the input ends before it does.
            if (cut) {
                result = CONV_EINVAL;
                break;
            }
        }
        result = put_unit_to_ucs(v, context, substitute, counting, output, room, produced, substitutions);
        if (result != CONV_OK) break;
        consumed += taken;
    }

    return finish_conversion(result, consumed, produced, substitutions, in_count, out_count, subst_count);
}

}  // namespace dadeze

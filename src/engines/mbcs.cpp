// Engines for multi-byte tables: a character is one or more bytes and its first byte's class
// gives its length. From UCS a character is one byte, or a shared prefix record followed by two
// code bytes (at most 32 bytes); to UCS a longer character walks one trie node per byte after the
// first. Both engines keep no state, trust the image (it was validated when loaded) and have a
// counting mode (room 0: nothing written, the size reported, the output pointer unused).
#include <cerrno>

#include "engines/engines.h"
#include "tables/table_format.h"

namespace dadeze {

namespace {

constexpr size_t MBCS_CHAR_MAX = 32;  // prefix of at most 30 bytes and two code bytes

// A pass-through byte must read back as itself: it has to be a one-byte character of the table.
inline bool single_byte_character(const unsigned char *img, unsigned byte) { return byte_class(img, byte) == 1; }

inline int fail(int result) {
    switch (result) {
    case CONV_E2BIG: errno = E2BIG; break;
    case CONV_EILSEQ: errno = EILSEQ; break;
    case CONV_EINVAL: errno = EINVAL; break;
    default: break;
    }
    return result;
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
    // The open bounds the substitution bytes to 31; clamp anyway so no write can leave one character.
    size_t subchar_len = context->subchar_len < 0 ? 0 : static_cast<size_t>(context->subchar_len);
    if (subchar_len > SUBCHAR_ROOM - 1) subchar_len = SUBCHAR_ROOM - 1;

    size_t consumed = 0;
    size_t produced = 0;
    size_t substitutions = 0;
    int result = CONV_OK;
    unsigned char assembled[MBCS_CHAR_MAX];

    for (; consumed < units; ++consumed) {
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
                size_t prefix = prefix_len(record);
                if (prefix > PREFIX_BYTES_MAX) prefix = PREFIX_BYTES_MAX;  // a validated table never has this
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

    *in_count = consumed;
    *out_count = produced;
    *subst_count = substitutions;
    return fail(result);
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
    const uint16_t ucs_subst = context->ucs_subst;

    size_t consumed = 0;
    size_t produced = 0;
    size_t substitutions = 0;
    int result = CONV_OK;

    while (consumed < available) {
        const unsigned b = input[consumed];
        const size_t length = byte_class(img, b);
        // Class 0 is no length; it is refused at load, and treated like a byte that starts nothing.
        if (length == CLASS_INVALID || length == 0) {
            result = CONV_EILSEQ;
            break;
        }
        if (available - consumed < length) {
            result = CONV_EINVAL;
            break;
        }
        uint16_t v = to_ucs_row(img, b);
        if (length == 1) {
            if ((irv && b <= 0x7F) || (b == 0x5C && keep_backslash) || (b == 0x7E && keep_tilde))
                v = static_cast<uint16_t>(b);
        } else {
            const unsigned char *rest = input + consumed + 1;
            for (size_t k = 0; k + 1 < length; ++k) {
                const unsigned c = rest[k];
                const unsigned first = node_first_byte(img, v);
                if (c < first || c - first >= node_entry_count(img, v)) {
                    v = UNMAPPED;
                    break;
                }
                v = node_entry(img, v, c - first);
            }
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
            if (produced == room) {
                result = CONV_E2BIG;
                break;
            }
            store_unit(output + 2 * produced, v);
        }
        ++produced;
        consumed += length;
    }

    *in_count = consumed;
    *out_count = produced;
    *subst_count = substitutions;
    return fail(result);
}

}  // namespace dadeze

// Engines for double-byte tables: a character is one byte or two, and byte_class of the first byte
// tells which. With map_irv the 7-bit range passes through where the byte is a single-byte
// character, so that every byte written reads back as itself. An output count of 0 counts.
#include <cerrno>

#include "engines/engines.h"
#include "tables/table_format.h"

namespace dadeze {

namespace {

// The substitute as a table value: one byte, or two bytes first byte high.
inline uint16_t substitute_value(const conv_context *context) {
    if (context->subchar_len == 1) return context->subchar[0];
    return static_cast<uint16_t>((context->subchar[0] << 8) | context->subchar[1]);
}

inline int finish(int result, size_t consumed, size_t produced, size_t substitutions, size_t *in_count,
                  size_t *out_count, size_t *subst_count) {
    *in_count = consumed;
    *out_count = produced;
    *subst_count = substitutions;
    if (result == CONV_E2BIG) errno = E2BIG;
    else if (result == CONV_EILSEQ) errno = EILSEQ;
    else if (result == CONV_EINVAL) errno = EINVAL;
    return result;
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
    for (; i < units; ++i) {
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
    }
    return finish(result, i, o, substitutions, in_count, out_count, subst_count);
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
    while (i < bytes) {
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
            length = 2;
            v = to_ucs_row_value(img, to_ucs_row(img, b), input[i + 1]);
        }
        if (v == UNMAPPED) {
            if (!substitute) {
                result = CONV_EILSEQ;
                break;
            }
            ++substitutions;
            v = context->ucs_subst;
        }
        if (!counting) {
            if (o == room) {
                result = CONV_E2BIG;
                break;
            }
            store_unit(output + 2 * o, v);
        }
        ++o;
        i += length;
    }
    return finish(result, i, o, substitutions, in_count, out_count, subst_count);
}

}  // namespace dadeze

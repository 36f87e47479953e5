// Engines for single-byte tables: one table lookup per character, no state between calls.
//
// From UCS a row entry equal to invalid_byte marks an unmappable character, except for the one
// value invalid_byte_ucs whose real mapping is that byte. To UCS 0xFFFF marks an unmappable byte.
// Neither engine has a counting mode: an out_count of 0 is no room.
#include <cerrno>

#include "engines/engines.h"
#include "tables/table_format.h"

namespace dadeze {

namespace {

int finish(int result) {
    if (result == CONV_E2BIG) errno = E2BIG;
    if (result == CONV_EILSEQ) errno = EILSEQ;
    return result;
}

}  // namespace

int sbcs_from_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                  size_t *out_count, size_t *subst_count) {
    const unsigned char *img = context->table->image;
    const unsigned char invalid = sbcs_invalid_byte(img);
    const uint16_t invalid_ucs = sbcs_invalid_byte_ucs(img);
    const bool substitute = substitutes_from_ucs(context->subst_mode);
    const size_t units = *in_count;
    const size_t room = *out_count;
    size_t done = 0;  // units consumed, which is also bytes written
    size_t substitutions = 0;
    int result = CONV_OK;
    for (; done < units; ++done) {
        const uint16_t u = load_unit(input + 2 * done);
        unsigned char b = sbcs_from_entry(img, u);
        if (b == invalid && u != invalid_ucs) {
            if (!substitute) {
                result = CONV_EILSEQ;
                break;
            }
            ++substitutions;  // counted when chosen, also when it then finds no room
            b = context->subchar[0];
        }
        if (done == room) {
            result = CONV_E2BIG;
            break;
        }
        output[done] = b;
    }
    *in_count = done;
    *out_count = done;
    *subst_count = substitutions;
    return finish(result);
}

int sbcs_to_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                size_t *out_count, size_t *subst_count) {
    const unsigned char *img = context->table->image;
    const bool substitute = substitutes_to_ucs(context->subst_mode);
    const uint16_t replacement = context->ucs_subst;
    size_t work = *in_count;
    int result = CONV_OK;
    // Room is tested once: only the bytes that fit are converted, and the first byte beyond them
    // decides between EILSEQ and E2BIG without being converted or counted.
    if (work > *out_count) {
        work = *out_count;
        const bool unmappable = to_ucs_row(img, input[work]) == UNMAPPED;
        result = (unmappable && !substitute) ? CONV_EILSEQ : CONV_E2BIG;
    }
    size_t done = 0;
    size_t substitutions = 0;
    for (; done < work; ++done) {
        uint16_t v = to_ucs_row(img, input[done]);
        if (v == UNMAPPED) {
            if (!substitute) {
                result = CONV_EILSEQ;
                break;
            }
            ++substitutions;
            v = replacement;
        }
        store_unit(output + 2 * done, v);
    }
    *in_count = done;
    *out_count = done;
    *subst_count = substitutions;
    return finish(result);
}

}  // namespace dadeze

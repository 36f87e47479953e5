// Picks the engine of the context's table type for each direction.
#include <cerrno>
#include <utility>

#include "engines/engines.h"
#include "interface/conversion.h"
#include "tables/table_format.h"

namespace dadeze {

// Rejects a missing context or input, then hands all arguments unchanged to one engine by
// table_type and returns its result. The engine writes the counts and sets errno through
// finish_conversion; only CONV_BADF gets its errno here.
int dispatch_from_ucs(conv_context *context, const unsigned char *input, size_t *in_count,
                      unsigned char *output, size_t *out_count, size_t *subst_count) {
    // A null output passes this test on purpose: a measuring call sends one with an out_count of
    // 0.
    if (context == nullptr || input == nullptr) {
        errno = EBADF;
        return CONV_BADF;
    }
    switch (context->table_type) {
    case TABLE_SBCS: return sbcs_from_ucs(context, input, in_count, output, out_count, subst_count);
    case TABLE_DBCS: return dbcs_from_ucs(context, input, in_count, output, out_count, subst_count);
    case TABLE_MBCS: return mbcs_from_ucs(context, input, in_count, output, out_count, subst_count);
    case TABLE_SOSI: return sosi_from_ucs(context, input, in_count, output, out_count, subst_count);
    default: errno = EBADF; return CONV_BADF;
    }
}

int dispatch_to_ucs(conv_context *context, const unsigned char *input, size_t *in_count,
                    unsigned char *output, size_t *out_count, size_t *subst_count) {
    if (context == nullptr || input == nullptr) {
        errno = EBADF;
        return CONV_BADF;
    }
    switch (context->table_type) {
    case TABLE_SBCS: return sbcs_to_ucs(context, input, in_count, output, out_count, subst_count);
    case TABLE_DBCS: return dbcs_to_ucs(context, input, in_count, output, out_count, subst_count);
    case TABLE_MBCS: return mbcs_to_ucs(context, input, in_count, output, out_count, subst_count);
    // Shares shift_state with sosi_from_ucs, so the mode one direction leaves is where the other
    // starts.
    case TABLE_SOSI: return sosi_to_ucs(context, input, in_count, output, out_count, subst_count);
    default: errno = EBADF; return CONV_BADF;
    }
}

void swap_ucs2(unsigned char *dest, unsigned char *src, size_t bytes) {
    // Clearing the low bit turns 5 into 4, so src[i + 1] stays inside the buffer and an odd last
    // byte is not touched.
    bytes &= ~size_t{1};
    if (dest != nullptr) {
        for (size_t i = 0; i < bytes; i += 2) {
            // Saved before the first store, so dest may equal src: without it, 12 34 would become
            // 34 34.
            unsigned char first = src[i];
            dest[i] = src[i + 1];
            dest[i + 1] = first;
        }
    } else {
        for (size_t i = 0; i < bytes; i += 2) std::swap(src[i], src[i + 1]);
    }
}

}  // namespace dadeze

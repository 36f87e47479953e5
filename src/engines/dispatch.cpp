// Picks the engine of the context's table type for each direction.
#include <cerrno>

#include "engines/engine.h"
#include "tables/table_format.h"

namespace dadeze {

namespace {

// Nothing was converted: the counts say so, as on every engine exit.
int refuse(size_t *in_count, size_t *out_count, size_t *subst_count) {
    // The count pointers are tested because this path may run before anything has used them;
    // finish_conversion, the engines' exit, writes through all three untested.
    if (in_count != nullptr) *in_count = 0;
    if (out_count != nullptr) *out_count = 0;
    if (subst_count != nullptr) *subst_count = 0;
    // Set here because a refusal never reaches finish_conversion; the value is EBADF.
    errno = error_number(CONV_BADF);
    return CONV_BADF;
}

}  // namespace

int dispatch_from_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                      size_t *out_count, size_t *subst_count) {
    // The context is tested before the switch reads its table_type. A null input is refused even
    // with an in_count of 0, while output goes untested because counting mode may leave it unused.
    if (context == nullptr || input == nullptr) return refuse(in_count, out_count, subst_count);
    switch (context->table_type) {
    case TABLE_SBCS: return sbcs_from_ucs(context, input, in_count, output, out_count, subst_count);
    case TABLE_DBCS: return dbcs_from_ucs(context, input, in_count, output, out_count, subst_count);
    case TABLE_MBCS: return mbcs_from_ucs(context, input, in_count, output, out_count, subst_count);
    case TABLE_SOSI: return sosi_from_ucs(context, input, in_count, output, out_count, subst_count);
    // The caller's sizes are overwritten: an in_count of 10 and out_count of 40 both come back 0,
    // so they must be set again before another call.
    default: return refuse(in_count, out_count, subst_count);
    }
}

int dispatch_to_ucs(conv_context *context, const unsigned char *input, size_t *in_count, unsigned char *output,
                    size_t *out_count, size_t *subst_count) {
    // The same tests as from UCS, but here in_count is bytes and out_count units.
    if (context == nullptr || input == nullptr) return refuse(in_count, out_count, subst_count);
    switch (context->table_type) {
    case TABLE_SBCS: return sbcs_to_ucs(context, input, in_count, output, out_count, subst_count);
    case TABLE_DBCS: return dbcs_to_ucs(context, input, in_count, output, out_count, subst_count);
    case TABLE_MBCS: return mbcs_to_ucs(context, input, in_count, output, out_count, subst_count);
    case TABLE_SOSI: return sosi_to_ucs(context, input, in_count, output, out_count, subst_count);
    default: return refuse(in_count, out_count, subst_count);
    }
}

}  // namespace dadeze

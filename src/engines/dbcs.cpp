// Engines for dbcs tables (not yet built: every conversion fails with EBADF).
#include <cerrno>

#include "engines/engines.h"

namespace dadeze {

int dbcs_from_ucs(conv_context *, const unsigned char *, size_t *in_count, unsigned char *, size_t *out_count,
                  size_t *subst_count) {
    *in_count = 0;
    *out_count = 0;
    *subst_count = 0;
    errno = EBADF;
    return CONV_BADF;
}

int dbcs_to_ucs(conv_context *, const unsigned char *, size_t *in_count, unsigned char *, size_t *out_count,
                size_t *subst_count) {
    *in_count = 0;
    *out_count = 0;
    *subst_count = 0;
    errno = EBADF;
    return CONV_BADF;
}

}  // namespace dadeze

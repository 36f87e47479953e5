// The four conversion entries (not yet built: every call fails with EBADF).
#include <cerrno>

#include "dadeze/dadeze.h"
#include "interface/conversion.h"

#define DZ_EXPORT extern "C" __attribute__((visibility("default")))

DZ_EXPORT size_t _iconv_from_ucs(converter_handle *, const unsigned char **, size_t *, unsigned char **, size_t *) {
    errno = EBADF;
    return static_cast<size_t>(-1);
}
DZ_EXPORT size_t _iconv_to_ucs(converter_handle *, const unsigned char **, size_t *, unsigned char **, size_t *) {
    errno = EBADF;
    return static_cast<size_t>(-1);
}
DZ_EXPORT int _uconv_from_ucs(converter_handle *, const uint16_t **, size_t *, unsigned char **, size_t *, int *) {
    return EBADF;
}
DZ_EXPORT int _uconv_to_ucs(converter_handle *, const unsigned char **, size_t *, uint16_t **, size_t *, int *) {
    return EBADF;
}

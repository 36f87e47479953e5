// The module descriptor and the open and close of converters (not yet built: opens fail).
#include <cerrno>

#include "dadeze/dadeze.h"
#include "interface/context.h"

namespace {
module_descriptor the_descriptor;
}

extern "C" __attribute__((visibility("default"))) module_descriptor *instantiate(void) {
    the_descriptor.type_id = DZ_TYPE_ID;
    the_descriptor.magic = DZ_MAGIC;
    the_descriptor.version = DZ_VERSION;
    the_descriptor.size = sizeof(module_descriptor);
    the_descriptor.init = _iconv_init;
    the_descriptor.exec = nullptr;
    the_descriptor.close = _iconv_close;
    return &the_descriptor;
}

extern "C" __attribute__((visibility("default"))) converter_handle *_iconv_init(module_descriptor *desc, const char *,
                                                                                const char *) {
    if (desc != nullptr) desc->error = EINVAL;
    errno = EINVAL;
    return reinterpret_cast<converter_handle *>(~uintptr_t{0});
}

extern "C" __attribute__((visibility("default"))) int _iconv_close(converter_handle *) {
    errno = EBADF;
    return -1;
}

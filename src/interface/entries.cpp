// The four conversion entries: handle checks, byte order of the UCS-2 side, the caller's counts
// turned into engine units and back, and the results of the plain and the counting pair.
//
// The plain pair (_iconv_*) counts bytes on both sides, returns the substitution count or -1 and
// leaves the error number in the handle's `error` and in errno. The counting pair (_uconv_*)
// counts UCS-2 in units, returns the error number itself and offers a measuring mode (output
// count 0). A call without an input buffer closes the shift state instead of converting.
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "dadeze/dadeze.h"
#include "engines/engine.h"

#define DZ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using dadeze::conv_context;

constexpr size_t PLAIN_FAILURE = static_cast<size_t>(-1);

bool bad_handle(const converter_handle *h) {
    return h == nullptr || h == reinterpret_cast<const converter_handle *>(~uintptr_t{0});
}

conv_context *context_of(converter_handle *h) { return static_cast<conv_context *>(h->context); }

// A marker asks for a swap exactly when it names the byte order that is not the machine's.
bool needs_swap(uint32_t marker) {
    if constexpr (std::endian::native == std::endian::little) return marker == DZ_ORDER_BIG;
    return marker == DZ_ORDER_LITTLE;
}

using dadeze::error_number;

// Exchanges the two bytes of each unit of `bytes` bytes (rounded down to even): into dest when
// given, otherwise in place in src.
void swap_ucs2(unsigned char *dest, unsigned char *src, size_t bytes) {
    bytes &= ~size_t{1};
    if (dest != nullptr) {
        for (size_t i = 0; i < bytes; i += 2) {
            unsigned char first = src[i];
            dest[i] = src[i + 1];
            dest[i + 1] = first;
        }
    } else {
        for (size_t i = 0; i < bytes; i += 2) std::swap(src[i], src[i + 1]);
    }
}

// A failure of the plain pair: the number goes to errno and to the handle's `error`.
size_t plain_failure(converter_handle *h, int number) {
    errno = number;
    h->desc.error = number;
    return PLAIN_FAILURE;
}

int counting_failure(int number) {
    errno = number;
    return number;
}

// The byte-swapped copy the engine reads; only ever made for at least one whole unit.
unsigned char *swapped_copy(const unsigned char *input, size_t units) {
    if (units > SIZE_MAX / 2) return nullptr;
    auto *copy = static_cast<unsigned char *>(std::malloc(units * 2));
    if (copy != nullptr) swap_ucs2(copy, const_cast<unsigned char *>(input), units * 2);
    return copy;
}

// A plain-pair call without input closes the shift state; errno goes to the handle's error.
size_t plain_flush(converter_handle *h, unsigned char **outbuf, size_t *outleft, int direction) {
    int flushed = dadeze::reset_shift(context_of(h), outbuf, outleft, direction);
    h->desc.error = errno;
    return flushed == 0 ? 0 : PLAIN_FAILURE;
}

int saturated_int(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

}  // namespace

DZ_EXPORT size_t _iconv_from_ucs(converter_handle *h, const unsigned char **inbuf, size_t *inleft,
                                 unsigned char **outbuf, size_t *outleft) {
    if (bad_handle(h)) {
        errno = EBADF;
        return PLAIN_FAILURE;
    }
    conv_context *context = context_of(h);
    if (inbuf == nullptr) return plain_flush(h, outbuf, outleft, dadeze::DIRECTION_FROM_UCS);
    if (*inbuf == nullptr || inleft == nullptr || outbuf == nullptr || outleft == nullptr ||
        (*outbuf == nullptr && *outleft != 0))
        return plain_failure(h, EBADF);
    const size_t units = *inleft / 2;  // a last odd byte is not handed over
    if (units >= 1 && *outleft == 0) return plain_failure(h, E2BIG);

    const unsigned char *input = *inbuf;
    unsigned char *copy = nullptr;
    if (units >= 1 && needs_swap(h->from_ucs_order)) {
        copy = swapped_copy(input, units);
        if (copy == nullptr) return plain_failure(h, ENOMEM);
        input = copy;
    }
    size_t consumed = units;
    size_t produced = *outleft;
    size_t substitutions = 0;
    int result = dadeze::dispatch_from_ucs(context, input, &consumed, *outbuf, &produced, &substitutions);
    std::free(copy);

    *inbuf += 2 * consumed;
    *inleft -= 2 * consumed;
    *outbuf += produced;
    *outleft -= produced;
    if (result != dadeze::CONV_OK) return plain_failure(h, error_number(result));
    if (*inleft != 0) return plain_failure(h, EINVAL);  // the odd byte stays, inleft 1
    h->desc.error = errno;
    return substitutions;
}

DZ_EXPORT size_t _iconv_to_ucs(converter_handle *h, const unsigned char **inbuf, size_t *inleft, unsigned char **outbuf,
                               size_t *outleft) {
    if (bad_handle(h)) {
        errno = EBADF;
        return PLAIN_FAILURE;
    }
    conv_context *context = context_of(h);
    if (inbuf == nullptr) return plain_flush(h, outbuf, outleft, dadeze::DIRECTION_TO_UCS);
    if (*inbuf == nullptr || inleft == nullptr || outbuf == nullptr || outleft == nullptr ||
        (*outbuf == nullptr && *outleft > 1))
        return plain_failure(h, EBADF);
    const size_t room = *outleft / 2;  // a last odd byte of room is never written
    if (*inleft >= 1 && room == 0) return plain_failure(h, E2BIG);

    size_t consumed = *inleft;
    size_t produced = room;
    size_t substitutions = 0;
    int result = dadeze::dispatch_to_ucs(context, *inbuf, &consumed, *outbuf, &produced, &substitutions);
    if (needs_swap(h->to_ucs_order)) swap_ucs2(nullptr, *outbuf, 2 * produced);

    *inbuf += consumed;
    *inleft -= consumed;
    *outbuf += 2 * produced;
    *outleft -= 2 * produced;
    if (result != dadeze::CONV_OK) return plain_failure(h, error_number(result));
    h->desc.error = errno;
    return substitutions;
}

// The substitution count goes out through an int: a count above INT_MAX reads as INT_MAX.
DZ_EXPORT int _uconv_from_ucs(converter_handle *h, const uint16_t **inbuf, size_t *inleft, unsigned char **outbuf,
                              size_t *outleft, int *subst_count) {
    if (bad_handle(h)) return counting_failure(EBADF);
    conv_context *context = context_of(h);
    if (inbuf == nullptr || *inbuf == nullptr)
        return dadeze::reset_shift(context, outbuf, outleft, dadeze::DIRECTION_FROM_UCS);
    if (inleft == nullptr || outleft == nullptr || subst_count == nullptr) return counting_failure(EBADF);
    const bool measuring = *outleft == 0;
    if (!measuring && (outbuf == nullptr || *outbuf == nullptr)) return counting_failure(EBADF);

    const auto *input = reinterpret_cast<const unsigned char *>(*inbuf);
    unsigned char *copy = nullptr;
    if (*inleft >= 1 && needs_swap(h->from_ucs_order)) {
        copy = swapped_copy(input, *inleft);
        if (copy == nullptr) return counting_failure(ENOMEM);
        input = copy;
    }
    size_t consumed = *inleft;
    size_t produced = *outleft;
    size_t substitutions = 0;
    int result =
        dadeze::dispatch_from_ucs(context, input, &consumed, measuring ? nullptr : *outbuf, &produced, &substitutions);
    std::free(copy);
    *subst_count = saturated_int(substitutions);

    if (measuring) {
        *outleft = produced;
    } else {
        *inbuf += consumed;
        *inleft -= consumed;
        *outbuf += produced;
        *outleft -= produced;
    }
    return error_number(result);
}

// Measuring mode (outleft 0) reports the size of the output in bytes, not in units.
DZ_EXPORT int _uconv_to_ucs(converter_handle *h, const unsigned char **inbuf, size_t *inleft, uint16_t **outbuf,
                            size_t *outleft, int *subst_count) {
    if (bad_handle(h)) return counting_failure(EBADF);
    conv_context *context = context_of(h);
    if (inbuf == nullptr || *inbuf == nullptr) {
        // Closing the state towards UCS writes nothing, so no output is handed over.
        return dadeze::reset_shift(context, nullptr, nullptr, dadeze::DIRECTION_TO_UCS);
    }
    if (inleft == nullptr || outleft == nullptr || subst_count == nullptr) return counting_failure(EBADF);
    const bool measuring = *outleft == 0;
    if (!measuring && (outbuf == nullptr || *outbuf == nullptr)) return counting_failure(EBADF);

    unsigned char *output = (outbuf != nullptr) ? reinterpret_cast<unsigned char *>(*outbuf) : nullptr;
    size_t consumed = *inleft;
    size_t produced = *outleft;
    size_t substitutions = 0;
    int result =
        dadeze::dispatch_to_ucs(context, *inbuf, &consumed, measuring ? nullptr : output, &produced, &substitutions);
    *subst_count = saturated_int(substitutions);

    if (measuring) {
        *outleft = produced > SIZE_MAX / 2 ? SIZE_MAX : 2 * produced;
    } else {
        if (needs_swap(h->to_ucs_order)) swap_ucs2(nullptr, output, 2 * produced);
        *inbuf += consumed;
        *inleft -= consumed;
        *outbuf += produced;
        *outleft -= produced;
    }
    return error_number(result);
}

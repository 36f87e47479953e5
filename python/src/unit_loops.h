// The whole-buffer loops of the conversions, where units are or-ed, narrowed or widened. Written
// as fixed-size blocks, which compilers vectorize at -O2 as well as at -O3.
#ifndef DADEZE_PYTHON_UNIT_LOOPS_H
#define DADEZE_PYTHON_UNIT_LOOPS_H

#include <cstddef>
#include <cstdint>

#include "extension.h"

namespace dadeze::python {

inline constexpr size_t LANES = 16;

inline uint16_t or_of_units(const uint16_t *units, size_t n) {
    uint16_t all = 0;
    size_t i = 0;
    for (; i + LANES <= n; i += LANES) {
        uint16_t block = 0;
        for (size_t k = 0; k < LANES; ++k) block |= units[i + k];
        all |= block;
    }
    for (; i < n; ++i) all |= units[i];
    return all;
}

inline void narrow_units(const uint16_t *units, size_t n, Py_UCS1 *out) {
    size_t i = 0;
    for (; i + LANES <= n; i += LANES) {
        for (size_t k = 0; k < LANES; ++k) out[i + k] = static_cast<Py_UCS1>(units[i + k]);
    }
    for (; i < n; ++i) out[i] = static_cast<Py_UCS1>(units[i]);
}

inline void widen_bytes(const Py_UCS1 *bytes, size_t n, uint16_t *out) {
    size_t i = 0;
    for (; i + LANES <= n; i += LANES) {
        for (size_t k = 0; k < LANES; ++k) out[i + k] = bytes[i + k];
    }
    for (; i < n; ++i) out[i] = bytes[i];
}

}  // namespace dadeze::python

#endif

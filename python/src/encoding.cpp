// Encoding: a str through the converter's encoding handle into bytes, block by block, with
// Python's error handlers deciding at each character the table cannot convert.
#include "extension.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "host/converter_probe.h"
#include "tables/table_format.h"
#include "unit_loops.h"

namespace dadeze::python {

namespace {

// The unit that stands for characters beyond U+FFFF: one that the table cannot convert.
uint16_t placeholder_unit(coder_state *s) {
    if (s->placeholder >= 0) return static_cast<uint16_t>(s->placeholder);
    s->placeholder = 0xFFFF;
    converter_handle *h = open_handle(*s, open_name(*s, "no"), false);
    if (h == nullptr) {
        PyErr_Clear();
        return 0xFFFF;
    }
    s->placeholder = host::unconvertible_unit(h);
    close_handle(&h);
    return static_cast<uint16_t>(s->placeholder);
}

struct byte_output {
    PyObject *bytes = nullptr;
    size_t used = 0;
    size_t capacity = 0;

    bool start(size_t size) {
        capacity = std::max<size_t>(size, 16);
        bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
        return bytes != nullptr;
    }
    bool reserve(size_t more) {
        if (capacity - used >= more) return true;
        size_t want = std::max(capacity + capacity / 2, used + more);
        if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(want)) != 0) return false;
        capacity = want;
        return true;
    }
    unsigned char *end() { return reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(bytes)) + used; }
    size_t room() const { return capacity - used; }
    bool append(const char *data, size_t n) {
        if (!reserve(n)) return false;
        std::memcpy(end(), data, n);
        used += n;
        return true;
    }
    PyObject *finish() {
        if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(used)) != 0) return nullptr;
        PyObject *out = bytes;
        bytes = nullptr;
        return out;
    }
    ~byte_output() { Py_XDECREF(bytes); }
};

// Most bytes one unit can take (with substitution and shift bytes); multi-byte tables grow the
// output when a longer character comes.
size_t bytes_per_unit(unsigned type) {
    switch (type) {
    case TABLE_SBCS: return 1;
    case TABLE_DBCS: return 2;
    default: return 3;
    }
}

// Writes the closing SI of the active handle (if any) into the output. false with an error set.
bool close_output_shift(converter_handle *h, byte_output *out) {
    if (!out->reserve(1)) return false;
    unsigned char *o = out->end();
    size_t room = out->room();
    int subs = 0;
    if (h->uconv_from_ucs(h, nullptr, nullptr, &o, &room, &subs) != 0) {
        PyErr_SetString(PyExc_RuntimeError, "dadeze: cannot close the shift state");
        return false;
    }
    out->used = static_cast<size_t>(o - reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(out->bytes)));
    return true;
}

// Converts units through h into out. Returns 0 when all went, or EILSEQ with *stopped set to
// the index of the unit the table cannot convert; other failures set a Python error and give -1.
int encode_units(coder_state *s, converter_handle *h, const uint16_t *units, size_t count, byte_output *out,
                 size_t *stopped) {
    const size_t bound = bytes_per_unit(s->type);
    const uint16_t *p = units;
    size_t left = count;
    while (left > 0) {
        if (!out->reserve(left * bound + 1)) return -1;
        unsigned char *o = out->end();
        size_t room = out->room();
        const size_t room_before = room;
        int subs = 0;
        int rc;
        if (left >= RELEASE_GIL_AT) {
            Py_BEGIN_ALLOW_THREADS
            rc = h->uconv_from_ucs(h, &p, &left, &o, &room, &subs);
            Py_END_ALLOW_THREADS
        } else {
            rc = h->uconv_from_ucs(h, &p, &left, &o, &room, &subs);
        }
        out->used += room_before - room;
        s->substitutions += subs;
        if (rc == 0) return 0;
        if (rc == E2BIG) {
            // The unit that did not fit was counted if it was substituted; it is counted again
            // when it is converted, so take that count back.
            const uint16_t *mp = p;
            size_t ml = 1;
            unsigned char *mo = nullptr;
            size_t mroom = 0;
            int msubs = 0;
            h->uconv_from_ucs(h, &mp, &ml, &mo, &mroom, &msubs);
            s->substitutions -= msubs;
            if (!out->reserve(std::max<size_t>(left * 4, 64))) return -1;
            continue;
        }
        if (rc == EILSEQ) {
            *stopped = static_cast<size_t>(p - units);
            return EILSEQ;
        }
        PyErr_Format(PyExc_RuntimeError, "dadeze: conversion from Unicode failed: %s", std::strerror(rc));
        return -1;
    }
    return 0;
}

// The units of text[start, start+count) into buf: kinds 1 and 4 converted, beyond U+FFFF as the
// placeholder.
void load_units(int kind, const void *data, size_t start, size_t count, uint16_t placeholder, uint16_t *buf) {
    if (kind == PyUnicode_1BYTE_KIND) {
        widen_bytes(static_cast<const Py_UCS1 *>(data) + start, count, buf);
    } else if (kind == PyUnicode_4BYTE_KIND) {
        const Py_UCS4 *src = static_cast<const Py_UCS4 *>(data) + start;
        for (size_t i = 0; i < count; ++i) buf[i] = src[i] > 0xFFFF ? placeholder : static_cast<uint16_t>(src[i]);
    } else {
        std::memcpy(buf, static_cast<const Py_UCS2 *>(data) + start, count * 2);
    }
}

const char *encode_reason(Py_UCS4 ch) {
    return ch > 0xFFFF ? "character beyond U+FFFF (dadeze converts UCS-2 only)" : "character maps to <undefined>";
}

// Encodes a replacement string from an error handler through the same converter, strictly.
// `scratch` holds the units of kinds 1 and 4 and is kept for the next replacement.
bool encode_replacement(coder_state *s, converter_handle *h, PyObject *rep, byte_output *out, PyObject *exception,
                        std::vector<uint16_t> *scratch) {
    if (PyUnicode_READY(rep) != 0) return false;
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(rep));
    const int kind = PyUnicode_KIND(rep);
    const void *data = PyUnicode_DATA(rep);
    const uint16_t *units = static_cast<const uint16_t *>(data);
    if (kind != PyUnicode_2BYTE_KIND) {
        if (kind == PyUnicode_4BYTE_KIND) {
            const Py_UCS4 *wide = static_cast<const Py_UCS4 *>(data);
            if (std::any_of(wide, wide + n, [](Py_UCS4 c) { return c > 0xFFFF; })) {
                PyErr_SetObject(PyExc_UnicodeEncodeError, exception);
                return false;
            }
        }
        scratch->resize(n);
        load_units(kind, data, 0, n, 0, scratch->data());
        units = scratch->data();
    }
    size_t stopped = 0;
    const int rc = encode_units(s, h, units, n, out, &stopped);
    if (rc == EILSEQ) PyErr_SetObject(PyExc_UnicodeEncodeError, exception);
    return rc == 0;
}

// Picks the handle for this call's errors and moves the shift state over to it.
converter_handle *encoder_for(coder_state *s, handler_kind kind) {
    converter_handle *want = nullptr;
    if (kind == handler_kind::replace && !s->caller_sub && !s->enc_subst_unusable) {
        if (s->enc_subst == nullptr) {
            s->enc_subst = open_handle(*s, open_name(*s, "from-ucs"), false);
            if (s->enc_subst == nullptr) {
                // No usable substitution bytes: "replace" goes through Python's handler ("?").
                PyErr_Clear();
                s->enc_subst_unusable = true;
            }
        }
        want = s->enc_subst;
    }
    if (want == nullptr) want = s->enc_plain;
    if (s->enc_active != nullptr && s->enc_active != want && s->type == TABLE_SOSI) {
        const int shifted = encode_shift_state(s, s->enc_active);
        set_encode_shift_state(s, s->enc_active, 0);
        set_encode_shift_state(s, want, shifted);
    }
    s->enc_active = want;
    return want;
}

}  // namespace

PyObject *encode(coder_state *s, PyObject *text, const char *errors, bool final) {
    if (PyUnicode_READY(text) != 0) return nullptr;
    const handler_kind kind = kind_of(errors);
    s->substitutions = 0;
    converter_handle *h = encoder_for(s, kind);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int text_kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    const uint16_t placeholder = text_kind == PyUnicode_4BYTE_KIND ? placeholder_unit(s) : 0;
    byte_output out;
    if (!out.start(static_cast<size_t>(length) * bytes_per_unit(s->type) + 1)) return nullptr;
    // Kinds 1 and 4 are converted through a block of units; after an error the conversion goes
    // on in the same block, so that each unit of the text is read once.
    std::unique_ptr<uint16_t[]> block;
    if (text_kind != PyUnicode_2BYTE_KIND) block.reset(new uint16_t[UNIT_BLOCK]);
    size_t block_start = 0;
    size_t block_count = 0;
    handler_call handler(kind == handler_kind::replace ? "replace" : errors);
    std::vector<uint16_t> scratch;
    bool after_error = false;

    Py_ssize_t pos = 0;
    while (pos < length) {
        const uint16_t *units;
        size_t count;
        const size_t upos = static_cast<size_t>(pos);
        if (text_kind == PyUnicode_2BYTE_KIND) {
            units = static_cast<const Py_UCS2 *>(data) + pos;
            count = static_cast<size_t>(length) - upos;
        } else {
            if (upos < block_start || upos >= block_start + block_count) {
                block_start = upos;
                block_count = std::min(UNIT_BLOCK, static_cast<size_t>(length) - upos);
                load_units(text_kind, data, block_start, block_count, placeholder, block.get());
            }
            units = block.get() + (upos - block_start);
            count = block_start + block_count - upos;
        }
        if (after_error) count = std::min(count, AFTER_ERROR_RUN);
        size_t stopped = 0;
        const int rc = encode_units(s, h, units, count, &out, &stopped);
        if (rc < 0) return nullptr;
        if (rc == 0) {
            pos += static_cast<Py_ssize_t>(count);
            after_error = false;
            continue;
        }
        after_error = true;
        // The character at `at` cannot be converted.
        const Py_ssize_t at = pos + static_cast<Py_ssize_t>(stopped);
        const Py_UCS4 ch = PyUnicode_READ(text_kind, data, at);
        if (kind == handler_kind::ignore) {
            ++s->substitutions;
            pos = at + 1;
            continue;
        }
        if (!handler.point_at(PyExc_UnicodeEncodeError, s->encoding.c_str(), text, at, at + 1, encode_reason(ch)))
            return nullptr;
        if (kind == handler_kind::strict) {
            handler.raise(PyExc_UnicodeEncodeError);
            return nullptr;
        }
        owned_ref result(handler.call());
        PyObject *rep = nullptr;
        Py_ssize_t newpos = 0;
        if (result.ref == nullptr || !parse_handler_result(result.ref, length, true, &rep, &newpos)) return nullptr;
        if (PyBytes_Check(rep)) {
            // Bytes go out as they are, in single-byte mode.
            if (!close_output_shift(h, &out) ||
                !out.append(PyBytes_AS_STRING(rep), static_cast<size_t>(PyBytes_GET_SIZE(rep))))
                return nullptr;
        } else if (!encode_replacement(s, h, rep, &out, handler.exception.ref, &scratch)) {
            return nullptr;
        }
        ++s->substitutions;
        pos = newpos;
    }
    if (final && !close_output_shift(h, &out)) return nullptr;
    return out.finish();
}

}  // namespace dadeze::python

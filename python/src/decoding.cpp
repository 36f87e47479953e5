// Decoding: bytes through the converter's decoding handle into a str written in place, with an
// incomplete character kept for the next call and Python's error handlers deciding at each
// refusal.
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

constexpr unsigned char SHIFT_OUT = 0x0E;

template <typename From, typename To> void widen_chars(const From *from, size_t n, To *to) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

// n characters of kind `from_kind` into `to`, of the same or a wider kind.
void copy_chars(int from_kind, const void *from, size_t n, int to_kind, void *to) {
    if (from_kind == to_kind) {
        std::memcpy(to, from, n * static_cast<size_t>(from_kind));
    } else if (from_kind == PyUnicode_1BYTE_KIND && to_kind == PyUnicode_2BYTE_KIND) {
        widen_bytes(static_cast<const Py_UCS1 *>(from), n, static_cast<uint16_t *>(to));
    } else if (from_kind == PyUnicode_1BYTE_KIND) {
        widen_chars(static_cast<const Py_UCS1 *>(from), n, static_cast<Py_UCS4 *>(to));
    } else {
        widen_chars(static_cast<const Py_UCS2 *>(from), n, static_cast<Py_UCS4 *>(to));
    }
}

Py_UCS4 largest_of_kind(int kind) {
    return kind == PyUnicode_1BYTE_KIND ? 0xFF : kind == PyUnicode_2BYTE_KIND ? 0xFFFF : 0x10FFFF;
}

// The text being decoded, written straight into a str: one byte per character while every
// character so far is below U+0100, two bytes from the first one above, four from the first
// handler replacement beyond U+FFFF. Replacements are written in place as they come, so the call
// holds nothing but its output.
struct text_output {
    PyObject *text = nullptr;
    int kind = PyUnicode_1BYTE_KIND;
    size_t used = 0;
    size_t capacity = 0;
    bool non_ascii = false;  // a character above U+007F was written

    text_output() = default;
    text_output(const text_output &) = delete;
    text_output &operator=(const text_output &) = delete;

    bool start(size_t size) {
        capacity = std::max<size_t>(size, 1);
        text = PyUnicode_New(static_cast<Py_ssize_t>(capacity), 255);
        return text != nullptr;
    }
    uint16_t *wide() { return reinterpret_cast<uint16_t *>(PyUnicode_2BYTE_DATA(text)); }
    // A new str of `new_capacity` characters of `new_kind` (the same or wider) with what is
    // written so far.
    bool move_to(int new_kind, size_t new_capacity) {
        PyObject *bigger = PyUnicode_New(static_cast<Py_ssize_t>(new_capacity), largest_of_kind(new_kind));
        if (bigger == nullptr) return false;
        copy_chars(kind, PyUnicode_DATA(text), used, new_kind, PyUnicode_DATA(bigger));
        Py_DECREF(text);
        text = bigger;
        kind = new_kind;
        capacity = new_capacity;
        return true;
    }
    bool reserve(size_t more) {
        if (capacity - used >= more) return true;
        return move_to(kind, std::max(capacity + capacity / 2, used + more));
    }
    bool append(const uint16_t *units, size_t n) {
        const uint16_t all = or_of_units(units, n);
        if (all > 0x7F) non_ascii = true;
        if (kind == PyUnicode_1BYTE_KIND && all > 0xFF && !move_to(PyUnicode_2BYTE_KIND, capacity)) return false;
        if (!reserve(n)) return false;
        if (kind == PyUnicode_2BYTE_KIND) {
            std::memcpy(wide() + used, units, n * 2);
        } else if (kind == PyUnicode_1BYTE_KIND) {
            narrow_units(units, n, PyUnicode_1BYTE_DATA(text) + used);
        } else {
            widen_chars(units, n, PyUnicode_4BYTE_DATA(text) + used);
        }
        used += n;
        return true;
    }
    // A str from an error handler. A str's kind is the narrowest that holds its characters, so
    // it tells whether the output must widen.
    bool append_text(PyObject *rep) {
        if (PyUnicode_READY(rep) != 0) return false;
        const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(rep));
        if (n == 0) return true;
        const int rep_kind = PyUnicode_KIND(rep);
        if (!PyUnicode_IS_ASCII(rep)) non_ascii = true;
        if (rep_kind > kind && !move_to(rep_kind, std::max(capacity, used + n))) return false;
        if (!reserve(n)) return false;
        copy_chars(rep_kind, PyUnicode_DATA(rep), n, kind,
                   static_cast<char *>(PyUnicode_DATA(text)) + used * static_cast<size_t>(kind));
        used += n;
        return true;
    }
    // The finished str, in the form Python requires: ASCII, Latin-1, two-byte or four-byte by
    // its largest character.
    PyObject *finish() {
        if (kind == PyUnicode_1BYTE_KIND && !non_ascii) {
            PyObject *ascii = PyUnicode_New(static_cast<Py_ssize_t>(used), 127);
            if (ascii != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(ascii), PyUnicode_1BYTE_DATA(text), used);
            return ascii;
        }
        if (PyUnicode_Resize(&text, static_cast<Py_ssize_t>(used)) != 0) return nullptr;
        PyObject *whole = text;
        text = nullptr;
        return whole;
    }
    ~text_output() { Py_XDECREF(text); }
};

// What the decoder refused at `at`, from the host layer: the span and whether it is a character,
// a redundant shift byte, a byte that starts no character or an incomplete character.
host::refused_input refused_at(coder_state *s, const unsigned char *src, size_t at, size_t length) {
    if (s->dec_probe == nullptr && s->type != TABLE_SBCS) {
        s->dec_probe = open_handle(*s, open_name(*s, "to-ucs"), true);
        if (s->dec_probe == nullptr) PyErr_Clear();  // without it every refusal is one byte
    }
    const int mode = s->type == TABLE_SOSI ? host::to_ucs_shift_mode(s->dec) : 0;
    return host::classify_refused_input(s->dec_probe, s->type, mode, src + at, length - at);
}

const char *decode_reason(const coder_state &s, const unsigned char *src, size_t at, host::refusal kind) {
    switch (kind) {
    case host::refusal::incomplete: return "incomplete multibyte sequence";
    case host::refusal::shift_byte:
        return src[at] == SHIFT_OUT ? "shift-out in double-byte mode" : "shift-in in single-byte mode";
    case host::refusal::no_character: return "invalid start byte";
    case host::refusal::character: break;
    }
    return s.type == TABLE_SBCS ? "character maps to <undefined>" : "illegal multibyte sequence";
}

// Converts src[*pos, piece_end) through h into out: straight into the str when it is two-byte,
// else through `block`. *pos moves past what the module took, *left is what it left of the piece
// and *rc is its result. false with a Python error set.
bool decode_piece(coder_state *s, converter_handle *h, const unsigned char *src, size_t piece_end, text_output *out,
                  uint16_t *block, size_t *pos, size_t *left, int *rc) {
    const bool direct = out->kind == PyUnicode_2BYTE_KIND;
    if (direct && !out->reserve(piece_end - *pos)) return false;
    const unsigned char *p = src + *pos;
    size_t rest = piece_end - *pos;
    uint16_t *o = direct ? out->wide() + out->used : block;
    size_t room = direct ? out->capacity - out->used : UNIT_BLOCK;
    const size_t room_before = room;
    int subs = 0;
    int result;
    if (rest >= RELEASE_GIL_AT) {
        Py_BEGIN_ALLOW_THREADS
        result = h->uconv_to_ucs(h, &p, &rest, &o, &room, &subs);
        Py_END_ALLOW_THREADS
    } else {
        result = h->uconv_to_ucs(h, &p, &rest, &o, &room, &subs);
    }
    const size_t produced = room_before - room;
    if (direct) {
        out->used += produced;
    } else if (!out->append(block, produced)) {
        return false;
    }
    s->substitutions += subs;
    *pos = static_cast<size_t>(p - src);
    *left = rest;
    *rc = result;
    return true;
}

// Gives src[*pos, end), which the decoder refused, to the call's error handler: raised when
// strict, else the handler's replacement is written and *pos becomes the position it returned.
// `object` is the input as bytes, made at the first error. false with a Python error set.
bool hand_to_handler(coder_state *s, const unsigned char *src, size_t length, size_t end, host::refusal refusal,
                     handler_kind kind, handler_call *handler, owned_ref *object, text_output *out, size_t *pos) {
    if (object->ref == nullptr) {
        object->reset(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(src), static_cast<Py_ssize_t>(length)));
        if (object->ref == nullptr) return false;
    }
    if (!handler->point_at(PyExc_UnicodeDecodeError, s->encoding.c_str(), object->ref, static_cast<Py_ssize_t>(*pos),
                           static_cast<Py_ssize_t>(end), decode_reason(*s, src, *pos, refusal)))
        return false;
    if (kind == handler_kind::strict) {
        handler->raise(PyExc_UnicodeDecodeError);
        return false;
    }
    owned_ref result(handler->call());
    PyObject *rep = nullptr;
    Py_ssize_t newpos = 0;
    if (result.ref == nullptr ||
        !parse_handler_result(result.ref, static_cast<Py_ssize_t>(length), false, &rep, &newpos) ||
        !out->append_text(rep))
        return false;
    ++s->substitutions;
    *pos = static_cast<size_t>(newpos);
    return true;
}

}  // namespace

converter_handle *decoder_handle(coder_state *s) {
    if (s->dec == nullptr) s->dec = open_handle(*s, open_name(*s, s->caller_sub ? nullptr : "no"), true);
    return s->dec;
}

PyObject *decode(coder_state *s, const unsigned char *data, size_t data_length, const char *errors, bool final) {
    const handler_kind kind = kind_of(errors);
    s->substitutions = 0;
    converter_handle *h = decoder_handle(s);
    if (h == nullptr) return nullptr;
    std::vector<unsigned char> joined;
    const unsigned char *src = data;
    size_t length = data_length;
    if (!s->pending.empty()) {
        joined.swap(s->pending);
        joined.insert(joined.end(), data, data + data_length);
        src = joined.data();
        length = joined.size();
    }
    s->pending.clear();
    owned_ref object;  // the input as bytes, made for the first error
    handler_call handler(errors);

    text_output out;
    if (!out.start(length)) return nullptr;  // a character takes at least one byte
    // One-byte and four-byte text go through a small block (it must be narrowed or widened);
    // two-byte text is written straight into the str.
    std::unique_ptr<uint16_t[]> block(new uint16_t[UNIT_BLOCK]);
    size_t pos = 0;
    bool after_error = false;
    while (pos < length) {
        const bool direct = out.kind == PyUnicode_2BYTE_KIND;
        const size_t piece_end = std::min(length, pos + (after_error ? AFTER_ERROR_RUN : direct ? length : UNIT_BLOCK));
        size_t left = 0;
        int rc = 0;
        if (!decode_piece(s, h, src, piece_end, &out, block.get(), &pos, &left, &rc)) return nullptr;
        if (rc == 0) {
            after_error = false;
            continue;
        }
        if (rc == E2BIG) {
            if (!out.reserve(left + 16)) return nullptr;
            continue;
        }
        if (rc != EILSEQ && rc != EINVAL) {
            PyErr_Format(PyExc_RuntimeError, "dadeze: conversion to Unicode failed: %s", std::strerror(rc));
            return nullptr;
        }
        if (rc == EINVAL && piece_end < length) continue;  // cut by the block only
        after_error = true;
        const host::refused_input refused = rc == EINVAL ? host::refused_input{host::refusal::incomplete, length - pos}
                                                         : refused_at(s, src, pos, length);
        if (refused.kind == host::refusal::incomplete && !final) {
            s->pending.assign(src + pos, src + length);
            pos = length;
            break;
        }
        const size_t end = refused.kind == host::refusal::incomplete ? length : pos + refused.length;
        if (kind == handler_kind::replace || kind == handler_kind::ignore) {
            // A redundant SO or SI stands for no character: replace drops it as ignore does.
            if (kind == handler_kind::replace && refused.kind != host::refusal::shift_byte) {
                const uint16_t replacement = 0xFFFD;
                if (!out.append(&replacement, 1)) return nullptr;
            }
            ++s->substitutions;
            pos = end;
            continue;
        }
        if (!hand_to_handler(s, src, length, end, refused.kind, kind, &handler, &object, &out, &pos)) return nullptr;
    }
    if (final) host::set_to_ucs_shift_mode(h, 0);
    return out.finish();
}

}  // namespace dadeze::python

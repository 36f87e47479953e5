#include "cli/unicode_forms.h"

#include <bit>
#include <cctype>
#include <string>

#include "host/name_index.h"

namespace dadeze::cli {

namespace {

constexpr uint16_t REPLACEMENT = 0xFFFD;
constexpr bool MACHINE_BIG = std::endian::native == std::endian::big;

bool is_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

uint16_t read_unit(const unsigned char *p, bool big) {
    return big ? static_cast<uint16_t>((p[0] << 8) | p[1]) : static_cast<uint16_t>(p[0] | (p[1] << 8));
}
void write_unit(unsigned char *p, uint16_t u, bool big) {
    p[big ? 0 : 1] = static_cast<unsigned char>(u >> 8);
    p[big ? 1 : 0] = static_cast<unsigned char>(u);
}

bool form_big_endian(unicode_form f) {
    switch (f) {
    case unicode_form::utf16be:
    case unicode_form::ucs2be: return true;
    case unicode_form::utf16le:
    case unicode_form::ucs2le: return false;
    default: return MACHINE_BIG;
    }
}

// One UTF-8 character at in[0..len): 0 incomplete, -1 invalid, else its length with *cp set.
int utf8_char(const unsigned char *in, size_t len, uint32_t *cp) {
    const unsigned char b = in[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    int n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    uint32_t value = b & (0xFF >> (n + 1));
    for (int i = 1; i < n; ++i) {
        if (static_cast<size_t>(i) >= len) return 0;
        const unsigned char c = in[i];
        if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return -1;
        value = (value << 6) | (c & 0x3F);
    }
    *cp = value;
    return n;
}

}  // namespace

const std::vector<unicode_form_name> &unicode_form_names() {
    static const std::vector<unicode_form_name> names = {
        {"UTF-8", unicode_form::utf8},       {"UTF-16", unicode_form::utf16}, {"UTF-16LE", unicode_form::utf16le},
        {"UTF-16BE", unicode_form::utf16be}, {"UCS-2", unicode_form::ucs2},   {"UCS-2LE", unicode_form::ucs2le},
        {"UCS-2BE", unicode_form::ucs2be},
    };
    return names;
}

std::optional<unicode_form> find_unicode_form(std::string_view name) {
    const std::string folded = host::fold_code_set_name(name);
    for (const unicode_form_name &n : unicode_form_names()) {
        if (folded == host::fold_code_set_name(n.name)) return n.form;
    }
    return std::nullopt;
}

void reset_decoder(unicode_decoder *d) {
    d->at_start = true;
    d->big_endian = form_big_endian(d->form);
}

step_result decode_unicode(unicode_decoder *d, const unsigned char *in, size_t in_len, uint16_t *out, size_t out_room) {
    step_result r;
    size_t i = 0;
    auto stop = [&](step_status s) {
        r.consumed = i;
        r.status = s;
        return r;
    };
    if (d->form == unicode_form::utf16 && d->at_start) {
        if (in_len < 2) return stop(in_len == 0 ? step_status::ok : step_status::incomplete);
        if (in[0] == 0xFE && in[1] == 0xFF) {
            d->big_endian = true;
            i = 2;
        } else if (in[0] == 0xFF && in[1] == 0xFE) {
            d->big_endian = false;
            i = 2;
        }
        d->at_start = false;
    }
    d->at_start = false;
    while (i < in_len) {
        uint32_t cp = 0;
        size_t length = 0;
        if (d->form == unicode_form::utf8) {
            int n = utf8_char(in + i, in_len - i, &cp);
            if (n == 0) return stop(step_status::incomplete);
            if (n < 0) return stop(step_status::invalid);
            length = static_cast<size_t>(n);
        } else {
            if (in_len - i < 2) return stop(step_status::incomplete);
            cp = read_unit(in + i, d->big_endian);
            length = 2;
            const bool utf16 =
                d->form == unicode_form::utf16 || d->form == unicode_form::utf16le || d->form == unicode_form::utf16be;
            if (is_surrogate(cp)) {
                if (!utf16 || cp >= 0xDC00) return stop(step_status::invalid);
                if (in_len - i < 4) return stop(step_status::incomplete);
                const uint16_t low = read_unit(in + i + 2, d->big_endian);
                if (low < 0xDC00 || low > 0xDFFF) return stop(step_status::invalid);
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                length = 4;
            }
        }
        uint16_t unit = static_cast<uint16_t>(cp);
        const bool beyond = cp > 0xFFFF;
        if (beyond) {
            if (!d->substitute) {
                r.code_point = cp;
                return stop(step_status::unmappable);
            }
            unit = REPLACEMENT;
        }
        if (r.produced == out_room) return stop(step_status::output_full);
        if (beyond) ++r.substitutions;
        out[r.produced++] = unit;
        i += length;
    }
    return stop(step_status::ok);
}

void reset_encoder(unicode_encoder *e) { e->mark_pending = true; }

step_result encode_unicode(unicode_encoder *e, const uint16_t *in, size_t in_len, unsigned char *out, size_t out_room) {
    step_result r;
    const bool big = form_big_endian(e->form);
    size_t i = 0;
    for (; i < in_len; ++i) {
        uint16_t u = in[i];
        bool substituted = false;
        if (is_surrogate(u)) {
            if (!e->substitute) {
                r.code_point = u;
                r.status = step_status::unmappable;
                break;
            }
            u = REPLACEMENT;
            substituted = true;
        }
        unsigned char bytes[5];
        size_t n = 0;
        if (e->form == unicode_form::utf8) {
            if (u < 0x80) {
                bytes[n++] = static_cast<unsigned char>(u);
            } else if (u < 0x800) {
                bytes[n++] = static_cast<unsigned char>(0xC0 | (u >> 6));
                bytes[n++] = static_cast<unsigned char>(0x80 | (u & 0x3F));
            } else {
                bytes[n++] = static_cast<unsigned char>(0xE0 | (u >> 12));
                bytes[n++] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
                bytes[n++] = static_cast<unsigned char>(0x80 | (u & 0x3F));
            }
        } else {
            const bool mark = e->form == unicode_form::utf16 && e->mark_pending;
            if (mark) {
                write_unit(bytes, 0xFEFF, big);
                n = 2;
            }
            write_unit(bytes + n, u, big);
            n += 2;
        }
        if (out_room - r.produced < n) {
            r.status = step_status::output_full;
            break;
        }
        for (size_t k = 0; k < n; ++k) out[r.produced++] = bytes[k];
        if (e->form == unicode_form::utf16) e->mark_pending = false;
        if (substituted) ++r.substitutions;
    }
    r.consumed = i;
    return r;
}

}  // namespace dadeze::cli

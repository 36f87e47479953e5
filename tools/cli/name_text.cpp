/*
 * Turns names of arbitrary bytes into printable text, once for people and once as a JSON string.
 * Both functions walk the name by the length utf8_length reports, copying well-formed sequences
 * whole and escaping a malformed byte alone. They keep no state between calls.
 */
#include "cli/name_text.h"

#include <cstdio>

namespace dadeze::cli {

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0.
size_t utf8_length(const std::string &s, size_t i) {
    // Positions past the end read as 0, which lies in no continuation range, so a sequence cut off
    // by the end of the name counts as malformed.
    const auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const unsigned b = at(0);
    if (b < 0x80) return 1;
    const auto continuation = [&](size_t k, unsigned low = 0x80, unsigned high = 0xBF) {
        return at(k) >= low && at(k) <= high;
    };
    if (b >= 0xC2 && b <= 0xDF) return continuation(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        // The second byte's range excludes what the lead byte alone cannot: after 0xED it stops at
        // 0x9F, so ED A0 80, the surrogate U+D800, gives 0.
        const unsigned low = b == 0xE0 ? 0xA0 : 0x80, high = b == 0xED ? 0x9F : 0xBF;
        return continuation(1, low, high) && continuation(2) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        const unsigned low = b == 0xF0 ? 0x90 : 0x80, high = b == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

std::string escape(const char *format, unsigned byte) {
    char text[8];
    std::snprintf(text, sizeof text, format, byte);
    return text;
}

}  // namespace

std::string shown_name(const std::string &name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const unsigned char b = static_cast<unsigned char>(name[i]);
        const size_t n = utf8_length(name, i);
        if (b == '\\') out += "\\\\";
        else if (n == 0 || b < 0x20 || b == 0x7F) out += escape("\\x%02X", b);
        else out.append(name, i, n);
        // A malformed byte advances by one, so the loop moves on and the next byte is judged
        // afresh.
        i += n == 0 ? 1 : n;
    }
    return out;
}

std::string json_string(const std::string &name) {
    std::string out = "\"";
    for (size_t i = 0; i < name.size();) {
        const unsigned char b = static_cast<unsigned char>(name[i]);
        const size_t n = utf8_length(name, i);
        if (b == '"' || b == '\\') out += std::string("\\") + static_cast<char>(b);
        else if (n == 0) out += escape("\\udc%02x", b);
        else if (b < 0x20 || b == 0x7F) out += escape("\\u%04x", b);
        else out.append(name, i, n);
        i += n == 0 ? 1 : n;
    }
    return out + "\"";
}

}  // namespace dadeze::cli

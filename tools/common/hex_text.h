// Hex text for messages and dumps, the one formatter of the tool: code bytes as "8140" (or
// "81 40" with a separator), as .ucm escapes "\x81\x40", and a code point as "U+3042".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dadeze::build {

// `value` in upper-case hex digits, at least `width` of them.
inline std::string hex_digits(uint32_t value, int width) {
    static const char digits[] = "0123456789ABCDEF";
    int count = 1;
    while (count < 8 && (value >> (4 * count)) != 0) ++count;
    if (count < width) count = width;
    std::string text(static_cast<size_t>(count), '0');
    for (int i = count - 1; i >= 0 && value != 0; --i, value >>= 4) text[static_cast<size_t>(i)] = digits[value & 0xF];
    return text;
}

inline std::string hex_text(const unsigned char *bytes, size_t length, const char *separator = "") {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        if (i != 0) text += separator;
        text += hex_digits(bytes[i], 2);
    }
    return text;
}

inline std::string hex_text(const std::vector<unsigned char> &bytes, const char *separator = "") {
    return hex_text(bytes.data(), bytes.size(), separator);
}

// The .ucm form of code bytes, also taken by subchar= modifiers.
inline std::string escaped_bytes(const std::vector<unsigned char> &bytes) {
    std::string text;
    for (unsigned char b : bytes) text += "\\x" + hex_digits(b, 2);
    return text;
}

// "U+3042"; a code point beyond U+FFFF takes the digits it needs ("U+1F600").
inline std::string ucs_text(uint32_t code_point) { return "U+" + hex_digits(code_point, 4); }

}  // namespace dadeze::build

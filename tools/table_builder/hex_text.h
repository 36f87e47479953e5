// Hex text for messages and dumps: code bytes as "8140" (or "81 40" with a separator), a UCS-2
// value as "U+3042".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dadeze::build {

inline std::string hex_text(const std::vector<unsigned char> &bytes, const char *separator = "") {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char b : bytes) {
        if (!text.empty()) text += separator;
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

inline std::string ucs_text(uint16_t u) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string("U+") + digits[u >> 12] + digits[u >> 8 & 0xF] + digits[u >> 4 & 0xF] + digits[u & 0xF];
}

}  // namespace dadeze::build

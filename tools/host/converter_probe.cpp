#include "host/converter_probe.h"

#include <cerrno>
#include <initializer_list>

#include "tables/table_format.h"

namespace dadeze::host {

namespace {

constexpr unsigned char SHIFT_OUT_BYTE = 0x0E;
constexpr unsigned char SHIFT_IN_BYTE = 0x0F;
// Longest character a table holds (a 30-byte prefix and a pair), so a probe never reads further.
constexpr size_t LONGEST_CHARACTER = 32;

void reset_to_ucs(converter_handle *h) {
    uint16_t *o = nullptr;
    size_t room = 0;
    int substitutions = 0;
    h->uconv_to_ucs(h, nullptr, nullptr, &o, &room, &substitutions);
}

// Bytes that one unit takes from the converter's current mode, by a measuring call; 0 if refused.
size_t measured_bytes(converter_handle *h, uint16_t unit) {
    const uint16_t *p = &unit;
    size_t left = 1;
    unsigned char *o = nullptr;
    size_t room = 0;
    int substitutions = 0;
    return h->uconv_from_ucs(h, &p, &left, &o, &room, &substitutions) == 0 ? room : 0;
}

}  // namespace

refused_input classify_refused_input(converter_handle *substituting, unsigned table_type, int shift_mode,
                                     const unsigned char *at, size_t available) {
    if (available == 0) return {refusal::incomplete, 0};
    if (table_type == TABLE_SBCS) return {refusal::character, 1};
    const bool stateful = table_type == TABLE_SOSI;
    if (stateful && ((shift_mode == 0 && at[0] == SHIFT_IN_BYTE) || (shift_mode != 0 && at[0] == SHIFT_OUT_BYTE)))
        return {refusal::shift_byte, 1};
    if (substituting == nullptr) return {refusal::character, 1};
    // A stateful character is one byte or a pair; offering no more keeps the probe from taking
    // shift bytes that follow it.
    size_t offered = available < LONGEST_CHARACTER ? available : LONGEST_CHARACTER;
    if (stateful) offered = offered < (shift_mode ? 2u : 1u) ? offered : (shift_mode ? 2u : 1u);
    if (stateful) set_to_ucs_shift_mode(substituting, shift_mode);
    const unsigned char *p = at;
    size_t left = offered;
    uint16_t unit = 0;
    uint16_t *o = &unit;
    size_t room = 1;
    int substitutions = 0;
    const int rc = substituting->uconv_to_ucs(substituting, &p, &left, &o, &room, &substitutions);
    size_t taken = offered - left;
    // A lead byte whose next byte ends no pair is one character, and an SI there still ends
    // double-byte mode: the probe took the SI too, unless the pair was read whole.
    if (stateful && taken == 2 && at[1] == SHIFT_IN_BYTE && to_ucs_shift_mode(substituting) == 0) taken = 1;
    if (stateful) reset_to_ucs(substituting);
    if (taken > 0) return {refusal::character, taken};
    if (rc == EINVAL) return {refusal::incomplete, available};
    return {refusal::no_character, 1};
}

int to_ucs_shift_mode(converter_handle *h) {
    const unsigned char si = SHIFT_IN_BYTE;
    const unsigned char *p = &si;
    size_t left = 1;
    uint16_t *o = nullptr;
    size_t room = 0;
    int substitutions = 0;
    return h->uconv_to_ucs(h, &p, &left, &o, &room, &substitutions) == 0 ? 1 : 0;
}

void set_to_ucs_shift_mode(converter_handle *h, int mode) {
    reset_to_ucs(h);
    if (mode == 0) return;
    const unsigned char so = SHIFT_OUT_BYTE;
    const unsigned char *p = &so;
    size_t left = 1;
    uint16_t unit;
    uint16_t *o = &unit;
    size_t room = 1;
    int substitutions = 0;
    h->uconv_to_ucs(h, &p, &left, &o, &room, &substitutions);
}

long double_byte_unit(converter_handle *fresh) {
    for (uint16_t u : {0x3000, 0x4E00, 0xFF21, 0x3042, 0xAC00})
        if (measured_bytes(fresh, u) == 3) return u;
    for (long u = 0x100; u <= 0xFFFF; ++u)
        if (measured_bytes(fresh, static_cast<uint16_t>(u)) == 3) return u;
    return -1;
}

int from_ucs_shift_mode(converter_handle *h, long unit) {
    if (unit < 0) return 0;
    return measured_bytes(h, static_cast<uint16_t>(unit)) == 2 ? 1 : 0;
}

void set_from_ucs_shift_mode(converter_handle *h, int mode, long unit) {
    unsigned char *o = nullptr;
    size_t room = 0;
    int substitutions = 0;
    h->uconv_from_ucs(h, nullptr, nullptr, &o, &room, &substitutions);  // no output given: single-byte mode
    if (mode == 0 || unit < 0) return;
    const uint16_t u = static_cast<uint16_t>(unit);
    const uint16_t *p = &u;
    size_t left = 1;
    unsigned char scratch[8];
    o = scratch;
    room = sizeof scratch;
    h->uconv_from_ucs(h, &p, &left, &o, &room, &substitutions);
}

uint16_t unconvertible_unit(converter_handle *fresh_strict) {
    uint16_t found = 0xFFFF;
    for (uint16_t u : {0xFFFF, 0xFFFE, 0xDFFF, 0xDBFF, 0xFDD0}) {
        const uint16_t *p = &u;
        size_t left = 1;
        unsigned char *o = nullptr;
        size_t room = 0;
        int substitutions = 0;
        if (fresh_strict->uconv_from_ucs(fresh_strict, &p, &left, &o, &room, &substitutions) == EILSEQ) {
            found = u;
            break;
        }
    }
    unsigned char *o = nullptr;
    size_t room = 0;
    int substitutions = 0;
    fresh_strict->uconv_from_ucs(fresh_strict, nullptr, nullptr, &o, &room, &substitutions);
    return found;
}

}  // namespace dadeze::host

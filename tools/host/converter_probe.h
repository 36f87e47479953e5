// What a host learns about a converter that the ABI does not report: the span of input a
// converter refused, the shift mode of a stateful converter (read and set), and units for
// placeholders. Everything goes through the counting entries, so every host (the tool, the Python
// extension, the gconv module, bulk conversion) recovers from refused input in the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dadeze/dadeze.h"

namespace dadeze::host {

// What a converter without substitution refused at a position of its input.
enum class refusal {
    character,     // an invalid or unmappable character of `length` bytes
    shift_byte,    // SO in double-byte mode or SI in single-byte mode: redundant, one byte
    no_character,  // a byte that starts no character of the table, one byte
    incomplete,    // a character cut off by the end of the bytes given; more input may complete it
};

struct refused_input {
    refusal kind;
    size_t length;  // bytes the refused input spans; for incomplete, the bytes given
};

// The input refused at `at` (available > 0 bytes, at least up to the end of what the caller
// holds) by a converter of a table of `table_type` in `shift_mode` (stateful tables: 1 in
// double-byte mode). `substituting` is a to-UCS converter of the same table and modifiers opened
// with substitution to UCS; it leaves in its initial state, ready for the next probe.
//
// A character ends before a byte that cannot continue it (the module's rule): a lead byte
// followed by a byte that ends no pair of the table is one byte, an SI after it is left to end
// double-byte mode.
refused_input classify_refused_input(converter_handle *substituting, unsigned table_type, int shift_mode,
                                     const unsigned char *at, size_t available);

// To UCS, stateful converters only: 1 in double-byte mode, else 0. Read by measuring an SI, which
// double-byte mode takes and single-byte mode refuses; measuring leaves the state as it was.
int to_ucs_shift_mode(converter_handle *h);
// Sets the to-UCS mode: back to the initial state, then an SO for double-byte mode.
void set_to_ucs_shift_mode(converter_handle *h, int mode);

// From UCS, stateful converters: a unit that `fresh` (in single-byte mode) writes as SO and a
// pair, or -1 when the table writes none.
long double_byte_unit(converter_handle *fresh);
// 1 when the converter writes `unit` (from double_byte_unit) without an SO, that is in
// double-byte mode; 0 otherwise or when unit is -1.
int from_ucs_shift_mode(converter_handle *h, long unit);
// Sets the from-UCS mode without writing anything the caller sees: back to the initial state,
// then `unit` into scratch for double-byte mode.
void set_from_ucs_shift_mode(converter_handle *h, int mode, long unit);

// A unit that `fresh_strict` (from UCS, no substitution) refuses as unmappable: the first of
// U+FFFF, U+FFFE, U+DFFF, U+DBFF, U+FDD0 that it refuses, else U+FFFF. It stands for characters
// beyond U+FFFF and for refused input, so that the output table's own substitution (or error)
// applies to them at their own position. The converter is returned to its initial state.
uint16_t unconvertible_unit(converter_handle *fresh_strict);

}  // namespace dadeze::host

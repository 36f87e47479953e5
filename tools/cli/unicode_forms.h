// The Unicode forms that `dadeze convert` handles itself, decoded to and encoded from UCS-2 units
// in machine order. Byte orders and byte-order marks follow glibc's iconv on the same machine, so
// that the tool's output can be compared with it byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace dadeze::cli {

enum class unicode_form { utf8, utf16, utf16le, utf16be, ucs2, ucs2le, ucs2be };

struct unicode_form_name {
    const char *name;  // as the tool lists it
    unicode_form form;
};
// UTF-8, UTF-16, UTF-16LE, UTF-16BE, UCS-2, UCS-2LE, UCS-2BE, in that order.
const std::vector<unicode_form_name> &unicode_form_names();

// The form a name means, matched as code-set names are (case, "-", "_", ... ignored: "utf8").
std::optional<unicode_form> find_unicode_form(std::string_view name);

// How one step of a decoder or an encoder ended.
enum class step_status {
    ok,           // all input consumed
    output_full,  // the next character does not fit
    incomplete,   // the input ends inside a character
    invalid,      // malformed input
    unmappable,   // a well-formed character that the other side cannot hold
};

struct step_result {
    size_t consumed = 0;  // input consumed (bytes to decode, units to encode)
    size_t produced = 0;  // output produced (units from decode, bytes from encode)
    step_status status = step_status::ok;
    size_t substitutions = 0;
    uint32_t code_point = 0;  // the character at the stop, for unmappable
    int error_number = 0;     // a module converter's error number at the stop (0, E2BIG, EILSEQ, ...)
};

// Decoder state. `substitute` turns characters beyond the BMP into U+FFFD (counted) instead of
// stopping; malformed input always stops.
struct unicode_decoder {
    unicode_form form = unicode_form::utf8;
    bool substitute = false;
    bool at_start = true;     // UTF-16: a byte-order mark may still come
    bool big_endian = false;  // UTF-16 after the mark
    bool runs = true;         // false: the per-character code alone (the tests compare the two)
};
void reset_decoder(unicode_decoder *d);  // start of a new text
step_result decode_unicode(unicode_decoder *d, const unsigned char *in, size_t in_len, uint16_t *out, size_t out_room);

// Encoder state. UCS-2 units that are surrogates cannot be written as a character of any form:
// unmappable, or U+FFFD when substituting.
struct unicode_encoder {
    unicode_form form = unicode_form::utf8;
    bool substitute = false;
    bool mark_pending = true;  // UTF-16: the byte-order mark precedes the first character
    bool runs = true;          // false: the per-character code alone (the tests compare the two)
};
void reset_encoder(unicode_encoder *e);
step_result encode_unicode(unicode_encoder *e, const uint16_t *in, size_t in_len, unsigned char *out, size_t out_room);

// The SIMD blocks of the UTF-8 runs, chosen at run time by the processor.
enum class unicode_blocks { none, ssse3, avx2 };
// Test hook: the runs use at most `most` (none: those of the baseline processor alone); avx2
// chooses by the processor again.
void limit_unicode_blocks(unicode_blocks most);
// The blocks the runs use now.
unicode_blocks unicode_blocks_in_use();

}  // namespace dadeze::cli

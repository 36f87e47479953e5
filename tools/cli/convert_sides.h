// dadeze convert's two sides: the input decoder and the output encoder, each a module converter or
// one of the tool's Unicode forms, and their opening with the messages that explain a failed open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/convert_options.h"
#include "cli/unicode_forms.h"
#include "dadeze/dadeze.h"
#include "host/host_loader.h"

namespace dadeze::cli {

struct module_session {
    host::loaded_module module;
    bool loaded = false;
};

struct decoder {
    bool is_module = false;
    unicode_decoder unicode;
    converter_handle *handle = nullptr;
    std::string init_name;   // what init was given, for reopening
    std::string table_name;  // the from_name
};

struct encoder {
    bool is_module = false;
    unicode_encoder unicode;
    converter_handle *handle = nullptr;
};

struct converter_pair {
    module_session *session = nullptr;
    decoder in;
    encoder out;
    const convert_options *options = nullptr;
    size_t substitutions = 0;
    size_t dropped = 0;  // -c
    // -c, -s and --replacement: the tool, not the input converter, handles input it cannot decode.
    bool tool_handles_input = false;
    // What refused input becomes: --replacement TEXT as UCS-2; with -s U+FFFD into a Unicode form,
    // else a unit the output table substitutes (its own substitution bytes).
    std::vector<uint16_t> replacement_units;
    bool replacement_is_substitute = false;  // -s into a code set: the output's substitution is the one counted
    // Module input: the table type, and a converter of the same table that substitutes to UCS,
    // which tells how long the character it refused is (host/converter_probe.h).
    unsigned input_type = 0;
    converter_handle *input_probe = nullptr;
    // ",swaplfnl" on FROM or TO: U+0085 and U+000A exchanged after decoding, before encoding.
    bool swap_in = false, swap_out = false;
    // --to-records: decoded text goes to these lines instead of the output side.
    struct line_records *lines = nullptr;
    size_t shift_runs_closed = 0;  // --records: records that ended in double-byte mode
};

// One call of a module decoder (the counting entry), as a step of the stream.
step_result module_decode(converter_handle *h, const unsigned char *in, size_t len, uint16_t *out, size_t room);
step_result decode_step(decoder *d, const unsigned char *in, size_t len, uint16_t *out, size_t room);
step_result encode_step(encoder *e, const uint16_t *in, size_t len, unsigned char *out, size_t room);
// Closes the output's shift state (the module writes the closing SI). Bytes produced, or -1.
long encoder_flush(encoder *e, unsigned char *out, size_t room);
// Returns the input side to its initial state for the next file.
void decoder_reset(decoder *d);

// 0 when both sides are open, else the exit status after printing why.
int open_sides(converter_pair *c);
void close_sides(converter_pair *c);

}  // namespace dadeze::cli

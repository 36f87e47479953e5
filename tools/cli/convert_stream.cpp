// dadeze convert: one file through the pair, chunk by chunk.
#include "cli/convert_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "cli/convert_records.h"
#include "common/hex_text.h"
#include "host/converter_probe.h"
#include "host/line_ends.h"
#include "tables/table_format.h"

namespace dadeze::cli {

namespace {

// Input offset (within the batch) of the character that gave unit k of the batch decoded from
// `bytes`, found by decoding the batch again from the state it started in (`mode_before`: the
// module decoder's shift mode then). Bytes before the character that give no text of their own (a
// shift byte, a byte-order mark) are not its offset, so the offset does not depend on where a
// batch begins. nullopt when the batch does not decode again to the same units.
std::optional<size_t> unit_offset(converter_pair *c, const unicode_decoder &state_before, int mode_before,
                                  const unsigned char *bytes, size_t length, const uint16_t *units, size_t k) {
    converter_handle *h = nullptr;
    unicode_decoder copy = state_before;
    if (c->in.is_module) {
        int error_number = 0;
        h = host::open_converter(c->session->module, c->in.init_name.c_str(), c->in.table_name.c_str(), &error_number);
        if (h == nullptr) return std::nullopt;
        if (c->input_type == TABLE_SOSI) host::set_to_ucs_shift_mode(h, mode_before);
    }
    auto decode = [&](const unsigned char *in, size_t n, uint16_t *out, size_t room) {
        return h != nullptr ? module_decode(h, in, n, out, room) : decode_unicode(&copy, in, n, out, room);
    };
    std::vector<uint16_t> again(k + 1);
    std::optional<size_t> at = 0;
    if (k > 0) {
        const step_result r = decode(bytes, length, again.data(), k);
        // The units as the output side saw them (line ends exchanged on either side).
        if (c->swap_in != c->swap_out) host::swap_line_ends(again.data(), r.produced);
        at = r.produced == k && std::memcmp(again.data(), units, k * 2) == 0 ? std::optional<size_t>(r.consumed)
                                                                             : std::nullopt;
    }
    for (size_t n = 1; at && *at + n <= length && n <= 4;) {
        const step_result r = decode(bytes + *at, n, again.data(), 1);
        if (r.produced != 0 || (r.consumed != 0 && r.consumed != n)) break;
        if (r.consumed == n) {
            *at += n;
            n = 1;
        } else {
            ++n;  // not a whole character yet
        }
    }
    if (h != nullptr) host::close_converter(c->session->module, h);
    return at;
}

// What the decoder refused at `at`, and how many bytes it spans. A malformed UTF-8 byte is taken
// alone and a malformed UTF-16 unit as its two bytes, so that the characters after them are read
// again; a character beyond U+FFFF whole. Module input: the host layer's probe, under the rule
// that a character ends before a byte that cannot continue it. The decoders stop before what they
// refuse, so probing changes nothing in them.
host::refused_input refused_span(converter_pair *c, const unsigned char *at, size_t available, step_status status) {
    if (available == 0) return {host::refusal::incomplete, 0};
    if (c->in.is_module) {
        const int mode = c->input_type == TABLE_SOSI ? host::to_ucs_shift_mode(c->in.handle) : 0;
        return host::classify_refused_input(c->input_probe, c->input_type, mode, at, available);
    }
    if (status == step_status::invalid)
        return {host::refusal::character,
                c->in.unicode.form == unicode_form::utf8 ? 1 : std::min<size_t>(2, available)};
    uint16_t scratch[8];
    for (size_t k = 1; k <= available && k <= MAX_CARRY; ++k) {
        unicode_decoder copy = c->in.unicode;
        step_result r = decode_unicode(&copy, at, k, scratch, 8);
        if (r.status != step_status::incomplete) return {host::refusal::character, k};
    }
    return {host::refusal::character, 1};
}

std::string shown_bytes(const unsigned char *at, size_t length) {
    constexpr size_t SHOWN = 8;
    std::string text =
        " (byte" + std::string(length == 1 ? " " : "s ") + build::hex_text(at, std::min(length, SHOWN), " ");
    return text + (length > SHOWN ? " ...)" : ")");
}

// One file through the pair: read in chunks, each decoded to UCS-2 in batches that are encoded
// into the sink at once; an incomplete character at the end of a chunk is carried to the next.
struct file_conversion {
    converter_pair *c;
    int fd;                    // the file read chunk by chunk; -1 for input held in memory (a record)
    const std::string &label;  // names the input in messages
    output_sink *sink;
    progress_bar *progress;
    size_t held_size = 0;  // input held in memory: its size
    bool piece = false;    // input held in memory is a piece of a file (--jobs), not a record
    const convert_options &o = *c->options;
    const size_t chunk = o.buffer_size;
    const size_t ucs_room =
        std::max(std::min({chunk, BATCH_UNITS, fd < 0 && !piece ? held_size : BATCH_UNITS}), MIN_CONVERSION_BUFFER);
    std::vector<unsigned char> in{};  // the chunks of a file; unused for input held in memory
    std::vector<uint16_t> ucs = std::vector<uint16_t>(ucs_room);
    const unsigned char *data = nullptr;  // in.data(), or the input held in memory
    uint64_t chunk_base = 0;              // file offset of data[0]
    size_t have = 0;                      // bytes at `data`
    size_t pos = 0;                       // start of the batch being converted
    bool eof = false;
    // --trim: spaces at the end of what was decoded so far, written only once text follows them.
    std::vector<uint16_t> held_spaces{};
    // --strip-bom: the file's first character is still to come. UTF-16 reads its mark itself.
    bool at_text_start = o.strip_bom && o.from.form && *o.from.form != unicode_form::utf16;
    // The batch being encoded: the decoder's state before it and what it consumed, to find the
    // input offset of a unit the output side refuses.
    unicode_decoder state_before{};
    int mode_before = 0;
    size_t batch_consumed = 0;

    // `exact` false: the offset is where the text holding the character starts.
    bool fail_at(uint64_t offset, const std::string &what, bool exact = true, const std::string &bytes = {}) {
        report(sink, "dadeze convert: %s: %s %s byte offset %llu%s\n", label.c_str(), what.c_str(),
               exact ? "at" : "in the text from", static_cast<unsigned long long>(offset), bytes.c_str());
        return false;
    }

    // Appends the next chunk of the file to `in`; eof when there is none.
    bool read_chunk() {
        if (in.empty()) in.resize(chunk + MAX_CARRY);
        data = in.data();
        ssize_t n;
        do {
            n = ::read(fd, in.data() + have, chunk);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            // What was converted before the failure is written first, as every other stop does.
            const int error = errno;
            flush_sink(sink);
            report(sink, "dadeze convert: cannot read %s: %s\n", label.c_str(), std::strerror(error));
            return false;
        }
        eof = n == 0;
        have += static_cast<size_t>(n);
        progress->done += static_cast<uint64_t>(n);
        draw_progress(progress, false);
        return true;
    }

    // The output side refused unit k of the batch: name it and where it came from.
    bool fail_encoding(const step_result &e, const uint16_t *units, size_t k) {
        std::optional<size_t> at = unit_offset(c, state_before, mode_before, data + pos, batch_consumed, ucs.data(), k);
        const uint64_t offset = chunk_base + pos + at.value_or(0);
        if (e.status == step_status::unmappable)
            return fail_at(offset, "cannot convert " + build::ucs_text(units[k]) + " to " + side_name(o.to),
                           at.has_value());
        return fail_at(offset, "conversion to " + side_name(o.to) + " failed: " + std::strerror(e.error_number),
                       at.has_value());
    }

    // Encodes units[k..count), emptying the output whenever it is full. The units are the decoded
    // batch, or the replacement text (batch false), which converts by design.
    bool encode_units(const uint16_t *units, size_t k, size_t count, bool batch) {
        // The substitute of refused input is counted once, where the input was refused.
        const bool counted = batch || !c->replacement_is_substitute;
        while (k < count) {
            if (sink->buffer.size() - sink->used < MIN_CONVERSION_BUFFER && !flush_sink(sink)) return false;
            step_result e = encode_step(&c->out, units + k, count - k, sink->buffer.data() + sink->used,
                                        sink->buffer.size() - sink->used);
            k += e.consumed;
            sink->used += e.produced;
            if (counted) c->substitutions += e.substitutions;
            if (e.status == step_status::ok) break;
            if (e.status == step_status::output_full) {
                if (!flush_sink(sink)) return false;
                if (!c->out.is_module || k == count) continue;
                // The module counted a substitution of the character that did not fit; convert
                // that one character alone so it is not counted again.
                step_result one = encode_step(&c->out, units + k, 1, sink->buffer.data() + sink->used,
                                              sink->buffer.size() - sink->used);
                if (one.status == step_status::ok) {
                    k += one.consumed;
                    sink->used += one.produced;
                    continue;
                }
                e = one;
            }
            if (e.status == step_status::unmappable && o.discard) {
                ++c->dropped;
                ++k;
                continue;
            }
            flush_sink(sink);
            if (!batch) {
                report(sink, "dadeze convert: %s: the replacement text cannot be written\n", label.c_str());
                return false;
            }
            return fail_encoding(e, units, k);
        }
        return true;
    }

    // Decoded text on its way out: to the output side, or gathered into lines for --to-records;
    // with --trim, spaces are held back until text follows them. `batch` false: the substitute of
    // refused input.
    bool emit_units(uint16_t *units, size_t k, size_t count, bool batch) {
        if (c->lines != nullptr) return take_line_units(c->lines, units + k, count - k, !batch);
        if (batch && c->swap_out) host::swap_line_ends(units + k, count - k);
        if (!o.trim) return encode_units(units, k, count, batch);
        size_t end = count;
        while (end > k && (units[end - 1] == 0x0020 || units[end - 1] == 0x3000)) --end;
        if (end > k) {
            if (!held_spaces.empty() && !encode_units(held_spaces.data(), 0, held_spaces.size(), true)) return false;
            held_spaces.clear();
            if (!encode_units(units, k, end, batch)) return false;
        }
        held_spaces.insert(held_spaces.end(), units + end, units + count);
        return true;
    }

    // The input side stopped at `pos` on input it refuses (or on an error): -c and --replacement
    // go on past it (*handled), else the stop is reported. false after a failure.
    bool handle_refused_input(const step_result &d, bool *handled) {
        *handled = false;
        const bool refused = d.status == step_status::unmappable ||
                             (d.status == step_status::invalid && (!c->in.is_module || d.error_number == EILSEQ));
        const host::refused_input span = refused ? refused_span(c, data + pos, have - pos, d.status)
                                                 : host::refused_input{host::refusal::incomplete, 0};
        const size_t length = span.kind == host::refusal::incomplete ? 0 : span.length;
        if (refused && c->tool_handles_input && length > 0) {
            // A redundant SO or SI stands for no text: it is dropped, and counted. -c drops a
            // refused character too; -s and --replacement write their substitute for it.
            if (o.discard) {
                ++c->dropped;
            } else {
                ++c->substitutions;
                if (span.kind != host::refusal::shift_byte &&
                    !emit_units(c->replacement_units.data(), 0, c->replacement_units.size(), false))
                    return false;
            }
            at_text_start = false;
            pos += length;
            *handled = true;
            return true;
        }
        flush_sink(sink);
        const std::string bytes = length > 0 ? shown_bytes(data + pos, length) : std::string();
        if (span.kind == host::refusal::shift_byte)
            return fail_at(chunk_base + pos,
                           std::string(data[pos] == 0x0E ? "SO in double-byte mode" : "SI in single-byte mode") +
                               " of " + side_name(o.from) + " (-s drops it)",
                           true, bytes);
        if (span.kind == host::refusal::no_character)
            return fail_at(chunk_base + pos, "a byte that starts no character of " + side_name(o.from), true, bytes);
        if (d.status == step_status::unmappable) {
            return fail_at(chunk_base + pos,
                           "cannot convert character " + build::ucs_text(d.code_point) +
                               " (beyond U+FFFF, outside UCS-2; -s substitutes U+FFFD)",
                           true, bytes);
        }
        if (c->in.is_module) {
            if (d.error_number != EILSEQ)
                return fail_at(chunk_base + pos,
                               "conversion from " + side_name(o.from) + " failed: " + std::strerror(d.error_number));
            return fail_at(chunk_base + pos, "invalid or unmappable " + side_name(o.from) + " input", true, bytes);
        }
        return fail_at(chunk_base + pos, "invalid " + side_name(o.from) + " input", true, bytes);
    }

    // Converts the chunk's input from `pos` on, batch by batch, up to an incomplete character
    // at its end. false after a failure.
    bool convert_chunk() {
        pos = 0;
        while (pos < have) {
            // At most one unit per input byte, so the decoder never runs out of room: a character
            // it substitutes is never counted twice.
            const size_t offered = std::min(have - pos, ucs_room);
            state_before = c->in.unicode;
            if (c->input_type == TABLE_SOSI) mode_before = host::to_ucs_shift_mode(c->in.handle);
            step_result d = decode_step(&c->in, data + pos, offered, ucs.data(), ucs_room);
            c->substitutions += d.substitutions;
            batch_consumed = d.consumed;
            size_t first_unit = 0;
            if (at_text_start && d.produced > 0) {
                at_text_start = false;
                if (ucs[0] == 0xFEFF) first_unit = 1;
            }
            if (c->swap_in) host::swap_line_ends(ucs.data() + first_unit, d.produced - first_unit);
            if (!emit_units(ucs.data(), first_unit, d.produced, true)) return false;

            const size_t available = have - pos;
            pos += d.consumed;
            const bool progressed = d.consumed > 0 || d.produced > 0;
            if (d.status == step_status::ok) continue;
            if (d.status == step_status::output_full && progressed) continue;
            if (d.status == step_status::incomplete) {
                if (offered == available) break;  // the rest of the character comes with the next chunk
                if (progressed) continue;         // cut by the offer only
            }
            bool handled = false;
            if (!handle_refused_input(d, &handled)) return false;
            if (!handled) return false;
        }
        return true;
    }

    // Keeps the incomplete character at the chunk's end for the next chunk.
    bool carry_rest() {
        const size_t rest = have - pos;
        if (rest > 0 && eof && fd < 0 && !piece && c->tool_handles_input) {
            // A character cut off at the end of a record is that record's damage: the text of the
            // next record does not complete it.
            if (o.discard) {
                ++c->dropped;
            } else {
                ++c->substitutions;
                if (!emit_units(c->replacement_units.data(), 0, c->replacement_units.size(), false)) return false;
            }
            pos = have;
            return true;
        }
        if (rest > 0 && eof) {
            flush_sink(sink);
            return fail_at(chunk_base + pos, "incomplete character or shift sequence at end of input", true,
                           shown_bytes(data + pos, rest));
        }
        if (rest > MAX_CARRY) {
            flush_sink(sink);
            return fail_at(chunk_base + pos,
                           "cannot convert: character longer than " + std::to_string(MAX_CARRY) + " bytes");
        }
        if (rest > 0) std::memmove(in.data(), data + pos, rest);  // input held in memory has no `in`
        chunk_base += pos;
        have = rest;
        return true;
    }

    // Closes the output's shift state and returns the input side to its initial state.
    bool finish() {
        held_spaces.clear();
        // A record left in double-byte mode is closed: counted as a repair.
        if (fd < 0 && !piece && c->in.is_module && c->input_type == TABLE_SOSI &&
            host::to_ucs_shift_mode(c->in.handle) != 0)
            ++c->shift_runs_closed;
        if (c->lines != nullptr) {
            decoder_reset(&c->in);
            return true;
        }
        if (sink->buffer.size() - sink->used < MIN_CONVERSION_BUFFER && !flush_sink(sink)) return false;
        // A record's text goes on in the same Unicode output: its encoder is not started again
        // (UTF-16 would write a byte-order mark before every record). A table's shift state is
        // closed at every record's end.
        const bool record = fd < 0 && !piece;
        long closing = record && !c->out.is_module
                           ? 0
                           : encoder_flush(&c->out, sink->buffer.data() + sink->used, sink->buffer.size() - sink->used);
        if (closing < 0) {
            report(sink, "dadeze convert: %s: cannot close the shift state of %s: %s\n", label.c_str(),
                   side_name(o.to).c_str(), std::strerror(errno));
            return false;
        }
        sink->used += static_cast<size_t>(closing);
        decoder_reset(&c->in);
        return true;
    }
};

}  // namespace

// Converts one file. true on success; false after printing why.
bool convert_file(converter_pair *c, const input_source &src, output_sink *sink, progress_bar *progress,
                  uint64_t offset) {
    file_conversion f{c, src.fd, src.name, sink, progress};
    f.chunk_base = offset;
    f.at_text_start = f.at_text_start && offset == 0;
    while (!f.eof) {
        if (!f.read_chunk() || !f.convert_chunk() || !f.carry_rest()) return false;
    }
    if (c->lines != nullptr && !end_line_units(c->lines)) return false;
    return f.finish();
}

bool convert_held_input(converter_pair *c, const unsigned char *data, size_t size, const std::string &label,
                        output_sink *sink, progress_bar *progress) {
    file_conversion f{c, -1, label, sink, progress, size};
    f.data = data;
    f.have = size;
    f.eof = true;
    return f.convert_chunk() && f.carry_rest() && f.finish();
}

bool convert_file_piece(converter_pair *c, const unsigned char *data, size_t size, uint64_t offset, bool last,
                        const std::string &label, output_sink *sink, progress_bar *progress) {
    file_conversion f{c, -1, label, sink, progress, size, true};
    f.data = data;
    f.have = size;
    f.eof = true;
    f.chunk_base = offset;
    f.at_text_start = f.at_text_start && offset == 0;
    if (!f.convert_chunk() || !f.carry_rest()) return false;
    if (last && c->lines != nullptr && !end_line_units(c->lines)) return false;
    return f.finish();
}

}  // namespace dadeze::cli

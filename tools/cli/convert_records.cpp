/*
 * Carries text between lines and mainframe records, in both directions. For --to-records, decoded
 * units gather in one line_records object across calls; U+000A closes a line, which is encoded
 * from the initial state, cut or refused if too long, framed and copied to the sink. For
 * --records, a reader hands over one record at a time, which is converted and followed by an
 * encoded line end. The units of an input must be followed by end_line_units, or a last line
 * without a line end stays unwritten.
 */
#include "cli/convert_records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/convert_stream.h"
#include "common/hex_text.h"
#include "host/line_ends.h"

namespace dadeze::cli {

// Lives from start_line_records to end_line_records, so a line may arrive in several pieces.
// `units`, `substitutes` and `longer` describe the unfinished line and are reset together once it
// is framed; `bytes` and `framed` are work buffers.
struct line_records {
    converter_pair *c;
    output_sink *sink;
    record_format format;
    unsigned char pad = 0x40;  // fixed records: the output table's space
    std::string source = "standard input";
    uint64_t line = 0;    // in the current input
    uint64_t record = 0;  // in the output
    std::vector<uint16_t> units{};
    size_t substitutes = 0;  // units of `units` that stand for refused input
    bool longer = false;     // the line went on past what any record could hold
    size_t cut = 0;
    std::vector<unsigned char> bytes{}, framed{};
};

namespace {

bool put_bytes(output_sink *sink, const unsigned char *bytes, size_t size) {
    while (size > 0) {
        if (sink->used == sink->buffer.size() && !flush_sink(sink)) return false;
        const size_t n = std::min(size, sink->buffer.size() - sink->used);
        std::memcpy(sink->buffer.data() + sink->used, bytes, n);
        sink->used += n;
        bytes += n;
        size -= n;
    }
    return true;
}

// Encodes units[0, n) and closes the shift state: the bytes of one record, from the output's
// initial state. false after saying why (a character the output cannot take, without -s or -c).
bool encode_line(line_records *l, size_t n, std::vector<unsigned char> *out, bool count) {
    // `count` is false for trial encodings and for the pad byte, so a line encoded several times
    // adds to the totals of -c and of substitutions once.
    converter_pair *c = l->c;
    out->clear();
    unsigned char scratch[4096];
    size_t k = 0, substitutions = 0;
    while (k < n) {
        step_result e = encode_step(&c->out, l->units.data() + k, n - k, scratch, sizeof scratch);
        out->insert(out->end(), scratch, scratch + e.produced);
        k += e.consumed;
        substitutions += e.substitutions;
        if (e.status == step_status::ok || e.status == step_status::output_full) continue;
        if (e.status == step_status::unmappable && c->options->discard) {
            if (count) ++c->dropped;
            // The encoder stopped in front of the unit it refused, so -c has to step over it here,
            // or the loop would meet it again.
            ++k;
            continue;
        }
        flush_sink(l->sink);
        report(l->sink, "dadeze convert: %s: line %llu: cannot convert %s to %s\n", l->source.c_str(),
               static_cast<unsigned long long>(l->line), build::ucs_text(l->units[k]).c_str(),
               side_name(c->options->to).c_str());
        return false;
    }
    const long closing = encoder_flush(&c->out, scratch, sizeof scratch);
    if (closing > 0) out->insert(out->end(), scratch, scratch + closing);
    // The substitute of refused input was counted where the input was refused.
    if (count) c->substitutions += substitutions - (c->replacement_is_substitute ? l->substitutes : 0);
    return true;
}

bool finish_line(line_records *l) {
    ++l->line;
    ++l->record;
    if (!l->units.empty() && l->units.back() == 0x000D) l->units.pop_back();  // a CR LF line end
    // The exchange comes after the line was split at U+000A, so a U+0085 within the line becomes
    // U+000A for the encoder without ending the record.
    if (l->c->swap_out) host::swap_line_ends(l->units.data(), l->units.size());
    const size_t capacity = record_capacity(l->format);
    if (!encode_line(l, l->units.size(), &l->bytes, true)) return false;
    // `longer` makes the line too long even when the bytes kept would fit, because the units past
    // the limit were never stored.
    if (l->longer || l->bytes.size() > capacity) {
        if (!l->c->options->cut_long) {
            flush_sink(l->sink);
            report(l->sink,
                   "dadeze convert: %s: line %llu does not fit record %llu: it is %s%zu bytes in %s, a record "
                   "holds %zu (--cut-long cuts it)\n",
                   l->source.c_str(), static_cast<unsigned long long>(l->line),
                   static_cast<unsigned long long>(l->record), l->longer ? "more than " : "", l->bytes.size(),
                   side_name(l->c->options->to).c_str(), capacity);
            return false;
        }
        // The longest start of the line whose bytes, shift state closed, fit the record.
        size_t fits = 0, over = l->units.size() + 1;
        // Halves the range between a length that fits and one that does not. With a capacity of 80
        // and 100 one-byte units, `middle` runs 50, 75, 88, 81, 78, 79, 80 and `fits` ends at 80.
        // `over` starts one past the end, so the whole of `units` can be chosen when only `longer`
        // brought the line here.
        while (over - fits > 1) {
            const size_t middle = fits + (over - fits) / 2;
            if (!encode_line(l, middle, &l->bytes, false)) return false;
            (l->bytes.size() <= capacity ? fits : over) = middle;
        }
        // The last trial may have been a length that did not fit, so `bytes` is built once more
        // for `fits`.
        if (!encode_line(l, fits, &l->bytes, false)) return false;
        ++l->cut;
    }
    l->framed.clear();
    frame_record(l->format, l->bytes.data(), l->bytes.size(), l->pad, &l->framed);
    l->units.clear();
    l->substitutes = 0;
    l->longer = false;
    return put_bytes(l->sink, l->framed.data(), l->framed.size());
}

}  // namespace

line_records *start_line_records(converter_pair *c, output_sink *sink) {
    // The caller owns the result and frees it with end_line_records; `records_out` must be set.
    auto *l = new line_records{c, sink, *c->options->records_out};
    if (l->format.kind == record_kind::fixed) {
        // Fixed records are padded with the output table's space.
        l->units = {0x0020};
        if (!encode_line(l, 1, &l->bytes, false) || l->bytes.size() != 1) {
            std::fprintf(stderr, "dadeze convert: %s has no one-byte space to pad fixed records with\n",
                         side_name(c->options->to).c_str());
            delete l;
            return nullptr;
        }
        l->pad = l->bytes[0];
        l->units.clear();
    }
    return l;
}

void end_line_records(line_records *lines) { delete lines; }

void name_line_source(line_records *lines, const std::string &name) {
    lines->source = name;
    lines->line = 0;
}

bool take_line_units(line_records *l, const uint16_t *units, size_t count, bool substitutes) {
    // Past four units a byte of the record, a line cannot fit whatever it holds.
    const size_t most = 4 * record_capacity(l->format) + 64;
    for (size_t i = 0; i < count; ++i) {
        // A U+000A that comes from a substitute is text of the line, not its end.
        if (units[i] == 0x000A && !substitutes) {
            if (!finish_line(l)) return false;
            continue;
        }
        // Keeps memory bounded on input without line ends: with 80-byte records `units` stops
        // growing at 4 * 80 + 64 = 384, and the rest of the line is only remembered as `longer`.
        if (l->units.size() < most) {
            l->units.push_back(units[i]);
            l->substitutes += substitutes;
        } else {
            l->longer = true;
        }
    }
    return true;
}

// An input that ends with its line end leaves nothing pending and adds no empty record. An empty
// line before that still becomes one, since take_line_units calls finish_line at each line end.
bool end_line_units(line_records *l) { return l->units.empty() && !l->longer ? true : finish_line(l); }

size_t lines_cut(const line_records *lines) { return lines->cut; }

line_position lines_taken(const line_records *lines) { return {lines->line, lines->record, lines->cut}; }

void set_lines_taken(line_records *lines, const line_position &at) {
    lines->line = at.line;
    lines->record = at.record;
    lines->cut = at.cut;
}

std::string record_label(const std::string &file, uint64_t number, uint64_t offset) {
    return file + " record " + std::to_string(number) + " (file offset " + std::to_string(offset) + ")";
}

bool convert_record(converter_pair *c, const unsigned char *data, size_t size, const std::string &label,
                    output_sink *sink, progress_bar *progress) {
    // This unit goes straight to encode_step, past the exchange made for text, so ,swaplfnl is
    // applied by hand.
    const uint16_t line_end = c->swap_out ? 0x0085 : 0x000A;
    if (!convert_held_input(c, data, size, label, sink, progress)) return false;
    // The line end is encoded right into the sink's buffer, so room is made first; a nearly full
    // buffer would otherwise be reported as a line end that cannot be written.
    if (sink->buffer.size() - sink->used < MIN_CONVERSION_BUFFER && !flush_sink(sink)) return false;
    step_result e =
        encode_step(&c->out, &line_end, 1, sink->buffer.data() + sink->used, sink->buffer.size() - sink->used);
    if (e.status != step_status::ok) {
        flush_sink(sink);
        report(sink, "dadeze convert: %s: %s cannot write a line end (%s)\n", label.c_str(),
               side_name(c->options->to).c_str(), build::ucs_text(line_end).c_str());
        return false;
    }
    sink->used += e.produced;
    return true;
}

bool convert_record_file(converter_pair *c, const input_source &src, output_sink *sink, progress_bar *progress) {
    record_reader reader(src.fd, *c->options->records_in);
    for (;;) {
        const unsigned char *data = nullptr;
        size_t size = 0;
        uint64_t offset = 0;
        std::string error;
        const int got = reader.next(&data, &size, &offset, &error);
        if (got == 0) return true;
        if (got < 0) {
            flush_sink(sink);
            report(sink, "dadeze convert: %s: %s\n", src.name.c_str(), error.c_str());
            return false;
        }
        if (!convert_record(c, data, size, record_label(src.name, reader.record_number(), offset), sink, progress))
            return false;
        progress->done = reader.bytes_read();
        draw_progress(progress, false);
    }
}

}  // namespace dadeze::cli

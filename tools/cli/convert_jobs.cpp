// dadeze convert --jobs: the cut rules, the workers and the writer.
//
// The main thread plans the pieces (a cut is found by reading a few bytes around it), the workers
// read their pieces themselves and convert each into memory with their own pair, and the main
// thread writes the finished pieces in order. At most one piece per worker and one more are
// under way, so memory stays bounded by the number of workers times the piece size and its
// output (a piece is the buffer size of input, at least 16 KiB). A failed piece keeps its
// messages; they are printed only when every piece before it is written, so the first failure of
// the file is the one reported, as when it is converted in one piece.
#include "cli/convert_jobs.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/convert_records.h"
#include "host/line_ends.h"
#include "host/search_path.h"
#include "tables/table_format.h"

namespace dadeze::cli {

unsigned available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

namespace {

// A piece is at least this large: smaller ones would cost more in handing over than in converting.
constexpr size_t MIN_PIECE = size_t{16} << 10;
// Bytes read at a time when looking for a cut.
constexpr size_t CUT_WINDOW = size_t{64} << 10;
// Byte sequences tried when asking whether a line feed can continue a character.
constexpr size_t MOST_PROBES = size_t{1} << 17;

enum class cut_kind {
    none,
    any_byte,       // a single-byte table
    utf8,           // before a byte that is not a continuation byte, after a whole character
    utf16,          // at an even offset, not after a high surrogate
    after_byte,     // after one of `after` (a line feed)
    after_unit_lf,  // --to-records from UTF-16 or UCS-2: after the unit U+000A
    records,        // --records: between records
};

struct cut_rule {
    cut_kind kind = cut_kind::none;
    bool big_endian = false;
    std::array<bool, 256> after{};
    std::string why_not;  // kind none: the reason, for --jobs given
};

bool big_endian_form(unicode_form f) {
    if (f == unicode_form::utf16be || f == unicode_form::ucs2be) return true;
    if (f == unicode_form::utf16le || f == unicode_form::ucs2le) return false;
    return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
}

uint16_t unit_at(const unsigned char *p, bool big) {
    return static_cast<uint16_t>(big ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]));
}

// Bytes a UTF-8 character with this first byte spans, as the decoder reads it (a byte that
// starts none is refused alone).
size_t utf8_length(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 1;
}

// A cut before at[0] (file offset `offset`); at[-4..-1] are readable.
bool is_cut(const cut_rule &r, const unsigned char *at, uint64_t offset) {
    switch (r.kind) {
    case cut_kind::any_byte: return true;
    case cut_kind::utf8:
        if ((at[0] & 0xC0) == 0x80) return false;
        for (size_t back = 1; back <= 4; ++back) {
            if ((at[-static_cast<ptrdiff_t>(back)] & 0xC0) == 0x80) continue;
            return back >= utf8_length(at[-static_cast<ptrdiff_t>(back)]);
        }
        return true;
    case cut_kind::utf16: {
        const uint16_t before = unit_at(at - 2, r.big_endian);
        return offset % 2 == 0 && (before < 0xD800 || before > 0xDBFF);
    }
    case cut_kind::after_byte: return r.after[at[-1]];
    case cut_kind::after_unit_lf: return offset % 2 == 0 && unit_at(at - 2, r.big_endian) == 0x000A;
    default: return false;
    }
}

bool read_at(int fd, unsigned char *out, size_t size, uint64_t offset, std::string *error) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = n < 0 ? std::strerror(errno) : "the file became shorter while it was read";
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// One decode from the initial state by a converter that substitutes to UCS.
struct probe_result {
    int rc = 0;
    size_t consumed = 0, units = 0;
    uint16_t last = 0;
};

probe_result probe_decode(converter_handle *h, const unsigned char *bytes, size_t size) {
    uint16_t out[16];
    uint16_t *o = out;
    size_t room = 16;
    int substitutions = 0;
    h->uconv_to_ucs(h, nullptr, nullptr, &o, &room, &substitutions);
    o = out;
    room = 16;
    const unsigned char *p = bytes;
    size_t left = size;
    probe_result r;
    r.rc = h->uconv_to_ucs(h, &p, &left, &o, &room, &substitutions);
    r.consumed = size - left;
    r.units = 16 - room;
    r.last = r.units > 0 ? out[r.units - 1] : 0;
    return r;
}

// True when a line feed byte is read as a character of its own whatever comes before it: after
// every byte sequence that leaves a character open, 0x0A ends it and gives its own unit, and it
// never waits for the bytes after it. The module ends an invalid character before a byte that
// cannot continue it, so a piece that starts after a line feed starts where the file's conversion
// is in its initial state.
bool line_feed_never_continues(converter_handle *h) {
    const unsigned char lf = 0x0A;
    probe_result alone = probe_decode(h, &lf, 1);
    if (alone.rc != 0 || alone.consumed != 1 || alone.units != 1) return false;
    std::vector<std::vector<unsigned char>> open{{}};
    size_t probes = 0;
    for (int depth = 0; depth < 4; ++depth) {
        std::vector<std::vector<unsigned char>> longer;
        for (const std::vector<unsigned char> &prefix : open) {
            std::vector<unsigned char> bytes = prefix;
            bytes.push_back(0);
            for (unsigned b = 0; b < 256; ++b) {
                if (b == 0x0A) continue;
                if (++probes > MOST_PROBES) return false;
                bytes.back() = static_cast<unsigned char>(b);
                // Open: the whole sequence waits for more. One that ends a character first leaves
                // an open sequence of its own, tried from the initial state.
                const probe_result so_far = probe_decode(h, bytes.data(), bytes.size());
                if (so_far.rc != EINVAL || so_far.consumed != 0) continue;
                bytes.push_back(0x0A);
                const probe_result r = probe_decode(h, bytes.data(), bytes.size());
                bytes.pop_back();
                if (r.rc != 0 || r.consumed != bytes.size() + 1 || r.units < 2 || r.last != 0x000A) return false;
                longer.push_back(bytes);
            }
        }
        if (longer.empty()) return true;
        open = std::move(longer);
    }
    return false;
}

// How the run's inputs may be cut, from its sides.
cut_rule choose_rule(converter_pair *c) {
    const convert_options &o = *c->options;
    cut_rule r;
    auto none = [&](const std::string &why) {
        r.kind = cut_kind::none;
        r.why_not = why;
        return r;
    };
    // The output side: a record of --to-records and a record of --records are closed on their
    // own; otherwise the output must keep no state across a cut.
    if (o.to.form == unicode_form::utf16 && !o.records_out)
        return none("UTF-16 output writes its byte-order mark at the start");
    if (!o.to.form && !o.records_in && !o.records_out) {
        std::string reason;
        if (host::table_file_type(host::locate_table(o.to.name), &reason).value_or(0) == TABLE_SOSI)
            return none("the output " + side_name(o.to) + " keeps a shift state across the text");
    }
    if (o.records_in) {
        r.kind = cut_kind::records;
        return r;
    }
    const std::string input = side_name(o.from);
    if (o.from.form) {
        if (*o.from.form == unicode_form::utf16) return none("UTF-16 input reads its byte-order mark at the start");
        if (*o.from.form == unicode_form::utf8) {
            r.kind = o.records_out ? cut_kind::after_byte : cut_kind::utf8;
            r.after[0x0A] = true;
            return r;
        }
        r.kind = o.records_out ? cut_kind::after_unit_lf : cut_kind::utf16;
        r.big_endian = big_endian_form(*o.from.form);
        return r;
    }
    if (c->input_type == TABLE_SOSI)
        return none(input + " keeps a shift state across the text; --records cuts between records");
    if (c->input_type != TABLE_SBCS && c->input_type != TABLE_DBCS && c->input_type != TABLE_MBCS)
        return none("the table type of " + input + " is not known");
    int error_number = 0;
    const std::string probe_name = substituting_name(o.from);
    converter_handle *h =
        host::open_converter(c->session->module, probe_name.c_str(), c->in.table_name.c_str(), &error_number);
    if (h == nullptr) return none(input + " cannot be opened to find where it may be cut");
    // What a byte alone reads as, with the line ends exchanged as the stream exchanges them.
    auto reads_as_line_feed = [&](unsigned char b) {
        uint16_t unit = 0;
        const probe_result p = probe_decode(h, &b, 1);
        if (p.rc != 0 || p.units != 1) return false;
        unit = p.last;
        if (c->swap_in) host::swap_line_ends(&unit, 1);
        return unit == 0x000A;
    };
    if (c->input_type == TABLE_SBCS) {
        r.kind = o.records_out ? cut_kind::after_byte : cut_kind::any_byte;
        bool any = false;
        for (unsigned b = 0; b < 256 && o.records_out; ++b)
            any |= r.after[b] = reads_as_line_feed(static_cast<unsigned char>(b));
        host::close_converter(c->session->module, h);
        if (o.records_out && !any) return none("no byte of " + input + " reads as a line feed");
        return r;
    }
    const bool lf_alone = line_feed_never_continues(h);
    const bool lf_is_line_end = reads_as_line_feed(0x0A);
    host::close_converter(c->session->module, h);
    if (!lf_alone) return none("a line feed byte may continue a character of " + input);
    if (o.records_out && !lf_is_line_end) return none("the byte 0x0A of " + input + " is not a line feed");
    r.kind = cut_kind::after_byte;
    r.after[0x0A] = true;
    return r;
}

struct counts {
    size_t substitutions = 0, dropped = 0, shift_runs_closed = 0;
    line_position lines;
};

counts counts_of(const converter_pair &p) {
    counts n{p.substitutions, p.dropped, p.shift_runs_closed, {}};
    if (p.lines != nullptr) n.lines = lines_taken(p.lines);
    return n;
}

struct record_ref {
    size_t at, size;  // in the piece's input
    uint64_t offset, number;
};

struct piece {
    uint64_t start = 0, end = 0;  // file offsets; --records: end is where the reader stopped
    bool last = false;
    bool rest = false;  // the rest of the file from `start`, converted on the main thread
    std::vector<unsigned char> input;
    std::vector<record_ref> records;  // --records
    std::string framing_error;        // --records: the reader stopped on this after the records
    // What the worker made of it.
    bool done = false, ok = false;
    std::vector<unsigned char> output;  // what the worker's sink held: `output_size` bytes of it
    size_t output_size = 0;
    std::string messages;
    counts made;
};

struct worker {
    converter_pair pair;
    output_sink sink;
    progress_bar progress;  // never shown: the main thread draws the run's
    std::thread thread;
};

}  // namespace

struct piece_converter::state {
    converter_pair *c;
    unsigned jobs;
    bool rule_known = false;
    cut_rule rule;
    std::vector<std::unique_ptr<worker>> workers;
    bool workers_open = false;

    // One file.
    const input_source *src = nullptr;
    uint64_t size = 0;
    size_t piece_size = 0;
    std::unique_ptr<record_reader> reader;
    std::vector<piece> slots;
    std::mutex lock;
    std::condition_variable work_ready, piece_done;
    std::deque<size_t> queue;
    bool stop = false;

    bool open_workers() {
        if (workers_open) return !workers.empty();
        workers_open = true;
        const convert_options &o = *c->options;
        for (unsigned k = 0; k < jobs; ++k) {
            auto w = std::make_unique<worker>();
            w->pair.session = c->session;
            w->pair.options = c->options;
            w->sink.in_memory = true;
            if (open_sides(&w->pair) != 0 ||
                (o.records_out && (w->pair.lines = start_line_records(&w->pair, &w->sink)) == nullptr)) {
                close_sides(&w->pair);
                workers.clear();
                return false;
            }
            workers.push_back(std::move(w));
        }
        return true;
    }

    void close_workers() {
        for (auto &w : workers) {
            if (w->pair.lines != nullptr) end_line_records(w->pair.lines);
            close_sides(&w->pair);
        }
        workers.clear();
    }

    // The main thread: the next piece into `p`, from `start`; `last` marks the last one.
    void plan(piece &p, uint64_t start) {
        p.start = start;
        p.last = p.rest = false;
        p.records.clear();
        p.framing_error.clear();
        p.done = false;
        if (rule.kind == cut_kind::records) return plan_records(p);
        if (size - start <= piece_size) {
            p.end = size;
            p.last = true;
            return;
        }
        const uint64_t nominal = start + piece_size;
        const uint64_t limit = std::min(size, nominal + piece_size);
        if (const uint64_t cut = find_cut(nominal, limit); cut != 0) {
            p.end = cut;
        } else if (limit == size) {
            p.end = size;
            p.last = true;
        } else {
            // No cut for a whole piece: the rest is converted in one piece.
            p.end = size;
            p.last = p.rest = true;
        }
    }

    // The first cut in [from, limit), or 0 when there is none there (or it cannot be read).
    uint64_t find_cut(uint64_t from, uint64_t limit) {
        if (rule.kind == cut_kind::any_byte) return from;
        std::vector<unsigned char> window(CUT_WINDOW + 4);
        std::string error;
        for (uint64_t at = from; at < limit;) {
            const uint64_t base = at - 4;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(window.size(), size - base));
            if (!read_at(src->fd, window.data(), n, base, &error)) return 0;
            for (size_t i = 4; i < n && at < limit; ++i, ++at) {
                if (is_cut(rule, window.data() + i, at)) return at;
            }
        }
        return 0;
    }

    void plan_records(piece &p) {
        p.input.clear();
        while (p.input.size() < piece_size) {
            const unsigned char *data = nullptr;
            size_t n = 0;
            uint64_t offset = 0;
            std::string error;
            const int got = reader->next(&data, &n, &offset, &error);
            if (got <= 0) {
                p.last = true;
                if (got < 0) p.framing_error = error;
                break;
            }
            p.records.push_back({p.input.size(), n, offset, reader->record_number()});
            p.input.insert(p.input.end(), data, data + n);
        }
        p.end = reader->bytes_read();
    }

    // A worker: converts `p` into memory.
    void convert_piece(worker &w, piece &p) {
        // The output stays in the sink's buffer, which then goes to the piece in exchange for the
        // piece's last one (written by now): nothing is copied, and buffers are used again.
        output_sink &s = w.sink;
        s.buffer.resize(std::max({s.buffer.size(), piece_size, MIN_CONVERSION_BUFFER}));
        s.used = s.written = 0;
        p.messages.clear();
        s.messages = &p.messages;
        if (w.pair.lines != nullptr) {
            name_line_source(w.pair.lines, src->name);
            set_lines_taken(w.pair.lines, {});
        }
        const counts before = counts_of(w.pair);
        bool ok = true;
        if (rule.kind == cut_kind::records) {
            for (const record_ref &r : p.records) {
                if (!(ok = convert_record(&w.pair, p.input.data() + r.at, r.size,
                                          record_label(src->name, r.number, r.offset), &s, &w.progress)))
                    break;
            }
            if (ok && !p.framing_error.empty()) {
                flush_sink(&s);
                report(&s, "dadeze convert: %s: %s\n", src->name.c_str(), p.framing_error.c_str());
                ok = false;
            }
        } else {
            std::string error;
            p.input.resize(static_cast<size_t>(p.end - p.start));
            if (!read_at(src->fd, p.input.data(), p.input.size(), p.start, &error)) {
                report(&s, "dadeze convert: cannot read %s: %s\n", src->name.c_str(), error.c_str());
                ok = false;
            } else {
                ok = convert_file_piece(&w.pair, p.input.data(), p.input.size(), p.start, p.last, src->name, &s,
                                        &w.progress);
            }
        }
        // A failed piece keeps what was written before its message, as a file does.
        p.output_size = ok ? s.used : s.written;
        s.buffer.swap(p.output);
        s.messages = nullptr;
        const counts after = counts_of(w.pair);
        p.made = {after.substitutions - before.substitutions,
                  after.dropped - before.dropped,
                  after.shift_runs_closed - before.shift_runs_closed,
                  {after.lines.line, after.lines.record, after.lines.cut}};
        p.ok = ok;
    }

    void work(worker &w) {
        for (;;) {
            size_t index = 0;
            {
                std::unique_lock<std::mutex> hold(lock);
                work_ready.wait(hold, [&] { return stop || !queue.empty(); });
                if (stop) return;
                index = queue.front();
                queue.pop_front();
            }
            piece &p = slots[index % slots.size()];
            convert_piece(w, p);
            {
                std::lock_guard<std::mutex> hold(lock);
                p.done = true;
            }
            piece_done.notify_one();
        }
    }

    piece_result run(output_sink *sink, progress_bar *progress) {
        const convert_options &o = *c->options;
        slots.assign(workers.size() + 1, piece{});
        queue.clear();
        stop = false;
        if (rule.kind == cut_kind::records) reader = std::make_unique<record_reader>(src->fd, *o.records_in);
        const line_position lines_before = c->lines != nullptr ? lines_taken(c->lines) : line_position{};
        uint64_t lines_done = 0;
        size_t cut_done = 0;
        for (auto &w : workers) w->thread = std::thread([this, one = w.get()] { work(*one); });

        size_t planned = 0, written = 0;
        bool planned_all = false, rest_ran = false;
        piece_result result = piece_result::converted;
        // The rest of the file from `start`, converted here after the pieces before it are written.
        auto convert_rest = [&](uint64_t start) {
            if (c->lines != nullptr)
                set_lines_taken(c->lines, {lines_before.line + lines_done, lines_before.record + lines_done,
                                           lines_before.cut + cut_done});
            progress->done = start;
            if (::lseek(src->fd, static_cast<off_t>(start), SEEK_SET) < 0) {
                report(sink, "dadeze convert: cannot read %s: %s\n", src->name.c_str(), std::strerror(errno));
                return false;
            }
            return convert_file(c, *src, sink, progress, start);
        };
        std::unique_lock<std::mutex> hold(lock);
        while (result == piece_result::converted) {
            if (written < planned && slots[written % slots.size()].done) {
                piece &p = slots[written % slots.size()];
                hold.unlock();
                bool ok = true;
                if (p.rest || (!p.ok && o.records_out)) {
                    // The rest of the file; or a failed piece of --to-records, whose messages count
                    // lines from its start: converted again here, where the lines before it are known.
                    ok = convert_rest(p.start);
                    rest_ran = true;
                } else {
                    ok = write_through(sink, p.output.data(), p.output_size);
                    c->substitutions += p.made.substitutions;
                    c->dropped += p.made.dropped;
                    c->shift_runs_closed += p.made.shift_runs_closed;
                    lines_done += p.made.lines.line;
                    cut_done += p.made.lines.cut;
                    if (!p.messages.empty()) report(sink, "%s", p.messages.c_str());
                    ok = ok && p.ok;
                    progress->done = p.end;
                    draw_progress(progress, false);
                }
                hold.lock();
                ++written;
                if (!ok) result = piece_result::failed;
                if (rest_ran) break;
                continue;
            }
            if (planned_all && written == planned) break;
            if (!planned_all && planned - written < slots.size()) {
                piece &p = slots[planned % slots.size()];
                const uint64_t start = planned == 0 ? 0 : slots[(planned - 1) % slots.size()].end;
                hold.unlock();
                plan(p, start);
                const bool empty = rule.kind == cut_kind::records && p.records.empty() && p.framing_error.empty();
                hold.lock();
                planned_all = p.last;
                if (empty) continue;
                ++planned;
                if (p.rest) {
                    p.done = true;
                } else {
                    queue.push_back(planned - 1);
                    work_ready.notify_one();
                }
                continue;
            }
            piece_done.wait(hold);
        }
        stop = true;
        hold.unlock();
        work_ready.notify_all();
        for (auto &w : workers) w->thread.join();
        reader.reset();
        if (result == piece_result::converted && c->lines != nullptr && !rest_ran)
            set_lines_taken(c->lines, {lines_before.line + lines_done, lines_before.record + lines_done,
                                       lines_before.cut + cut_done});
        slots.clear();
        return result;
    }
};

piece_converter::piece_converter(converter_pair *c, unsigned jobs) : s_(std::make_unique<state>()) {
    s_->c = c;
    s_->jobs = jobs;
}

piece_converter::~piece_converter() { s_->close_workers(); }

piece_result piece_converter::convert(const input_source &src, output_sink *sink, progress_bar *progress,
                                      std::string *why) {
    state &s = *s_;
    struct stat st {};
    if (::fstat(src.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return piece_result::not_cut;
    }
    if (static_cast<uint64_t>(st.st_size) < MIN_CUT_FILE) {
        *why = "smaller than " + std::to_string(MIN_CUT_FILE >> 20) + " MiB";
        return piece_result::not_cut;
    }
    // From where the file is read now (standard input may be a regular file read in part).
    const off_t position = ::lseek(src.fd, 0, SEEK_CUR);
    if (position != 0) {
        *why = "not read from its start";
        return piece_result::not_cut;
    }
    if (!s.rule_known) {
        s.rule = choose_rule(s.c);
        s.rule_known = true;
    }
    if (s.rule.kind == cut_kind::none) {
        *why = s.rule.why_not;
        return piece_result::not_cut;
    }
    if (!s.open_workers()) {
        *why = "the workers' converters cannot be opened";
        return piece_result::not_cut;
    }
    s.src = &src;
    s.size = static_cast<uint64_t>(st.st_size);
    s.piece_size = std::max(s.c->options->buffer_size, MIN_PIECE);
    const piece_result r = s.run(sink, progress);
    // Read to its end, as when converted in one piece (standard input given twice reads nothing more).
    ::lseek(src.fd, 0, SEEK_END);
    s.src = nullptr;
    return r;
}

}  // namespace dadeze::cli

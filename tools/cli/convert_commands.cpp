// dadeze convert: text from one code set or Unicode form to another, streamed through UCS-2.
//
// A code set is converted by the module, loaded with dlopen and driven through its exported ABI
// as a conversion framework drives it; the Unicode forms are decoded and encoded here. The input
// is read in fixed-size chunks and every buffer has a fixed size, so memory stays flat whatever
// the input size. The module's converters are driven through the counting entries
// (uconv_to_ucs / uconv_from_ucs): they hand back the substitutions of a call also when it stops
// early, and they take UCS-2 as uint16_t units in machine order, which is what the host holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/output_file.h"
#include "cli/unicode_forms.h"
#include "host/converter_probe.h"
#include "host/host_loader.h"
#include "host/modifier_check.h"
#include "host/module_paths.h"
#include "host/name_index.h"
#include "host/regular_file.h"
#include "host/search_path.h"
#include "host/table_file_element.h"
#include "table_builder/hex_text.h"
#include "table_builder/table_type_names.h"
#include "tables/table_format.h"

namespace dadeze::cli {

namespace {

constexpr const char *CONVERT_USAGE =
    "usage: dadeze convert -f FROM -t TO [OPTIONS] [FILE...]\n"
    "\n"
    "Converts each FILE (standard input when there is none, or for \"-\") from FROM to TO and\n"
    "writes the result to standard output or OUTPUT. Each file is converted on its own, like\n"
    "iconv does: a character or shift sequence may not run across files, and stateful output is\n"
    "closed at the end of each file.\n"
    "\n"
    "FROM and TO are code-set names, each optionally followed by \"@\" and comma-separated\n"
    "modifiers (map=irv|none, sub=no|to-ucs|from-ucs|yes, subchar=TEXT or \\xHH..., path=yes|no,\n"
    "tilde=yes|no, all=yes|no), or one of the Unicode forms that dadeze handles itself: UTF-8,\n"
    "UTF-16 (a byte-order mark is read and written), UTF-16LE, UTF-16BE, UCS-2, UCS-2LE,\n"
    "UCS-2BE. UTF-16 and UCS-2 without LE/BE use the machine's byte order. The text passes\n"
    "through UCS-2: from a code set to another it takes two converters, and characters beyond\n"
    "U+FFFF in Unicode input cannot be converted. The endian modifier does not apply here: pick\n"
    "the byte order with the Unicode form.\n"
    "\n"
    "Tables are searched along LOCPATH, then in the default directory " DADEZE_DEFAULT_TABLE_DIR
    ". When LOCPATH\n"
    "is not set, dadeze sets it to the tables bundled with its installation (or its build tree).\n"
    "\n"
    "options:\n"
    "  -f, --from FROM        the input's code set or Unicode form (required)\n"
    "  -t, --to TO            the output's code set or Unicode form (required)\n"
    "  -o, --output OUTPUT    write to OUTPUT instead of standard output; OUTPUT may not be one\n"
    "                         of the input files\n"
    "  -s, --substitute       substitute what cannot be converted instead of stopping. Input\n"
    "                         that cannot be read (invalid or unmappable bytes, a byte that starts\n"
    "                         no character, malformed Unicode, a character beyond U+FFFF) becomes\n"
    "                         U+FFFD into a Unicode form and the output table's substitution\n"
    "                         bytes into a code set; a redundant SO or SI is dropped; characters\n"
    "                         the output cannot take are substituted by its table (sub=from-ucs).\n"
    "                         A damaged character ends before a byte that cannot continue it, so\n"
    "                         the line feed or SI after it is kept. Each counts one substitution,\n"
    "                         reported on standard error. Only a character cut off at the very\n"
    "                         end of the input still stops. A sub= modifier given with a code set\n"
    "                         takes precedence.\n"
    "      --replacement TEXT substitute TEXT (for example '?') instead of the table's own\n"
    "                         substitution bytes; implies -s. TEXT is converted through TO and must\n"
    "                         fit the table's substitution bytes (one byte for a single-byte table,\n"
    "                         one character for a double-byte or stateful one). Input that cannot\n"
    "                         be read becomes TEXT as well, as -s says\n"
    "  -c                     drop what cannot be converted, input and output alike, instead of\n"
    "                         stopping (the same spans that -s substitutes); the number dropped\n"
    "                         is reported on standard error, and the exit status stays 0 (as\n"
    "                         iconv -c and uconv -c). A \"//IGNORE\" suffix on FROM or TO is -c;\n"
    "                         \"//TRANSLIT\" substitutes as -s (no transliteration is done)\n"
    "      --quiet            with -c, -s or --replacement: no count on standard error\n"
    "      --strip-bom        drop a byte-order mark (U+FEFF) at the start of each Unicode input\n"
    "                         file (UTF-16 always reads its mark; off by default, as in iconv)\n"
    "      --progress         show a progress bar on standard error\n"
    "      --no-progress      never show it (by default it appears for a long conversion when\n"
    "                         standard error is a terminal)\n"
    "      --buffer-size N    bytes read per chunk (default 1048576, at least 1); the conversion\n"
    "                         buffers hold at least 64 units or bytes\n"
    "  -h, --help             show this help\n"
    "\n"
    "Without -s the conversion stops at the first input it cannot convert, with a message that\n"
    "names the file, the byte offset and the bytes there; what was converted before stays\n"
    "written. OUTPUT is written under a temporary name beside it and renamed into place (a\n"
    "symbolic link is followed to its file); a FIFO or a character device such as /dev/null is\n"
    "written directly; a directory, block device or socket is refused. Neither OUTPUT nor a\n"
    "redirected standard output may be one of the input files. An input file that cannot be\n"
    "opened is reported and skipped; the others are converted.\n"
    "\n"
    "exit status:\n"
    "  0  every input converted (with -c or -s, also when something was dropped or substituted)\n"
    "  1  an input could not be opened or converted, or the output could not be written\n"
    "  2  usage error: unknown option, bad name or modifier, an ambiguous code-set name\n";

// Large reads and writes keep the system calls out of the time; the decoded batches stay small
// enough for the UCS-2 units to be read back from the cache by the output side.
constexpr size_t DEFAULT_BUFFER = size_t{1} << 20;
constexpr size_t BATCH_UNITS = size_t{1} << 15;
constexpr size_t MIN_CONVERSION_BUFFER = 64;  // one character of any table, with its shift bytes
constexpr size_t MAX_CARRY = 64;              // room for an incomplete character between chunks

// ---- options ----

struct code_set_choice {
    std::string text;  // as given
    std::optional<unicode_form> form;
    std::string name;       // code set: the table name
    std::string modifiers;  // code set: the text after "@", empty without one
    bool has_at = false;
    bool has_sub = false;  // a sub= item is among the modifiers
    bool has_subchar = false;
    bool ignore = false;    // an iconv "//IGNORE" suffix
    bool translit = false;  // an iconv "//TRANSLIT" suffix
};

struct convert_options {
    code_set_choice from, to;
    std::string output;
    std::vector<std::string> files;
    bool substitute = false;
    bool discard = false;  // -c
    bool quiet = false;
    bool strip_bom = false;
    std::optional<std::string> replacement;  // --replacement TEXT, as given
    int progress = -1;                       // -1 automatic, 0 off, 1 on
    size_t buffer_size = DEFAULT_BUFFER;
};

int usage_error(const std::string &message) {
    std::fprintf(stderr, "dadeze convert: %s\nTry 'dadeze convert --help'.\n", message.c_str());
    return 2;
}

// Splits and checks FROM or TO. Returns an error message, empty when fine.
// iconv's suffixes after "//": IGNORE and TRANSLIT, in any case, separated by "/" or ",". An
// empty suffix ("latin1//") is none. Returns an error message, empty when fine.
std::string parse_iconv_suffixes(const std::string &suffixes, code_set_choice *choice) {
    size_t start = 0;
    while (start <= suffixes.size()) {
        size_t end = suffixes.find_first_of("/,", start);
        if (end == std::string::npos) end = suffixes.size();
        std::string word = suffixes.substr(start, end - start);
        for (char &ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (word == "IGNORE") choice->ignore = true;
        else if (word == "TRANSLIT") choice->translit = true;
        else if (!word.empty())
            return "'" + choice->text + "': unknown suffix '//" + word + "' (dadeze knows //IGNORE and //TRANSLIT)";
        start = end + 1;
    }
    return {};
}

std::string parse_code_set_choice(const std::string &input, code_set_choice *choice) {
    choice->text = input;
    std::string text = input;
    if (const size_t slashes = text.find("//"); slashes != std::string::npos) {
        if (std::string problem = parse_iconv_suffixes(text.substr(slashes + 2), choice); !problem.empty())
            return problem;
        text.erase(slashes);
    }
    // A table file's path may hold "@" in its directories: modifiers follow the last "/".
    const size_t last_slash = text.rfind('/');
    size_t at = text.find('@', last_slash == std::string::npos ? 0 : last_slash);
    std::string base = text.substr(0, at);
    choice->has_at = at != std::string::npos;
    choice->modifiers = choice->has_at ? text.substr(at + 1) : std::string();
    choice->form = find_unicode_form(base);
    if (choice->form) {
        if (choice->has_at) return "'" + text + "': modifiers apply to code sets, not to the Unicode forms";
        return {};
    }
    if (base.empty()) return "'" + text + "': no code-set name";
    choice->name = base;
    size_t start = 0;
    while (choice->has_at) {
        size_t comma = choice->modifiers.find(',', start);
        std::string item =
            choice->modifiers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::string key = item.substr(0, item.find('='));
        if (key == "endian")
            return "'" + text +
                   "': the endian modifier does not apply; choose the byte order with a "
                   "Unicode form (UCS-2LE, UCS-2BE, ...)";
        if (key == "sub") choice->has_sub = true;
        if (key == "subchar") choice->has_subchar = true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return {};
}

// The name handed to the module's init entry: the user's modifiers plus the substitution mode
// the tool asks for, unless the user chose one, and `extra` items (subchar= of --replacement).
std::string open_name(const code_set_choice &choice, const char *sub_mode, const std::string &extra = {}) {
    std::string items = choice.modifiers;
    auto add = [&](const std::string &item) { items += (items.empty() && !choice.has_at ? "" : ",") + item; };
    if (!choice.has_sub) add(std::string("sub=") + sub_mode);
    if (!extra.empty()) add(extra);
    return choice.name + "@" + items;
}

// The input's open name with substitution to UCS whatever the user's sub= item says, for the probe.
std::string substituting_name(const code_set_choice &choice) {
    std::string items;
    size_t start = 0;
    while (choice.has_at) {
        const size_t comma = choice.modifiers.find(',', start);
        const std::string item =
            choice.modifiers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.compare(0, 4, "sub=") != 0 && !item.empty()) items += item + ",";
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return choice.name + "@" + items + "sub=to-ucs";
}

bool parse_size(const std::string &text, size_t *out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v == 0 || v > (1ull << 30)) return false;
    *out = static_cast<size_t>(v);
    return true;
}

// 0 to go on, else the exit status (help printed, or usage error).
int parse_options(const arguments &args, convert_options *o) {
    std::optional<std::string> from, to;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (options_done || a == "-" || a.empty() || a[0] != '-') {
            o->files.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        if (a == "-h" || a == "--help") {
            std::fputs(CONVERT_USAGE, stdout);
            return -1;
        }
        if (a == "-s" || a == "--substitute") {
            o->substitute = true;
            continue;
        }
        if (a == "-c" || a == "--quiet" || a == "--strip-bom") {
            (a == "-c" ? o->discard : a == "--quiet" ? o->quiet : o->strip_bom) = true;
            continue;
        }
        if (a == "--progress" || a == "--no-progress") {
            o->progress = a == "--progress" ? 1 : 0;
            continue;
        }
        // Options with a value: "-f X", "-fX", "--from X", "--from=X".
        struct valued {
            const char *short_name;
            const char *long_name;
        };
        static constexpr valued valued_options[] = {{"-f", "--from"},
                                                    {"-t", "--to"},
                                                    {"-o", "--output"},
                                                    {nullptr, "--buffer-size"},
                                                    {nullptr, "--replacement"}};
        const valued *match = nullptr;
        std::optional<std::string> value;
        for (const valued &v : valued_options) {
            const std::string long_name = v.long_name;
            if (a == long_name || (v.short_name && a == v.short_name)) {
                match = &v;
            } else if (a.compare(0, long_name.size() + 1, long_name + "=") == 0) {
                match = &v;
                value = a.substr(long_name.size() + 1);
            } else if (v.short_name && a.size() > 2 && a.compare(0, 2, v.short_name) == 0) {
                match = &v;
                value = a.substr(2);
            }
            if (match) break;
        }
        if (!match) return usage_error("unknown option '" + a + "'");
        if (!value) {
            if (i + 1 == args.size()) return usage_error("option '" + a + "' needs a value");
            value = args[++i];
        }
        const std::string long_name = match->long_name;
        if (long_name == "--from") {
            from = *value;
        } else if (long_name == "--to") {
            to = *value;
        } else if (long_name == "--output") {
            if (value->empty()) return usage_error("empty output file name");
            o->output = *value;
        } else if (long_name == "--replacement") {
            if (value->empty()) return usage_error("--replacement needs a text, for example '?'");
            o->replacement = *value;
            o->substitute = true;
        } else if (!parse_size(*value, &o->buffer_size)) {
            return usage_error("--buffer-size needs a number of bytes from 1 to 1073741824, not '" + *value + "'");
        }
    }
    if (!from) return usage_error("missing -f FROM");
    if (!to) return usage_error("missing -t TO");
    std::string problem = parse_code_set_choice(*from, &o->from);
    if (problem.empty()) problem = parse_code_set_choice(*to, &o->to);
    if (!problem.empty()) return usage_error(problem);
    // iconv's //IGNORE is -c. No transliteration is done: //TRANSLIT substitutes, as -s does,
    // unless //IGNORE drops instead, and says so once.
    if (o->from.ignore || o->to.ignore) o->discard = true;
    if (o->from.translit || o->to.translit) {
        std::fprintf(stderr, "dadeze convert: //TRANSLIT: no transliteration is done; %s\n",
                     o->discard ? "what cannot be converted is dropped (//IGNORE, -c)"
                                : "what cannot be converted is substituted (as -s)");
        if (!o->discard) o->substitute = true;
    }
    if (o->discard && o->substitute) return usage_error("-c drops what -s or --replacement would substitute; give one");
    if (o->replacement && o->to.has_subchar)
        return usage_error("--replacement and a subchar= modifier on '" + o->to.text + "' both set the substitute");
    if (o->files.empty()) o->files.push_back("-");
    return 0;
}

// ---- the two sides of the conversion ----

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

step_status status_for(int error_number) {
    switch (error_number) {
    case 0: return step_status::ok;
    case E2BIG: return step_status::output_full;
    case EINVAL: return step_status::incomplete;
    default: return step_status::invalid;
    }
}

step_result module_decode(converter_handle *h, const unsigned char *in, size_t len, uint16_t *out, size_t room) {
    const unsigned char *p = in;
    size_t left = len;
    uint16_t *o = out;
    size_t out_left = room;
    int substitutions = 0;
    int rc = h->uconv_to_ucs(h, &p, &left, &o, &out_left, &substitutions);
    step_result r;
    r.consumed = len - left;
    r.produced = room - out_left;
    r.status = status_for(rc);
    r.substitutions = substitutions > 0 ? static_cast<size_t>(substitutions) : 0;
    r.error_number = rc;
    return r;
}

step_result decode_step(decoder *d, const unsigned char *in, size_t len, uint16_t *out, size_t room) {
    if (d->is_module) return module_decode(d->handle, in, len, out, room);
    return decode_unicode(&d->unicode, in, len, out, room);
}

step_result encode_step(encoder *e, const uint16_t *in, size_t len, unsigned char *out, size_t room) {
    if (!e->is_module) return encode_unicode(&e->unicode, in, len, out, room);
    const uint16_t *p = in;
    size_t left = len;
    unsigned char *o = out;
    size_t out_left = room;
    int substitutions = 0;
    int rc = e->handle->uconv_from_ucs(e->handle, &p, &left, &o, &out_left, &substitutions);
    step_result r;
    r.consumed = len - left;
    r.produced = room - out_left;
    r.status = rc == EILSEQ ? step_status::unmappable : status_for(rc);
    r.substitutions = substitutions > 0 ? static_cast<size_t>(substitutions) : 0;
    r.error_number = rc;
    return r;
}

// Closes the output's shift state (the module writes the closing SI). Bytes produced, or -1.
long encoder_flush(encoder *e, unsigned char *out, size_t room) {
    if (!e->is_module) {
        reset_encoder(&e->unicode);
        return 0;
    }
    unsigned char *o = out;
    size_t out_left = room;
    int substitutions = 0;
    if (e->handle->uconv_from_ucs(e->handle, nullptr, nullptr, &o, &out_left, &substitutions) != 0) return -1;
    return static_cast<long>(room - out_left);
}

// Returns the input side to its initial state for the next file.
void decoder_reset(decoder *d) {
    if (!d->is_module) {
        reset_decoder(&d->unicode);
        return;
    }
    uint16_t scratch[4];
    uint16_t *o = scratch;
    size_t out_left = 4;
    int substitutions = 0;
    d->handle->uconv_to_ucs(d->handle, nullptr, nullptr, &o, &out_left, &substitutions);
}

// ---- output ----

struct output_sink {
    int fd = 1;
    std::string name = "standard output";
    std::vector<unsigned char> buffer;
    size_t used = 0;
    bool failed = false;
};

bool flush_sink(output_sink *s) {
    size_t done = 0;
    while (done < s->used) {
        ssize_t n = ::write(s->fd, s->buffer.data() + done, s->used - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "dadeze convert: cannot write %s: %s\n", s->name.c_str(), std::strerror(errno));
            s->failed = true;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    s->used = 0;
    return true;
}

// ---- progress ----

struct progress_bar {
    bool enabled = false;
    bool automatic = false;  // appears only once the conversion has taken a while
    bool shown = false;
    uint64_t total = 0;  // 0 when unknown
    uint64_t done = 0;
    std::chrono::steady_clock::time_point start, last;
};

void draw_progress(progress_bar *p, bool final) {
    if (!p->enabled) return;
    auto now = std::chrono::steady_clock::now();
    if (!final) {
        if (p->automatic && !p->shown && now - p->start < std::chrono::seconds(1)) return;
        if (p->shown && now - p->last < std::chrono::milliseconds(100)) return;
    } else if (!p->shown) {
        return;
    }
    p->last = now;
    p->shown = true;
    const double mib = static_cast<double>(p->done) / (1024.0 * 1024.0);
    if (p->total > 0) {
        const unsigned percent = static_cast<unsigned>(std::min<uint64_t>(100, p->done * 100 / p->total));
        char bar[31];
        for (unsigned i = 0; i < 30; ++i) bar[i] = i < percent * 30 / 100 ? '#' : '.';
        bar[30] = '\0';
        std::fprintf(stderr, "\r[%s] %3u%% %.1f of %.1f MiB", bar, percent, mib,
                     static_cast<double>(p->total) / (1024.0 * 1024.0));
    } else {
        std::fprintf(stderr, "\r%.1f MiB", mib);
    }
    if (final) std::fputs("\n", stderr);
    std::fflush(stderr);
}

// ---- one conversion ----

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
};

std::string side_name(const code_set_choice &s) { return s.form ? s.text.substr(0, s.text.find("//")) : s.name; }

// Input offset (within the batch) of the character that gave unit k of a batch decoded from
// `bytes`, found by decoding the batch again from the state it started in. For a module decoder
// that state cannot be read; a fresh converter is tried as it opens and after a shift-out, and the
// one that reproduces the batch's units is taken. nullopt when neither does.
std::optional<size_t> unit_offset(converter_pair *c, const unicode_decoder &state_before, const unsigned char *bytes,
                                  size_t length, const uint16_t *units, size_t k) {
    if (k == 0) return 0;
    std::vector<uint16_t> again(k);
    if (!c->in.is_module) {
        unicode_decoder copy = state_before;
        step_result r = decode_unicode(&copy, bytes, length, again.data(), k);
        return r.consumed;
    }
    for (int shifted = 0; shifted < (c->input_type == TABLE_SOSI ? 2 : 1); ++shifted) {
        int error_number = 0;
        converter_handle *h =
            host::open_converter(c->session->module, c->in.init_name.c_str(), c->in.table_name.c_str(), &error_number);
        if (h == nullptr) return std::nullopt;
        if (shifted) host::set_to_ucs_shift_mode(h, 1);
        std::optional<size_t> found;
        {
            step_result r = module_decode(h, bytes, length, again.data(), k);
            if (r.produced == k && std::memcmp(again.data(), units, k * 2) == 0) found = r.consumed;
        }
        host::close_converter(c->session->module, h);
        if (found) return found;
    }
    return std::nullopt;
}

struct input_source {
    int fd = 0;
    std::string name;
};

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
    const input_source &src;
    output_sink *sink;
    progress_bar *progress;
    const convert_options &o = *c->options;
    const size_t chunk = o.buffer_size;
    const size_t ucs_room = std::max(std::min(chunk, BATCH_UNITS), MIN_CONVERSION_BUFFER);
    std::vector<unsigned char> in = std::vector<unsigned char>(chunk + MAX_CARRY);
    std::vector<uint16_t> ucs = std::vector<uint16_t>(ucs_room);
    uint64_t chunk_base = 0;  // file offset of in[0]
    size_t have = 0;          // bytes in `in`
    size_t pos = 0;           // start of the batch being converted
    bool eof = false;
    // --strip-bom: the file's first character is still to come. UTF-16 reads its mark itself.
    bool at_text_start = o.strip_bom && o.from.form && *o.from.form != unicode_form::utf16;
    // The batch being encoded: the decoder's state before it and what it consumed, to find the
    // input offset of a unit the output side refuses.
    unicode_decoder state_before{};
    size_t batch_consumed = 0;

    // `exact` false: the offset is where the text holding the character starts.
    bool fail_at(uint64_t offset, const std::string &what, bool exact = true, const std::string &bytes = {}) {
        std::fprintf(stderr, "dadeze convert: %s: %s %s byte offset %llu%s\n", src.name.c_str(), what.c_str(),
                     exact ? "at" : "in the text from", static_cast<unsigned long long>(offset), bytes.c_str());
        return false;
    }

    // Appends the next chunk of the file to `in`; eof when there is none.
    bool read_chunk() {
        ssize_t n;
        do {
            n = ::read(src.fd, in.data() + have, chunk);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            std::fprintf(stderr, "dadeze convert: cannot read %s: %s\n", src.name.c_str(), std::strerror(errno));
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
        std::optional<size_t> at = unit_offset(c, state_before, in.data() + pos, batch_consumed, ucs.data(), k);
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
                step_result one = encode_step(&c->out, units + k, 1, sink->buffer.data(), sink->buffer.size());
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
                std::fprintf(stderr, "dadeze convert: %s: the replacement text cannot be written\n", src.name.c_str());
                return false;
            }
            return fail_encoding(e, units, k);
        }
        return true;
    }

    // The input side stopped at `pos` on input it refuses (or on an error): -c and --replacement
    // go on past it (*handled), else the stop is reported. false after a failure.
    bool handle_refused_input(const step_result &d, bool *handled) {
        *handled = false;
        const bool refused = d.status == step_status::unmappable ||
                             (d.status == step_status::invalid && (!c->in.is_module || d.error_number == EILSEQ));
        const host::refused_input span = refused ? refused_span(c, in.data() + pos, have - pos, d.status)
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
                    !encode_units(c->replacement_units.data(), 0, c->replacement_units.size(), false))
                    return false;
            }
            at_text_start = false;
            pos += length;
            *handled = true;
            return true;
        }
        flush_sink(sink);
        const std::string bytes = length > 0 ? shown_bytes(in.data() + pos, length) : std::string();
        if (span.kind == host::refusal::shift_byte)
            return fail_at(chunk_base + pos,
                           std::string(in[pos] == 0x0E ? "SO in double-byte mode" : "SI in single-byte mode") + " of " +
                               side_name(o.from) + " (-s drops it)",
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
            step_result d = decode_step(&c->in, in.data() + pos, offered, ucs.data(), ucs_room);
            c->substitutions += d.substitutions;
            batch_consumed = d.consumed;
            size_t first_unit = 0;
            if (at_text_start && d.produced > 0) {
                at_text_start = false;
                if (ucs[0] == 0xFEFF) first_unit = 1;
            }
            if (!encode_units(ucs.data(), first_unit, d.produced, true)) return false;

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
        if (rest > 0 && eof) {
            flush_sink(sink);
            return fail_at(chunk_base + pos, "incomplete character or shift sequence at end of input", true,
                           shown_bytes(in.data() + pos, rest));
        }
        if (rest > MAX_CARRY) {
            flush_sink(sink);
            return fail_at(chunk_base + pos,
                           "cannot convert: character longer than " + std::to_string(MAX_CARRY) + " bytes");
        }
        std::memmove(in.data(), in.data() + pos, rest);
        chunk_base += pos;
        have = rest;
        return true;
    }

    // Closes the output's shift state and returns the input side to its initial state.
    bool finish() {
        if (sink->buffer.size() - sink->used < MIN_CONVERSION_BUFFER && !flush_sink(sink)) return false;
        long closing = encoder_flush(&c->out, sink->buffer.data() + sink->used, sink->buffer.size() - sink->used);
        if (closing < 0) {
            std::fprintf(stderr, "dadeze convert: %s: cannot close the shift state of %s: %s\n", src.name.c_str(),
                         side_name(o.to).c_str(), std::strerror(errno));
            return false;
        }
        sink->used += static_cast<size_t>(closing);
        decoder_reset(&c->in);
        return true;
    }
};

// Converts one file. true on success; false after printing why.
bool convert_file(converter_pair *c, const input_source &src, output_sink *sink, progress_bar *progress) {
    file_conversion f{c, src, sink, progress};
    while (!f.eof) {
        if (!f.read_chunk() || !f.convert_chunk() || !f.carry_rest()) return false;
    }
    return f.finish();
}

// ---- opening ----

bool ensure_module(module_session *session) {
    if (session->loaded) return true;
    std::string error;
    if (!host::load_bundled_module(&session->module, &error)) {
        std::fprintf(stderr, "dadeze convert: %s\n", error.c_str());
        return false;
    }
    session->loaded = true;
    return true;
}

// Why a table that opens without substitution cannot substitute, from its default bytes.
std::string substitution_problem(const std::string &path) {
    std::vector<unsigned char> image;
    std::string reason;
    bool refused = false;
    if (path.empty() || !host::read_table_image(path, &image, &reason, &refused)) return "its file cannot be read";
    const unsigned char *field = default_subchar(image.data());
    const size_t length = strnlen(reinterpret_cast<const char *>(field), DEFAULT_SUBCHAR_FIELD);
    if (length == DEFAULT_SUBCHAR_FIELD) return "its default substitution bytes have no end within their 32 bytes";
    if (length > 0) return "its default substitution bytes are not usable";
    return "it names none, and U+001A, from which they are then derived, has no mapping";
}

// Explains a failed open: bad modifiers, a table missing along the search path, or a table that
// is there but unusable.
void explain_open_failure(module_session *session, const code_set_choice &choice, const char *from_name,
                          int error_number) {
    const char *role = from_name ? "input" : "output";
    if (error_number == E2BIG) {
        std::fprintf(stderr, "dadeze convert: %s code set '%s': name too long\n", role, choice.name.c_str());
        return;
    }
    if (error_number == ENOMEM) {
        std::fprintf(stderr, "dadeze convert: %s code set '%s': out of memory\n", role, choice.name.c_str());
        return;
    }
    int plain_error = 0;
    const std::string plain = choice.name + "@sub=no";
    converter_handle *h = host::open_converter(session->module, plain.c_str(), from_name, &plain_error);
    if (h != nullptr) {
        host::close_converter(session->module, h);
        // The user's modifiers with substitution from UCS off: when they open, what failed is the
        // substitution, whether the user or the tool asked for it.
        bool modifiers_valid = !choice.has_at;
        if (choice.has_at && !choice.has_sub && !choice.has_subchar) {
            const std::string without = choice.name + "@" + choice.modifiers + ",sub=no";
            if (converter_handle *m = host::open_converter(session->module, without.c_str(), from_name, &plain_error)) {
                host::close_converter(session->module, m);
                modifiers_valid = true;
            }
        }
        if (!modifiers_valid) {
            std::string which = host::refused_modifier(session->module, choice.name, choice.modifiers, from_name);
            if (which.empty())
                which = "the modifiers '@" + choice.modifiers +
                        "' are not valid together for this table (substitution bytes the table cannot use)";
            std::fprintf(stderr, "dadeze convert: %s code set '%s': %s\n", role, choice.name.c_str(), which.c_str());
            return;
        }
        std::fprintf(stderr,
                     "dadeze convert: %s code set '%s': the table has no substitution bytes it can use (%s), so "
                     "it cannot substitute; give it some with --replacement TEXT or subchar=\\xHH, or drop "
                     "what cannot be converted with -c\n",
                     role, choice.name.c_str(), substitution_problem(host::locate_table(choice.name)).c_str());
        return;
    }
    std::string path = host::locate_table(choice.name);
    if (!path.empty()) {
        std::string reason;
        std::optional<unsigned> type = host::table_file_type(path, &reason);
        std::fprintf(stderr, "dadeze convert: %s code set '%s': the table %s cannot be used: %s\n", role,
                     choice.name.c_str(), path.c_str(), type ? std::strerror(error_number) : reason.c_str());
        return;
    }
    std::string searched;
    for (const std::string &e : host::search_elements())
        searched += (searched.empty() ? "" : ", ") + host::table_directory(e);
    std::fprintf(stderr,
                 "dadeze convert: %s code set '%s': no such table or alias along the search path (%s; a table "
                 "is a file DIR/zoruconvTab/NAME for each DIR of the ';'-separated LOCPATH, then the default "
                 "directory, or give the table file's path); 'dadeze list' shows the tables there\n",
                 role, choice.name.c_str(), searched.c_str());
}

// The subchar= item that makes the output converter write TEXT, or false with a message (exit 2).
// TEXT goes through the output table like any text, without substitution; a stateful table's
// shift bytes around one double-byte character are dropped, as the module does for its own.
bool replacement_modifier(converter_pair *c, std::string *item) {
    const convert_options &o = *c->options;
    const std::string what = "--replacement '" + *o.replacement + "'";
    const std::string plain = o.to.name + "@sub=no";
    int error_number = 0;
    converter_handle *h = host::open_converter(c->session->module, plain.c_str(), nullptr, &error_number);
    if (h == nullptr) {
        explain_open_failure(c->session, o.to, nullptr, error_number);
        return false;
    }
    unsigned char out[64];
    const uint16_t *in = c->replacement_units.data();
    size_t in_left = c->replacement_units.size();
    unsigned char *o_ptr = out;
    size_t out_left = sizeof out;
    int substitutions = 0;
    int rc = h->uconv_from_ucs(h, &in, &in_left, &o_ptr, &out_left, &substitutions);
    if (rc == 0) rc = h->uconv_from_ucs(h, nullptr, nullptr, &o_ptr, &out_left, &substitutions);
    host::close_converter(c->session->module, h);
    if (rc != 0) {
        std::fprintf(stderr, "dadeze convert: %s: %s\n", what.c_str(),
                     rc == EILSEQ ? ("some of it has no mapping in " + o.to.name).c_str()
                                  : ("cannot be converted to " + o.to.name + ": " + std::strerror(rc)).c_str());
        return false;
    }
    std::vector<unsigned char> bytes(out, o_ptr);
    std::string reason;
    const std::optional<unsigned> type = host::table_file_type(host::locate_table(o.to.name), &reason);
    size_t limit = type == TABLE_SBCS ? 1 : type == TABLE_MBCS ? 31 : 2;
    bool one_character = true;
    if (type == TABLE_SOSI && bytes.size() == 4 && bytes[0] == 0x0E && bytes[3] == 0x0F) {
        bytes = {bytes[1], bytes[2]};
    } else if (type == TABLE_SOSI) {
        one_character = bytes.size() == 1;
    }
    if (bytes.empty() || bytes.size() > limit || !one_character) {
        std::fprintf(stderr, "dadeze convert: %s: it is %s in %s, and a %s table takes a substitute of %s\n",
                     what.c_str(), ("the bytes " + build::hex_text(bytes, " ")).c_str(), o.to.name.c_str(),
                     type ? build::table_type_name(*type) : "such a",
                     type == TABLE_SBCS   ? "one byte"
                     : type == TABLE_MBCS ? "at most 31 bytes"
                     : type == TABLE_SOSI ? "one character"
                                          : "at most 2 bytes");
        return false;
    }
    *item = "subchar=" + build::escaped_bytes(bytes);
    return true;
}

// 0 when both sides are open, else the exit status after printing why.
int open_sides(converter_pair *c) {
    const convert_options &o = *c->options;
    if ((!o.from.form || !o.to.form) && !ensure_module(c->session)) return 1;
    c->tool_handles_input = o.discard || o.substitute;
    if (o.replacement) {
        unicode_decoder text;
        text.form = unicode_form::utf8;
        const auto *bytes = reinterpret_cast<const unsigned char *>(o.replacement->data());
        c->replacement_units.resize(o.replacement->size());
        step_result r = decode_unicode(&text, bytes, o.replacement->size(), c->replacement_units.data(),
                                       c->replacement_units.size());
        if (r.status != step_status::ok) {
            std::fprintf(stderr, "dadeze convert: --replacement '%s': not UTF-8 text of characters up to U+FFFF\n",
                         o.replacement->c_str());
            return 2;
        }
        c->replacement_units.resize(r.produced);
    }
    if (o.from.form) {
        c->in.unicode.form = *o.from.form;
        c->in.unicode.substitute = o.substitute && !c->tool_handles_input;
        reset_decoder(&c->in.unicode);
    } else {
        c->in.is_module = true;
        c->in.init_name = open_name(o.from, "no");
        c->in.table_name = o.from.name;
        int error_number = 0;
        c->in.handle =
            host::open_converter(c->session->module, c->in.init_name.c_str(), c->in.table_name.c_str(), &error_number);
        if (c->in.handle == nullptr) {
            explain_open_failure(c->session, o.from, c->in.table_name.c_str(), error_number);
            return 1;
        }
        std::string reason;
        c->input_type = host::table_file_type(host::locate_table(o.from.name), &reason).value_or(0);
        const std::string probe_name = substituting_name(o.from);
        c->input_probe =
            host::open_converter(c->session->module, probe_name.c_str(), c->in.table_name.c_str(), &error_number);
    }
    if (o.to.form) {
        c->out.unicode.form = *o.to.form;
        c->out.unicode.substitute = o.substitute;
        reset_encoder(&c->out.unicode);
    } else {
        c->out.is_module = true;
        std::string subchar;
        if (o.replacement && !replacement_modifier(c, &subchar)) return 2;
        const std::string name = open_name(o.to, o.substitute ? "from-ucs" : "no", subchar);
        int error_number = 0;
        c->out.handle = host::open_converter(c->session->module, name.c_str(), nullptr, &error_number);
        if (c->out.handle == nullptr) {
            explain_open_failure(c->session, o.to, nullptr, error_number);
            return 1;
        }
    }
    if (o.substitute && !o.replacement) {
        c->replacement_units = {0xFFFD};
        if (c->out.is_module) {
            // A unit the output table cannot convert: its converter, which substitutes, writes the
            // table's own substitution bytes for it.
            const std::string strict = o.to.name + "@sub=no";
            int error_number = 0;
            if (converter_handle *h =
                    host::open_converter(c->session->module, strict.c_str(), nullptr, &error_number)) {
                c->replacement_units = {host::unconvertible_unit(h)};
                host::close_converter(c->session->module, h);
            }
            c->replacement_is_substitute = true;
        }
    }
    return 0;
}

void close_sides(converter_pair *c) {
    if (c->in.handle) host::close_converter(c->session->module, c->in.handle);
    if (c->input_probe) host::close_converter(c->session->module, c->input_probe);
    c->input_probe = nullptr;
    if (c->out.handle) host::close_converter(c->session->module, c->out.handle);
    c->in.handle = nullptr;
    c->out.handle = nullptr;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int run_conversion(const convert_options &o) {
    module_session session;
    converter_pair c;
    c.session = &session;
    c.options = &o;
    if (int opened = open_sides(&c); opened != 0) {
        close_sides(&c);
        if (session.loaded) host::unload_module(&session.module);
        return opened;
    }

    // Every input is opened before the output is touched, and none may be the output itself. One
    // that cannot be opened is reported and skipped, as iconv does; the exit status says so.
    std::vector<input_source> inputs;
    progress_bar progress;
    bool sizes_known = true;
    bool input_skipped = false;
    int status = 0;
    for (const std::string &f : o.files) {
        input_source src;
        if (f == "-") {
            src.fd = 0;
            src.name = "standard input";
        } else {
            src.name = f;
            src.fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
            if (src.fd < 0) {
                std::fprintf(stderr, "dadeze convert: cannot open %s: %s\n", f.c_str(), std::strerror(errno));
                input_skipped = true;
                continue;
            }
        }
        struct stat st {};
        if (::fstat(src.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "dadeze convert: %s is a directory; skipped\n", src.name.c_str());
            if (src.fd > 2) ::close(src.fd);
            input_skipped = true;
            continue;
        }
        inputs.push_back(src);
        if (S_ISREG(st.st_mode)) {
            progress.total += static_cast<uint64_t>(st.st_size);
        } else {
            sizes_known = false;
        }
    }
    output_sink sink;
    sink.buffer.resize(std::max(o.buffer_size, MIN_CONVERSION_BUFFER));
    // Writing onto an input would read back its own output without end (convert FILE >> FILE).
    // Checked before anything is read; standard output only when it is a regular file, since a
    // terminal or pipe may well be an input too.
    struct stat out_st {};
    const bool output_known =
        o.output.empty() ? ::fstat(1, &out_st) == 0 && S_ISREG(out_st.st_mode) : ::stat(o.output.c_str(), &out_st) == 0;
    for (const input_source &src : inputs) {
        struct stat in_st {};
        if (status != 0 || !output_known) break;
        if (::fstat(src.fd, &in_st) == 0 && same_file(in_st, out_st)) {
            if (o.output.empty())
                std::fprintf(stderr, "dadeze convert: standard output is the input %s; not converted\n",
                             src.name.c_str());
            else
                std::fprintf(stderr, "dadeze convert: the output %s is also the input %s\n", o.output.c_str(),
                             src.name.c_str());
            status = 1;
        }
    }
    if (inputs.empty()) status = 1;  // nothing left to convert: the output is not touched
    output_file out;
    if (status == 0 && !o.output.empty()) {
        std::string error;
        if (open_output_file(o.output, &out, &error)) {
            sink.fd = out.fd;
            sink.name = o.output;
        } else {
            std::fprintf(stderr, "dadeze convert: cannot open output %s\n", error.c_str());
            status = 1;
        }
    }
    if (!sizes_known) progress.total = 0;
    progress.enabled = o.progress == 1 || (o.progress == -1 && ::isatty(2));
    progress.automatic = o.progress == -1;
    progress.start = std::chrono::steady_clock::now();

    for (const input_source &src : inputs) {
        if (status != 0) break;
        if (!convert_file(&c, src, &sink, &progress)) status = 1;
    }
    draw_progress(&progress, true);
    if (status == 0 && !flush_sink(&sink)) status = 1;
    if (!o.output.empty() && out.fd >= 0) {
        // What was converted before a conversion error stays written; a failed write leaves the
        // output as it was.
        std::string error;
        if (sink.failed) {
            discard_output_file(&out);
        } else if (!commit_output_file(&out, &error)) {
            std::fprintf(stderr, "dadeze convert: %s\n", error.c_str());
            status = 1;
        }
    }
    for (const input_source &src : inputs) {
        if (src.fd > 2) ::close(src.fd);
    }
    if (o.substitute && !o.quiet)
        std::fprintf(stderr, "dadeze convert: %zu substitution%s\n", c.substitutions, c.substitutions == 1 ? "" : "s");
    if (o.discard && !o.quiet)
        std::fprintf(stderr, "dadeze convert: %zu character%s dropped that could not be converted\n", c.dropped,
                     c.dropped == 1 ? "" : "s");
    close_sides(&c);
    if (session.loaded) host::unload_module(&session.module);
    return input_skipped ? 1 : status;
}

// Replaces the code-set name by the exact name of the table it means (see host/name_index.h).
// 0, or 2 after listing the candidates of an ambiguous name. An unknown name stays as typed: the
// open fails and says where it looked.
int resolve_table_name(code_set_choice *choice) {
    if (choice->form) return 0;
    if (host::names_table_file(choice->name)) {
        std::string error;
        if (!host::expose_table_file(choice->name, &choice->name, &error)) {
            std::fprintf(stderr, "dadeze convert: table file %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    host::name_resolution r = host::resolve_code_set_name(choice->name);
    if (r.match == host::name_match::exact || r.match == host::name_match::folded) {
        choice->name = r.name;
        return 0;
    }
    if (r.match == host::name_match::ambiguous) {
        std::string candidates;
        for (const host::known_name &k : r.entries)
            candidates += "\n  " + k.name + "  (" + host::table_directory(k.element) + "/" + k.table + ")";
        std::fprintf(stderr,
                     "dadeze convert: the code-set name '%s' could mean several tables:%s\n"
                     "Give one of these names exactly.\n",
                     choice->name.c_str(), candidates.c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int convert_command(const arguments &args) {
    convert_options options;
    int rc = parse_options(args, &options);
    if (rc < 0) return 0;
    if (rc > 0) return rc;
    if (!options.from.form || !options.to.form) {
        host::point_locpath_at_bundled_tables();
        if ((rc = resolve_table_name(&options.from)) != 0 || (rc = resolve_table_name(&options.to)) != 0) {
            host::remove_table_file_elements();
            return rc;
        }
    }
    rc = run_conversion(options);
    host::remove_table_file_elements();
    return rc;
}

}  // namespace dadeze::cli

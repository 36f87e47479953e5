// dadeze convert: the steps of both sides, and opening them.
#include "cli/convert_sides.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/hex_text.h"
#include "common/table_type_names.h"
#include "host/converter_probe.h"
#include "host/line_ends.h"
#include "host/modifier_check.h"
#include "host/module_paths.h"
#include "host/search_path.h"
#include "host/table_file.h"
#include "tables/table_format.h"

namespace dadeze::cli {

namespace {

// Maps the error number a module call returns to a step status. EILSEQ falls to `invalid`, which
// suits input bytes; encode_step tests for it first, because there it means a character without a
// mapping.
step_status status_for(int error_number) {
    switch (error_number) {
    case 0: return step_status::ok;
    case E2BIG: return step_status::output_full;
    case EINVAL: return step_status::incomplete;
    default: return step_status::invalid;
    }
}

bool ensure_module(module_session *session) {
    // The module is loaded once a session, and only when a side needs it: a conversion between two
    // Unicode forms never gets here.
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
    // The bytes end at the first zero, and strnlen stops at the end of the field when there is
    // none. A length of 32 thus means no end was found, 1 to 31 that bytes are there but did not
    // serve, and 0 that the table names none.
    const size_t length = strnlen(reinterpret_cast<const char *>(field), DEFAULT_SUBCHAR_FIELD);
    if (length == DEFAULT_SUBCHAR_FIELD) return "its default substitution bytes have no end within their 32 bytes";
    if (length > 0) return "its default substitution bytes are not usable";
    return "it names none, and U+001A, from which they are then derived, has no mapping";
}

// Explains a failed open: bad modifiers, a table missing along the search path, or a table that
// is there but unusable.
void explain_open_failure(module_session *session, const code_set_choice &choice, const char *from_name,
                          int error_number) {
    // A null `from_name` marks the output side, as in the call that opens it.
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
    // Tries the table again by its bare name with substitution off. If that opens, the fault lies
    // in the modifiers or the substitution; if not, the search path and the file itself are
    // examined further down.
    const std::string plain = choice.name + "@sub=no";
    converter_handle *h = host::open_converter(session->module, plain.c_str(), from_name, &plain_error);
    if (h != nullptr) {
        host::close_converter(session->module, h);
        // The user's modifiers with substitution from UCS off: when they open, what failed is the
        // substitution, whether the user or the tool asked for it.
        bool modifiers_valid = !choice.has_at;
        // Modifiers that already name sub or subchar skip this trial, since an added sub=no would
        // contradict them; they count as not valid and go to refused_modifier.
        if (choice.has_at && !choice.has_sub && !choice.has_subchar) {
            const std::string without = choice.name + "@" + choice.modifiers + ",sub=no";
            if (converter_handle *m = host::open_converter(session->module, without.c_str(), from_name, &plain_error)) {
                host::close_converter(session->module, m);
                modifiers_valid = true;
            }
        }
        if (!modifiers_valid) {
            // An empty answer means no single modifier was singled out, so the message blames the
            // combination.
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
        // Without a type, `reason` tells what is wrong with the file. With one, the file could be
        // recognised, and the error number of the failed open is what is left to report.
        std::optional<unsigned> type = host::table_file_type(path, &reason);
        std::fprintf(stderr, "dadeze convert: %s code set '%s': the table %s cannot be used: %s\n", role,
                     choice.name.c_str(), path.c_str(), type ? std::strerror(error_number) : reason.c_str());
        return;
    }
    const std::string searched = host::searched_directories();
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
    // Needs `replacement_units` filled and the module loaded, but not the output converter:
    // open_sides opens that one afterwards, with this item as part of its name.
    const convert_options &o = *c->options;
    const std::string what = "--replacement '" + *o.replacement + "'";
    // With substitution on, a character without a mapping could turn into the table's own
    // substitute and pass for the text asked for; with it off, the call reports EILSEQ.
    const std::string plain = o.to.name + "@sub=no";
    int error_number = 0;
    converter_handle *h = host::open_converter(c->session->module, plain.c_str(), nullptr, &error_number);
    if (h == nullptr) {
        explain_open_failure(c->session, o.to, nullptr, error_number);
        return false;
    }
    // Room for the longest form any text takes: 32 bytes a character, and a closing SI.
    std::vector<unsigned char> out(32 * c->replacement_units.size() + 8);
    const uint16_t *in = c->replacement_units.data();
    size_t in_left = c->replacement_units.size();
    unsigned char *o_ptr = out.data();
    size_t out_left = out.size();
    int substitutions = 0;
    int rc = h->uconv_from_ucs(h, &in, &in_left, &o_ptr, &out_left, &substitutions);
    // Null input closes the shift state, so the SI of a stateful table lands in `out` as well; the
    // four-byte test further down relies on it.
    if (rc == 0) rc = h->uconv_from_ucs(h, nullptr, nullptr, &o_ptr, &out_left, &substitutions);
    host::close_converter(c->session->module, h);
    if (rc != 0) {
        std::fprintf(stderr, "dadeze convert: %s: %s\n", what.c_str(),
                     rc == EILSEQ ? ("some of it has no mapping in " + o.to.name).c_str()
                                  : ("cannot be converted to " + o.to.name + ": " + std::strerror(rc)).c_str());
        return false;
    }
    std::vector<unsigned char> bytes(out.data(), o_ptr);
    std::string reason;
    const std::optional<unsigned> type = host::table_file_type(host::locate_table(o.to.name), &reason);
    // An empty `type` equals none of the constants, so a table whose type could not be read gets
    // the limit of 2.
    size_t limit = type == TABLE_SBCS ? 1 : type == TABLE_MBCS ? 31 : 2;
    bool one_character = true;
    // One double-byte character comes out in this shape: 0E 42 C1 0F is reduced to 42 C1. Two of
    // them make six bytes and fall to the next branch, which accepts a single byte only.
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

}  // namespace

step_result module_decode(converter_handle *h, const unsigned char *in, size_t len, uint16_t *out, size_t room) {
    const unsigned char *p = in;
    size_t left = len;
    uint16_t *o = out;
    size_t out_left = room;
    int substitutions = 0;
    // The call moves the pointers and lowers the counts as it goes, so progress is worked out from
    // what is left: `len` 10 with 3 left gives 7 consumed, also when the call stopped on an error.
    int rc = h->uconv_to_ucs(h, &p, &left, &o, &out_left, &substitutions);
    step_result r;
    r.consumed = len - left;
    r.produced = room - out_left;
    r.status = status_for(rc);
    r.substitutions = substitutions > 0 ? static_cast<size_t>(substitutions) : 0;
    // Kept beside the status because status_for folds different errors into `invalid`.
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
    // EILSEQ has to be picked out before status_for, which would make it `invalid`; the -c branch
    // of encode_line looks for `unmappable`.
    r.status = rc == EILSEQ ? step_status::unmappable : status_for(rc);
    r.substitutions = substitutions > 0 ? static_cast<size_t>(substitutions) : 0;
    r.error_number = rc;
    return r;
}

// Closes the output's shift state (the module writes the closing SI). Bytes produced, or -1.
long encoder_flush(encoder *e, unsigned char *out, size_t room) {
    // A Unicode form adds no closing bytes; its encoder is only put back to its starting state.
    if (!e->is_module) {
        reset_encoder(&e->unicode);
        return 0;
    }
    unsigned char *o = out;
    size_t out_left = room;
    int substitutions = 0;
    // Null input asks the module to return to the initial state and write the bytes that takes.
    // They belong right after the encoded text, which is where encode_line appends them.
    if (e->handle->uconv_from_ucs(e->handle, nullptr, nullptr, &o, &out_left, &substitutions) != 0) return -1;
    return static_cast<long>(room - out_left);
}

// Returns the input side to its initial state for the next file.
void decoder_reset(decoder *d) {
    if (!d->is_module) {
        reset_decoder(&d->unicode);
        return;
    }
    // The reset call still takes an output pointer and count; whatever lands in these four units
    // is thrown away.
    uint16_t scratch[4];
    uint16_t *o = scratch;
    size_t out_left = 4;
    int substitutions = 0;
    d->handle->uconv_to_ucs(d->handle, nullptr, nullptr, &o, &out_left, &substitutions);
}

// 0 when both sides are open, else the exit status after printing why.
int open_sides(converter_pair *c) {
    const convert_options &o = *c->options;
    if ((!o.from.form || !o.to.form) && !ensure_module(c->session)) return 1;
    // Checked before either side is opened, so a ,swaplfnl that does not apply returns with no
    // converter to close.
    for (const code_set_choice *side : {&o.from, &o.to}) {
        if (side->swap_line_ends && !host::table_file_swaps_line_ends(host::locate_table(side->name))) {
            std::fprintf(stderr,
                         "dadeze convert: '%s': ,swaplfnl applies to tables that map 0x15 to U+0085 and 0x25 to "
                         "U+000A both ways, and %s does not\n",
                         side->text.c_str(), side->name.c_str());
            return 2;
        }
    }
    c->swap_in = o.from.swap_line_ends;
    c->swap_out = o.to.swap_line_ends;
    c->tool_handles_input = o.discard || o.substitute;
    if (o.replacement) {
        unicode_decoder text;
        text.form = unicode_form::utf8;
        const auto *bytes = reinterpret_cast<const unsigned char *>(o.replacement->data());
        // UTF-8 takes at least one byte a character, and only characters up to U+FFFF, one unit
        // each, are accepted, so the byte count is room enough. The three bytes of U+20AC give one
        // unit, and the later resize drops the two spare ones.
        c->replacement_units.resize(o.replacement->size());
        step_result r = decode_unicode(&text, bytes, o.replacement->size(), c->replacement_units.data(),
                                       c->replacement_units.size());
        // Text that breaks off within a character is refused too, since only `ok` passes.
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
        // 0 stands for a type that could not be read; the conversion goes on, as the table itself
        // has opened.
        c->input_type = host::table_file_type(host::locate_table(o.from.name), &reason).value_or(0);
        const std::string probe_name = substituting_name(o.from);
        // A probe that does not open is no error here: the handle stays null, and close_sides
        // skips it.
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
        // Runs before the output is opened because `subchar` goes into the name it is opened with.
        // Without --replacement it stays empty.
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
        // U+FFFD also remains the choice for an output table when the strict converter below does
        // not open.
        c->replacement_units = {0xFFFD};
        if (c->out.is_module) {
            // A unit the output table cannot convert: its converter, which substitutes, writes the
            // table's own substitution bytes for it.
            const std::string strict = o.to.name + "@sub=no";
            // The output converter was opened to substitute, so the search for a unit without a
            // mapping uses a separate one with substitution off, closed as soon as the unit is
            // known.
            int error_number = 0;
            if (converter_handle *h =
                    host::open_converter(c->session->module, strict.c_str(), nullptr, &error_number)) {
                c->replacement_units = {host::unconvertible_unit(h)};
                host::close_converter(c->session->module, h);
            }
            // The output encoder substitutes once more for each such unit; with this flag
            // encode_line takes those units out of its own count, so refused input is counted
            // once.
            c->replacement_is_substitute = true;
        }
    }
    return 0;
}

void close_sides(converter_pair *c) {
    // Handles that were never opened are null, so this also works after open_sides gave up
    // halfway. They are set to null afterwards, and a second call closes nothing. The module
    // itself stays loaded in the session.
    if (c->in.handle) host::close_converter(c->session->module, c->in.handle);
    if (c->input_probe) host::close_converter(c->session->module, c->input_probe);
    c->input_probe = nullptr;
    if (c->out.handle) host::close_converter(c->session->module, c->out.handle);
    c->in.handle = nullptr;
    c->out.handle = nullptr;
}

}  // namespace dadeze::cli

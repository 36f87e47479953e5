// dadeze convert: text from one code set or Unicode form to another, streamed through UCS-2.
//
// A code set is converted by the module, loaded with dlopen and driven through its exported ABI
// as a conversion framework drives it; the Unicode forms are decoded and encoded here. The input
// is read in fixed-size chunks and every buffer has a fixed size, so memory stays flat whatever
// the input size. The module's converters are driven through the counting entries
// (uconv_to_ucs / uconv_from_ucs): they hand back the substitutions of a call also when it stops
// early, and they take UCS-2 as uint16_t units in machine order, which is what the host holds.
//
// The pieces: convert_options (the command line), convert_sides (the decoder and encoder and
// their opening), convert_stream (one file, chunk by chunk), convert_output (the output buffer
// and the progress bar). Here: the files, the output, and the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/convert_jobs.h"
#include "cli/convert_options.h"
#include "cli/convert_output.h"
#include "cli/convert_records.h"
#include "cli/convert_sides.h"
#include "cli/convert_stream.h"
#include "cli/output_file.h"
#include "host/module_paths.h"
#include "host/name_index.h"
#include "host/search_path.h"
#include "host/table_file_element.h"

namespace dadeze::cli {

namespace {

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

    if (status == 0 && o.records_out && (c.lines = start_line_records(&c, &sink)) == nullptr) status = 1;
    // --jobs: a large file that can be cut is converted in pieces on as many workers.
    const unsigned jobs = o.jobs != 0 ? o.jobs : available_cores();
    std::unique_ptr<piece_converter> pieces;
    if (jobs > 1) pieces = std::make_unique<piece_converter>(&c, jobs);
    bool said_one_piece = false;
    for (const input_source &src : inputs) {
        if (status != 0) break;
        if (c.lines != nullptr) name_line_source(c.lines, src.name);
        std::string why;
        const piece_result cut = pieces ? pieces->convert(src, &sink, &progress, &why) : piece_result::not_cut;
        if (cut == piece_result::not_cut && pieces && o.jobs_given && !said_one_piece) {
            std::fprintf(stderr, "dadeze convert: --jobs %u: %s is converted in one piece (%s)\n", jobs,
                         src.name.c_str(), why.c_str());
            said_one_piece = true;
        }
        const bool converted = cut != piece_result::not_cut ? cut == piece_result::converted
                               : o.records_in               ? convert_record_file(&c, src, &sink, &progress)
                                                            : convert_file(&c, src, &sink, &progress);
        if (!converted) status = 1;
    }
    pieces.reset();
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
    if (c.shift_runs_closed > 0)
        std::fprintf(stderr, "dadeze convert: %zu record%s ended in double-byte mode; closed\n", c.shift_runs_closed,
                     c.shift_runs_closed == 1 ? "" : "s");
    if (c.lines != nullptr && lines_cut(c.lines) > 0)
        std::fprintf(stderr, "dadeze convert: %zu line%s cut to fit %s record\n", lines_cut(c.lines),
                     lines_cut(c.lines) == 1 ? "" : "s", lines_cut(c.lines) == 1 ? "its" : "their");
    if (c.lines != nullptr) end_line_records(c.lines);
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

// compile, dump and info: the table compiler and table inspection.
//
// compile runs the one compile pipeline (table_sources/compile.h: reader, checks with file and
// line, builder, load checks), then a writer that puts the image beside the output under a
// temporary name and renames it (cli/output_file.h), so that no half-written table is ever found
// at the output path.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/output_file.h"
#include "common/hex_text.h"
#include "common/table_type_names.h"
#include "engines/derived_tables.h"
#include "host/module_paths.h"
#include "host/name_index.h"
#include "host/search_path.h"
#include "host/table_file.h"
#include "table_builder/table_builder.h"
#include "table_builder/table_reader.h"
#include "table_sources/compile.h"
#include "table_sources/source_model.h"
#include "tables/table_format.h"
#include "tables/table_store.h"

namespace dadeze::cli {

namespace {

using bytes = std::vector<unsigned char>;

// Printed to standard output for --help and, after an error line, to standard error by
// usage_error. Options, type names and exit statuses stated here are those of
// parse_compile_arguments and compile_command, so they change together.
constexpr char COMPILE_USAGE[] =
    "usage: dadeze compile SOURCE -o TABLE [--type TYPE] [--subchar BYTES] [--format ucm|charmap]\n"
    "       dadeze compile --from-iconv NAME -o TABLE [--type TYPE] [--subchar BYTES]\n"
    "       dadeze compile --from-icu NAME -o TABLE [--type TYPE] [--subchar BYTES]\n"
    "\n"
    "Compiles a code set into a table file for libdadeze.\n"
    "\n"
    "  SOURCE             an ICU .ucm file (a name ending in .ucm or .ucm.gz) or a POSIX charmap\n"
    "                     as glibc ships them (any other name; gzip-compressed or plain)\n"
    "  --from-iconv NAME  take the code set NAME that the system's iconv(3) knows, enumerated in\n"
    "                     both directions; mappings that do not come back stay one-way\n"
    "  --from-icu NAME    take the converter NAME of the ICU library (a name or alias that\n"
    "                     uconv -l lists), enumerated in both directions with ICU's fallbacks:\n"
    "                     fallbacks map from UCS only, reverse fallbacks to UCS only; ICU's\n"
    "                     substitution bytes become the table's default where the type allows\n"
    "  -o TABLE           the table file to write; it appears only when complete\n"
    "  --type TYPE        sbcs    single-byte\n"
    "                     dbcs    one or two bytes, the first byte tells which\n"
    "                     mbcs    multi-byte, the first byte tells the length (up to 32 bytes)\n"
    "                     sosi    stateful double-byte, switched by SO 0x0E and SI 0x0F\n"
    "                     default: what the source says (<uconv_class>, <mb_cur_max>), else the\n"
    "                     length of its longest character (iconv, ICU: inferred from the set;\n"
    "                     ICU's stateful EBCDIC converters are always sosi)\n"
    "  --subchar BYTES    the table's default substitution bytes, written \\x3F\\x40 or 3F40;\n"
    "                     replaces the source's <subchar>\n"
    "  --format F         read SOURCE as 'ucm' or 'charmap' whatever its name\n"
    "\n"
    ".ucm precision flags: |0 both directions, |1 from UCS only (fallback), |3 to UCS only,\n"
    "|2 and |4 from UCS only. Charmap lines marked %IRREVERSIBLE% map to UCS only. The report\n"
    "gives the mappings of each direction and how many are one-way, as `dadeze info` does, and\n"
    "counts what a UCS-2 table cannot hold and so leaves out, whatever the source: code points\n"
    "beyond U+FFFF, sequences of several code points, values that the set writes as several\n"
    "characters (iconv).\n"
    "\n"
    "Exit status: 0 table written; 1 a problem with the source, reported as FILE:LINE: message\n"
    "(conflicting mappings, a byte both a character and a lead byte, lengths the type cannot hold,\n"
    "shift bytes in a stateful table, U+FFFF, a set too large for the format); 2 bad usage.\n";

// The flags named here are the ones dump_text writes: a mapping that goes from UCS only always
// comes out as |1, whatever flag its source used.
constexpr char DUMP_USAGE[] =
    "usage: dadeze dump TABLE [-o FILE]\n"
    "\n"
    "TABLE is a table name or alias along the search path, in any spelling (as convert takes\n"
    "names), or the path of a table file (one holding a \"/\", or an existing file).\n"
    "\n"
    "Writes the table back as .ucm text (to FILE, else to standard output): the header with\n"
    "<uconv_class>, <mb_cur_min>, <mb_cur_max>, <subchar> and, for double-byte and multi-byte\n"
    "tables, <icu:state> lines that give every byte's character length, then one CHARMAP line per\n"
    "mapping with its precision flag: |0 round trip, |1 from UCS only, |3 to UCS only. Compiling\n"
    "the dump gives a table that converts identically.\n"
    "\n"
    "Exit status: 0 written; 1 the table cannot be read, fails the module's load checks or has a\n"
    "trie that describes more sequences than a table of its size holds; 2 bad usage.\n";

// Exit status 1 covers a table that passes the load checks but whose trie is out of bounds;
// info_command then prints both findings.
constexpr char INFO_USAGE[] =
    "usage: dadeze info TABLE\n"
    "\n"
    "TABLE is a table name or alias along the search path, in any spelling (as convert takes\n"
    "names), or the path of a table file (one holding a \"/\", or an existing file).\n"
    "\n"
    "Describes a table file: its type, size, default substitution bytes, the number of mappings\n"
    "in each direction (and how many of them are one-way), and whether it passes the load checks\n"
    "that libdadeze runs before it uses a table.\n"
    "\n"
    "A multi-byte table whose trie describes more byte sequences than a table of its size holds\n"
    "(nodes shared or leading back to themselves) is reported as such, its mappings not counted.\n"
    "\n"
    "Exit status: 0 the table passes the checks; 1 it fails them, cannot be read or has such a\n"
    "trie; 2 bad usage.\n";

// Looks at every argument before any parsing, so `compile x -o --help` prints the help and writes
// nothing, even though -o would otherwise take the next word as its file name.
bool wants_help(const arguments &args) {
    for (const std::string &a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

// Returns the exit status 2, so that a caller can report and leave in one statement. Problems with
// the tables or sources themselves give 1 instead.
int usage_error(const char *command, const std::string &message, const char *usage) {
    std::fprintf(stderr, "dadeze %s: %s\n\n%s", command, message.c_str(), usage);
    return 2;
}

// The size test comes first because the subtraction would wrap for a name shorter than the tail.
// The comparison is case-sensitive.
bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The table file that `given` means: a path when it holds a "/" or names a file, else a table or
// alias name along the search path in any spelling (as convert takes names). Empty, after saying
// why, for an ambiguous name; an unknown name stays as given and fails to open, saying where
// tables are looked for.
std::string table_file_for(const char *command, const std::string &given) {
    struct stat st {};
    // A "/" settles it without looking at the disk, so a mistyped path fails later as a file that
    // cannot be read and not as an unknown name. A plain name that exists in the current directory
    // wins over a table of that name on the search path.
    if (given.find('/') != std::string::npos || ::stat(given.c_str(), &st) == 0) return given;
    host::point_locpath_at_bundled_tables();
    const host::name_resolution r = host::resolve_code_set_name(given);
    if (r.match == host::name_match::exact || r.match == host::name_match::folded) return r.path;
    // No candidate is preferred: each one is listed with the file it stands for, so that the user
    // can repeat the command with an exact name or path.
    if (r.match == host::name_match::ambiguous) {
        std::string candidates;
        for (const host::known_name &k : r.entries)
            candidates += "\n  " + k.name + "  (" + host::table_directory(k.element) + "/" + k.table + ")";
        std::fprintf(stderr, "dadeze %s: the code-set name '%s' could mean several tables:%s\n", command, given.c_str(),
                     candidates.c_str());
        return {};
    }
    // An unknown name ends with an empty result just as an ambiguous one does. The callers test
    // only for empty and exit with 1, since the explanation is already printed.
    const std::string searched = host::searched_directories();
    std::fprintf(stderr,
                 "dadeze %s: '%s' is neither a file nor a table along the search path (%s; a table is a file "
                 "DIR/zoruconvTab/NAME for each DIR of the ';'-separated LOCPATH, then the default directory)\n",
                 command, given.c_str(), searched.c_str());
    return {};
}

// The image the module would load from the file, checked by the module's own validation. false
// with a message when it cannot be read or is refused.
bool load_table_file(const std::string &path, bytes *image, std::string *error, bool *refused) {
    // `refused` is handed through so that a caller can tell a file that failed validation from one
    // that could not be read; info reports the two differently, dump does not.
    std::string reason;
    if (!host::read_table_image(path, image, &reason, refused)) {
        *error = path + ": " + reason;
        return false;
    }
    return true;
}

// A multi-byte trie can describe far more sequences than its bytes hold, through nodes that are
// shared or lead back to themselves; such a table is refused before its mappings are listed.
bool trie_within_bounds(const bytes &image, std::string *problem) {
    // The limit grows with the image size and is also given to the count itself. dump and info
    // call this before read_table_contents, whose work depends on how many sequences the trie
    // describes.
    const uint64_t limit = build::trie_step_limit(image.size());
    if (build::trie_steps(image.data(), limit) <= limit) return true;
    *problem = "its trie describes more than " + std::to_string(limit) + " byte sequences, more than a table of " +
               std::to_string(image.size()) + " bytes holds (nodes shared or leading back to themselves)";
    return false;
}

std::string ucs_name(uint16_t u) { return "<U" + build::hex_digits(u, 4) + ">"; }

// Gives "81-9f" for a range and "41" for a single value, without leading zeros. State numbers are
// formatted through it too, as a range of one.
std::string hex_range(unsigned low, unsigned high) {
    char text[24];
    if (low == high) std::snprintf(text, sizeof text, "%x", low);
    else std::snprintf(text, sizeof text, "%x-%x", low, high);
    return text;
}

// <icu:state> lines that give every first byte's character length: state 0 reads the first
// byte; state k reads a byte with k more to follow, so a byte of class n leads to state n - 1.
std::string state_lines(const build::table_contents &c) {
    std::vector<std::string> entries;
    // Length in bytes of the longest character any first byte announces; one state line is written
    // for each of its continuation positions.
    unsigned longest = 1;
    // Gives the state that follows first byte b, or -1 for a byte that starts no character. In a
    // double-byte table every class other than 1 counts as a lead byte, so -1 occurs only for the
    // other types.
    auto state_of = [&](unsigned b) -> int {
        uint16_t cls = c.byte_class[b];
        if (c.table_type == TABLE_DBCS) return cls == 1 ? 0 : 1;
        if (cls == CLASS_INVALID) return -1;
        return cls - 1;
    };
    // Neighbouring bytes with the same next state are joined into one entry. If 00 to 80 are
    // single bytes and 81 to 9f lead to state 1, the line starts "0-80, 81-9f:1".
    for (unsigned b = 0; b < 256;) {
        unsigned e = b;
        while (e + 1 < 256 && state_of(e + 1) == state_of(b)) ++e;
        int s = state_of(b);
        // The suffix ".i" marks bytes that are invalid as a first byte, and an entry without a
        // suffix ends the character.
        if (s < 0) entries.push_back(hex_range(b, e) + ".i");
        else if (s == 0) entries.push_back(hex_range(b, e));
        else entries.push_back(hex_range(b, e) + ":" + hex_range(static_cast<unsigned>(s), static_cast<unsigned>(s)));
        if (s > 0) longest = std::max(longest, static_cast<unsigned>(s) + 1);
        b = e + 1;
    }
    std::string text = "<icu:state>                   ";
    for (size_t i = 0; i < entries.size(); ++i) text += (i ? ", " : "") + entries[i];
    text += "\n";
    // State 1 takes the last byte and so has no successor; each higher state leads to the one
    // below. With a longest character of three bytes the lines are "0-ff" and "0-ff:1".
    for (unsigned k = 1; k < longest; ++k) {
        text += "<icu:state>                   0-ff";
        if (k > 1) text += ":" + hex_range(k - 1, k - 1);
        text += "\n";
    }
    return text;
}

// Builds the whole .ucm text in memory: first the header, whose lengths are worked out from
// mappings and byte classes, then the sorted mappings. The caller must have checked that the table
// type is one of the four, because every other value would be labelled EBCDIC_STATEFUL.
std::string dump_text(const build::table_contents &c, const std::string &name) {
    std::string out;
    const char *cls = c.table_type == TABLE_SBCS   ? "SBCS"
                      : c.table_type == TABLE_DBCS ? "DBCS"
                      : c.table_type == TABLE_MBCS ? "MBCS"
                                                   : "EBCDIC_STATEFUL";
    // Starting values for a running minimum and maximum: 32 is the longest character a table can
    // have, 1 the shortest.
    size_t shortest = 32, longest = 1;
    for (const auto &[b, u] : c.to_ucs) {
        shortest = std::min(shortest, b.size());
        longest = std::max(longest, b.size());
    }
    // Both directions are scanned, since a one-way mapping appears in only one of the two maps and
    // may have the shortest or longest bytes.
    for (const auto &[u, b] : c.from_ucs) {
        shortest = std::min(shortest, b.size());
        longest = std::max(longest, b.size());
    }
    // A lead byte counts with its full length even if no mapping uses it, so <mb_cur_max> agrees
    // with the state lines, which describe every byte class.
    if (c.table_type == TABLE_MBCS)
        for (uint16_t n : c.byte_class)
            if (n != CLASS_INVALID) longest = std::max(longest, static_cast<size_t>(n));
    // The same for double-byte tables: one byte with a class other than 1 is enough to make the
    // maximum 2.
    if (c.table_type == TABLE_DBCS)
        for (unsigned b = 0; b < 256; ++b)
            if (c.byte_class[b] != 1) longest = 2;
    // Without any mapping `shortest` is still 32; it then becomes 1, so that the minimum does not
    // exceed the maximum.
    if (shortest > longest) shortest = 1;
    out += "# Written by dadeze dump from a compiled table.\n";
    out += "<code_set_name>               \"" + name + "\"\n";
    out += std::string("<uconv_class>                 \"") + cls + "\"\n";
    out += "<mb_cur_min>                  " + std::to_string(shortest) + "\n";
    out += "<mb_cur_max>                  " + std::to_string(longest) + "\n";
    if (!c.default_subchar.empty())
        out += "<subchar>                     " + build::escaped_bytes(c.default_subchar) + "\n";
    // Only these two types need their byte lengths spelled out; the other two are described by
    // <uconv_class> alone.
    if (c.table_type == TABLE_DBCS || c.table_type == TABLE_MBCS) out += state_lines(c);
    out += "CHARMAP\n";
    build::code_set_description d = build::to_description(c);
    // Ordering by code point and then by bytes fixes the order of several mappings of one code
    // point, so dumps of equal tables can be compared line by line.
    std::stable_sort(d.mappings.begin(), d.mappings.end(), [](const build::mapping &a, const build::mapping &b) {
        return a.ucs != b.ucs ? a.ucs < b.ucs : a.bytes < b.bytes;
    });
    for (const build::mapping &m : d.mappings) {
        // Flag 3 is what remains after the other two directions: bytes that convert to UCS but are
        // not produced from it.
        int flag = m.direction == build::precision::both ? 0 : m.direction == build::precision::from_ucs_only ? 1 : 3;
        out += ucs_name(m.ucs) + " " + build::escaped_bytes(m.bytes) + " |" + std::to_string(flag) + "\n";
    }
    out += "END CHARMAP\n";
    return out;
}

}  // namespace

namespace {

// What `dadeze compile` was asked: the source, the output and the options.
struct compile_request {
    sources::table_source source;
    sources::compile_options options;
    std::string output;
};

// 0 to go on, else the exit status of a usage error (printed).
int parse_compile_arguments(const arguments &args, compile_request *r) {
    std::string source, iconv_name, icu_name, format;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Moves i past the value it takes, so the loop does not see that word again. It accepts
        // any next word, even one starting with "-", and returns false only when the arguments are
        // used up.
        auto value = [&](std::string *target) {
            if (i + 1 >= args.size()) return false;
            *target = args[++i];
            return true;
        };
        std::string v;
        if (a == "-o") {
            if (!value(&r->output)) return usage_error("compile", "-o needs a file name", COMPILE_USAGE);
        } else if (a == "--type") {
            // The assignment inside the condition stores the parsed type and tests it at once; a
            // name that is not a type key makes the test fail.
            if (!value(&v) || !(r->options.type = build::table_type_from_key(v)))
                return usage_error("compile", "--type takes sbcs, dbcs, mbcs or sosi", COMPILE_USAGE);
        } else if (a == "--subchar") {
            bytes b;
            if (!value(&v) || !sources::parse_byte_string(v, &b))
                return usage_error("compile", "--subchar takes bytes written \\x3F\\x40 or 3F40", COMPILE_USAGE);
            r->options.subchar = b;
        } else if (a == "--from-iconv") {
            // An empty name is refused here because the checks after the loop read an empty string
            // as "option not given".
            if (!value(&iconv_name) || iconv_name.empty())
                return usage_error("compile", "--from-iconv needs a code-set name", COMPILE_USAGE);
        } else if (a == "--from-icu") {
            if (!value(&icu_name) || icu_name.empty())
                return usage_error("compile", "--from-icu needs a converter name", COMPILE_USAGE);
        } else if (a == "--format") {
            if (!value(&format) || (format != "ucm" && format != "charmap"))
                return usage_error("compile", "--format takes ucm or charmap", COMPILE_USAGE);
        } else if (!a.empty() && a[0] == '-') {
            // A lone "-" lands here as well, so a source cannot be read from standard input by
            // that name.
            return usage_error("compile", "unknown option " + a, COMPILE_USAGE);
        } else if (source.empty()) {
            source = a;
        } else {
            return usage_error("compile", "more than one source given", COMPILE_USAGE);
        }
    }
    // Checked after the loop, so that options and the source may come in any order.
    if (r->output.empty()) return usage_error("compile", "no output table given (-o TABLE)", COMPILE_USAGE);
    // Each test counts as 0 or 1, so the sum rejects both no source and two at once, such as a
    // file together with --from-iconv.
    int sources_given = !source.empty() + !iconv_name.empty() + !icu_name.empty();
    if (sources_given != 1)
        return usage_error("compile", "give one of a SOURCE file, --from-iconv NAME or --from-icu NAME", COMPILE_USAGE);
    if (!iconv_name.empty()) {
        r->source = {sources::table_source::iconv, iconv_name, {}};
    } else if (!icu_name.empty()) {
        r->source = {sources::table_source::icu, icu_name, {}};
    } else {
        // --format decides if given, else the name does: "a.ucm.gz" is read as .ucm and "a.gz" as
        // a charmap. It has no effect on the iconv and ICU sources, which branch off above.
        bool ucm = format.empty() ? (ends_with(source, ".ucm") || ends_with(source, ".ucm.gz")) : format == "ucm";
        r->source = {ucm ? sources::table_source::ucm_file : sources::table_source::charmap_file, source, {}};
    }
    return 0;
}

}  // namespace

int compile_command(const arguments &args) {
    if (wants_help(args)) {
        std::fputs(COMPILE_USAGE, stdout);
        return 0;
    }
    compile_request request;
    if (int status = parse_compile_arguments(args, &request); status != 0) return status;
    const sources::compiled_table table = sources::compile(request.source, request.options);
    // Leaving here, before any output is opened, keeps a table already at the output path when the
    // source does not compile.
    if (!table.ok()) {
        std::fprintf(stderr, "dadeze compile: %s\n", table.error.c_str());
        return 1;
    }
    const sources::source_code_set &set = table.set;
    // What was left out is a notice, not a failure: it goes to standard error and the exit status
    // stays 0 if the table is written.
    std::string skipped = sources::skipped_summary(set);
    if (!skipped.empty()) std::fprintf(stderr, "dadeze compile: %s: %s\n", set.source.c_str(), skipped.c_str());
    std::string error;
    if (!write_output_file(request.output, table.image, &error)) {
        std::fprintf(stderr, "dadeze compile: %s\n", error.c_str());
        return 1;
    }
    // Printed only once the table is in place, so the report on standard output also confirms the
    // write.
    std::printf("%s: %s table, %zu bytes, %zu mappings from %s\n%s", request.output.c_str(),
                build::table_type_name(set.description.table_type), table.image.size(), set.description.mappings.size(),
                set.source.c_str(), sources::direction_summary(set.description).c_str());
    return 0;
}

int dump_command(const arguments &args) {
    if (wants_help(args)) {
        std::fputs(DUMP_USAGE, stdout);
        return 0;
    }
    std::string table, output;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o") {
            if (i + 1 >= args.size()) return usage_error("dump", "-o needs a file name", DUMP_USAGE);
            output = args[++i];
        } else if (!args[i].empty() && args[i][0] == '-') {
            return usage_error("dump", "unknown option " + args[i], DUMP_USAGE);
        } else if (table.empty()) {
            table = args[i];
        } else {
            return usage_error("dump", "more than one table given", DUMP_USAGE);
        }
    }
    if (table.empty()) return usage_error("dump", "no table given", DUMP_USAGE);
    // From here on `table` is the path of the resolved file and no longer the word the user typed.
    table = table_file_for("dump", table);
    if (table.empty()) return 1;
    bytes image;
    std::string error;
    bool refused = false;
    if (!load_table_file(table, &image, &error, &refused)) {
        std::fprintf(stderr, "dadeze dump: %s\n", error.c_str());
        return 1;
    }
    uint16_t type = table_type(image.data());
    // Has to come before the contents are read and dumped: load checks passed do not mean that the
    // type is one of these four, as info_command also allows for.
    if (type < TABLE_SBCS || type > TABLE_SOSI) {
        std::fprintf(stderr, "dadeze dump: %s: table type %u is none of the four types\n", table.c_str(), type);
        return 1;
    }
    std::string problem;
    // Has to precede read_table_contents: a trie whose nodes lead back to themselves would
    // otherwise be listed without a useful end.
    if (!trie_within_bounds(image, &problem)) {
        std::fprintf(stderr, "dadeze dump: %s: %s; not dumped\n", table.c_str(), problem.c_str());
        return 1;
    }
    build::table_contents contents = build::read_table_contents(image.data());
    // The <code_set_name> is the last component of the resolved path, so a dump asked for by alias
    // carries the name of the table file.
    std::string text = dump_text(contents, std::filesystem::path(table).filename().string());
    if (output.empty()) {
        // fwrite may only have filled the buffer; the flush is what brings out an error such as a
        // full disk while it can still change the exit status.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "dadeze dump: cannot write the output\n");
            return 1;
        }
        return 0;
    }
    if (!write_output_file(output, bytes(text.begin(), text.end()), &error)) {
        std::fprintf(stderr, "dadeze dump: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

int info_command(const arguments &args) {
    if (wants_help(args)) {
        std::fputs(INFO_USAGE, stdout);
        return 0;
    }
    // An option other than help, or a lone "-", is answered with "give exactly one table" too;
    // info has no options of its own.
    if (args.size() != 1 || (!args[0].empty() && args[0][0] == '-'))
        return usage_error("info", args.empty() ? "no table given" : "give exactly one table", INFO_USAGE);
    const std::string table = table_file_for("info", args[0]);
    if (table.empty()) return 1;
    bytes image;
    std::string error;
    bool refused = false;
    if (!load_table_file(table, &image, &error, &refused)) {
        // A file that cannot be read is an error of the command and goes to standard error. A file
        // that was read and refused is a finding about the table and belongs in the report on
        // standard output, though the exit status is 1 both times.
        if (!refused) {
            std::fprintf(stderr, "dadeze info: %s\n", error.c_str());
            return 1;
        }
        std::printf("table:        %s\nload check:   FAILED: %s\n", table.c_str(), error.c_str());
        return 1;
    }
    uint16_t type = table_type(image.data());
    std::printf("table:        %s\n", table.c_str());
    std::printf("type:         %s (%u)\n", build::table_type_name(type), type);
    std::printf("size:         %zu bytes\n", image.size());
    // A size of 0 stands for no derived tables; the limit is printed in that case.
    if (size_t derived = derived_tables_size(image.data()); derived != 0)
        std::printf("derived:      %zu bytes of engine tables, built when the table is first opened\n", derived);
    else std::printf("derived:      none (the engines read the table alone; limit %zu bytes)\n", DERIVED_LIMIT);
    const unsigned char *subchar = default_subchar(image.data());
    // Counts up to the first zero byte but never beyond the field, so reaching the full field
    // width means that no terminator was found.
    size_t subchar_len = 0;
    while (subchar_len < DEFAULT_SUBCHAR_FIELD && subchar[subchar_len] != 0) ++subchar_len;
    if (subchar_len == DEFAULT_SUBCHAR_FIELD)
        std::printf("subchar:      unusable (no zero byte within its 32 bytes)\n");
    else if (subchar_len == 0) std::printf("subchar:      none (derived from U+001A when a converter opens)\n");
    else std::printf("subchar:      %s\n", build::escaped_bytes(bytes(subchar, subchar + subchar_len)).c_str());
    std::string problem;
    // The load check is still reported as passed, because the image got through load_table_file.
    // The exit status is 1 all the same, as the usage text says for such a trie.
    if (!trie_within_bounds(image, &problem)) {
        std::printf("mappings:     not counted: %s\n", problem.c_str());
        std::printf("load check:   passed\n");
        return 1;
    }
    // A type outside the four can pass the load checks. Its contents are not read then; the report
    // says that nothing converts through it, and the status remains 0.
    if (type >= TABLE_SBCS && type <= TABLE_SOSI) {
        // The counts come from the same description that dump_text lists, summed up by the
        // function that compile uses for its report, so the two commands word them alike.
        std::string directions =
            sources::direction_summary(build::to_description(build::read_table_contents(image.data())));
        std::fputs(directions.c_str(), stdout);
    } else {
        std::printf("mappings:     none readable (every conversion through this table fails)\n");
    }
    std::printf("load check:   passed\n");
    return 0;
}

}  // namespace dadeze::cli

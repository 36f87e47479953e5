// compile, dump and info: the table compiler and table inspection.
//
// compile runs the pipeline reader (.ucm, POSIX charmap, system iconv or ICU) -> source_code_set ->
// finish_code_set (checks with file and line) -> build_table_image -> a writer that puts the image
// beside the output under a temporary name and renames it, so that no half-written table is ever
// found at the output path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "engines/derived_tables.h"
#include "table_builder/table_builder.h"
#include "table_builder/table_reader.h"
#include "table_sources/charmap_source.h"
#include "table_sources/iconv_source.h"
#include "table_sources/icu_source.h"
#include "table_sources/source_model.h"
#include "table_sources/ucm_source.h"
#include "tables/table_format.h"
#include "tables/table_store.h"

namespace dadeze::cli {

namespace {

using bytes = std::vector<unsigned char>;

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

constexpr char DUMP_USAGE[] =
    "usage: dadeze dump TABLE [-o FILE]\n"
    "\n"
    "Writes the table back as .ucm text (to FILE, else to standard output): the header with\n"
    "<uconv_class>, <mb_cur_min>, <mb_cur_max>, <subchar> and, for double-byte and multi-byte\n"
    "tables, <icu:state> lines that give every byte's character length, then one CHARMAP line per\n"
    "mapping with its precision flag: |0 round trip, |1 from UCS only, |3 to UCS only. Compiling\n"
    "the dump gives a table that converts identically.\n"
    "\n"
    "Exit status: 0 written; 1 the table cannot be read or fails the module's load checks; 2 bad usage.\n";

constexpr char INFO_USAGE[] =
    "usage: dadeze info TABLE\n"
    "\n"
    "Describes a table file: its type, size, default substitution bytes, the number of mappings\n"
    "in each direction (and how many of them are one-way), and whether it passes the load checks\n"
    "that libdadeze runs before it uses a table.\n"
    "\n"
    "Exit status: 0 the table passes the checks; 1 it fails them or cannot be read; 2 bad usage.\n";

bool wants_help(const arguments &args) {
    for (const std::string &a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

int usage_error(const char *command, const std::string &message, const char *usage) {
    std::fprintf(stderr, "dadeze %s: %s\n\n%s", command, message.c_str(), usage);
    return 2;
}

const char *type_word(uint16_t type) {
    switch (type) {
    case TABLE_SBCS: return "single-byte";
    case TABLE_DBCS: return "double-byte";
    case TABLE_MBCS: return "multi-byte";
    case TABLE_SOSI: return "stateful double-byte";
    default: return "unknown";
    }
}

std::optional<uint16_t> parse_type(const std::string &word) {
    if (word == "sbcs") return TABLE_SBCS;
    if (word == "dbcs") return TABLE_DBCS;
    if (word == "mbcs") return TABLE_MBCS;
    if (word == "sosi") return TABLE_SOSI;
    return std::nullopt;
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Writes `data` to a temporary file in the directory of `path`, then renames it over `path`. On
// any failure the temporary file is removed and `path` is left as it was.
bool write_file_atomically(const std::string &path, const bytes &data, std::string *error) {
    std::filesystem::path target(path);
    std::filesystem::path dir = target.parent_path();
    std::string pattern = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    int fd = mkstemp(pattern.data());
    if (fd < 0) {
        *error = path + ": cannot create a file beside it: " + std::strerror(errno);
        return false;
    }
    auto fail = [&](const char *what) {
        *error = path + ": " + what + ": " + std::strerror(errno);
        close(fd);
        unlink(pattern.c_str());
        return false;
    };
    // mkstemp makes the file private; a table is as readable as any file the user creates.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) return fail("cannot set the mode");
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("cannot write");
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) return fail("cannot write");
    if (close(fd) != 0) {
        *error = path + ": cannot write: " + std::strerror(errno);
        unlink(pattern.c_str());
        return false;
    }
    if (std::rename(pattern.c_str(), path.c_str()) != 0) {
        *error = path + ": cannot rename the finished table into place: " + std::strerror(errno);
        unlink(pattern.c_str());
        return false;
    }
    return true;
}

// The image the module would load from the file: image_size bytes, checked by the module's own
// validation. false with a message when it cannot be read or is refused.
bool load_table_file(const std::string &path, bytes *image, std::string *error, bool *refused) {
    *refused = false;
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    if (!in || !std::filesystem::is_regular_file(path, ec)) {
        *error = path + ": cannot read the table file";
        return false;
    }
    bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        *error = path + ": cannot read the table file";
        return false;
    }
    *refused = true;
    if (file.size() < HEADER_SIZE) {
        *error = path + ": " + std::to_string(file.size()) + " bytes, shorter than the 628-byte header";
        return false;
    }
    uint32_t size = image_size(file.data());
    if (size > file.size()) {
        *error = path + ": image_size " + std::to_string(size) + " is larger than the file (" +
                 std::to_string(file.size()) + " bytes)";
        return false;
    }
    file.resize(size);
    if (!validate_table_image(file.data(), file.size())) {
        *error = path + ": fails the module's load checks (bad magic, version, size or a lookup outside the image)";
        return false;
    }
    *refused = false;
    *image = std::move(file);
    return true;
}

std::string ucs_name(uint16_t u) {
    char text[12];
    std::snprintf(text, sizeof text, "<U%04X>", u);
    return text;
}

std::string hex_range(unsigned low, unsigned high) {
    char text[24];
    if (low == high)
        std::snprintf(text, sizeof text, "%x", low);
    else
        std::snprintf(text, sizeof text, "%x-%x", low, high);
    return text;
}

// <icu:state> lines that give every first byte's character length: state 0 reads the first
// byte; state k reads a byte with k more to follow, so a byte of class n leads to state n - 1.
std::string state_lines(const build::table_contents &c) {
    std::vector<std::string> entries;
    unsigned longest = 1;
    auto state_of = [&](unsigned b) -> int {
        uint16_t cls = c.byte_class[b];
        if (c.table_type == TABLE_DBCS) return cls == 1 ? 0 : 1;
        if (cls == CLASS_INVALID) return -1;
        return cls - 1;
    };
    for (unsigned b = 0; b < 256;) {
        unsigned e = b;
        while (e + 1 < 256 && state_of(e + 1) == state_of(b)) ++e;
        int s = state_of(b);
        if (s < 0)
            entries.push_back(hex_range(b, e) + ".i");
        else if (s == 0)
            entries.push_back(hex_range(b, e));
        else
            entries.push_back(hex_range(b, e) + ":" + hex_range(static_cast<unsigned>(s), static_cast<unsigned>(s)));
        if (s > 0) longest = std::max(longest, static_cast<unsigned>(s) + 1);
        b = e + 1;
    }
    std::string text = "<icu:state>                   ";
    for (size_t i = 0; i < entries.size(); ++i) text += (i ? ", " : "") + entries[i];
    text += "\n";
    for (unsigned k = 1; k < longest; ++k) {
        text += "<icu:state>                   0-ff";
        if (k > 1) text += ":" + hex_range(k - 1, k - 1);
        text += "\n";
    }
    return text;
}

std::string dump_text(const build::table_contents &c, const std::string &name) {
    std::string out;
    const char *cls = c.table_type == TABLE_SBCS   ? "SBCS"
                      : c.table_type == TABLE_DBCS ? "DBCS"
                      : c.table_type == TABLE_MBCS ? "MBCS"
                                                   : "EBCDIC_STATEFUL";
    size_t shortest = 32, longest = 1;
    for (const auto &[b, u] : c.to_ucs) {
        shortest = std::min(shortest, b.size());
        longest = std::max(longest, b.size());
    }
    for (const auto &[u, b] : c.from_ucs) {
        shortest = std::min(shortest, b.size());
        longest = std::max(longest, b.size());
    }
    if (c.table_type == TABLE_MBCS)
        for (uint16_t n : c.byte_class)
            if (n != CLASS_INVALID) longest = std::max(longest, static_cast<size_t>(n));
    if (c.table_type == TABLE_DBCS)
        for (unsigned b = 0; b < 256; ++b)
            if (c.byte_class[b] != 1) longest = 2;
    if (shortest > longest) shortest = 1;
    out += "# Written by dadeze dump from a compiled table.\n";
    out += "<code_set_name>               \"" + name + "\"\n";
    out += std::string("<uconv_class>                 \"") + cls + "\"\n";
    out += "<mb_cur_min>                  " + std::to_string(shortest) + "\n";
    out += "<mb_cur_max>                  " + std::to_string(longest) + "\n";
    if (!c.default_subchar.empty()) out += "<subchar>                     " + sources::ucm_bytes(c.default_subchar) + "\n";
    if (c.table_type == TABLE_DBCS || c.table_type == TABLE_MBCS) out += state_lines(c);
    out += "CHARMAP\n";
    build::code_set_description d = build::to_description(c);
    std::stable_sort(d.mappings.begin(), d.mappings.end(), [](const build::mapping &a, const build::mapping &b) {
        return a.ucs != b.ucs ? a.ucs < b.ucs : a.bytes < b.bytes;
    });
    for (const build::mapping &m : d.mappings) {
        int flag = m.direction == build::precision::both ? 0 : m.direction == build::precision::from_ucs_only ? 1 : 3;
        out += ucs_name(m.ucs) + " " + sources::ucm_bytes(m.bytes) + " |" + std::to_string(flag) + "\n";
    }
    out += "END CHARMAP\n";
    return out;
}

}  // namespace

int compile_command(const arguments &args) {
    if (wants_help(args)) {
        std::fputs(COMPILE_USAGE, stdout);
        return 0;
    }
    std::string source, output, iconv_name, icu_name, format;
    std::optional<uint16_t> type;
    std::optional<bytes> subchar;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        auto value = [&](std::string *target) {
            if (i + 1 >= args.size()) return false;
            *target = args[++i];
            return true;
        };
        std::string v;
        if (a == "-o") {
            if (!value(&output)) return usage_error("compile", "-o needs a file name", COMPILE_USAGE);
        } else if (a == "--type") {
            if (!value(&v) || !(type = parse_type(v)))
                return usage_error("compile", "--type takes sbcs, dbcs, mbcs or sosi", COMPILE_USAGE);
        } else if (a == "--subchar") {
            bytes b;
            if (!value(&v) || !sources::parse_byte_string(v, &b))
                return usage_error("compile", "--subchar takes bytes written \\x3F\\x40 or 3F40", COMPILE_USAGE);
            subchar = b;
        } else if (a == "--from-iconv") {
            if (!value(&iconv_name) || iconv_name.empty())
                return usage_error("compile", "--from-iconv needs a code-set name", COMPILE_USAGE);
        } else if (a == "--from-icu") {
            if (!value(&icu_name) || icu_name.empty())
                return usage_error("compile", "--from-icu needs a converter name", COMPILE_USAGE);
        } else if (a == "--format") {
            if (!value(&format) || (format != "ucm" && format != "charmap"))
                return usage_error("compile", "--format takes ucm or charmap", COMPILE_USAGE);
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("compile", "unknown option " + a, COMPILE_USAGE);
        } else if (source.empty()) {
            source = a;
        } else {
            return usage_error("compile", "more than one source given", COMPILE_USAGE);
        }
    }
    if (output.empty()) return usage_error("compile", "no output table given (-o TABLE)", COMPILE_USAGE);
    int sources_given = !source.empty() + !iconv_name.empty() + !icu_name.empty();
    if (sources_given != 1)
        return usage_error("compile", "give one of a SOURCE file, --from-iconv NAME or --from-icu NAME",
                           COMPILE_USAGE);

    sources::source_code_set set;
    std::string error;
    bool read = false;
    if (!iconv_name.empty()) {
        read = sources::read_iconv_source(iconv_name, type, &set, &error);
        if (!read) error = "iconv:" + iconv_name + ": " + error;
        if (read && !type) type = set.description.table_type;
    } else if (!icu_name.empty()) {
        read = sources::read_icu_code_set(icu_name, type, &set, &error);
    } else {
        bool ucm = format.empty() ? (ends_with(source, ".ucm") || ends_with(source, ".ucm.gz")) : format == "ucm";
        read = ucm ? sources::read_ucm_file(source, &set, &error) : sources::read_charmap_file(source, &set, &error);
    }
    if (!read) {
        std::fprintf(stderr, "dadeze compile: %s\n", error.c_str());
        return 1;
    }
    if (subchar) {
        set.description.default_subchar = *subchar;
        set.subchar1.clear();
        set.subchar_line = 0;
    }
    if (!sources::finish_code_set(&set, type, &error)) {
        std::fprintf(stderr, "dadeze compile: %s\n", error.c_str());
        return 1;
    }
    bytes image;
    if (!build::build_table_image(set.description, &image, &error)) {
        std::fprintf(stderr, "dadeze compile: %s\n", sources::where(set.source, 0).append(error).c_str());
        return 1;
    }
    if (!validate_table_image(image.data(), image.size())) {
        std::fprintf(stderr, "dadeze compile: %s: the built table fails the module's load checks\n", set.source.c_str());
        return 1;
    }
    std::string skipped = sources::skipped_summary(set);
    if (!skipped.empty()) std::fprintf(stderr, "dadeze compile: %s: %s\n", set.source.c_str(), skipped.c_str());
    if (!write_file_atomically(output, image, &error)) {
        std::fprintf(stderr, "dadeze compile: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s: %s table, %zu bytes, %zu mappings from %s\n%s", output.c_str(),
                type_word(set.description.table_type), image.size(), set.description.mappings.size(),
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
    bytes image;
    std::string error;
    bool refused = false;
    if (!load_table_file(table, &image, &error, &refused)) {
        std::fprintf(stderr, "dadeze dump: %s\n", error.c_str());
        return 1;
    }
    uint16_t type = table_type(image.data());
    if (type < TABLE_SBCS || type > TABLE_SOSI) {
        std::fprintf(stderr, "dadeze dump: %s: table type %u is none of the four types\n", table.c_str(), type);
        return 1;
    }
    build::table_contents contents = build::read_table_contents(image.data());
    std::string text = dump_text(contents, std::filesystem::path(table).filename().string());
    if (output.empty()) {
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "dadeze dump: cannot write the output\n");
            return 1;
        }
        return 0;
    }
    if (!write_file_atomically(output, bytes(text.begin(), text.end()), &error)) {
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
    if (args.size() != 1 || (!args[0].empty() && args[0][0] == '-'))
        return usage_error("info", args.empty() ? "no table given" : "give exactly one table", INFO_USAGE);
    const std::string &table = args[0];
    bytes image;
    std::string error;
    bool refused = false;
    if (!load_table_file(table, &image, &error, &refused)) {
        if (!refused) {
            std::fprintf(stderr, "dadeze info: %s\n", error.c_str());
            return 1;
        }
        std::printf("table:        %s\nload check:   FAILED: %s\n", table.c_str(), error.c_str());
        return 1;
    }
    uint16_t type = table_type(image.data());
    std::printf("table:        %s\n", table.c_str());
    std::printf("type:         %s (%u)\n", type_word(type), type);
    std::printf("size:         %zu bytes\n", image.size());
    if (size_t derived = derived_tables_size(image.data()); derived != 0)
        std::printf("derived:      %zu bytes of engine tables, built when the table is loaded\n", derived);
    else
        std::printf("derived:      none (the engines read the table alone; limit %zu bytes)\n", DERIVED_LIMIT);
    const unsigned char *subchar = default_subchar(image.data());
    size_t subchar_len = 0;
    while (subchar_len < DEFAULT_SUBCHAR_FIELD && subchar[subchar_len] != 0) ++subchar_len;
    if (subchar_len == DEFAULT_SUBCHAR_FIELD)
        std::printf("subchar:      unusable (no zero byte within its 32 bytes)\n");
    else if (subchar_len == 0)
        std::printf("subchar:      none (derived from U+001A when a converter opens)\n");
    else
        std::printf("subchar:      %s\n", sources::ucm_bytes(bytes(subchar, subchar + subchar_len)).c_str());
    if (type >= TABLE_SBCS && type <= TABLE_SOSI) {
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

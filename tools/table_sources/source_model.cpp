/*
 * Turns the mappings an importer has gathered in a source_code_set into a description with a
 * settled table type, or refuses them with a message in *error. finish_code_set drives this: it
 * settles the type, checks each mapping alone, then the mappings against each other, then the byte
 * classes, and last the substitution bytes. The order matters, because later steps index bytes and
 * use classes that earlier ones have established. Importers fill the set first, through
 * add_mapping, which keeps a source line beside each mapping so that messages can point to it.
 * Around this core stand a size-limited reader for plain or gzip files, small parsers for byte
 * strings and character lengths, and the texts that sum up what was kept and left out.
 */
#include "table_sources/source_model.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <unistd.h>
#include <zlib.h>

#include "common/hex_text.h"
#include "common/regular_file.h"
#include "common/table_type_names.h"
#include "tables/table_format.h"

namespace dadeze::sources {

namespace {

using build::ucs_text;
using bytes = std::vector<unsigned char>;

std::string hex_byte(unsigned b) { return "0x" + build::hex_digits(b & 0xFF, 2); }

std::string line_ref(size_t line) { return line != 0 ? " (line " + std::to_string(line) + ")" : ""; }

// The limit counts stored bytes, so a stateful table has 2: its mappings carry no shift bytes. The
// default branch serves TABLE_MBCS, as finish_code_set refuses types out of range before the first
// call.
size_t longest_character(uint16_t type) {
    switch (type) {
    case TABLE_SBCS: return 1;
    case TABLE_DBCS:
    case TABLE_SOSI: return 2;
    default: return 32;
    }
}

// A type already in the description wins. Otherwise the longest character decides, so TABLE_SOSI
// is not inferred here and has to be given. Example: 41 and 81 40 give longest 2 and a double-byte
// table; adding 00 41 sets zero_is_lead and makes it multi-byte.
uint16_t infer_type(const source_code_set &set) {
    if (set.description.table_type != 0) return set.description.table_type;
    size_t longest = 0;
    // A double-byte table reads 0x00 as a single byte; a set whose 0x00 starts pairs is multi-byte.
    bool zero_is_lead = set.structure_class[0] == 2;
    for (const auto &m : set.description.mappings) {
        longest = std::max(longest, m.bytes.size());
        if (m.bytes.size() == 2 && m.bytes[0] == 0x00) zero_is_lead = true;
    }
    // A declared maximum can only raise the length: a set with mappings of two bytes at most but
    // an mb_cur_max of 3 becomes multi-byte.
    if (set.mb_cur_max > 0) longest = std::max(longest, static_cast<size_t>(set.mb_cur_max));
    if (longest <= 1) return TABLE_SBCS;
    if (longest == 2 && !zero_is_lead) return TABLE_DBCS;
    return TABLE_MBCS;
}

// The checks on one mapping that need nothing but the mapping and the table type.
bool check_one(const source_code_set &set, uint16_t type, const build::mapping &m, size_t line, std::string *error) {
    auto fail = [&](const std::string &message) {
        *error = where(set.source, line) + message;
        return false;
    };
    const bytes &b = m.bytes;
    std::string what = ucs_text(m.ucs) + " " + build::escaped_bytes(b);
    // Refused in both directions, before the length checks, whatever the table type.
    if (m.ucs == 0xFFFF) return fail("U+FFFF cannot be mapped: the table format uses it to mark unmappable characters");
    if (b.empty()) return fail(ucs_text(m.ucs) + " has no bytes");
    if (b.size() > longest_character(type))
        return fail(what + ": a " + std::string(build::table_type_name(type)) + " table holds characters of at most " +
                    std::to_string(longest_character(type)) + " bytes");
    // Some limits concern only codes that the table must write. A mapping that is only read, such
    // as FF FF to some value in a double-byte table, passes them.
    bool from_ucs = m.direction != build::precision::to_ucs_only;
    if (type == TABLE_SOSI) {
        if (b[0] == 0x0E || b[0] == 0x0F)
            return fail(what + ": the shift bytes 0x0E and 0x0F cannot be part of a character in a stateful table");
    }
    if ((type == TABLE_DBCS || type == TABLE_SOSI) && b.size() == 2) {
        if (b[0] == 0x00) return fail(what + ": a two-byte character cannot start with 0x00");
        if (from_ucs && b[0] == 0xFF && b[1] == 0xFF)
            return fail(what + ": the code 0xFFFF marks unmappable characters and cannot be mapped to");
    }
    // The index counts from the end: 81 00 40 has size 3, so b[1] = 00 is tested and the mapping
    // is refused, while 81 40 00 passes because b[1] is 40. For two bytes it is the first byte, so
    // 00 41 is refused too unless it is one-way to UCS.
    if (type == TABLE_MBCS && from_ucs && b.size() >= 2 && b[b.size() - 2] == 0x00)
        return fail(what + ": the table format cannot write a character whose next-to-last byte is 0x00");
    return true;
}

// Requires one result per key in each direction. A round trip enters both maps, a one-way mapping
// only its own, and an exact repeat passes. Example: U+005C and U+00A5 both as round trips with 5C
// have different keys in from_ucs, but the second finds 5C taken in to_ucs and fails; marked
// from_ucs_only, it would skip that map and pass.
bool check_conflicts(const source_code_set &set, std::string *error) {
    std::map<uint16_t, size_t> from_ucs;  // UCS value -> index of its mapping
    std::map<bytes, size_t> to_ucs;
    const auto &ms = set.description.mappings;
    auto line_of = [&](size_t i) { return i < set.mapping_lines.size() ? set.mapping_lines[i] : 0; };
    for (size_t i = 0; i < ms.size(); ++i) {
        const build::mapping &m = ms[i];
        if (m.direction != build::precision::to_ucs_only) {
            // emplace leaves an existing entry alone, so the iterator leads to the earlier
            // mapping, whose bytes and line the message needs.
            auto [it, inserted] = from_ucs.emplace(m.ucs, i);
            if (!inserted && ms[it->second].bytes != m.bytes) {
                *error = where(set.source, line_of(i)) + "conflicting mappings from " + ucs_text(m.ucs) + ": " +
                         build::escaped_bytes(m.bytes) + " and " + build::escaped_bytes(ms[it->second].bytes) +
                         line_ref(line_of(it->second));
                return false;
            }
        }
        if (m.direction != build::precision::from_ucs_only) {
            auto [it, inserted] = to_ucs.emplace(m.bytes, i);
            if (!inserted && ms[it->second].ucs != m.ucs) {
                *error = where(set.source, line_of(i)) + "conflicting mappings of " + build::escaped_bytes(m.bytes) +
                         ": " + ucs_text(m.ucs) + " and " + ucs_text(ms[it->second].ucs) +
                         line_ref(line_of(it->second));
                return false;
            }
        }
    }
    return true;
}

// Byte classes of a double-byte or multi-byte table from the mappings and the source's structure.
bool settle_byte_classes(source_code_set *set, uint16_t type, std::string *error) {
    const auto &ms = set->description.mappings;
    auto line_of = [&](size_t i) { return i < set->mapping_lines.size() ? set->mapping_lines[i] : 0; };
    std::array<uint16_t, 256> length{};  // 0: no mapping starts with the byte
    std::array<size_t, 256> first{};     // index of the mapping that set the length
    for (size_t i = 0; i < ms.size(); ++i) {
        // Indexing the first byte relies on check_one having refused mappings without bytes.
        unsigned b = ms[i].bytes[0];
        auto n = static_cast<uint16_t>(ms[i].bytes.size());
        // The first mapping seen with a byte fixes the length for that byte, whatever its
        // direction. With 81 40 first, length[0x81] is 2, and a later mapping of 81 alone fails,
        // naming both.
        if (length[b] == 0) {
            length[b] = n;
            first[b] = i;
            continue;
        }
        if (length[b] == n) continue;
        std::string message = type == TABLE_DBCS
                                  ? "byte " + hex_byte(b) + " is both a single-byte character and a lead byte"
                                  : "first byte " + hex_byte(b) + " starts characters of " + std::to_string(length[b]) +
                                        " and of " + std::to_string(n) + " bytes";
        *error = where(set->source, line_of(i)) + message + ": " + build::escaped_bytes(ms[i].bytes) + " and " +
                 build::escaped_bytes(ms[first[b]].bytes) + line_ref(line_of(first[b]));
        return false;
    }
    std::array<uint16_t, 256> classes;
    for (unsigned b = 0; b < 256; ++b) {
        uint16_t structure = set->structure_class[b];
        if (structure != 0 && length[b] != 0) {
            // A double-byte table only tells single bytes from lead bytes, so just that
            // distinction is compared; a multi-byte table needs the exact length. A structure of 3
            // against a mapping 81 40 therefore disagrees in the multi-byte case.
            bool agrees = type == TABLE_DBCS ? (structure == 1) == (length[b] == 1) : structure == length[b];
            if (!agrees) {
                std::string says = structure == STRUCTURE_NONE ? "starts no character"
                                   : structure == 1            ? "is a single-byte character"
                                                    : "starts characters of " + std::to_string(structure) + " bytes";
                *error = where(set->source, line_of(first[b])) + build::escaped_bytes(ms[first[b]].bytes) +
                         " disagrees with " + "<icu:state>" + line_ref(set->structure_line) + ", by which byte " +
                         hex_byte(b) + " " + says;
                return false;
            }
        }
        // The structure fills in only where no mapping starts with the byte. This is how a lead
        // byte without any mapping keeps its length. A byte that neither side knows becomes a
        // single byte in a double-byte table and CLASS_INVALID in a multi-byte one.
        uint16_t n = length[b] != 0 ? length[b] : structure;
        if (type == TABLE_DBCS) classes[b] = (n == 0 || n == 1 || n == STRUCTURE_NONE) ? 1 : 2;
        else classes[b] = (n == 0 || n == STRUCTURE_NONE) ? CLASS_INVALID : n;
    }
    // check_one has already refused two-byte characters that start with 00, so a lead class for 00
    // can only stem from the structure.
    if (type == TABLE_DBCS && classes[0] != 1) {
        *error = where(set->source, length[0] != 0 ? line_of(first[0]) : set->structure_line) +
                 "byte 0x00 cannot be a lead byte in a double-byte table";
        return false;
    }
    if (type == TABLE_MBCS) {
        for (unsigned b = 0; b < 256; ++b) {
            // Mappings are at most 32 bytes long after check_one, so a larger value comes from the
            // structure, and the message names its line.
            if (classes[b] != CLASS_INVALID && classes[b] > 32) {
                *error = where(set->source, set->structure_line) + "byte " + hex_byte(b) + " starts characters of " +
                         std::to_string(classes[b]) + " bytes; at most 32 are possible";
                return false;
            }
        }
    }
    // Stored only once all checks have passed; check_subchar reads it next.
    set->description.byte_class = classes;
    return true;
}

// Must run after settle_byte_classes, since the double-byte and multi-byte cases dereference
// byte_class. Having no substitution bytes at all is accepted and leaves default_subchar empty.
bool check_subchar(source_code_set *set, uint16_t type, std::string *error) {
    bytes &s = set->description.default_subchar;
    // s is a reference into the description, so falling back to subchar1 also stores it as the
    // table's default.
    if (s.empty() && !set->subchar1.empty()) s = set->subchar1;
    if (s.empty()) return true;
    auto fail = [&](const std::string &message) {
        *error =
            where(set->source, set->subchar_line) + "substitution bytes " + build::escaped_bytes(s) + ": " + message;
        return false;
    };
    if (std::find(s.begin(), s.end(), 0) != s.end()) return fail("a zero byte cannot be part of them");
    size_t limit = type == TABLE_MBCS ? 31 : longest_character(type);
    if (s.size() > limit)
        return fail("a " + std::string(build::table_type_name(type)) + " table takes at most " + std::to_string(limit) +
                    " bytes");
    const auto &classes = set->description.byte_class;
    switch (type) {
    case TABLE_DBCS:
        // The limit above leaves one or two bytes, and the class of the first must match that
        // count: with 81 as a lead byte, 81 alone is refused and 81 40 accepted.
        if (((*classes)[s[0]] == 1) != (s.size() == 1))
            return fail(s.size() == 1 ? "the byte is a lead byte" : "the first byte is not a lead byte");
        break;
    case TABLE_MBCS:
        // The class is the full character length, so substitution bytes must form exactly one
        // character: two bytes whose first has class 3 are refused.
        if ((*classes)[s[0]] != s.size())
            return fail("characters that start with " + hex_byte(s[0]) +
                        ((*classes)[s[0]] == CLASS_INVALID
                             ? " do not exist"
                             : " are " + std::to_string((*classes)[s[0]]) + " bytes long"));
        break;
    case TABLE_SOSI:
        for (unsigned char c : s)
            if (c == 0x0E || c == 0x0F) return fail("the shift bytes cannot be substitution bytes");
        break;
    default: break;
    }
    return true;
}

}  // namespace

std::string where(const std::string &source, size_t line) {
    if (line == 0) return source + ": ";
    return source + ":" + std::to_string(line) + ": ";
}

// Appends to both lists together, so that index i means the same mapping in each. Nothing is
// checked here; finish_code_set does that. Importers without source lines pass 0.
void add_mapping(source_code_set *set, std::vector<unsigned char> b, uint16_t ucs, build::precision direction,
                 size_t line) {
    set->description.mappings.push_back({std::move(b), ucs, direction});
    set->mapping_lines.push_back(line);
}

// The type argument outranks the type in the description, which outranks inference. On failure the
// set may already be changed, for instance in its table type, so only a set that returned true is
// ready for use.
bool finish_code_set(source_code_set *set, std::optional<uint16_t> type, std::string *error) {
    // An empty set would otherwise be inferred as single-byte. The summary of skipped mappings
    // tells the user where they went, for example that all lay beyond the BMP.
    if (set->description.mappings.empty()) {
        std::string skipped = skipped_summary(*set);
        *error =
            where(set->source, 0) + "no mappings that a UCS-2 table can hold" + (skipped.empty() ? "" : "; " + skipped);
        return false;
    }
    uint16_t t = type ? *type : infer_type(*set);
    // Covers a type from the caller as well as one from the description, and has to precede
    // check_one, whose length limit assumes a known type.
    if (t < TABLE_SBCS || t > TABLE_SOSI) {
        *error = where(set->source, 0) + "unknown table type " + std::to_string(t);
        return false;
    }
    set->description.table_type = t;
    const auto &ms = set->description.mappings;
    for (size_t i = 0; i < ms.size(); ++i)
        if (!check_one(*set, t, ms[i], i < set->mapping_lines.size() ? set->mapping_lines[i] : 0, error)) return false;
    if (!check_conflicts(*set, error)) return false;
    if (t == TABLE_DBCS || t == TABLE_MBCS) {
        if (!settle_byte_classes(set, t, error)) return false;
    } else {
        // Single-byte and stateful tables carry no byte classes, so any that an importer left are
        // dropped.
        set->description.byte_class.reset();
    }
    return check_subchar(set, t, error);
}

// Returns an empty string when no counter is set, which finish_code_set uses to leave the clause
// out of its message.
std::string skipped_summary(const source_code_set &set) {
    std::vector<std::string> parts;
    if (set.beyond_bmp != 0) parts.push_back(std::to_string(set.beyond_bmp) + " beyond the BMP");
    if (set.several_code_points != 0)
        parts.push_back(std::to_string(set.several_code_points) + " of several code points");
    if (set.without_ucs_value != 0)
        parts.push_back(std::to_string(set.without_ucs_value) + " of symbols that name no UCS value");
    if (set.written_as_several != 0)
        parts.push_back(std::to_string(set.written_as_several) + " of values written as several characters");
    if (parts.empty()) return "";
    std::string text = "left out mappings that a UCS-2 table cannot hold: ";
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
    if (set.first_skipped_line != 0) text += " (the first at line " + std::to_string(set.first_skipped_line) + ")";
    return text;
}

// A round trip counts in both directions, and the one-way numbers are part of the totals. Three
// round trips and one from_ucs_only mapping give 4 (1 one-way) from UCS and 3 (0 one-way) to UCS.
std::string direction_summary(const build::code_set_description &d) {
    size_t from_ucs = 0, from_ucs_one_way = 0, to_ucs = 0, to_ucs_one_way = 0;
    for (const build::mapping &m : d.mappings) {
        if (m.direction != build::precision::to_ucs_only) {
            ++from_ucs;
            from_ucs_one_way += m.direction == build::precision::from_ucs_only;
        }
        if (m.direction != build::precision::from_ucs_only) {
            ++to_ucs;
            to_ucs_one_way += m.direction == build::precision::to_ucs_only;
        }
    }
    // The fixed text takes 70 characters and four numbers of up to 20 digits take 80, so even the
    // largest 64-bit counts fit with the terminator.
    char text[160];
    std::snprintf(text, sizeof text,
                  "from UCS:     %zu mappings (%zu one-way)\nto UCS:       %zu mappings (%zu one-way)\n", from_ucs,
                  from_ucs_one_way, to_ucs, to_ucs_one_way);
    return text;
}

// Accepts \x81\x40, 0x8140 and 8140, which all give the bytes 81 40. Both forms are first reduced
// to plain digits, and *out is touched only after the whole text has proved valid.
bool parse_byte_string(const std::string &text, std::vector<unsigned char> *out) {
    std::string digits;
    size_t i = 0;
    if (text.empty()) return false;
    if (text[0] == '\\') {
        while (i < text.size()) {
            // Guards the reads of the next three characters; a cut-off escape such as \x8 fails
            // here.
            if (i + 4 > text.size()) return false;
            if (text[i] != '\\' || (text[i + 1] != 'x' && text[i + 1] != 'X')) return false;
            if (!std::isxdigit(static_cast<unsigned char>(text[i + 2])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 3])))
                return false;
            digits += text.substr(i + 2, 2);
            i += 4;
        }
    } else {
        // The prefix is skipped only if something follows it. A bare 0x keeps its x, which then
        // fails the digit test.
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
        for (; i < text.size(); ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
            digits += text[i];
        }
        // Whole bytes only: 814 is refused rather than padded.
        if (digits.size() % 2 != 0) return false;
    }
    if (digits.empty()) return false;
    out->clear();
    for (size_t k = 0; k < digits.size(); k += 2)
        out->push_back(static_cast<unsigned char>(std::stoul(digits.substr(k, 2), nullptr, 16)));
    return true;
}

bool read_source_file(const std::string &path, std::string *text, std::string *error) {
    // Opened as the module opens tables (a FIFO, device or directory of that name is refused at
    // once); gzread passes an uncompressed file through unchanged, so one path serves both forms.
    uint64_t size = 0;
    // Until gzdopen succeeds the descriptor belongs to this function and every early return closes
    // it; afterwards gzclose closes it along with the stream.
    std::string reason;
    const int fd = host::open_regular_file(path, &size, &reason);
    if (fd < 0) {
        *error = path + ": " + reason;
        return false;
    }
    // The size on disk is checked before anything is read; the loop below applies the same limit
    // to the uncompressed data, since a small compressed file can expand far beyond it.
    if (size > SOURCE_FILE_LIMIT) {
        ::close(fd);
        *error = path + ": " + std::to_string(size) + " bytes, larger than a source file may be (" +
                 std::to_string(SOURCE_FILE_LIMIT >> 20) + " MiB)";
        return false;
    }
    // gzdopen can fail for lack of memory without setting errno, so errno is cleared first to tell
    // the two causes apart.
    errno = 0;
    gzFile file = gzdopen(fd, "rb");
    if (file == nullptr) {
        ::close(fd);
        *error = path + ": cannot open: " + (errno != 0 ? std::strerror(errno) : "out of memory");
        return false;
    }
    text->clear();
    char buffer[65536];
    for (;;) {
        int n = gzread(file, buffer, sizeof buffer);
        if (n < 0) {
            int code = 0;
            const char *message = gzerror(file, &code);
            *error = path + ": cannot read: " + (code == Z_ERRNO ? std::strerror(errno) : message);
            // Comes after the message is built, because the text from gzerror belongs to the
            // stream and goes with it.
            gzclose(file);
            return false;
        }
        if (n == 0) break;
        // Tested before appending, so *text never grows past the limit.
        if (text->size() + static_cast<size_t>(n) > SOURCE_FILE_LIMIT) {
            gzclose(file);
            *error = path + ": more than " + std::to_string(SOURCE_FILE_LIMIT >> 20) +
                     " MiB once uncompressed, larger than a source file may be";
            return false;
        }
        text->append(buffer, static_cast<size_t>(n));
    }
    // A gzip file that ends in the middle of its data can read as a normal end of file; gzclose
    // then reports Z_BUF_ERROR. Its result therefore decides success, and on failure *text may
    // hold partial data.
    int closed = gzclose(file);
    if (closed != Z_OK) {
        *error = path + ": cannot read: " + (closed == Z_BUF_ERROR ? "truncated compressed data" : "read error");
        return false;
    }
    return true;
}

// Shortens long text for messages. text[cut] is the first byte left out; while it is a UTF-8
// continuation byte the cut moves back. With a three-byte character at offsets 118 to 120, the cut
// goes from 120 to 118 and the character is dropped whole.
std::string shown_text(const std::string &text) {
    constexpr size_t SHOWN = 120;
    if (text.size() <= SHOWN) return text;
    size_t cut = SHOWN;
    // Never in the middle of a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " characters)";
}

// Accepts 1 to 32 and leaves *length alone otherwise. stoi throws on text without a number and on
// overflow.
bool parse_character_length(const std::string &value, int *length) {
    size_t used = 0;
    int n = 0;
    try {
        n = std::stoi(value, &used);
    } catch (...) {
        return false;
    }
    // stoi stops at the first character that is no digit, so comparing used with the size refuses
    // values such as 2x.
    if (used != value.size() || n < 1 || n > 32) return false;
    *length = n;
    return true;
}

}  // namespace dadeze::sources

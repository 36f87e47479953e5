// A code set as a mapping source gave it: the builder's mapping model plus where each piece came
// from, so that every problem can be reported with its file and line. The .ucm and charmap readers
// fill it; finish_code_set turns it into a description the builder accepts, or a clear error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "table_builder/table_builder.h"

namespace dadeze::sources {

inline constexpr uint16_t STRUCTURE_NONE = 0xFFFF;

struct source_code_set {
    std::string source;         // file name (or "iconv:NAME") used in messages
    std::string code_set_name;  // as the source names it; may be empty
    // table_type 0 until a reader or finish_code_set decides it.
    build::code_set_description description;
    std::vector<size_t> mapping_lines;  // line of each mapping, parallel to description.mappings; 0 unknown
    size_t subchar_line = 0;
    std::vector<unsigned char> subchar1;  // .ucm <subchar1>, used when <subchar> is absent
    int mb_cur_min = 0;                   // 0: not given
    int mb_cur_max = 0;
    // What the source's structure (ICU <icu:state>) says about each first byte: 0 nothing, else
    // the length of the characters it starts, or STRUCTURE_NONE for a byte that starts none.
    std::array<uint16_t, 256> structure_class{};
    size_t structure_line = 0;

    // Lines the table format cannot hold; counted and reported, never dropped silently.
    size_t beyond_bmp = 0;           // mappings of code points above U+FFFF
    size_t several_code_points = 0;  // mappings of a sequence of code points
    size_t without_ucs_value = 0;    // charmap symbols that name no UCS value
    size_t written_as_several = 0;   // values the set writes as several of its characters (decomposed)
    size_t first_skipped_line = 0;
};

// Adds one mapping with its line.
void add_mapping(source_code_set *set, std::vector<unsigned char> bytes, uint16_t ucs, build::precision direction,
                 size_t line);

// Settles the table type (`type` when given, else what the source says, else the longest
// mapping), the byte classes and the default substitution bytes, and checks the mapping against
// the table format: conflicting mappings, a byte that is both a single-byte character and a lead
// byte, a first byte that starts characters of different lengths, shift bytes in a stateful table,
// U+FFFF, lengths the type cannot hold and substitution bytes that are no character of the set.
// On failure *error is "SOURCE:LINE: message".
bool finish_code_set(source_code_set *set, std::optional<uint16_t> type, std::string *error);

// A one-paragraph note of what was left out (empty when nothing was), for the compile report.
std::string skipped_summary(const source_code_set &set);

// The mappings of each direction and how many of them are one-way, as lines
// "from UCS:     N mappings (K one-way)" and "to UCS: ...". compile reports a source with it and
// info a compiled table (through build::to_description), so both count alike.
std::string direction_summary(const build::code_set_description &description);

// White space within a source line (the readers split at newlines first).
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The line without the white space around it.
inline std::string trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && is_space(s[a])) ++a;
    while (b > a && is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// "FILE:LINE: " or "FILE: " when the line is unknown.
std::string where(const std::string &source, size_t line);

// Parses substitution bytes written as \xHH escapes ("\x3F", "\xFE\xFE") or as plain hex digits
// ("3F", "FEFE", "0xFEFE"). false on anything else or an empty value.
bool parse_byte_string(const std::string &text, std::vector<unsigned char> *bytes);

// Largest source text read, compressed or not: several times the largest charmap glibc ships.
inline constexpr size_t SOURCE_FILE_LIMIT = size_t{256} << 20;

// Reads a whole source file, gzip-compressed or plain; only a regular file of at most
// SOURCE_FILE_LIMIT bytes, also once uncompressed. false with "PATH: reason" on failure.
bool read_source_file(const std::string &path, std::string *text, std::string *error);

// Source text for a message: as it is, or its first 120 bytes and its length when longer, so
// that a message about a huge line stays readable.
std::string shown_text(const std::string &text);

// The value of <mb_cur_min> / <mb_cur_max>: a whole number from 1 to 32.
bool parse_character_length(const std::string &value, int *length);

}  // namespace dadeze::sources

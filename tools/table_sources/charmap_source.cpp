/*
 * Reads charmap text into a source_code_set in one forward pass. The parse loop joins continued
 * lines, takes off the irreversible mark, and hands each line to the header reader until CHARMAP
 * and then to the mapping reader until END CHARMAP. Escape and comment characters set in the
 * header govern the lines after them, so lines must be handled in order. The first error ends the
 * pass with its message, and whatever was stored before it stays in the result.
 */
#include "table_sources/charmap_source.h"

#include <cctype>
#include <optional>

namespace dadeze::sources {

namespace {

constexpr char IRREVERSIBLE_MARK[] = "%IRREVERSIBLE%";

// Holds references and pointers to the caller's objects, so it must not outlive them. line_number
// counts physical lines from 1 and goes into every message, so it has to be right before a line is
// handled.
struct charmap_parser {
    const std::string &source;
    source_code_set *out;
    std::string *error;
    char escape = '\\';
    char comment = '#';
    size_t line_number = 0;

    bool fail(const std::string &message) {
        *error = where(source, line_number) + message;
        return false;
    }

    // A symbol "<...>" at *pos, with the escape char quoting the character after it.
    bool symbol(const std::string &s, size_t *pos, std::string *name) {
        // Works on a copy of the position: if no complete symbol is found, *pos stays where it
        // was, though *name may already have changed.
        size_t p = *pos;
        if (p >= s.size() || s[p] != '<') return false;
        name->clear();
        for (++p; p < s.size() && s[p] != '>'; ++p) {
            if (s[p] == escape && p + 1 < s.size()) ++p;
            *name += s[p];
        }
        if (p >= s.size()) return false;
        *pos = p + 1;
        return true;
    }

    // The UCS value a symbol names: <Uxxxx> or <Uxxxxxxxx>.
    static std::optional<uint32_t> ucs_value(const std::string &name) {
        // U plus four to eight hex digits fits 32 bits, and the digit check below keeps std::stoul
        // from throwing. Values above 10FFFF still pass, so callers test the range.
        if (name.size() < 5 || name.size() > 9 || name[0] != 'U') return std::nullopt;
        for (size_t i = 1; i < name.size(); ++i)
            if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
        return static_cast<uint32_t>(std::stoul(name.substr(1), nullptr, 16));
    }

    // Byte escapes at *pos; stops at the first character that starts none.
    bool byte_escapes(const std::string &s, size_t *pos, std::vector<unsigned char> *b) {
        size_t p = *pos;
        b->clear();
        while (p < s.size() && s[p] == escape) {
            ++p;
            int base = 8;
            size_t max_digits = 3;
            if (p < s.size() && (s[p] == 'x' || s[p] == 'X')) {
                base = 16;
                max_digits = 2;
                ++p;
            } else if (p < s.size() && (s[p] == 'd' || s[p] == 'D')) {
                base = 10;
                ++p;
            }
            size_t q = p;
            auto digit = [&](char c) {
                if (base == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                if (base == 10) return c >= '0' && c <= '9';
                return c >= '0' && c <= '7';
            };
            while (q < s.size() && q - p < max_digits && digit(s[q])) ++q;
            // Has to come before std::stoul, which throws on an empty string.
            if (q == p) return fail("malformed byte escape in: " + shown_text(s));
            unsigned long value = std::stoul(s.substr(p, q - p), nullptr, base);
            // Two hex digits cannot pass 255, but three octal or decimal digits can: octal 777 is
            // 511.
            if (value > 255) return fail("byte value " + s.substr(p, q - p) + " is above 255");
            b->push_back(static_cast<unsigned char>(value));
            p = q;
        }
        if (b->empty())
            return fail("expected the bytes as escapes (" + std::string(1, escape) + "xHH): " + shown_text(s));
        *pos = p;
        return true;
    }

    void skip(size_t beyond_bmp, size_t several, size_t unnamed) {
        out->beyond_bmp += beyond_bmp;
        out->several_code_points += several;
        out->without_ucs_value += unnamed;
        // Zero stands for no skipped line yet, which works because lines count from 1.
        if (out->first_skipped_line == 0) out->first_skipped_line = line_number;
    }

    bool mapping_line(const std::string &line, build::precision direction) {
        size_t p = 0;
        std::vector<std::string> names;
        std::string name;
        bool range = false;
        while (symbol(line, &p, &name)) {
            names.push_back(name);
            // Three dots are tested first, because the two-dot test would match them as well and
            // leave a dot in front of the next symbol.
            if (line.compare(p, 3, "...") == 0) {
                p += 3;
                range = true;
            } else if (line.compare(p, 2, "..") == 0) {
                p += 2;
                range = true;
            }
        }
        if (names.empty()) return fail("expected a mapping line \"<Uxxxx> BYTES\" or END CHARMAP: " + shown_text(line));
        if (range && names.size() != 2) return fail("a range needs exactly two symbols: " + shown_text(line));
        if (p < line.size() && !is_space(line[p])) return fail("unexpected text after the symbol: " + shown_text(line));
        while (p < line.size() && is_space(line[p])) ++p;
        std::vector<unsigned char> b;
        // The bytes are read before the symbols are judged, so even a line that will only be
        // counted as skipped must have well-formed bytes.
        if (!byte_escapes(line, &p, &b)) return false;
        if (p < line.size() && !is_space(line[p])) return fail("unexpected text after the bytes: " + shown_text(line));

        if (!range) {
            if (names.size() > 1) {
                skip(0, 1, 0);
                return true;
            }
            std::optional<uint32_t> u = ucs_value(names[0]);
            if (!u) {
                skip(0, 0, 1);
                return true;
            }
            if (*u > 0x10FFFF) return fail("<" + names[0] + "> is beyond Unicode");
            if (*u > 0xFFFF) {
                skip(1, 0, 0);
                return true;
            }
            add_mapping(out, b, static_cast<uint16_t>(*u), direction, line_number);
            return true;
        }
        std::optional<uint32_t> low = ucs_value(names[0]), high = ucs_value(names[1]);
        // A single symbol without a UCS value is only counted, but in a range it is an error,
        // since there is nothing to count from or to.
        if (!low || !high) return fail("a range must run between two <Uxxxx> symbols: " + shown_text(line));
        if (*high < *low || *high > 0x10FFFF)
            return fail("the range runs backwards or beyond Unicode: " + shown_text(line));
        // Starting at bytes 81 FE, the range U+3000 to U+3002 gives 81 FE, 81 FF and 82 00. A
        // range that crosses U+FFFF maps its lower part and counts each code point above it as
        // skipped. The end test comes before the bytes advance, so a range may finish exactly on
        // the last byte sequence.
        for (uint32_t u = *low;; ++u) {
            if (u > 0xFFFF) skip(1, 0, 0);
            else add_mapping(out, b, static_cast<uint16_t>(u), direction, line_number);
            if (u == *high) break;
            // The next code point takes the next byte sequence: the last byte counts up.
            size_t k = b.size();
            while (k > 0 && ++b[k - 1] == 0) --k;
            // k reaches 0 when every byte has wrapped from FF to 00. One byte starting at FE holds
            // two code points; a third is refused here.
            if (k == 0) return fail("the range runs past the last byte sequence: " + shown_text(line));
        }
        return true;
    }

    bool parse(const std::string &text) {
        out->source = source;
        enum { header, charmap, after } section = header;
        bool saw_charmap = false;
        size_t start = 0;
        while (start < text.size()) {
            // A line ending in the escape char continues on the next one.
            std::string line;
            size_t first_line = line_number + 1;
            for (;;) {
                size_t end = text.find('\n', start);
                if (end == std::string::npos) end = text.size();
                std::string piece = text.substr(start, end - start);
                if (!piece.empty() && piece.back() == '\r') piece.pop_back();
                // Without a final newline this lands one past the end of the text, so both loops
                // must compare with less-than.
                start = end + 1;
                ++line_number;
                // Header lines are never joined, because a line that sets the escape character may
                // itself end in that character. On the last line of the text there is nothing to
                // join, so the escape stays part of the line.
                if (!piece.empty() && piece.back() == escape && section != header && start < text.size()) {
                    piece.pop_back();
                    line += piece;
                    continue;
                }
                line += piece;
                break;
            }
            size_t last_line = line_number;
            // Messages about a joined line name its first physical line. Every path that goes on
            // reading puts last_line back, or later numbers would fall behind.
            line_number = first_line;
            std::string trimmed = trim(line);
            build::precision direction = build::precision::both;
            // Tested before the comment check, because a charmap whose comment character is %
            // would otherwise lose these mappings as comments.
            if (trimmed.compare(0, sizeof IRREVERSIBLE_MARK - 1, IRREVERSIBLE_MARK) == 0) {
                trimmed = trim(trimmed.substr(sizeof IRREVERSIBLE_MARK - 1));
                direction = build::precision::to_ucs_only;
            } else if (trimmed.empty() || trimmed[0] == comment) {
                line_number = last_line;
                continue;
            }
            bool ok = true;
            if (section == header) {
                if (trimmed == "CHARMAP") {
                    section = charmap;
                    saw_charmap = true;
                } else {
                    ok = header_line(trimmed);
                }
            } else if (section == charmap) {
                if (trimmed == "END CHARMAP") section = after;
                else ok = mapping_line(trimmed, direction);
            }
            // Sections after END CHARMAP (WIDTH and others) do not concern a table.
            if (!ok) return false;
            line_number = last_line;
        }
        if (!saw_charmap) {
            line_number = 0;
            return fail("no CHARMAP section");
        }
        if (section == charmap) {
            line_number = 0;
            return fail("CHARMAP section without END CHARMAP (truncated file?)");
        }
        return true;
    }

    bool header_line(const std::string &line) {
        if (line[0] != '<') return fail("expected a <keyword> value line or CHARMAP: " + shown_text(line));
        size_t close = line.find('>');
        if (close == std::string::npos) return fail("unterminated header keyword: " + shown_text(line));
        std::string key = line.substr(1, close - 1);
        std::string value = trim(line.substr(close + 1));
        // Keywords not handled below are accepted without effect, so without this test the
        // mappings of a charmap lacking its CHARMAP line would be dropped silently.
        if (ucs_value(key)) return fail("a mapping line before the CHARMAP line: " + shown_text(line));
        if (key == "escape_char" || key == "comment_char") {
            // The value is already trimmed, so a missing character shows up as size 0. The new
            // character takes effect from the next line.
            if (value.size() != 1 || std::isspace(static_cast<unsigned char>(value[0])))
                return fail("<" + shown_text(key) + "> must be one character");
            (key == "escape_char" ? escape : comment) = value[0];
        } else if (key == "code_set_name") {
            out->code_set_name = value;
        } else if (key == "mb_cur_min" || key == "mb_cur_max") {
            int n = 0;
            if (!parse_character_length(value, &n))
                return fail("<" + shown_text(key) + "> must be a number from 1 to 32");
            (key == "mb_cur_min" ? out->mb_cur_min : out->mb_cur_max) = n;
        }
        return true;
    }
};

}  // namespace

bool read_charmap_text(const std::string &text, const std::string &source, source_code_set *out, std::string *error) {
    // A new parser for each call starts again from the default escape and comment characters.
    charmap_parser parser{source, out, error};
    return parser.parse(text);
}

bool read_charmap_file(const std::string &path, source_code_set *out, std::string *error) {
    std::string text;
    if (!read_source_file(path, &text, error)) return false;
    return read_charmap_text(text, path, out, error);
}

}  // namespace dadeze::sources

/*
 * Turns the text of an ICU .ucm file into a source_code_set in one pass over its lines.
 * read_ucm_file loads the text and hands it to read_ucm_text, which strips comments, keeps track
 * of the section and passes header and mapping lines to a ucm_reader that writes straight into the
 * caller's set. State lines are collected along the way and become first-byte classes after the
 * last line, since a state may point to one defined further down. The first bad line ends the read
 * with a message naming source and line. The result still has to go through finish_code_set, which
 * checks it.
 */
#include "table_sources/ucm_source.h"

#include <cctype>
#include <map>
#include <set>

#include "tables/table_format.h"

namespace dadeze::sources {

namespace {

// The cast matters: isxdigit is undefined for a negative value, which a byte above 0x7F gives
// where char is signed.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Cuts a "#" comment that stands outside double quotes.
std::string strip_comment(const std::string &line) {
    // A quote that is never closed keeps the rest of the line, "#" included.
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        if (line[i] == '#' && !quoted) return line.substr(0, i);
    }
    return line;
}

// Removes one pair of quotes. The size test keeps a lone quote from counting as both its opening
// and its closing mark.
std::string unquote(const std::string &value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
    return value;
}

// \xHH escapes, optionally joined by "+".
bool parse_escapes(const std::string &s, size_t *pos, std::vector<unsigned char> *out) {
    size_t p = *pos;
    out->clear();
    // Stops at the first text that is no complete escape and leaves *pos there, so "\x81\x4"
    // yields one byte and callers must check what follows. Only finding no byte at all is a
    // failure.
    while (p + 4 <= s.size() && s[p] == '\\' && (s[p + 1] == 'x' || s[p + 1] == 'X') && is_hex(s[p + 2]) &&
           is_hex(s[p + 3])) {
        out->push_back(static_cast<unsigned char>(std::stoul(s.substr(p + 2, 2), nullptr, 16)));
        p += 4;
        if (p < s.size() && s[p] == '+') ++p;
    }
    *pos = p;
    return !out->empty();
}

// One ICU state: entries in order; a later entry overrides an earlier one for its bytes.
struct state_entry {
    unsigned low = 0, high = 0;
    int next = 0;       // next state
    bool final = true;  // false: a transition that reads another byte in state `next`
    bool illegal = false;
};

bool parse_state(const std::string &text, std::vector<state_entry> *entries) {
    size_t start = 0;
    // After the last item start becomes size + 1, which ends the loop. Empty text is thus one
    // empty item and gives a valid state without entries.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        start = comma == std::string::npos ? text.size() + 1 : comma + 1;
        if (item.empty() || item == "initial" || item == "surrogates") continue;
        state_entry e;
        size_t p = 0;
        auto hex_number = [&](unsigned *value) {
            size_t q = p;
            while (q < item.size() && is_hex(item[q])) ++q;
            // Eight digits at most keep the value within 32 bits, so stoul cannot throw for range.
            if (q == p || q - p > 8) return false;
            *value = static_cast<unsigned>(std::stoul(item.substr(p, q - p), nullptr, 16));
            p = q;
            return true;
        };
        if (!hex_number(&e.low)) return false;
        e.high = e.low;
        if (p < item.size() && item[p] == '-') {
            ++p;
            if (!hex_number(&e.high)) return false;
        }
        if (e.low > 0xFF || e.high > 0xFF || e.high < e.low) return false;
        // "81-fe:1" reads as low 0x81, high 0xFE, next 1 and not final: one of these bytes
        // continues the character in state 1. The state number is hexadecimal too.
        if (p < item.size() && item[p] == ':') {
            ++p;
            unsigned next = 0;
            if (!hex_number(&next) || next > 127) return false;
            e.next = static_cast<int>(next);
            e.final = false;
        }
        // A dot makes the entry final again even after a next state, so "ff:0.i" ends in state 0
        // as illegal. Actions other than "i" leave the byte legal, so it still completes a
        // character.
        if (p < item.size() && item[p] == '.') {
            ++p;
            e.final = true;
            std::string action = item.substr(p);
            if (action.size() > 1) return false;
            e.illegal = action == "i";
            p = item.size();
        }
        if (p != item.size()) return false;
        entries->push_back(e);
    }
    return true;
}

// Lengths of the characters that reading from a state can complete (bytes still to read). Each
// state is worked out once, so that states chained deep cost their number, not 256 to the power
// of the depth. false for a cycle, a missing state or a character longer than 32 bytes, which
// leaves the length unknown.
struct state_length_walk {
    const std::vector<std::vector<state_entry>> &states;
    std::map<int, std::set<int>> done{};
    std::set<int> open{};  // states whose walk is under way: reaching one again is a cycle

    bool lengths(int state, std::set<int> *out) {
        if (state < 0 || static_cast<size_t>(state) >= states.size()) return false;
        // Finished states are looked up before the cycle test, so two paths that meet in one state
        // are not taken for a cycle.
        if (auto known = done.find(state); known != done.end()) {
            *out = known->second;
            return true;
        }
        // A walk that fails leaves its state in open, so a later call that reaches it fails at
        // once, with the same answer.
        if (!open.insert(state).second) return false;
        // Overrides are settled per byte first; otherwise an entry wholly replaced by later ones
        // would still add its lengths.
        std::array<const state_entry *, 256> by_byte{};
        for (const state_entry &e : states[state])
            for (unsigned b = e.low; b <= e.high; ++b) by_byte[b] = &e;
        std::set<int> result, followed;
        for (const state_entry *e : by_byte) {
            if (e == nullptr || (e->final && e->illegal)) continue;
            if (e->final) {
                result.insert(1);
                continue;
            }
            // A range such as 81-fe has 126 bytes with the same next state; one walk answers for
            // them all.
            if (!followed.insert(e->next).second) continue;
            std::set<int> rest;
            if (!lengths(e->next, &rest)) return false;
            for (int n : rest) {
                if (n + 1 > 32) return false;
                // One more for the byte read here. If state 1 ends on 40-7e but goes to state 2 on
                // 30-39, and state 2 needs two bytes, state 1 gives {1, 3}.
                result.insert(n + 1);
            }
        }
        // Reached only on success. The result may be an empty set, when no legal byte leads to a
        // complete character.
        open.erase(state);
        *out = done[state] = result;
        return true;
    }
};

// Reading starts in state 0, so its entries classify the first bytes. Without state lines the
// classes stay 0, meaning nothing is known.
void derive_structure(const std::vector<std::vector<state_entry>> &states, source_code_set *out) {
    if (states.empty()) return;
    state_length_walk walk{states};
    std::array<const state_entry *, 256> by_byte{};
    for (const state_entry &e : states[0])
        for (unsigned b = e.low; b <= e.high; ++b) by_byte[b] = &e;
    for (unsigned b = 0; b < 256; ++b) {
        const state_entry *e = by_byte[b];
        // Stays for a byte that no entry covers, an illegal one, or one whose next state can
        // complete no character (an empty set below). With "81-fe:1" and a state 1 that completes
        // in one byte, 0x81 gets class 2.
        uint16_t cls = STRUCTURE_NONE;
        if (e != nullptr && e->final && !e->illegal) {
            cls = 1;
        } else if (e != nullptr && !e->final) {
            std::set<int> rest;
            if (!walk.lengths(e->next, &rest)) cls = 0;
            else if (rest.size() == 1) cls = static_cast<uint16_t>(*rest.begin() + 1);
            else if (rest.size() > 1) cls = 0;  // several lengths: the mappings must decide
        }
        out->structure_class[b] = cls;
    }
}

// The <uconv_class> value as a table type; false for a class no table has. MBCS stays 0 for
// finish_code_set to decide from the character lengths.
bool class_type(const std::string &uconv_class, uint16_t *type) {
    if (uconv_class == "SBCS") *type = TABLE_SBCS;
    else if (uconv_class == "DBCS") *type = TABLE_DBCS;
    else if (uconv_class == "EBCDIC_STATEFUL") *type = TABLE_SOSI;
    else if (uconv_class == "MBCS") *type = 0;
    else return false;
    return true;
}

// One .ucm text, line by line: the header's <key> value lines, then the CHARMAP lines.
struct ucm_reader {
    const std::string &source;
    source_code_set *out;
    std::string *error;
    size_t line_number = 0;
    std::string uconv_class;
    std::vector<std::vector<state_entry>> states;

    // Always returns false, so that callers can report and leave in one statement.
    bool fail(const std::string &message) {
        *error = where(source, line_number) + message;
        return false;
    }

    // <key> value
    bool read_header_line(const std::string &line) {
        // Indexing is in bounds because read_ucm_text skips empty lines.
        if (line[0] != '<') return fail("expected a <key> value line or CHARMAP");
        size_t close = line.find('>');
        if (close == std::string::npos) return fail("unterminated header key");
        std::string key = line.substr(1, close - 1);
        std::string value = unquote(trim(line.substr(close + 1)));
        if (key == "code_set_name") {
            out->code_set_name = value;
        } else if (key == "uconv_class") {
            uconv_class = value;
            if (!class_type(value, &out->description.table_type))
                return fail("unknown <uconv_class> \"" + value + "\" (SBCS, DBCS, MBCS or EBCDIC_STATEFUL)");
        } else if (key == "subchar" || key == "subchar1") {
            std::vector<unsigned char> b;
            size_t p = 0;
            if (!parse_escapes(value, &p, &b) || p != value.size())
                return fail("<" + shown_text(key) + "> must be \\xHH bytes, not \"" + value + "\"");
            if (key == "subchar") {
                out->description.default_subchar = b;
                // Overwrites the line a <subchar1> may have left, while <subchar1> fills it only
                // when unset. In either order, messages point at <subchar>.
                out->subchar_line = line_number;
            } else {
                out->subchar1 = b;
                if (out->subchar_line == 0) out->subchar_line = line_number;
            }
        } else if (key == "mb_cur_min" || key == "mb_cur_max") {
            int n = 0;
            if (!parse_character_length(value, &n))
                return fail("<" + shown_text(key) + "> must be a number from 1 to 32");
            (key == "mb_cur_min" ? out->mb_cur_min : out->mb_cur_max) = n;
        } else if (key == "icu:state") {
            std::vector<state_entry> entries;
            if (!parse_state(value, &entries)) return fail("cannot read <icu:state> \"" + value + "\"");
            // A state's number is its position among the state lines, which is what the next field
            // refers to, so a state without entries must be added as well.
            states.push_back(std::move(entries));
            if (out->structure_line == 0) out->structure_line = line_number;
        }
        return true;
    }

    // <Uxxxx>[+<Uxxxx>...]: the code points of a mapping line, with *p after them.
    bool read_code_points(const std::string &line, size_t *p, std::vector<uint32_t> *code_points) {
        while (*p < line.size() && line[*p] == '<') {
            if (*p + 1 >= line.size() || line[*p + 1] != 'U') return fail("expected <Uxxxx>: " + shown_text(line));
            size_t q = *p + 2;
            while (q < line.size() && is_hex(line[q])) ++q;
            // One to six digits are accepted, which also keeps stoul within range.
            if (q == *p + 2 || q - (*p + 2) > 6 || q >= line.size() || line[q] != '>')
                return fail("expected <Uxxxx>: " + shown_text(line));
            code_points->push_back(static_cast<uint32_t>(std::stoul(line.substr(*p + 2, q - *p - 2), nullptr, 16)));
            *p = q + 1;
            if (*p < line.size() && line[*p] == '+') ++*p;
        }
        // A line that does not begin with "<" skips the loop above and ends up here.
        if (code_points->empty())
            return fail("expected a mapping line \"<Uxxxx> \\xHH |0\" or END CHARMAP: " + shown_text(line));
        for (uint32_t cp : *code_points) {
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return fail("code point " + shown_text(line.substr(0, *p)) + " is not a Unicode scalar value");
        }
        return true;
    }

    // [|P] at *p, the rest of the line: 0 both ways, 3 to UCS only, 1, 2 and 4 from UCS only.
    bool read_precision(const std::string &line, size_t p, build::precision *direction) {
        *direction = build::precision::both;
        // The caller has skipped the white space and the line is trimmed, so being at the end
        // means that no flag was given.
        if (p == line.size()) return true;
        if (line[p] != '|' || p + 1 >= line.size() || line[p + 1] < '0' || line[p + 1] > '4')
            return fail("expected a precision flag |0 to |4: " + shown_text(line));
        switch (line[p + 1]) {
        case '0': *direction = build::precision::both; break;
        case '3': *direction = build::precision::to_ucs_only; break;
        default: *direction = build::precision::from_ucs_only; break;
        }
        p += 2;
        while (p < line.size() && is_space(line[p])) ++p;
        // Also refuses a second digit, as in "|12".
        if (p != line.size()) return fail("unexpected text after the precision flag: " + shown_text(line));
        return true;
    }

    // <Uxxxx>[+<Uxxxx>...] \xHH[\xHH...] [|P]
    bool read_mapping_line(const std::string &line) {
        std::vector<uint32_t> code_points;
        size_t p = 0;
        if (!read_code_points(line, &p, &code_points)) return false;
        while (p < line.size() && is_space(line[p])) ++p;
        std::vector<unsigned char> b;
        if (!parse_escapes(line, &p, &b)) return fail("expected the bytes as \\xHH: " + shown_text(line));
        while (p < line.size() && is_space(line[p])) ++p;
        build::precision direction;
        if (!read_precision(line, p, &direction)) return false;
        // Tested after the whole line has been parsed, so a malformed line fails even if its
        // mapping would be skipped. A sequence counts as several code points, whatever their
        // values: <U1F600> alone goes to beyond_bmp, <U1F600>+<U0041> to several_code_points.
        if (code_points.size() > 1 || code_points[0] > 0xFFFF) {
            (code_points.size() > 1 ? out->several_code_points : out->beyond_bmp) += 1;
            if (out->first_skipped_line == 0) out->first_skipped_line = line_number;
            return true;
        }
        // The cast loses nothing, as larger code points have returned above.
        add_mapping(out, std::move(b), static_cast<uint16_t>(code_points[0]), direction, line_number);
        return true;
    }
};

}  // namespace

// Fills *out in place, so after a failure it holds whatever was read up to the bad line.
bool read_ucm_text(const std::string &text, const std::string &source, source_code_set *out, std::string *error) {
    out->source = source;
    ucm_reader reader{source, out, error, 0, {}, {}};
    enum { header, charmap, after } section = header;
    bool saw_charmap = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline.
        if (end == std::string::npos) end = text.size();
        // The comment goes first, so that trim also removes the space before it and a carriage
        // return at the line's end.
        std::string line = trim(strip_comment(text.substr(start, end - start)));
        start = end + 1;
        // Counted before empty lines are skipped, so that blank and comment lines keep the numbers
        // true to the file.
        ++reader.line_number;
        if (line.empty()) continue;
        if (section == charmap) {
            if (line == "END CHARMAP") {
                section = after;
            } else if (!reader.read_mapping_line(line)) {
                return false;
            }
        } else if (line == "CHARMAP") {
            section = charmap;
            saw_charmap = true;
        } else if (section == header && !reader.read_header_line(line)) {
            return false;
        }
        // After END CHARMAP: extension data, not read.
    }
    // The remaining errors concern the whole text; 0 makes where leave the line out.
    reader.line_number = 0;
    if (!saw_charmap) return reader.fail("no CHARMAP section");
    if (section == charmap) return reader.fail("CHARMAP section without END CHARMAP (truncated file?)");
    // In a stateful set the shift bytes change the state in which later characters start, so state
    // 0 alone would not describe the first bytes. The classes then stay 0.
    if (reader.uconv_class != "EBCDIC_STATEFUL") derive_structure(reader.states, out);
    return true;
}

// The path doubles as the source name in messages.
bool read_ucm_file(const std::string &path, source_code_set *out, std::string *error) {
    std::string text;
    if (!read_source_file(path, &text, error)) return false;
    return read_ucm_text(text, path, out, error);
}

}  // namespace dadeze::sources

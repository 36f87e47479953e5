// The system-iconv importer: the mapping of a code set as glibc's iconv(3) converts it.
//
// To UCS, every byte prefix is walked (an incomplete sequence is extended, an invalid one
// skipped, a complete one that gives exactly one UCS-2 unit is a mapping). From UCS, every BMP
// value is converted. Each probe starts from the initial shift state. A mapping that comes back
// in the other direction is a round trip; the rest are one-way. To UCS the walk reads UCS-4,
// so that characters beyond U+FFFF and sequences of several code points are counted as left
// out rather than taken for invalid bytes.
//
// Stateful sets with SO 0x0E / SI 0x0F are walked by mode: single-byte characters alone, double-
// byte characters after SO. Their mappings are stored without the shift bytes.
#include "table_sources/iconv_source.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "common/hex_text.h"
#include "table_sources/enumeration.h"
#include "tables/table_format.h"

namespace dadeze::sources {
namespace {

constexpr unsigned char ESCAPE = 0x1B;
constexpr size_t PROBE_OUTPUT_ROOM = 256;

// One iconv descriptor, closed when it goes.
struct iconv_descriptor {
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    iconv_descriptor() = default;
    iconv_descriptor(const iconv_descriptor &) = delete;
    iconv_descriptor &operator=(const iconv_descriptor &) = delete;
    ~iconv_descriptor() {
        if (is_open()) iconv_close(cd);
    }
    bool is_open() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

enum class probe_status { complete, incomplete, invalid, too_long };

// Converts `input` from the initial state and closes the state (flush), so that any output
// that the converter holds back or a closing shift is included in *output.
probe_status probe(iconv_t cd, const unsigned char *input, size_t length, byte_string *output) {
    unsigned char room[PROBE_OUTPUT_ROOM];
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *in = const_cast<char *>(reinterpret_cast<const char *>(input));
    size_t in_left = length;
    char *out = reinterpret_cast<char *>(room);
    size_t out_left = sizeof room;
    probe_status status = probe_status::complete;
    if (iconv(cd, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1)) {
        status = errno == EINVAL  ? probe_status::incomplete
                 : errno == E2BIG ? probe_status::too_long
                                  : probe_status::invalid;
    } else if (iconv(cd, nullptr, nullptr, &out, &out_left) == static_cast<size_t>(-1)) {
        status = errno == E2BIG ? probe_status::too_long : probe_status::invalid;
    }
    output->assign(room, reinterpret_cast<unsigned char *>(out));
    return status;
}

// What a complete to-UCS probe read, from its UCS-4BE output.
struct reading {
    enum kind_t { nothing, unit, beyond_bmp, several_code_points } kind = nothing;
    uint16_t ucs = 0;
};

reading read_ucs4(probe_status status, const byte_string &output) {
    reading r;
    if (status != probe_status::complete || output.empty() || output.size() % 4 != 0) return r;
    if (output.size() > 4) {
        r.kind = reading::several_code_points;
        return r;
    }
    uint32_t cp = (uint32_t{output[0]} << 24) | (uint32_t{output[1]} << 16) | (uint32_t{output[2]} << 8) | output[3];
    if (cp > 0xFFFF) {
        r.kind = reading::beyond_bmp;
    } else if (cp != UNMAPPED) {  // U+FFFF marks "unmappable" in every table
        r.kind = reading::unit;
        r.ucs = static_cast<uint16_t>(cp);
    }
    return r;
}

struct walk_state {
    iconv_t cd;
    std::string name;
    to_ucs_map to_ucs;
    first_byte_table facts{};
    size_t beyond_bmp = 0;           // byte sequences read as one code point above U+FFFF
    size_t several_code_points = 0;  // byte sequences read as several code points
    std::string error;
};

// Keeps a reading that is one UCS-2 unit, counts the ones a table cannot hold.
bool keep_reading(walk_state *w, const reading &r) {
    if (r.kind == reading::beyond_bmp) ++w->beyond_bmp;
    if (r.kind == reading::several_code_points) ++w->several_code_points;
    return r.kind == reading::unit;
}

// The prefix walk over every byte sequence.
bool walk_prefix(walk_state *w) {
    byte_string output;
    auto probe_sequence = [&](const byte_string &sequence) {
        probe_status status = probe(w->cd, sequence.data(), sequence.size(), &output);
        if (reading r = read_ucs4(status, output); keep_reading(w, r)) {
            w->to_ucs.emplace(sequence, r.ucs);
            return probe_finding::character;
        }
        return status == probe_status::incomplete ? probe_finding::incomplete : probe_finding::nothing;
    };
    return walk_prefixes(w->name, probe_sequence, &w->facts, &w->error);
}

// True when `bytes` are two or more characters of the walk one after another: how a set that
// decomposes (CP1255, CP1258: a base letter and a combining mark) writes a precomposed value.
bool is_character_sequence(const walk_state &w, const byte_string &bytes) {
    size_t pos = 0, count = 0;
    while (pos < bytes.size()) {
        size_t length = w.facts[bytes[pos]].length;
        if (length == 0 || length > bytes.size() - pos) return false;
        if (!w.to_ucs.count(byte_string(bytes.begin() + pos, bytes.begin() + pos + length))) return false;
        pos += length;
        ++count;
    }
    return count >= 2;
}

// The stateful walk: single-byte mode bytes alone, double-byte mode pairs after SO (and SI when
// iconv waits for it). A pair whose first byte is 0x00 is no character of the table format;
// iconv giving one is an error.
bool walk_shifted(walk_state *w) {
    byte_string output;
    byte_string single(1);
    for (unsigned b = 0; b < 256; ++b) {
        if (b == SHIFT_OUT || b == SHIFT_IN) continue;
        single[0] = static_cast<unsigned char>(b);
        if (reading r = read_ucs4(probe(w->cd, single.data(), 1, &output), output); keep_reading(w, r))
            w->to_ucs.emplace(single, r.ucs);
    }
    for (unsigned lead = 0; lead < 256; ++lead) {
        if (lead == SHIFT_OUT || lead == SHIFT_IN) continue;  // shifts inside double-byte mode
        for (unsigned trail = 0; trail < 256; ++trail) {
            unsigned char seq[4] = {SHIFT_OUT, static_cast<unsigned char>(lead), static_cast<unsigned char>(trail),
                                    SHIFT_IN};
            probe_status status = probe(w->cd, seq, 3, &output);
            if (status == probe_status::incomplete) status = probe(w->cd, seq, 4, &output);
            reading r = read_ucs4(status, output);
            if (!keep_reading(w, r)) continue;
            byte_string pair{seq[1], seq[2]};
            if (lead == 0) {
                w->error = w->name + ": the double-byte character " + hex_bytes(pair) + " (" + build::ucs_text(r.ucs) +
                           ") cannot be expressed: a double-byte character cannot start with 00";
                return false;
            }
            w->to_ucs.emplace(std::move(pair), r.ucs);
        }
    }
    return true;
}

// From-UCS bytes of a stateful set with the shift bytes taken off; empty when the output has a
// shape that the stateful table format cannot hold.
byte_string unshift(const byte_string &bytes) {
    if (bytes.size() == 1 && bytes[0] != SHIFT_OUT && bytes[0] != SHIFT_IN) return bytes;
    bool shifted = bytes.size() == 3 || (bytes.size() == 4 && bytes[3] == SHIFT_IN);
    if (shifted && bytes[0] == SHIFT_OUT && bytes[1] != 0 && bytes[1] != SHIFT_OUT && bytes[1] != SHIFT_IN)
        return byte_string(bytes.begin() + 1, bytes.begin() + 3);
    return {};
}

// From UCS: every BMP value but the surrogates and U+FFFF, as the set writes it. *uses_shift when
// some value is written behind SO (as a prefix, not U+000E itself).
bool probe_from_ucs(iconv_t cd, const std::string &name, from_ucs_map *from_ucs, bool *uses_shift, std::string *error) {
    byte_string output;
    for (uint32_t u = 0; u < UNMAPPED; ++u) {
        if (u >= 0xD800 && u <= 0xDFFF) continue;
        unsigned char unit[2] = {static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)};
        probe_status status = probe(cd, unit, 2, &output);
        bool too_long = status == probe_status::too_long ||
                        (status == probe_status::complete && output.size() > CHARACTER_BYTES_MAX);
        if (too_long) {
            *error = name + ": " + build::ucs_text(u) + " encodes to more than " + std::to_string(CHARACTER_BYTES_MAX) +
                     " bytes";
            return false;
        }
        if (status != probe_status::complete || output.empty()) continue;
        if (output.size() > 1 && output[0] == SHIFT_OUT) *uses_shift = true;
        from_ucs->emplace(static_cast<uint16_t>(u), output);
    }
    return true;
}

// A set that is not stateful may not switch with escape sequences (ISO-2022-*).
bool refuse_escapes(const std::string &name, const from_ucs_map &from_ucs, std::string *error) {
    for (const auto &[u, bytes] : from_ucs) {
        if (bytes.size() > 1 && bytes[0] == ESCAPE) {
            *error = name + ": " + build::ucs_text(u) + " encodes to " + hex_bytes(bytes) +
                     "; a code set that switches with escape sequences cannot be expressed";
            return false;
        }
    }
    return true;
}

// A stateful set's from-UCS results without their shift bytes.
bool take_off_shifts(const std::string &name, from_ucs_map *from_ucs, std::string *error) {
    for (auto &[u, bytes] : *from_ucs) {
        byte_string plain = unshift(bytes);
        if (plain.empty()) {
            *error = name + ": " + build::ucs_text(u) + " encodes to " + hex_bytes(bytes) +
                     ", which is neither one byte nor SO, two bytes, SI";
            return false;
        }
        bytes = std::move(plain);
    }
    return true;
}

// The lengths that one-way from-UCS results add, checked against the walk. A value that the
// set writes as several characters has no mapping of its own and is left out (counted).
bool fit_one_way_lengths(const std::string &name, walk_state *walk, from_ucs_map *from_ucs, size_t *written_as_several,
                         std::string *error) {
    for (auto it = from_ucs->begin(); it != from_ucs->end();) {
        const auto &[u, bytes] = *it;
        if (walk->to_ucs.count(bytes)) {
            ++it;
            continue;
        }
        if (is_character_sequence(*walk, bytes)) {
            ++*written_as_several;
            it = from_ucs->erase(it);
            continue;
        }
        if (!fit_one_way_length(name, u, bytes, &walk->facts, error)) return false;
        ++it;
    }
    return true;
}

// Byte classes where the mappings alone do not show them: lead bytes without any mapping.
std::array<uint16_t, 256> byte_classes_of(const walk_state &walk, uint16_t type) {
    std::array<uint16_t, 256> classes{};
    const std::array<uint16_t, 256> lengths = first_byte_lengths(walk.facts);
    for (unsigned b = 0; b < 256; ++b) {
        const uint16_t length = lengths[b];
        if (type == TABLE_DBCS) classes[b] = length == 2 ? 2 : 1;
        else classes[b] = length == 0 ? CLASS_INVALID : length;
    }
    return classes;
}

}  // namespace

bool read_iconv_source(const std::string &iconv_name, std::optional<uint16_t> table_type, source_code_set *out,
                       std::string *error) {
    if (table_type && (*table_type < TABLE_SBCS || *table_type > TABLE_SOSI)) {
        *error = iconv_name + ": table type " + std::to_string(*table_type) + " is not one of 1 to 4";
        return false;
    }
    iconv_descriptor to_ucs_cd, from_ucs_cd;
    to_ucs_cd.cd = iconv_open("UCS-4BE", iconv_name.c_str());
    from_ucs_cd.cd = iconv_open(iconv_name.c_str(), "UCS-2BE");
    if (!to_ucs_cd.is_open() || !from_ucs_cd.is_open()) {
        *error = errno == EINVAL ? "iconv does not know the code set \"" + iconv_name + "\""
                                 : "iconv cannot open \"" + iconv_name + "\": " + std::strerror(errno);
        return false;
    }

    from_ucs_map from_ucs;
    bool uses_shift = false;
    if (!probe_from_ucs(from_ucs_cd.cd, iconv_name, &from_ucs, &uses_shift, error)) return false;
    const bool stateful = table_type ? *table_type == TABLE_SOSI : uses_shift;
    if (!(stateful ? take_off_shifts(iconv_name, &from_ucs, error) : refuse_escapes(iconv_name, from_ucs, error)))
        return false;

    walk_state walk{to_ucs_cd.cd, iconv_name, {}, {}, 0, 0, {}};
    if (!(stateful ? walk_shifted(&walk) : walk_prefix(&walk))) return *error = walk.error, false;

    size_t written_as_several = 0;
    if (!stateful && !fit_one_way_lengths(iconv_name, &walk, &from_ucs, &written_as_several, error)) return false;

    build::code_set_description d;
    d.mappings = mappings_of(from_ucs, walk.to_ucs);
    if (!settle_type(iconv_name, walk.facts, stateful, table_type, &d.table_type, error)) return false;
    const uint16_t type = d.table_type;
    if (type == TABLE_DBCS || type == TABLE_MBCS) d.byte_class = byte_classes_of(walk, type);

    // Single-byte sets substitute with their own encoding of U+001A; the others leave it to the
    // module, which derives the same from U+001A.
    if (type == TABLE_SBCS) {
        auto sub = from_ucs.find(0x001A);
        if (sub != from_ucs.end() && sub->second.size() == 1 && sub->second[0] != 0) d.default_subchar = sub->second;
    }

    out->source = "iconv:" + iconv_name;
    out->code_set_name = iconv_name;
    // The lead bytes without any mapping are known here only; the structure keeps them.
    if (d.byte_class) {
        for (unsigned b = 0; b < 256; ++b) {
            uint16_t cls = (*d.byte_class)[b];
            if (type == TABLE_DBCS) out->structure_class[b] = cls == 1 ? 1 : 2;
            else out->structure_class[b] = cls == CLASS_INVALID ? STRUCTURE_NONE : cls;
        }
    }
    out->description = std::move(d);
    out->beyond_bmp = walk.beyond_bmp;
    out->several_code_points = walk.several_code_points;
    out->written_as_several = written_as_several;
    return true;
}

bool read_iconv_code_set(const std::string &iconv_name, std::optional<uint16_t> table_type,
                         build::code_set_description *out, std::string *error) {
    source_code_set set;
    if (!read_iconv_source(iconv_name, table_type, &set, error)) return false;
    *out = std::move(set.description);
    return true;
}

}  // namespace dadeze::sources

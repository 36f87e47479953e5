// The ICU importer: the mapping of a code set as an ICU converter (ucnv) converts it.
//
// To UCS, every byte prefix is walked (a truncated sequence is extended, an invalid or unassigned
// one skipped, a complete one that gives one UCS-2 unit is a mapping). From UCS, every BMP value
// is converted with ICU's fallbacks on, so that a converter's fallbacks become one-way mappings;
// ICU reads its reverse fallbacks always, so they come out of the walk. A mapping that comes back
// in the other direction is a round trip; the rest are one-way. Each probe starts from ICU's reset
// state and flushes, which closes the shift state of a stateful set.
//
// ICU's stateful EBCDIC sets are walked by mode: single-byte characters alone, double-byte
// characters between SO and SI. Their mappings are stored without the shift bytes.
#include "table_sources/icu_source.h"

#include <unicode/ucnv.h>
#include <unicode/uset.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "common/hex_text.h"
#include "table_sources/enumeration.h"
#include "tables/table_format.h"

namespace dadeze::sources {
namespace {

using unit_string = std::vector<UChar>;

constexpr int32_t PROBE_ROOM = 64;

// One ICU converter, closed when it goes.
struct icu_converter {
    UConverter *cnv = nullptr;
    icu_converter() = default;
    icu_converter(const icu_converter &) = delete;
    icu_converter &operator=(const icu_converter &) = delete;
    ~icu_converter() {
        if (cnv != nullptr) ucnv_close(cnv);
    }
};

enum class probe_status { complete, incomplete, invalid };

// Bytes to UTF-16 from the reset state, flushed. Unassigned and illegal input stop the probe.
probe_status to_units(UConverter *cnv, const byte_string &input, unit_string *output) {
    UChar room[PROBE_ROOM];
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(cnv, room, PROBE_ROOM, reinterpret_cast<const char *>(input.data()),
                              static_cast<int32_t>(input.size()), &status);
    if (status == U_TRUNCATED_CHAR_FOUND) return probe_status::incomplete;
    if (U_FAILURE(status)) return probe_status::invalid;
    output->assign(room, room + n);
    return probe_status::complete;
}

// UTF-16 to bytes from the reset state, flushed (a stateful set closes with SI). Empty when ICU
// has no mapping for the input.
byte_string from_units(UConverter *cnv, const UChar *units, int32_t length) {
    char room[PROBE_ROOM];
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucnv_fromUChars(cnv, room, PROBE_ROOM, units, length, &status);
    if (U_FAILURE(status)) return {};
    return byte_string(room, room + n);
}

bool is_surrogate(UChar u) { return u >= 0xD800 && u <= 0xDFFF; }

// The UCS-2 value of a to-UCS result that a table can hold: exactly one unit, not U+FFFF.
std::optional<uint16_t> single_unit(const unit_string &units) {
    if (units.size() != 1 || units[0] == 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(units[0]);
}

// A result that a UCS-2 table cannot hold: one code point beyond U+FFFF, or several code points.
enum class drop_kind { none, beyond_bmp, several_code_points };

drop_kind drop_of(const unit_string &units) {
    if (units.size() <= 1) return drop_kind::none;
    if (units.size() == 2 && U16_IS_LEAD(units[0]) && U16_IS_TRAIL(units[1])) return drop_kind::beyond_bmp;
    return drop_kind::several_code_points;
}

struct walk_state {
    UConverter *cnv;
    std::string name;
    to_ucs_map to_ucs;
    std::map<byte_string, unit_string, bytes_less> dropped;  // sequences read as what a table cannot hold
    first_byte_table facts{};
    std::string error;
};

// Files a complete probe's result as a mapping or as a drop. false when it is neither (no output).
bool file_result(walk_state *w, const byte_string &bytes, const unit_string &units) {
    if (std::optional<uint16_t> u = single_unit(units)) {
        w->to_ucs.emplace(bytes, *u);
        return true;
    }
    if (drop_of(units) == drop_kind::none) return false;
    w->dropped.emplace(bytes, units);
    return true;
}

// The prefix walk over every byte sequence.
bool walk_prefix(walk_state *w) {
    unit_string units;
    auto probe_sequence = [&](const byte_string &sequence) {
        probe_status status = to_units(w->cnv, sequence, &units);
        if (status == probe_status::complete)
            return file_result(w, sequence, units) ? probe_finding::character : probe_finding::nothing;
        return status == probe_status::incomplete ? probe_finding::incomplete : probe_finding::nothing;
    };
    return walk_prefixes(w->name, probe_sequence, &w->facts, &w->error);
}

// The stateful walk: single-byte mode bytes alone, double-byte mode pairs between SO and SI.
bool walk_shifted(walk_state *w) {
    unit_string units;
    for (unsigned b = 0; b < 256; ++b) {
        if (b == SHIFT_OUT || b == SHIFT_IN) continue;
        byte_string single{static_cast<unsigned char>(b)};
        if (to_units(w->cnv, single, &units) == probe_status::complete) file_result(w, single, units);
    }
    for (unsigned lead = 0; lead < 256; ++lead) {
        if (lead == SHIFT_OUT || lead == SHIFT_IN) continue;
        for (unsigned trail = 0; trail < 256; ++trail) {
            byte_string seq{SHIFT_OUT, static_cast<unsigned char>(lead), static_cast<unsigned char>(trail), SHIFT_IN};
            if (to_units(w->cnv, seq, &units) != probe_status::complete) continue;
            byte_string pair{seq[1], seq[2]};
            if (!file_result(w, pair, units)) continue;
            if (lead == 0) {
                w->error = w->name + ": the double-byte character " + hex_bytes(pair) +
                           " cannot be expressed: a double-byte character cannot start with 00";
                return false;
            }
        }
    }
    return true;
}

// From-UCS bytes of a stateful set with the shift bytes taken off; empty when the output has a
// shape that the stateful table format cannot hold.
byte_string unshift(const byte_string &bytes) {
    if (bytes.size() == 1 && bytes[0] != SHIFT_OUT && bytes[0] != SHIFT_IN) return bytes;
    if (bytes.size() == 4 && bytes[0] == SHIFT_OUT && bytes[3] == SHIFT_IN && bytes[1] != 0 && bytes[1] != SHIFT_OUT &&
        bytes[1] != SHIFT_IN)
        return byte_string(bytes.begin() + 1, bytes.begin() + 3);
    return {};
}

bool is_table_converter(UConverterType type) {
    switch (type) {
    case UCNV_SBCS:
    case UCNV_DBCS:
    case UCNV_MBCS:
    case UCNV_LATIN_1:
    case UCNV_US_ASCII:
    case UCNV_EBCDIC_STATEFUL: return true;
    default: return false;
    }
}

// Counts what ICU maps from UCS that a UCS-2 table cannot hold: code points beyond U+FFFF and
// sequences of code points. A mapping already counted from the walk (a round trip) counts once.
void count_from_ucs_drops(UConverter *cnv, bool stateful, const walk_state &walk, source_code_set *set) {
    UErrorCode status = U_ZERO_ERROR;
    USet *mapped = uset_openEmpty();
    ucnv_getUnicodeSet(cnv, mapped, UCNV_ROUNDTRIP_AND_FALLBACK_SET, &status);
    if (U_FAILURE(status)) {
        uset_close(mapped);
        return;
    }
    auto counted_by_walk = [&](const unit_string &units) {
        byte_string bytes = from_units(cnv, units.data(), static_cast<int32_t>(units.size()));
        if (stateful) bytes = unshift(bytes);
        if (bytes.empty()) return true;  // ICU gives nothing after all: nothing left out
        auto read = walk.dropped.find(bytes);
        return read != walk.dropped.end() && read->second == units;
    };
    int32_t items = uset_getItemCount(mapped);
    for (int32_t i = 0; i < items; ++i) {
        UChar32 start = 0, end = 0;
        UChar text[64];
        status = U_ZERO_ERROR;
        int32_t length = uset_getItem(mapped, i, &start, &end, text, 64, &status);
        if (U_FAILURE(status)) continue;
        if (length > 0) {
            if (!counted_by_walk(unit_string(text, text + length))) ++set->several_code_points;
            continue;
        }
        for (UChar32 c = std::max<UChar32>(start, 0x10000); c <= end; ++c) {
            unit_string units{U16_LEAD(c), U16_TRAIL(c)};
            if (!counted_by_walk(units)) ++set->beyond_bmp;
        }
    }
    uset_close(mapped);
}

// ICU's substitution bytes when a table of the type can hold them as its default.
byte_string usable_subchar(UConverter *cnv, uint16_t type, const std::array<uint16_t, 256> &lengths) {
    char bytes[8];
    int8_t length = sizeof bytes;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_getSubstChars(cnv, bytes, &length, &status);
    if (U_FAILURE(status) || length <= 0) return {};
    byte_string s(bytes, bytes + length);
    if (std::find(s.begin(), s.end(), 0) != s.end()) return {};
    bool fits = false;
    switch (type) {
    case TABLE_SBCS: fits = s.size() == 1; break;
    case TABLE_DBCS: fits = s.size() <= 2 && (lengths[s[0]] == 2) == (s.size() == 2); break;
    case TABLE_MBCS: fits = lengths[s[0]] == s.size(); break;
    case TABLE_SOSI:
        fits = s.size() <= 2 && std::find_if(s.begin(), s.end(), [](unsigned char c) {
                                    return c == SHIFT_OUT || c == SHIFT_IN;
                                }) == s.end();
        break;
    default: break;
    }
    return fits ? s : byte_string{};
}

}  // namespace

bool read_icu_code_set(const std::string &icu_name, std::optional<uint16_t> table_type, source_code_set *out,
                       std::string *error) {
    std::string source = "icu:" + icu_name;
    auto fail = [&](const std::string &message) {
        *error = source + ": " + message;
        return false;
    };
    if (table_type && (*table_type < TABLE_SBCS || *table_type > TABLE_SOSI))
        return fail("table type " + std::to_string(*table_type) + " is not one of 1 to 4");
    icu_converter converter;
    UErrorCode status = U_ZERO_ERROR;
    converter.cnv = ucnv_open(icu_name.c_str(), &status);
    if (U_FAILURE(status) || converter.cnv == nullptr) {
        if (status == U_FILE_ACCESS_ERROR) return fail("ICU does not know the converter \"" + icu_name + "\"");
        return fail(std::string("ICU cannot open the converter: ") + u_errorName(status));
    }
    UConverter *cnv = converter.cnv;
    UConverterType icu_type = ucnv_getType(cnv);
    if (!is_table_converter(icu_type))
        return fail("ICU converts this code set by an algorithm, not a mapping table; a table cannot express it");
    bool stateful = icu_type == UCNV_EBCDIC_STATEFUL;
    if (table_type && (*table_type == TABLE_SOSI) != stateful)
        return fail(stateful ? "ICU's converter is stateful (SO/SI); only a stateful table can express it"
                             : "ICU's converter is not stateful; a stateful table cannot express it");
    status = U_ZERO_ERROR;
    ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return fail(std::string("ICU cannot set the stop callbacks: ") + u_errorName(status));
    ucnv_setFallback(cnv, true);

    // From UCS: every BMP value but the surrogates and U+FFFF.
    from_ucs_map from_ucs;
    for (uint32_t u = 0; u < UNMAPPED; ++u) {
        auto unit = static_cast<UChar>(u);
        if (is_surrogate(unit)) continue;
        byte_string bytes = from_units(cnv, &unit, 1);
        if (bytes.empty()) continue;
        if (bytes.size() > CHARACTER_BYTES_MAX)
            return fail(build::ucs_text(static_cast<uint16_t>(u)) + " encodes to more than " +
                        std::to_string(CHARACTER_BYTES_MAX) + " bytes");
        if (stateful) {
            byte_string plain = unshift(bytes);
            if (plain.empty())
                return fail(build::ucs_text(static_cast<uint16_t>(u)) + " encodes to " + hex_bytes(bytes) +
                            ", which is neither one byte nor SO, two bytes, SI");
            bytes = std::move(plain);
        }
        from_ucs.emplace(static_cast<uint16_t>(u), std::move(bytes));
    }

    // To UCS.
    walk_state walk{cnv, source, {}, {}, {}, {}};
    if (!(stateful ? walk_shifted(&walk) : walk_prefix(&walk))) return *error = walk.error, false;

    // The lengths that one-way from-UCS results add, checked against the walk.
    if (!stateful) {
        for (const auto &[u, bytes] : from_ucs) {
            if (walk.to_ucs.count(bytes) || walk.dropped.count(bytes)) continue;
            if (!fit_one_way_length(source, u, bytes, &walk.facts, error)) return false;
        }
    }

    uint16_t type = 0;
    if (!settle_type(source, walk.facts, stateful, table_type, &type, error)) return false;

    source_code_set set;
    set.source = source;
    status = U_ZERO_ERROR;
    const char *canonical = ucnv_getName(cnv, &status);
    set.code_set_name = U_SUCCESS(status) && canonical != nullptr ? canonical : icu_name;
    set.description.table_type = type;

    // The mappings with their directions, in byte order.
    std::vector<build::mapping> mappings = mappings_of(from_ucs, walk.to_ucs);
    for (build::mapping &m : mappings) add_mapping(&set, std::move(m.bytes), m.ucs, m.direction, 0);

    // Every first byte's character length, also of lead bytes without any mapping.
    const std::array<uint16_t, 256> lengths = first_byte_lengths(walk.facts);
    if (type == TABLE_DBCS || type == TABLE_MBCS) {
        for (unsigned b = 0; b < 256; ++b) {
            if (type == TABLE_DBCS) set.structure_class[b] = lengths[b] == 2 ? 2 : 1;
            else set.structure_class[b] = lengths[b] == 0 ? STRUCTURE_NONE : lengths[b];
        }
    }

    for (const auto &[bytes, units] : walk.dropped) {
        if (drop_of(units) == drop_kind::beyond_bmp) ++set.beyond_bmp;
        else ++set.several_code_points;
    }
    count_from_ucs_drops(cnv, stateful, walk, &set);

    set.description.default_subchar = usable_subchar(cnv, type, lengths);
    *out = std::move(set);
    return true;
}

}  // namespace dadeze::sources

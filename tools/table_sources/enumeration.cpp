/*
 * Learns the structure of a code set by probing a converter and turns the findings into what a
 * table description needs. walk_prefixes runs a depth-first search over byte sequences and
 * gathers, per first byte, an exact or a minimum character length in a first_byte_table.
 * fit_one_way_length then tests results seen only from UCS against that table and may add to it,
 * so it has to run after the walk and before settle_type and first_byte_lengths read the table.
 * mappings_of works apart from these facts and merges the two direction maps into one sorted list.
 */
#include "table_sources/enumeration.h"

#include <algorithm>

#include "common/hex_text.h"
#include "common/table_type_names.h"
#include "tables/table_format.h"

namespace dadeze::sources {

std::string hex_bytes(const byte_string &bytes) { return build::hex_text(bytes, " "); }

namespace {

// Keeps the rule that a known length is never below min_length. The closing test runs after either
// kind of note, so the order of the finds doesn't matter: with 81 40 a character (length 2) and 81
// 41 incomplete (min_length 3), the second of the two fails whichever it is.
bool note_length(const std::string &name, unsigned char first, size_t length, bool is_character,
                 first_byte_table *facts, std::string *error) {
    first_byte_facts &f = (*facts)[first];
    if (is_character) {
        if (f.length != 0 && f.length != length) {
            *error = name + ": characters starting with byte " + hex_bytes({first}) + " are " +
                     std::to_string(f.length) + " and " + std::to_string(length) +
                     " bytes long; the table format needs one length per first byte";
            return false;
        }
        f.length = length;
    } else {
        f.min_length = std::max(f.min_length, length);
    }
    if (f.length != 0 && f.min_length > f.length) {
        *error = name + ": byte " + hex_bytes({first}) + " starts characters of " + std::to_string(f.length) +
                 " bytes and longer ones; the table format needs one length per first byte";
        return false;
    }
    return true;
}

struct prefix_walk {
    const std::string &name;
    const std::function<probe_finding(const byte_string &)> &probe;
    first_byte_table *facts;
    std::string *error;
    size_t probes = 0;
};

// The walk below `prefix` (empty: all first bytes).
bool walk_below(prefix_walk *w, byte_string *prefix) {
    // One buffer serves the whole recursion: each level owns the last byte and pops it before
    // returning, so back() is this level's byte again after a deeper walk. A failure skips the
    // pop, which is harmless because it ends the entire walk.
    prefix->push_back(0);
    for (unsigned b = 0; b < 256; ++b) {
        prefix->back() = static_cast<unsigned char>(b);
        // The count is shared by all levels, so it bounds the walk as a whole and not one branch.
        if (++w->probes > WALK_PROBES_MAX) {
            *w->error = w->name + ": the byte sequences are too many to enumerate (more than " +
                        std::to_string(WALK_PROBES_MAX) + " probes)";
            return false;
        }
        probe_finding found = w->probe(*prefix);
        if (found == probe_finding::character) {
            if (!note_length(w->name, (*prefix)[0], prefix->size(), true, w->facts, w->error)) return false;
        } else if (found == probe_finding::incomplete) {
            if (prefix->size() >= WALK_DEPTH_MAX) {
                *w->error = w->name + ": the byte sequence " + hex_bytes(*prefix) + " is still incomplete after " +
                            std::to_string(WALK_DEPTH_MAX) + " bytes; longer characters are not enumerated";
                return false;
            }
            // Noted before descending, so a lead byte keeps a minimum length even if nothing below
            // it turns out to be a character.
            if (!note_length(w->name, (*prefix)[0], prefix->size() + 1, false, w->facts, w->error)) return false;
            if (!walk_below(w, prefix)) return false;
        }
    }
    prefix->pop_back();
    return true;
}

}  // namespace

bool walk_prefixes(const std::string &name, const std::function<probe_finding(const byte_string &)> &probe,
                   first_byte_table *facts, std::string *error) {
    prefix_walk walk{name, probe, facts, error};
    byte_string prefix;
    return walk_below(&walk, &prefix);
}

// Needs non-empty bytes, since the first one selects the facts. Where the walk saw no character,
// the first result accepted fixes the length for later ones: with min_length 2, a three-byte
// result passes and sets 3, and a two-byte one after it is refused.
bool fit_one_way_length(const std::string &name, uint16_t u, const byte_string &bytes, first_byte_table *facts,
                        std::string *error) {
    first_byte_facts &f = (*facts)[bytes[0]];
    if (f.length != 0 ? bytes.size() != f.length : bytes.size() < f.min_length) {
        *error = name + ": " + build::ucs_text(u) + " encodes to " + hex_bytes(bytes) +
                 ", but characters starting with byte " + hex_bytes({bytes[0]}) + " are " +
                 (f.length != 0 ? "" : "at least ") + std::to_string(std::max(f.length, f.min_length)) + " bytes long";
        return false;
    }
    f.length = bytes.size();
    return true;
}

// If U+005C and U+00A5 both encode to 5C and 5C reads back as U+005C, the result is 5C with U+005C
// as both and 5C with U+00A5 as from_ucs_only.
std::vector<build::mapping> mappings_of(const from_ucs_map &from_ucs, const to_ucs_map &to_ucs) {
    std::vector<build::mapping> mappings;
    for (const auto &[u, bytes] : from_ucs) {
        auto back = to_ucs.find(bytes);
        bool round_trip = back != to_ucs.end() && back->second == u;
        mappings.push_back({bytes, u, round_trip ? build::precision::both : build::precision::from_ucs_only});
    }
    for (const auto &[bytes, u] : to_ucs) {
        auto there = from_ucs.find(u);
        if (there != from_ucs.end() && there->second == bytes) continue;  // already a round trip
        mappings.push_back({bytes, u, build::precision::to_ucs_only});
    }
    // The same bytes can occur with several UCS values; comparing those too makes the order fully
    // determined, although std::sort is not stable.
    std::sort(mappings.begin(), mappings.end(), [](const build::mapping &a, const build::mapping &b) {
        return a.bytes != b.bytes ? bytes_less{}(a.bytes, b.bytes) : a.ucs < b.ucs;
    });
    return mappings;
}

bool settle_type(const std::string &name, const first_byte_table &facts, bool stateful, std::optional<uint16_t> given,
                 uint16_t *type, std::string *error) {
    size_t longest = 0;
    // Minimum lengths count too, so a lead byte without characters still rules out a single-byte
    // table.
    for (const first_byte_facts &f : facts) longest = std::max({longest, f.length, f.min_length});
    bool zero_is_lead = facts[0].length > 1 || facts[0].min_length > 1;
    *type = stateful                        ? TABLE_SOSI
            : given                         ? *given
            : longest <= 1                  ? TABLE_SBCS
            : longest <= 2 && !zero_is_lead ? TABLE_DBCS
                                            : TABLE_MBCS;
    // A stateful set skips the length test; the iconv importer's shifted walk records no
    // first-byte facts to test.
    if (stateful) return true;
    // Only a given type can fail here, as the choice above already meets these conditions.
    bool fits = *type == TABLE_MBCS || (*type == TABLE_SBCS && longest <= 1) ||
                (*type == TABLE_DBCS && longest <= 2 && !zero_is_lead);
    if (!fits) {
        *error = name + ": the code set cannot be a " + build::table_type_name(*type) + " table (characters up to " +
                 std::to_string(longest) + " bytes" + (zero_is_lead ? ", byte 00 starts a longer character" : "") + ")";
        return false;
    }
    return true;
}

std::array<uint16_t, 256> first_byte_lengths(const first_byte_table &facts) {
    std::array<uint16_t, 256> lengths{};
    for (unsigned b = 0; b < 256; ++b)
        lengths[b] = static_cast<uint16_t>(std::max(facts[b].length, facts[b].min_length));
    return lengths;
}

}  // namespace dadeze::sources

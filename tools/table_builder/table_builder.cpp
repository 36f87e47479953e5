// Lays a code-set description out as a table image. Fixed areas first, then (multi-byte tables)
// the prefix records, then rows and trie nodes; identical rows and nodes are stored once.
#include "table_builder/table_builder.h"

#include "common/hex_text.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "tables/table_format.h"

namespace dadeze::build {

namespace {

using bytes = std::vector<unsigned char>;

std::string hex_bytes(const bytes &b) { return "0x" + hex_text(b); }

// The image under construction, with row sharing by content.
struct image_writer {
    bytes image;
    std::unordered_map<std::string, uint16_t> placed;
    std::string error;

    // Appends `content` (or finds an identical block) and returns its row number, or -1 when it
    // would start beyond what a 16-bit row number can address.
    long place(const bytes &content) {
        std::string key(content.begin(), content.end());
        auto found = placed.find(key);
        if (found != placed.end()) return found->second;
        size_t offset = image.size();
        // Only the start is limited: the last block may run past this offset, because a row number
        // names where a block begins.
        if (offset > MAX_ROW_OFFSET) {
            error = "code set too large for the table format: rows and nodes must start below 256 KiB (offset " +
                    std::to_string(offset) + ")";
            return -1;
        }
        // Zero padding keeps the next block's start a multiple of ROW_UNIT; without it the
        // division below would lose a remainder and the row number would point before the block.
        image.insert(image.end(), content.begin(), content.end());
        while (image.size() % ROW_UNIT != 0) image.push_back(0);
        auto row = static_cast<uint16_t>(offset / ROW_UNIT);
        placed.emplace(std::move(key), row);
        return row;
    }
};

// One mapping may feed one or both directions. The maps are sorted, so the image does not depend
// on the order of the mappings in the description, and the trie builder can search to_ucs by byte
// range.
struct split_mappings {
    std::map<uint16_t, bytes> from_ucs;  // UCS-2 -> code bytes
    std::map<bytes, uint16_t> to_ucs;    // code bytes -> UCS-2
};

// Fills both maps and stops at the first mapping that cannot be stored. An exact repeat is
// accepted, because the failed emplace finds the same value; a repeat with another value is a
// conflict. Several UCS-2 values may share one byte sequence as long as at most one of them is
// also mapped back, the others being from_ucs_only.
bool split_directions(const code_set_description &d, split_mappings *out, std::string *error) {
    for (const mapping &m : d.mappings) {
        if (m.ucs == 0xFFFF) {
            *error = "U+FFFF cannot be mapped: the table format uses it to mark unmappable characters (" +
                     hex_bytes(m.bytes) + ")";
            return false;
        }
        if (m.bytes.empty() || m.bytes.size() > 32) {
            *error = "mapping for " + ucs_text(m.ucs) + " has " + std::to_string(m.bytes.size()) +
                     " bytes; a character has 1 to 32";
            return false;
        }
        if (m.direction != precision::to_ucs_only) {
            auto [it, inserted] = out->from_ucs.emplace(m.ucs, m.bytes);
            if (!inserted && it->second != m.bytes) {
                *error = "conflicting mappings from " + ucs_text(m.ucs) + ": " + hex_bytes(it->second) + " and " +
                         hex_bytes(m.bytes);
                return false;
            }
        }
        if (m.direction != precision::from_ucs_only) {
            auto [it, inserted] = out->to_ucs.emplace(m.bytes, m.ucs);
            if (!inserted && it->second != m.ucs) {
                *error = "conflicting mappings to " + hex_bytes(m.bytes) + ": " + ucs_text(it->second) + " and " +
                         ucs_text(m.ucs);
                return false;
            }
        }
    }
    return true;
}

void set_u16_area(bytes &image, size_t offset, const std::array<uint16_t, 256> &values) {
    for (size_t i = 0; i < 256; ++i) write_u16(image.data() + offset + 2 * i, values[i]);
}

// Checks both directions, since a one-way mapping appears in just one of the maps. The row writers
// index entries by these lengths and do not test them again.
bool max_length_is(const split_mappings &s, size_t limit, const char *type_name, std::string *error) {
    for (const auto &[ucs, b] : s.from_ucs) {
        if (b.size() > limit) {
            *error = std::string(type_name) + " table: " + ucs_text(ucs) + " maps to " + hex_bytes(b) +
                     ", longer than " + std::to_string(limit) + " bytes";
            return false;
        }
    }
    for (const auto &[b, ucs] : s.to_ucs) {
        if (b.size() > limit) {
            *error = std::string(type_name) + " table: " + hex_bytes(b) + " (" + ucs_text(ucs) + ") is longer than " +
                     std::to_string(limit) + " bytes";
            return false;
        }
    }
    return true;
}

// Places 256 from-UCS rows built by `entry(u, out)` (entry_size bytes each) and fills from_ucs_rows.
template <typename EntryFn> bool place_from_rows(image_writer &w, size_t entry_size, EntryFn entry) {
    // The high byte picks the row and the low byte the entry: with two-byte entries U+3042 lies in
    // row 0x30 at byte offset 0x42 * 2 = 132, and that row's number is stored 96 bytes into the
    // row area.
    for (unsigned high = 0; high < 256; ++high) {
        bytes row(256 * entry_size);
        for (unsigned low = 0; low < 256; ++low) entry(static_cast<uint16_t>(high << 8 | low), &row[low * entry_size]);
        long number = w.place(row);
        if (number < 0) return false;
        // The image pointer is taken after place, which may have moved the vector's storage.
        write_u16(w.image.data() + OFF_FROM_UCS_ROWS + 2 * high, static_cast<uint16_t>(number));
    }
    return true;
}

// A from-UCS entry is one byte with no spare value for unmapped, so one byte doubles as the
// marker. If a character really maps to that byte, its UCS-2 value is stored as the one exception;
// hence the marker byte may have at most one source.
bool build_sbcs(const code_set_description &d, const split_mappings &s, image_writer &w, std::string *error) {
    if (!max_length_is(s, 1, "single-byte", error)) return false;
    std::array<uint16_t, 256> to_ucs;
    to_ucs.fill(UNMAPPED);
    for (const auto &[b, ucs] : s.to_ucs) to_ucs[b[0]] = ucs;
    set_u16_area(w.image, OFF_TO_UCS_ROWS, to_ucs);

    std::array<std::vector<uint16_t>, 256> sources;
    for (const auto &[ucs, b] : s.from_ucs) sources[b[0]].push_back(ucs);
    int invalid = -1;
    if (d.invalid_byte) {
        invalid = *d.invalid_byte;
    } else {
        // Pass 0 looks for a byte with no source and pass 1 for one with a single source, both
        // from 0xFF down. If the sources cover all bytes but 0x80 and 0x90, pass 0 picks 0x90.
        for (int pass = 0; pass < 2 && invalid < 0; ++pass) {
            // Prefer a byte no UCS-2 value maps to; then one with a single source.
            for (int b = 255; b >= 0; --b) {
                if (sources[b].size() == static_cast<size_t>(pass)) {
                    invalid = b;
                    break;
                }
            }
        }
    }
    if (invalid < 0 || sources[invalid].size() > 1) {
        *error =
            "single-byte table: no byte can mark unmappable characters (every byte is the target of several "
            "UCS-2 values)";
        return false;
    }
    uint16_t invalid_ucs = 0;
    if (sources[invalid].size() == 1) {
        invalid_ucs = sources[invalid][0];
        if (d.invalid_byte_ucs && *d.invalid_byte_ucs != invalid_ucs) {
            *error = "single-byte table: invalid_byte_ucs must be the one UCS-2 value that maps to the invalid byte";
            return false;
        }
    } else if (d.invalid_byte_ucs) {
        // The marker has no source here, so a mapped value necessarily goes to another byte and
        // the exception cannot match it. An unmapped value would hold the marker byte and be taken
        // for a genuine mapping to it.
        invalid_ucs = *d.invalid_byte_ucs;
        auto it = s.from_ucs.find(invalid_ucs);
        if (it == s.from_ucs.end()) {
            *error = "single-byte table: invalid_byte_ucs " + ucs_text(invalid_ucs) +
                     " would map to the invalid byte although it has no mapping";
            return false;
        }
    } else {
        // Any mapped value whose byte differs keeps the exception from ever applying.
        if (s.from_ucs.empty()) {
            *error = "single-byte table: no mapping from UCS-2";
            return false;
        }
        invalid_ucs = s.from_ucs.begin()->first;
    }
    write_u16(w.image.data() + OFF_INVALID_BYTE_UCS, invalid_ucs);
    w.image[OFF_INVALID_BYTE] = static_cast<unsigned char>(invalid);

    return place_from_rows(w, 1, [&](uint16_t u, unsigned char *e) {
        auto it = s.from_ucs.find(u);
        *e = it == s.from_ucs.end() ? static_cast<unsigned char>(invalid) : it->second[0];
    });
}

// From-UCS rows of two-byte entries in output order, shared by double-byte and stateful tables.
bool place_two_byte_from_rows(const split_mappings &s, image_writer &w) {
    // Entries come in three forms: FF FF for unmapped, 00 followed by the byte for a single-byte
    // code, and the pair itself otherwise. So 41 is stored as 00 41 and 8140 as 81 40.
    // check_two_byte_codes has to run first, as a pair beginning with 00 or equal to FF FF would
    // read as another form.
    return place_from_rows(w, 2, [&](uint16_t u, unsigned char *e) {
        auto it = s.from_ucs.find(u);
        if (it == s.from_ucs.end()) {
            e[0] = e[1] = 0xFF;
        } else if (it->second.size() == 1) {
            e[0] = 0;
            e[1] = it->second[0];
        } else {
            e[0] = it->second[0];
            e[1] = it->second[1];
        }
    });
}

bool check_two_byte_codes(const split_mappings &s, const char *type_name, std::string *error) {
    for (const auto &[ucs, b] : s.from_ucs) {
        if (b.size() == 2 && (b[0] == 0 || (b[0] == 0xFF && b[1] == 0xFF))) {
            *error = std::string(type_name) + " table: " + ucs_text(ucs) + " maps to " + hex_bytes(b) +
                     ", which the table format cannot express";
            return false;
        }
    }
    for (const auto &[b, ucs] : s.to_ucs) {
        if (b.size() == 2 && b[0] == 0) {
            *error = std::string(type_name) + " table: " + hex_bytes(b) + " (" + ucs_text(ucs) +
                     ") starts with 0x00, which cannot start a two-byte character";
            return false;
        }
    }
    return true;
}

// To-UCS rows of double-byte and stateful tables: row 0 for single bytes, one row per first byte.
bool place_two_byte_to_rows(const split_mappings &s, const std::array<bool, 256> &has_row, image_writer &w) {
    // Requires has_row to be true for the first byte of every pair in to_ucs; otherwise
    // pairs[b[0]] is empty and the write below goes out of bounds. Both callers set it from those
    // same mappings.
    bytes single(TO_UCS_ROW_SIZE);
    std::array<bytes, 256> pairs;
    for (unsigned b = 0; b < 256; ++b) write_u16(&single[2 * b], UNMAPPED);
    for (unsigned l = 0; l < 256; ++l) {
        if (!has_row[l]) continue;
        pairs[l].assign(TO_UCS_ROW_SIZE, 0xFF);
    }
    for (const auto &[b, ucs] : s.to_ucs) {
        if (b.size() == 1) write_u16(&single[2 * b[0]], ucs);
        else write_u16(&pairs[b[0]][2 * b[1]], ucs);
    }
    long single_row = w.place(single);
    // Bytes that start no pair share this row of unmapped entries, so a lookup through them still
    // lands inside the image. A lead byte without mappings has a row of the same content, which
    // place merges with it.
    bytes empty(TO_UCS_ROW_SIZE, 0xFF);
    long empty_row = w.place(empty);
    if (single_row < 0 || empty_row < 0) return false;
    std::array<uint16_t, 256> rows;
    for (unsigned l = 0; l < 256; ++l) {
        long number = has_row[l] ? w.place(pairs[l]) : empty_row;
        if (number < 0) return false;
        rows[l] = static_cast<uint16_t>(number);
    }
    // Slot 0 gives way to the single-byte row, which is possible because the callers have refused
    // 00 as a first byte.
    rows[0] = static_cast<uint16_t>(single_row);
    set_u16_area(w.image, OFF_TO_UCS_ROWS, rows);
    return true;
}

// Byte classes come from the mappings and from the optional byte_class, in which a value other
// than 1 counts as lead and is written as 2. A lead byte without mappings is allowed and decodes
// to an unmapped row.
bool build_dbcs(const code_set_description &d, const split_mappings &s, image_writer &w, std::string *error) {
    if (!max_length_is(s, 2, "double-byte", error) || !check_two_byte_codes(s, "double-byte", error)) return false;
    std::array<uint16_t, 256> classes;
    classes.fill(1);
    std::array<bool, 256> single{}, lead{};
    for (const auto &[ucs, b] : s.from_ucs) (b.size() == 1 ? single : lead)[b[0]] = true;
    for (const auto &[b, ucs] : s.to_ucs) (b.size() == 1 ? single : lead)[b[0]] = true;
    if (d.byte_class) {
        classes = *d.byte_class;
        for (unsigned b = 0; b < 256; ++b)
            if (classes[b] != 1) lead[b] = true;
    }
    for (unsigned b = 0; b < 256; ++b) {
        if (lead[b] && single[b]) {
            *error = "double-byte table: byte " + hex_bytes({static_cast<unsigned char>(b)}) +
                     " is both a single-byte character and a lead byte";
            return false;
        }
        if (lead[b]) classes[b] = 2;
    }
    if (classes[0] != 1) {
        *error = "double-byte table: byte 0x00 cannot be a lead byte";
        return false;
    }
    set_u16_area(w.image, OFF_BYTE_CLASS, classes);
    return place_two_byte_from_rows(s, w) && place_two_byte_to_rows(s, lead, w);
}

// Unlike in build_dbcs, a byte may be both a single-byte code and the start of a pair, because the
// shift bytes 0E and 0F tell the two states apart; that is why neither may begin a pair. No class
// area is written, so it keeps its zeros.
bool build_sosi(const split_mappings &s, image_writer &w, std::string *error) {
    if (!max_length_is(s, 2, "stateful", error) || !check_two_byte_codes(s, "stateful", error)) return false;
    std::array<bool, 256> first{};
    for (const auto &[ucs, b] : s.from_ucs) {
        if (b.size() == 2 && (b[0] == 0x0E || b[0] == 0x0F)) {
            *error = "stateful table: " + ucs_text(ucs) + " maps to " + hex_bytes(b) +
                     ", a pair that starts with a shift byte";
            return false;
        }
    }
    for (const auto &[b, ucs] : s.to_ucs) {
        if (b.size() == 2 && (b[0] == 0x0E || b[0] == 0x0F)) {
            *error = "stateful table: " + hex_bytes(b) + " (" + ucs_text(ucs) + ") starts with a shift byte";
            return false;
        }
        if (b.size() == 1 && (b[0] == 0x0E || b[0] == 0x0F)) {
            *error = "stateful table: " + hex_bytes(b) + " (" + ucs_text(ucs) +
                     ") is a shift byte and cannot be read as a character";
            return false;
        }
        if (b.size() == 2) first[b[0]] = true;
    }
    return place_two_byte_from_rows(s, w) && place_two_byte_to_rows(s, first, w);
}

// A trie level: the sequences sharing one prefix, keyed by their next byte.
struct trie_builder {
    const std::map<bytes, uint16_t> &to_ucs;
    image_writer &w;
    long empty_node = -1;

    // Node layout in 16-bit units: entry count, first byte covered, then the entries. Bytes
    // outside the covered span have no entry.
    long place_node(unsigned first_byte, const std::vector<uint16_t> &entries) {
        bytes node(4 + 2 * entries.size());
        write_u16(&node[0], static_cast<uint16_t>(entries.size()));
        write_u16(&node[2], static_cast<uint16_t>(first_byte));
        for (size_t i = 0; i < entries.size(); ++i) write_u16(&node[4 + 2 * i], entries[i]);
        return w.place(node);
    }

    // Node decoding byte `depth` of characters of `length` bytes that start with `prefix`.
    long build(const bytes &prefix, size_t length) {
        // Bounds of the sorted range to scan: for prefix 8E and length 3 they are 8E 00 and 8E FF
        // FF, so characters with other prefixes are not visited.
        bytes low = prefix, high = prefix;
        low.push_back(0);
        high.push_back(0xFF);
        high.resize(length, 0xFF);
        std::set<unsigned> next_bytes;
        for (auto it = to_ucs.lower_bound(low); it != to_ucs.end() && it->first <= high; ++it) {
            if (it->first.size() == length && std::equal(prefix.begin(), prefix.end(), it->first.begin()))
                next_bytes.insert(it->first[prefix.size()]);
        }
        if (next_bytes.empty()) return empty_node;
        unsigned first = *next_bytes.begin(), last = *next_bytes.rbegin();
        bool last_level = prefix.size() + 1 == length;
        // The node spans just the lowest to the highest next byte. With next bytes 40 and 42 it
        // has three entries starting at 40, and the gap at 41 is unmapped on the last level or the
        // empty node on a higher one.
        std::vector<uint16_t> entries(last - first + 1, last_level ? UNMAPPED : static_cast<uint16_t>(empty_node));
        for (unsigned c : next_bytes) {
            bytes extended = prefix;
            extended.push_back(static_cast<unsigned char>(c));
            if (last_level) {
                entries[c - first] = to_ucs.at(extended);
            } else {
                long child = build(extended, length);
                // Children are placed before their parent because the parent stores their row
                // numbers; a failed placement returns -1 up through the levels.
                if (child < 0) return -1;
                entries[c - first] = static_cast<uint16_t>(child);
            }
        }
        return place_node(first, entries);
    }
};

// The first byte alone decides a character's length, so mappings that disagree on it are refused.
// The prefix records must be laid down before the first row or node is placed, since they sit at a
// fixed offset and the blocks after them are appended.
bool build_mbcs(const code_set_description &d, const split_mappings &s, image_writer &w, std::string *error) {
    std::array<uint16_t, 256> classes;
    classes.fill(CLASS_INVALID);
    auto claim = [&](const bytes &b) {
        uint16_t &c = classes[b[0]];
        if (c != CLASS_INVALID && c != b.size()) {
            *error = "multi-byte table: first byte " + hex_bytes({b[0]}) + " starts characters of " +
                     std::to_string(c) + " and of " + std::to_string(b.size()) + " bytes";
            return false;
        }
        c = static_cast<uint16_t>(b.size());
        return true;
    };
    for (const auto &[ucs, b] : s.from_ucs)
        if (!claim(b)) return false;
    for (const auto &[b, ucs] : s.to_ucs)
        if (!claim(b)) return false;
    if (d.byte_class) {
        for (unsigned b = 0; b < 256; ++b) {
            uint16_t given = (*d.byte_class)[b];
            if (given == 0 || (given != CLASS_INVALID && given > 32)) {
                *error = "multi-byte table: byte class " + std::to_string(given) + " is not a character length";
                return false;
            }
            if (classes[b] != CLASS_INVALID && classes[b] != given) {
                *error = "multi-byte table: byte class of " + hex_bytes({static_cast<unsigned char>(b)}) +
                         " disagrees with its mappings";
                return false;
            }
            classes[b] = given;
        }
    }
    set_u16_area(w.image, OFF_BYTE_CLASS, classes);

    // Prefix records, numbered in order of first use.
    std::map<bytes, uint16_t> prefixes;
    for (const auto &[ucs, b] : s.from_ucs) {
        if (b.size() == 1) continue;
        // A single-byte code is stored as the words 0 and 00xx. A longer code with prefix number 0
        // and a zero next-to-last byte would give the same form.
        if (b[b.size() - 2] == 0) {
            *error = "multi-byte table: " + ucs_text(ucs) + " maps to " + hex_bytes(b) +
                     ", whose next-to-last byte 0x00 the table format cannot express";
            return false;
        }
        // The prefix is all but the last two bytes: 8E A1 C1 D1 has prefix 8E A1, and a two-byte
        // code has the empty prefix, which gets a record as well.
        bytes prefix(b.begin(), b.end() - 2);
        if (!prefixes.count(prefix)) prefixes.emplace(prefix, static_cast<uint16_t>(prefixes.size()));
    }
    // Prefix number 0xFFFF would look like an unmapped entry.
    if (prefixes.size() >= 0xFFFF) {
        *error = "multi-byte table: too many distinct prefixes";
        return false;
    }
    w.image.resize(OFF_PREFIX_RECORDS + prefixes.size() * PREFIX_RECORD_SIZE, 0);
    for (const auto &[prefix, index] : prefixes) {
        unsigned char *record = w.image.data() + OFF_PREFIX_RECORDS + size_t{index} * PREFIX_RECORD_SIZE;
        std::copy(prefix.begin(), prefix.end(), record);
        write_u16(record + OFF_PREFIX_LEN, static_cast<uint16_t>(prefix.size()));
    }

    // Entries are two words: the prefix number and the last two bytes. With prefix 8E A1 numbered
    // 5, 8E A1 C1 D1 becomes 0005 C1D1.
    bool rows_placed = place_from_rows(w, 4, [&](uint16_t u, unsigned char *e) {
        auto it = s.from_ucs.find(u);
        if (it == s.from_ucs.end()) {
            write_u16(e, UNMAPPED);
            write_u16(e + 2, UNMAPPED);
        } else if (it->second.size() == 1) {
            write_u16(e, 0);
            write_u16(e + 2, it->second[0]);
        } else {
            const bytes &b = it->second;
            write_u16(e, prefixes.at(bytes(b.begin(), b.end() - 2)));
            write_u16(e + 2, static_cast<uint16_t>(b[b.size() - 2] << 8 | b.back()));
        }
    });
    if (!rows_placed) return false;

    trie_builder trie{s.to_ucs, w};
    trie.empty_node = trie.place_node(0, {});
    if (trie.empty_node < 0) return false;
    std::array<uint16_t, 256> to_ucs;
    to_ucs.fill(UNMAPPED);
    // The meaning of a slot depends on the byte's class: a UCS-2 value for class 1, a root node's
    // row number for longer characters, unmapped for an invalid byte. A longer class without
    // mappings gets the empty node as its root.
    for (unsigned b = 0; b < 256; ++b) {
        if (classes[b] == 1) {
            auto it = s.to_ucs.find(bytes{static_cast<unsigned char>(b)});
            if (it != s.to_ucs.end()) to_ucs[b] = it->second;
        } else if (classes[b] != CLASS_INVALID) {
            long node = trie.build(bytes{static_cast<unsigned char>(b)}, classes[b]);
            if (node < 0) return false;
            to_ucs[b] = static_cast<uint16_t>(node);
        }
    }
    set_u16_area(w.image, OFF_TO_UCS_ROWS, to_ucs);
    return true;
}

}  // namespace

// Validates, splits the mappings, lets the builder for the type fill the areas, and writes the
// header fields last, when the size is known. *image is assigned only on success. *error should be
// empty on entry, since a placement failure is copied into it only then.
bool build_table_image(const code_set_description &description, std::vector<unsigned char> *image, std::string *error) {
    const code_set_description &d = description;
    if (d.table_type < TABLE_SBCS || d.table_type > TABLE_SOSI) {
        *error = "unknown table type " + std::to_string(d.table_type);
        return false;
    }
    // The field is zero-filled, so the first zero can mark the end of a shorter list; that rules
    // out zero bytes inside it and a list filling the whole field.
    if (d.default_subchar.size() >= DEFAULT_SUBCHAR_FIELD ||
        std::find(d.default_subchar.begin(), d.default_subchar.end(), 0) != d.default_subchar.end()) {
        *error = "default substitution bytes must be 0 to 31 non-zero bytes";
        return false;
    }
    split_mappings s;
    if (!split_directions(d, &s, error)) return false;

    image_writer w;
    w.image.assign(OFF_PREFIX_RECORDS, 0);
    bool built = false;
    switch (d.table_type) {
    case TABLE_SBCS: built = build_sbcs(d, s, w, error); break;
    case TABLE_DBCS: built = build_dbcs(d, s, w, error); break;
    case TABLE_MBCS: built = build_mbcs(d, s, w, error); break;
    case TABLE_SOSI: built = build_sosi(s, w, error); break;
    }
    if (!built) {
        if (error->empty()) *error = w.error;
        return false;
    }
    if (!w.error.empty()) {
        *error = w.error;
        return false;
    }
    write_u32(w.image.data() + OFF_IMAGE_SIZE, static_cast<uint32_t>(w.image.size()));
    write_u16(w.image.data() + OFF_TABLE_MAGIC, TABLE_MAGIC);
    write_u16(w.image.data() + OFF_FORMAT_VERSION, FORMAT_VERSION);
    write_u16(w.image.data() + OFF_TABLE_TYPE, d.table_type);
    std::copy(d.default_subchar.begin(), d.default_subchar.end(), w.image.begin() + OFF_DEFAULT_SUBCHAR);
    *image = std::move(w.image);
    return true;
}

}  // namespace dadeze::build

/*
 * Turns a table image back into its mappings and measures beforehand how much work its tries would
 * take. read_table_contents probes each UCS-2 value and each start byte and collects two maps,
 * using walk_trie for multi-byte characters; to_description merges the maps into input for the
 * table builder. Since nodes can be shared, a small trie can describe a huge number of sequences.
 * Callers therefore compare trie_steps with a limit, such as the one from trie_step_limit, before
 * they read the contents.
 */
#include "table_builder/table_reader.h"

#include <algorithm>

#include "tables/table_format.h"

namespace dadeze::build {

namespace {

using bytes = std::vector<unsigned char>;

// Entries of a node that some byte 0-255 selects; the engine reads no other.
unsigned selectable_entries(const unsigned char *img, uint16_t node) {
    // Entries past byte 0xFF are cut off: a node with first byte 0xF0 and 32 entries has 16 that
    // count.
    const unsigned first = node_first_byte(img, node);
    if (first > 255) return 0;
    const unsigned count = node_entry_count(img, node);
    return count < 256 - first ? count : 256 - first;
}

// Every sequence below `root`, depth first with an explicit stack: a trie that shares or revisits
// nodes costs as many steps as it describes, which trie_steps has bounded beforehand.
void walk_trie(const unsigned char *img, uint16_t root, unsigned char first_byte, size_t length,
               std::map<bytes, uint16_t> &out) {
    struct level {
        uint16_t node;
        unsigned next;
    };
    std::vector<level> stack{{root, 0}};
    // At the top of the loop the prefix holds one byte per stack level: the byte that led to that
    // level's node. Leaving a node therefore drops one of each.
    bytes prefix{first_byte};
    while (!stack.empty()) {
        level &top = stack.back();
        if (top.next >= selectable_entries(img, top.node)) {
            stack.pop_back();
            prefix.pop_back();
            continue;
        }
        // The index moves on before the child is pushed, so the walk resumes at the next entry
        // when it comes back. The push may also move the stack's storage, after which `top` must
        // not be used.
        const unsigned i = top.next++;
        const uint16_t entry = node_entry(img, top.node, i);
        prefix.push_back(static_cast<unsigned char>(node_first_byte(img, top.node) + i));
        if (prefix.size() == length) {
            if (entry != UNMAPPED) out.emplace(prefix, entry);
            prefix.pop_back();
        } else {
            stack.push_back({entry, 0});
        }
    }
}

}  // namespace

table_contents read_table_contents(const unsigned char *img) {
    table_contents c;
    c.table_type = table_type(img);
    for (const unsigned char *p = default_subchar(img); *p != 0 && p < default_subchar(img) + 31; ++p)
        c.default_subchar.push_back(*p);
    for (unsigned b = 0; b < 256; ++b) c.byte_class[b] = byte_class(img, b);

    // The counter is wider than 16 bits, as a uint16_t would wrap from 0xFFFF to 0 and the loop
    // would not end.
    for (uint32_t u = 0; u < 0x10000; ++u) {
        auto unit = static_cast<uint16_t>(u);
        switch (c.table_type) {
        case TABLE_SBCS: {
            unsigned char b = sbcs_from_entry(img, unit);
            // The invalid byte means "no mapping" except for the one UCS-2 value recorded as
            // really mapping to it.
            if (b != sbcs_invalid_byte(img) || unit == sbcs_invalid_byte_ucs(img)) c.from_ucs[unit] = {b};
            break;
        }
        case TABLE_DBCS:
        case TABLE_SOSI: {
            uint16_t v = dbcs_from_entry(img, unit);
            if (v == UNMAPPED) break;
            if (v < 0x100) c.from_ucs[unit] = {static_cast<unsigned char>(v)};
            else c.from_ucs[unit] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
            break;
        }
        case TABLE_MBCS: {
            mbcs_from_entry e = mbcs_from_lookup(img, unit);
            // The code is tested before the prefix number, because a single-byte character carries
            // prefix number 0, which also names a record.
            if (e.code < 0x100) {
                c.from_ucs[unit] = {static_cast<unsigned char>(e.code)};
            } else if (e.prefix_index != UNMAPPED) {
                const unsigned char *record = prefix_record(img, e.prefix_index);
                bytes b(record, record + prefix_len(record));
                b.push_back(static_cast<unsigned char>(e.code >> 8));
                b.push_back(static_cast<unsigned char>(e.code));
                c.from_ucs[unit] = b;
            }
            break;
        }
        default: break;
        }
    }

    for (unsigned b = 0; b < 256; ++b) {
        auto byte = static_cast<unsigned char>(b);
        switch (c.table_type) {
        case TABLE_SBCS:
            if (to_ucs_row(img, b) != UNMAPPED) c.to_ucs[{byte}] = to_ucs_row(img, b);
            break;
        case TABLE_DBCS:
        case TABLE_SOSI: {
            bool single = c.table_type == TABLE_SOSI ? (b != 0x0E && b != 0x0F) : c.byte_class[b] == 1;
            if (single) {
                uint16_t v = to_ucs_row_value(img, to_ucs_row(img, 0), b);
                if (v != UNMAPPED) c.to_ucs[{byte}] = v;
            }
            // A stateful table can hold a byte both as a single character and as the first of a
            // pair, so both tests may succeed; in a double-byte table the class allows exactly
            // one. Byte 0 is left out since its row holds the single bytes.
            bool pairs = c.table_type == TABLE_SOSI ? (b != 0 && b != 0x0E && b != 0x0F) : c.byte_class[b] != 1;
            if (pairs) {
                for (unsigned t = 0; t < 256; ++t) {
                    uint16_t v = to_ucs_row_value(img, to_ucs_row(img, b), t);
                    if (v != UNMAPPED) c.to_ucs[{byte, static_cast<unsigned char>(t)}] = v;
                }
            }
            break;
        }
        case TABLE_MBCS:
            if (c.byte_class[b] == 1) {
                if (to_ucs_row(img, b) != UNMAPPED) c.to_ucs[{byte}] = to_ucs_row(img, b);
            } else if (c.byte_class[b] != CLASS_INVALID) {
                walk_trie(img, to_ucs_row(img, b), byte, c.byte_class[b], c.to_ucs);
            }
            break;
        default: break;
        }
    }
    return c;
}

// Counts the entries walk_trie would visit, without walking each path. The count stops at limit +
// 1, so a result above the limit means "too many" and not an exact number.
uint64_t trie_steps(const unsigned char *img, uint64_t limit) {
    if (table_type(img) != TABLE_MBCS) return 0;
    // paths[node]: how many paths from a start byte reach the node with `levels` levels to go;
    // `below` collects them for the next level. Levels run from the longest characters down, so
    // a node reached by many paths is visited once per level, as in the load check.
    constexpr unsigned LONGEST = 32;
    const uint64_t over = limit + 1;
    std::vector<uint64_t> paths(65536, 0), below(65536, 0);
    std::vector<uint16_t> reached, reached_below;
    auto add = [&](std::vector<uint64_t> &counts, std::vector<uint16_t> &touched, uint16_t node, uint64_t n) {
        // A zero count means the node is not yet listed for this level, so it is listed once
        // however many paths reach it.
        if (counts[node] == 0) touched.push_back(node);
        counts[node] = std::min(over, counts[node] + n);
    };
    uint64_t steps = 0;
    for (unsigned levels = LONGEST - 1; levels >= 1; --levels) {
        for (unsigned b = 0; b < 256; ++b) {
            const uint16_t length = byte_class(img, b);
            // Characters of n bytes have n - 1 trie levels, so their roots join when that many
            // levels remain: a 3-byte start byte joins at level 2.
            if (length != CLASS_INVALID && length >= 2 && length <= LONGEST && length - 1u == levels)
                add(paths, reached, to_ucs_row(img, b), 1);
        }
        for (uint16_t node : reached) {
            const uint64_t n = paths[node];
            // Clearing each count as it is used leaves the array all zero for its next turn after
            // the swap.
            paths[node] = 0;
            const unsigned entries = selectable_entries(img, node);
            // Each path reads all the node's entries: two start bytes sharing a node with 10
            // entries add 20 steps.
            steps = std::min(over, steps + std::min(over, n * entries));
            if (steps >= over) return over;
            if (levels == 1) continue;  // the last level holds UCS-2 values
            for (unsigned i = 0; i < entries; ++i) add(below, reached_below, node_entry(img, node, i), n);
        }
        reached.clear();
        std::swap(paths, below);
        std::swap(reached, reached_below);
    }
    return steps;
}

// Small images are allowed 65536 steps; beyond 128 KiB the limit grows with the image, so 1 MiB
// allows 524288.
uint64_t trie_step_limit(size_t image_size) { return std::max<uint64_t>(65536, image_size / 2); }

code_set_description to_description(const table_contents &c) {
    code_set_description d;
    d.table_type = c.table_type;
    d.default_subchar = c.default_subchar;
    for (const auto &[ucs, b] : c.from_ucs) {
        auto back = c.to_ucs.find(b);
        // A mapping is a round trip only when its bytes lead back to the same value. If U+00A5 and
        // U+005C both map to 5C and 5C reads as U+005C, the first is one-way.
        bool round_trip = back != c.to_ucs.end() && back->second == ucs;
        d.mappings.push_back({b, ucs, round_trip ? precision::both : precision::from_ucs_only});
    }
    for (const auto &[b, ucs] : c.to_ucs) {
        auto forth = c.from_ucs.find(ucs);
        // Round trips were added by the loop above, so only pairs that the from-UCS map does not
        // confirm are left.
        if (forth == c.from_ucs.end() || forth->second != b) d.mappings.push_back({b, ucs, precision::to_ucs_only});
    }
    // Start bytes without mappings can be kept only through the classes. The invalid byte of a
    // single-byte table is not carried over, so the builder chooses it anew.
    if (c.table_type == TABLE_DBCS || c.table_type == TABLE_MBCS) d.byte_class = c.byte_class;
    return d;
}

}  // namespace dadeze::build

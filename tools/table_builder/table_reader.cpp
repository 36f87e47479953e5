#include "table_builder/table_reader.h"

#include <algorithm>

#include "tables/table_format.h"

namespace dadeze::build {

namespace {

using bytes = std::vector<unsigned char>;

void walk_trie(const unsigned char *img, uint16_t node, bytes &prefix, size_t length,
               std::map<bytes, uint16_t> &out) {
    uint16_t count = node_entry_count(img, node), first = node_first_byte(img, node);
    for (unsigned i = 0; i < count && first + i < 256; ++i) {
        uint16_t entry = node_entry(img, node, i);
        prefix.push_back(static_cast<unsigned char>(first + i));
        if (prefix.size() == length) {
            if (entry != UNMAPPED) out.emplace(prefix, entry);
        } else {
            walk_trie(img, entry, prefix, length, out);
        }
        prefix.pop_back();
    }
}

}  // namespace

table_contents read_table_contents(const unsigned char *img) {
    table_contents c;
    c.table_type = table_type(img);
    for (const unsigned char *p = default_subchar(img); *p != 0 && p < default_subchar(img) + 31; ++p)
        c.default_subchar.push_back(*p);
    for (unsigned b = 0; b < 256; ++b) c.byte_class[b] = byte_class(img, b);

    for (uint32_t u = 0; u < 0x10000; ++u) {
        auto unit = static_cast<uint16_t>(u);
        switch (c.table_type) {
        case TABLE_SBCS: {
            unsigned char b = sbcs_from_entry(img, unit);
            if (b != sbcs_invalid_byte(img) || unit == sbcs_invalid_byte_ucs(img)) c.from_ucs[unit] = {b};
            break;
        }
        case TABLE_DBCS:
        case TABLE_SOSI: {
            uint16_t v = dbcs_from_entry(img, unit);
            if (v == UNMAPPED) break;
            if (v < 0x100)
                c.from_ucs[unit] = {static_cast<unsigned char>(v)};
            else
                c.from_ucs[unit] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
            break;
        }
        case TABLE_MBCS: {
            mbcs_from_entry e = mbcs_from_lookup(img, unit);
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
                bytes prefix{byte};
                walk_trie(img, to_ucs_row(img, b), prefix, c.byte_class[b], c.to_ucs);
            }
            break;
        default: break;
        }
    }
    return c;
}

code_set_description to_description(const table_contents &c) {
    code_set_description d;
    d.table_type = c.table_type;
    d.default_subchar = c.default_subchar;
    for (const auto &[ucs, b] : c.from_ucs) {
        auto back = c.to_ucs.find(b);
        bool round_trip = back != c.to_ucs.end() && back->second == ucs;
        d.mappings.push_back({b, ucs, round_trip ? precision::both : precision::from_ucs_only});
    }
    for (const auto &[b, ucs] : c.to_ucs) {
        auto forth = c.from_ucs.find(ucs);
        if (forth == c.from_ucs.end() || forth->second != b) d.mappings.push_back({b, ucs, precision::to_ucs_only});
    }
    if (c.table_type == TABLE_DBCS || c.table_type == TABLE_MBCS) d.byte_class = c.byte_class;
    return d;
}

}  // namespace dadeze::build

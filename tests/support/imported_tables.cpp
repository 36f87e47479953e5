/*
 * Turns one entry of the code set list into a record that tests can draw text from. A request
 * looks in a static map by set name; on a miss it compiles the set from iconv, reads the image
 * back into plain maps, and sorts the round-trip characters and undecodable sequences into the
 * record's fields. The map is filled without a lock, so first requests must not run at the same
 * time.
 */
#include "support/imported_tables.h"

#include <map>
#include <utility>

#include "table_sources/compile.h"

namespace dadeze::testing {

namespace {

using bytes = std::vector<unsigned char>;

// The first sequence from 0x80 up that decodes to nothing: an unmapped byte of a single-byte
// table, or a lead byte of a double-byte character with a second byte from `first_second` on.
bytes unmapped_sequence(const build::table_contents &contents, uint16_t type, unsigned first_second) {
    for (unsigned b = 0x80; b < 0x100; ++b) {
        const bytes one{static_cast<unsigned char>(b)};
        if (type == TABLE_SBCS && !contents.to_ucs.count(one)) return one;
        if ((type == TABLE_DBCS || type == TABLE_MBCS) && contents.byte_class[b] == 2)
            for (unsigned c = first_second; c < 0xFF; ++c)
                if (!contents.to_ucs.count({one[0], static_cast<unsigned char>(c)}))
                    return {one[0], static_cast<unsigned char>(c)};
    }
    return {};
}

}  // namespace

std::string engine_code_set_test_name(const ::testing::TestParamInfo<engine_code_set> &info) {
    std::string name = info.param.name;
    for (char &c : name)
        if (c == '-') c = '_';
    return name;
}

imported_table &import_table(const engine_code_set &set) {
    static std::map<std::string, imported_table> cache;
    auto found = cache.find(set.name);
    if (found != cache.end()) return found->second;
    // The entry is made before the compile, so a failed import leaves an empty record that later
    // calls return without another attempt. References into a std::map stay valid as it grows.
    imported_table &t = cache[set.name];
    sources::compiled_table compiled = sources::compile({sources::table_source::iconv, set.name, {}}, {set.type, {}});
    if (!compiled.ok()) {
        ADD_FAILURE() << set.name << ": " << compiled.error;
        return t;
    }
    t.table.image = std::move(compiled.image);
    t.contents = build::read_table_contents(t.table.image.data());
    size_t most = 0;
    for (const auto &[u, b] : t.contents.from_ucs) {
        auto back = t.contents.to_ucs.find(b);
        // One-way mappings are left out: text built from these lists must come back unchanged.
        if (back == t.contents.to_ucs.end() || back->second != u) continue;
        if (u >= 0x20 && u < 0x7F) t.ascii.push_back(u);
        else if (u >= 0xA0) t.other.push_back(u);
        // A longer sequence starts the list again: lengths 1, 2, 2 leave just the two-byte
        // characters.
        if (u >= 0xA0 && b.size() > most) {
            most = b.size();
            t.longest.clear();
        }
        if (u >= 0xA0 && b.size() == most) t.longest.push_back(u);
    }
    for (uint32_t u = 0x4DC0; u < 0xFFFF && t.unmappable_unit == 0; ++u)
        if (!t.contents.from_ucs.count(static_cast<uint16_t>(u))) t.unmappable_unit = static_cast<uint16_t>(u);
    t.invalid = unmapped_sequence(t.contents, set.type, 0x40);
    t.invalid_high = set.type == TABLE_SOSI ? bytes{SHIFT_IN} : unmapped_sequence(t.contents, set.type, 0xA1);
    return t;
}

}  // namespace dadeze::testing

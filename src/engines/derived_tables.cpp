// Builds the derived engine tables of a checked image, with the run paths' instruction set.
#include "engines/derived_tables.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "engines/runs.h"
#include "tables/table_format.h"

namespace dadeze {

namespace {

constexpr size_t ALIGN = 64;
constexpr size_t round_up(size_t n) { return (n + ALIGN - 1) / ALIGN * ALIGN; }
constexpr uint16_t NO_ROW = 0xFFFF;

// The from-UCS entry of unit u as derived_tables::from_rows holds it.
uint32_t from_entry(const unsigned char *img, uint16_t type, uint16_t u) {
    // The top byte holds the output length and the bytes below hold the output in write order,
    // lowest first; 0 means there is no entry here. With prefix byte 0x8F and code 0xA2C3 the word
    // is 0x03C3A28F.
    if (type == TABLE_MBCS) {
        const mbcs_from_entry e = mbcs_from_lookup(img, u);
        if (e.code < 0x100) return uint32_t{1} << 24 | e.code;
        if (e.prefix_index == UNMAPPED) return 0;
        const unsigned char *record = prefix_record(img, e.prefix_index);
        const size_t prefix = prefix_len(record);
        // Three bytes are left beside the length, which is room for one prefix byte and a two-byte
        // code; longer sequences get no entry.
        if (prefix > 1) return 0;
        uint32_t word = prefix ? record[0] : 0;
        word |= uint32_t{e.code} >> 8 << (8 * prefix);
        word |= (uint32_t{e.code} & 0xFF) << (8 * (prefix + 1));
        return uint32_t(prefix + 2) << 24 | word;
    }
    const uint16_t v = dbcs_from_entry(img, u);
    if (v == UNMAPPED) return 0;
    if (v < 0x100) return uint32_t{1} << 24 | v;
    // The code 0x8140 becomes 0x02004081, so that its high byte comes out first.
    return uint32_t{2} << 24 | (v >> 8) | (v & 0xFFu) << 8;
}

// The slots of one byte plane (plane[x] the difference for byte x, `count` 128 or 256 bytes);
// the mask of the slots that are not all zero.
uint32_t plane_slots(const unsigned char *plane, size_t count, unsigned char (&slots)[16][32]) {
    uint32_t mask = 0;
    for (uint32_t half = 0; half * 128 < count; ++half) {
        const unsigned char *chunks = plane + 128 * half;
        for (unsigned c = 0; c < 8; ++c) {
            unsigned char *slot = slots[8 * half + c];
            bool any = false;
            for (unsigned j = 0; j < 16; ++j) {
                // Each slot is a chunk of 16 XORed with the next one, and the last chunk of a half
                // with zero. XORing the slots from c to 7 therefore gives back chunk c, as the
                // chunks in between cancel out.
                const unsigned char next = c < 7 ? chunks[16 * (c + 1) + j] : 0;
                slot[j] = slot[j + 16] = chunks[16 * c + j] ^ next;
                any |= slot[j] != 0;
            }
            // A zero slot changes nothing in that XOR, so a reader can leave out the slots whose
            // bit is clear.
            if (any) mask |= 1u << (8 * half + c);
        }
    }
    return mask;
}

// A lookup of `count` values (to_value[x] for x below count), as differences from x itself when
// `from_x`, else from 0.
void make_lookup(const uint16_t *to_value, size_t count, byte_lookup &lookup, bool from_x = true) {
    unsigned char low[256], high[256];
    // The values are stored in two ways: the low byte of each value itself in direct, and both
    // bytes as differences in the slots.
    lookup.has_unmapped = 0;
    for (size_t x = 0; x < count; ++x)
        lookup.direct[x / 16][x % 16] = lookup.direct[x / 16][x % 16 + 16] = static_cast<unsigned char>(to_value[x]);
    for (size_t x = 0; x < count; ++x) {
        // With from_x, a value equal to its index gives 0, so stretches of identity mapping add no
        // slots.
        const uint16_t d = static_cast<uint16_t>(to_value[x] ^ (from_x ? x : 0));
        low[x] = static_cast<unsigned char>(d);
        high[x] = static_cast<unsigned char>(d >> 8);
        lookup.has_unmapped |= to_value[x] == UNMAPPED;
    }
    lookup.low_mask = plane_slots(low, count, lookup.low);
    lookup.high_mask = plane_slots(high, count, lookup.high);
    // Lists, in ascending order, the slots that are nonzero in either plane.
    lookup.used_count = 0;
    for (unsigned slot = 0; slot < 16; ++slot)
        if ((lookup.low_mask | lookup.high_mask) >> slot & 1)
            lookup.used[lookup.used_count++] = static_cast<unsigned char>(slot);
}

// What an image's derived tables hold, and where in the allocation.
struct plan {
    uint16_t type = 0;
    uint16_t from_row_of[256];  // image row number -> derived row, by high byte
    size_t from_rows = 0;
    uint16_t seven_bit_values[128];
    bool seven_bit_from_ucs = false, seven_bit_identity = false, seven_bit_to_ucs = false;
    uint16_t sbcs_values[256];
    uint16_t sbcs_from_values[256];  // single-byte: the first from-UCS row
    size_t third_rows = 0;
    // Kept 16 bits wide because make_lookup takes such values; fill narrows them to bytes.
    uint16_t lead_lengths[256];
    // Allocated by make_plan and freed by its callers, also when make_plan returns false.
    uint16_t *third_row_of_node = nullptr;  // multi-byte: node number -> row in thirds, or NO_ROW
    // Byte offsets from the start of the block, where the derived_tables header itself lies.
    size_t off_from = 0, off_lead = 0, off_pairs = 0, off_thirds = 0, total = 0;
};

// Where an MBCS trie node leads with byte c: its entry, or false when c has none.
bool trie_entry(const unsigned char *img, uint16_t node, unsigned c, uint16_t *entry) {
    // A node covers one contiguous range of bytes: with first byte 0xA1 and 94 entries, 0xA1 to
    // 0xFE.
    const unsigned first = node_first_byte(img, node);
    if (c < first || c - first >= node_entry_count(img, node)) return false;
    *entry = node_entry(img, node, c - first);
    return true;
}

// The OPTION_* bits that change no character of the table from UCS. map=irv writes a unit below
// 0x80 as its own byte where that byte is a one-byte character; the multi-byte flags do so for
// U+005C and U+007E where the table writes them as one byte.
unsigned inert_from_ucs(const unsigned char *img, uint16_t type) {
    const auto one_byte = [img, type](uint16_t u) -> unsigned {  // 0x100 and above: not one byte
        return type == TABLE_MBCS ? mbcs_from_lookup(img, u).code : dbcs_from_entry(img, u);
    };
    bool irv = true;
    for (uint16_t u = 0; u < 0x80; ++u) irv &= byte_class(img, u) != 1 || one_byte(u) == u;
    const auto flag_inert = [img, one_byte](uint16_t u) {
        return byte_class(img, u) != 1 || one_byte(u) >= 0x100 || one_byte(u) == u;
    };
    return (irv ? OPTION_IRV : 0) | (flag_inert(0x5C) ? OPTION_BACKSLASH : 0) | (flag_inert(0x7E) ? OPTION_TILDE : 0);
}

// The same to UCS: each would read a one-byte character below 0x80 as its own value.
unsigned inert_to_ucs(const unsigned char *img, uint16_t type) {
    const uint16_t single_row = to_ucs_row(img, 0);
    const auto keeps = [img, type, single_row](unsigned b) {
        if (byte_class(img, b) != 1) return true;
        return (type == TABLE_MBCS ? to_ucs_row(img, b) : to_ucs_row_value(img, single_row, b)) == b;
    };
    bool irv = true;
    for (unsigned b = 0; b < 0x80; ++b) irv &= keeps(b);
    return (irv ? OPTION_IRV : 0) | (keeps(0x5C) ? OPTION_BACKSLASH : 0) | (keeps(0x7E) ? OPTION_TILDE : 0);
}

// The from-UCS rows and the 7-bit facts of a double-byte, multi-byte or stateful table, and the
// single-byte mode of a stateful one.
void plan_double_byte(const unsigned char *img, plan &p) {
    uint16_t seen_rows[256];
    for (unsigned h = 0; h < 256; ++h) {
        const uint16_t row = from_ucs_row(img, h);
        size_t k = 0;
        while (k < p.from_rows && seen_rows[k] != row) ++k;
        if (k == p.from_rows) seen_rows[p.from_rows++] = row;
        p.from_row_of[h] = static_cast<uint16_t>(k);
    }
    p.seven_bit_from_ucs = p.seven_bit_identity = true;
    for (uint16_t u = 0; u < 0x80; ++u) {
        const uint32_t e = from_entry(img, p.type, u);
        p.seven_bit_from_ucs &= e >> 24 == 1;
        p.seven_bit_values[u] = static_cast<uint16_t>(e & 0xFF);
        p.seven_bit_identity &= (e & 0xFF) == u;
    }
    p.seven_bit_identity &= p.seven_bit_from_ucs;
    if (p.type == TABLE_SOSI) {
        // Single-byte mode to UCS: the single-byte row, with the shift bytes ending a run.
        const uint16_t single_row = to_ucs_row(img, 0);
        for (unsigned b = 0; b < 256; ++b)
            p.sbcs_values[b] = b == SHIFT_OUT || b == SHIFT_IN ? UNMAPPED : to_ucs_row_value(img, single_row, b);
    } else {
        p.seven_bit_to_ucs = true;
        const uint16_t single_row = to_ucs_row(img, 0);
        for (unsigned b = 0; b < 0x80; ++b) {
            const bool one = byte_class(img, b) == 1;
            const uint16_t v = p.type == TABLE_DBCS ? to_ucs_row_value(img, single_row, b) : to_ucs_row(img, b);
            p.seven_bit_to_ucs &= one && v == b;
        }
    }
}

// Multi-byte to UCS: the lengths of the first bytes and a row in thirds for each trie node that
// a first byte of three-byte characters leads to; false when there are too many rows or no memory.
bool plan_three_bytes(const unsigned char *img, plan &p) {
    p.third_row_of_node = static_cast<uint16_t *>(std::malloc(65536 * sizeof(uint16_t)));
    if (p.third_row_of_node == nullptr) return false;
    std::memset(p.third_row_of_node, 0xFF, 65536 * sizeof(uint16_t));
    for (unsigned b = 0; b < 256; ++b) {
        const uint16_t length = byte_class(img, b);
        p.lead_lengths[b] = length >= 1 && length <= 3 ? length : 0;
    }
    p.third_rows = 1;
    for (unsigned b = 0; b < 256; ++b) {
        if (byte_class(img, b) != 3) continue;
        for (unsigned c = 0; c < 256; ++c) {
            uint16_t node;
            if (!trie_entry(img, to_ucs_row(img, b), c, &node) || p.third_row_of_node[node] != NO_ROW) continue;
            if (p.third_rows == NO_ROW) return false;
            p.third_row_of_node[node] = static_cast<uint16_t>(p.third_rows++);
        }
    }
    return true;
}

bool make_plan(const unsigned char *img, plan &p) {
    p.type = table_type(img);
    size_t size = round_up(sizeof(derived_tables));
    if (p.type == TABLE_SBCS) {
        for (unsigned b = 0; b < 256; ++b) p.sbcs_values[b] = to_ucs_row(img, b);
        for (unsigned u = 0; u < 256; ++u) p.sbcs_from_values[u] = sbcs_from_entry(img, static_cast<uint16_t>(u));
    } else if (p.type == TABLE_DBCS || p.type == TABLE_MBCS || p.type == TABLE_SOSI) {
        plan_double_byte(img, p);
    } else {
        return false;
    }
    p.off_from = size;
    size += round_up(p.from_rows * 256 * sizeof(uint32_t));
    if (p.type == TABLE_DBCS) {
        // A double-byte character is a two-byte multi-byte one: the same steps read it.
        for (unsigned b = 0; b < 256; ++b) p.lead_lengths[b] = byte_class(img, b) == 1 ? 1 : 2;
        p.third_rows = 1;
    }
    if (p.type == TABLE_MBCS && !plan_three_bytes(img, p)) return false;
    if (p.type == TABLE_SOSI) {
        p.off_pairs = size;
        size += round_up(65536 * sizeof(uint16_t));
    }
    if (p.type == TABLE_DBCS || p.type == TABLE_MBCS) {
        p.off_lead = size;
        size += round_up(256);
        p.off_pairs = size;
        size += round_up(65536 * sizeof(uint16_t));
        p.off_thirds = size;
        size += round_up(p.third_rows * 256 * sizeof(uint16_t));
    }
    p.total = size;
    return size <= DERIVED_LIMIT;
}

// Stateful: the value of each pair in double-byte mode, UNMAPPED where the rules decide (an
// unmapped pair, or a first byte 0, SO or SI, which start none). A mapped pair's second byte
// always ends a pair, so the value alone says that both bytes are the character.
void fill_shifted_pairs(const unsigned char *img, uint16_t *pairs, derived_tables &d) {
    for (unsigned b = 0; b < 256; ++b) {
        const bool lead = b != 0 && b != SHIFT_OUT && b != SHIFT_IN;
        const uint16_t row = to_ucs_row(img, b);
        for (unsigned c = 0; c < 256; ++c) pairs[b | c << 8] = lead ? to_ucs_row_value(img, row, c) : UNMAPPED;
    }
    d.pairs = pairs;
}

void fill(const unsigned char *img, const plan &p, unsigned char *block) {
    auto *d = reinterpret_cast<derived_tables *>(block);
    d->bytes = p.total;
    d->table_type = p.type;
    if (p.type == TABLE_SBCS || p.type == TABLE_SOSI) make_lookup(p.sbcs_values, 256, d->sbcs_lookup);
    if (p.type == TABLE_SBCS) return make_lookup(p.sbcs_from_values, 256, d->sbcs_from_lookup);
    auto *rows = reinterpret_cast<uint32_t *>(block + p.off_from);
    for (unsigned h = 0; h < 256; ++h) {
        uint32_t *row = rows + size_t{p.from_row_of[h]} * 256;
        d->from_rows[h] = row;
        for (unsigned l = 0; l < 256; ++l) row[l] = from_entry(img, p.type, static_cast<uint16_t>(h << 8 | l));
    }
    d->seven_bit_from_ucs = p.seven_bit_from_ucs;
    d->seven_bit_identity = p.seven_bit_identity;
    d->seven_bit_to_ucs = p.seven_bit_to_ucs;
    if (p.seven_bit_from_ucs && !p.seven_bit_identity) make_lookup(p.seven_bit_values, 128, d->seven_bit_lookup);
    if (p.type == TABLE_SOSI) return fill_shifted_pairs(img, reinterpret_cast<uint16_t *>(block + p.off_pairs), *d);
    if (p.type != TABLE_MBCS && p.type != TABLE_DBCS) return;

    auto *lead_length = block + p.off_lead;
    auto *pairs = reinterpret_cast<uint16_t *>(block + p.off_pairs);
    auto *thirds = reinterpret_cast<uint16_t *>(block + p.off_thirds);
    for (unsigned t = 0; t < 256; ++t) thirds[t] = UNMAPPED;
    for (unsigned b = 0; b < 256; ++b) lead_length[b] = static_cast<unsigned char>(p.lead_lengths[b]);
    if (p.type == TABLE_DBCS) {
        const uint16_t single_row = to_ucs_row(img, 0);
        for (unsigned b = 0; b < 256; ++b)
            for (unsigned c = 0; c < 256; ++c)
                pairs[b | c << 8] = p.lead_lengths[b] == 1 ? to_ucs_row_value(img, single_row, b)
                                                           : to_ucs_row_value(img, to_ucs_row(img, b), c);
    }
    for (unsigned b = 0; p.type == TABLE_MBCS && b < 256; ++b) {
        const uint16_t length = byte_class(img, b);
        const uint16_t first = to_ucs_row(img, b);
        for (unsigned c = 0; c < 256; ++c) {
            uint16_t &pair = pairs[b | c << 8];
            uint16_t entry;
            const bool inside = length >= 2 && length <= 3 && trie_entry(img, first, c, &entry);
            if (length == 1) pair = first;
            else if (length == 2) pair = inside ? entry : UNMAPPED;
            else if (length == 3) pair = inside ? p.third_row_of_node[entry] : 0;
            else pair = UNMAPPED;
            if (length != 3 || !inside) continue;
            uint16_t *third = thirds + size_t{pair} * 256;
            for (unsigned t = 0; t < 256; ++t) {
                uint16_t value;
                third[t] = trie_entry(img, entry, t, &value) ? value : UNMAPPED;
            }
        }
    }
    d->lead_length = lead_length;
    for (unsigned b = 0; b < 256; ++b) d->has_three |= p.lead_lengths[b] == 3;
    make_lookup(p.lead_lengths, 256, d->lead_length_lookup, false);
    d->pairs = pairs;
    d->thirds = thirds;
}

bool processor_has_avx2() {
#if DADEZE_X86_KERNELS
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

const bool processor_avx2 = processor_has_avx2();

// The portable set: no 32-character runs, and the steps with one table read per length.
size_t no_lookup_run(const byte_lookup &, const unsigned char *, size_t, unsigned char *, bool) { return 0; }
size_t no_seven_bit_run(const derived_tables &, const unsigned char *, size_t, unsigned char *) { return 0; }
size_t no_seven_bit_run(const unsigned char *, size_t, unsigned char *) { return 0; }
size_t no_sbcs_from_run(const byte_lookup &, const unsigned char *, size_t, unsigned char *, unsigned char, uint16_t) {
    return 0;
}
template <bool three>
run_stop portable_to_ucs_steps(const derived_tables &tables, const unsigned char *input, size_t bytes,
                               unsigned char *output, size_t room, bool seven_bit_stops, size_t &in_pos,
                               size_t &out_pos) {
    const auto lengths_of = [&tables](const unsigned char *in) { return lead_lengths(tables, in); };
    return mbcs_to_ucs_steps<three>(tables, input, bytes, output, room, seven_bit_stops, TO_UCS_STEP_INPUT, lengths_of,
                                    in_pos, out_pos);
}

// What the engines need beyond the tables: the options that change none of the table's
// characters, and the run paths, chosen here once for every call on the tables.
void finish_tables(const unsigned char *img, derived_tables &d) {
    if (d.table_type != TABLE_SBCS) {
        d.inert_from_ucs = inert_from_ucs(img, d.table_type);
        d.inert_to_ucs = inert_to_ucs(img, d.table_type);
    }
    d.portable = portable_run_kernels(d.has_three);
    d.chosen = d.portable;
#if DADEZE_X86_KERNELS
    if (processor_avx2) d.chosen = avx2_run_kernels(d.has_three);
#endif
}

}  // namespace

std::atomic<bool> portable_kernels_forced{false};

run_kernels portable_run_kernels(bool three) {
    return {"portable",       false,
            no_lookup_run,    no_seven_bit_run,
            no_seven_bit_run, three ? portable_to_ucs_steps<true> : portable_to_ucs_steps<false>,
            no_sbcs_from_run};
}

const derived_tables *derive_engine_tables(const unsigned char *image) {
    plan p;
    const bool fits = make_plan(image, p);
    unsigned char *block = nullptr;
    if (fits) block = static_cast<unsigned char *>(std::aligned_alloc(ALIGN, p.total));
    if (block != nullptr) {
        std::memset(block, 0, p.total);
        fill(image, p, block);
        finish_tables(image, *reinterpret_cast<derived_tables *>(block));
    }
    std::free(p.third_row_of_node);
    return reinterpret_cast<const derived_tables *>(block);
}

// Runs the whole planning step, including its temporary node map, but builds nothing; 0 means that
// no tables would be derived.
size_t derived_tables_size(const unsigned char *image) {
    plan p;
    const bool fits = make_plan(image, p);
    std::free(p.third_row_of_node);
    return fits ? p.total : 0;
}

void free_derived_tables(const derived_tables *tables) { std::free(const_cast<derived_tables *>(tables)); }

bool avx2_kernels() { return processor_avx2 && !portable_kernels_forced.load(std::memory_order_relaxed); }

void force_portable_kernels(bool on) { portable_kernels_forced.store(on, std::memory_order_relaxed); }

// Several threads may build at once; the first to store its tables wins, and the others free
// theirs and return the winner's. A failed build stores nothing, so a later call tries again.
const derived_tables *attach_engine_tables(table_node *node) {
    if (const derived_tables *held = engine_tables_of(node)) return held;
    const derived_tables *built = derive_engine_tables(node->image);
    if (built == nullptr) return nullptr;
    const derived_tables *expected = nullptr;
    // Release order makes the filled block visible to threads that acquire the pointer. The strong
    // form matters: a spurious failure would leave expected null, and null would be returned after
    // freeing good tables.
    if (std::atomic_ref<const derived_tables *>(node->derived)
            .compare_exchange_strong(expected, built, std::memory_order_acq_rel, std::memory_order_acquire))
        return built;
    free_derived_tables(built);
    return expected;
}

}  // namespace dadeze

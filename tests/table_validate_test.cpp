// Load-time checks of table files: every way a file can break the format is one row of a case
// table over a tiny hand-made image, loaded through acquire_table; images from the builder pass.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "support/table_files.h"
#include "tables/table_format.h"
#include "tables/table_store.h"

namespace {

using bytes = std::vector<unsigned char>;
using namespace dadeze;

// Entries are 16 bits wide, so entry 0x81 lies 258 bytes into its area. There is no range check:
// the image must already reach past the entry.
void set_u16_area(bytes &img, size_t offset, unsigned index, uint16_t value) {
    write_u16(img.data() + offset + 2 * index, value);
}
void fill_u16_area(bytes &img, size_t offset, uint16_t value) {
    for (unsigned i = 0; i < 256; ++i) set_u16_area(img, offset, i, value);
}
// Writes the present length of the vector into the header. A case that resizes the image must call
// it afterwards to stay consistent; cases that test a mismatch leave it out.
void set_size(bytes &img) { write_u32(img.data() + OFF_IMAGE_SIZE, static_cast<uint32_t>(img.size())); }

// Everything but the four header fields is zero, so each row number is 0 until the caller fills
// the area in.
bytes header(uint16_t type, size_t size) {
    bytes img(size, 0);
    write_u16(img.data() + OFF_TABLE_MAGIC, TABLE_MAGIC);
    write_u16(img.data() + OFF_FORMAT_VERSION, FORMAT_VERSION);
    write_u16(img.data() + OFF_TABLE_TYPE, type);
    set_size(img);
    return img;
}

// Single-byte: one shared from-UCS row right behind the fixed areas.
constexpr uint16_t SBCS_ROW = 1656 / 4;
// All 256 entries name row 414. Row numbers count 4-byte units from the image start, so that is
// byte 1656, where the one shared row begins.
bytes sbcs_image() {
    bytes img = header(TABLE_SBCS, 1656 + SBCS_FROM_ROW_SIZE);
    fill_u16_area(img, OFF_FROM_UCS_ROWS, SBCS_ROW);
    return img;
}

// Double-byte and stateful: one from-UCS row and one to-UCS row; byte 0x81 is a lead byte.
constexpr uint16_t DBCS_FROM_ROW = 2164 / 4, DBCS_TO_ROW = (2164 + 512) / 4;
// The from-UCS row is number 541 (byte 2164) and the to-UCS row number 669 (byte 2676), 512 bytes
// later. Their cells are all 0xFFFF. Byte classes are filled in for the double-byte type alone.
bytes two_byte_image(uint16_t type) {
    bytes img = header(type, 2164 + DBCS_FROM_ROW_SIZE + TO_UCS_ROW_SIZE);
    std::fill(img.begin() + 2164, img.end(), 0xFF);
    fill_u16_area(img, OFF_FROM_UCS_ROWS, DBCS_FROM_ROW);
    fill_u16_area(img, OFF_TO_UCS_ROWS, DBCS_TO_ROW);
    if (type == TABLE_DBCS) {
        fill_u16_area(img, OFF_BYTE_CLASS, 1);
        set_u16_area(img, OFF_BYTE_CLASS, 0x81, 2);
    }
    return img;
}

// Multi-byte: prefix record 0, one from-UCS row, and a two-level trie. 0x8F starts 3-byte
// characters through node A, whose entries name node B; 0x81 starts 2-byte characters at node B.
constexpr size_t MBCS_ROW_OFFSET = 2164 + PREFIX_RECORD_SIZE;
// Row and node numbers are byte offsets divided by 4, so each offset must be a multiple of 4 or
// the number would name an earlier byte.
constexpr uint16_t MBCS_FROM_ROW = MBCS_ROW_OFFSET / 4;
// Node A needs 8 bytes: entry_count, first_byte and two entries of 2 bytes each. Node B has one
// entry and needs 6, rounded up to 8 to keep to 4-byte units.
constexpr size_t NODE_A_OFFSET = MBCS_ROW_OFFSET + MBCS_FROM_ROW_SIZE, NODE_B_OFFSET = NODE_A_OFFSET + 8;
constexpr uint16_t NODE_A = NODE_A_OFFSET / 4, NODE_B = NODE_B_OFFSET / 4;
bytes mbcs_image() {
    bytes img = header(TABLE_MBCS, NODE_B_OFFSET + 8);
    write_u16(img.data() + 2164, 0x8F);
    write_u16(img.data() + 2164 + OFF_PREFIX_LEN, 1);
    fill_u16_area(img, OFF_FROM_UCS_ROWS, MBCS_FROM_ROW);
    // 0xFFFF as prefix index marks a character as unmappable, so the row starts out with no
    // mapping and needs no prefix record.
    std::fill(img.begin() + MBCS_ROW_OFFSET, img.begin() + MBCS_ROW_OFFSET + MBCS_FROM_ROW_SIZE, 0xFF);
    // An entry has 4 bytes: the prefix index, then the last two bytes of the code. Record 0
    // supplies 8F. Since every high byte shares this row, all characters ending in 0x30 get the
    // same code.
    unsigned char *entry = img.data() + MBCS_ROW_OFFSET + 4 * 0x30;  // U+3030 -> 8F A1 A1
    write_u16(entry, 0);
    write_u16(entry + 2, 0xA1A1);
    // The fill has to come before the exceptions below, or it would overwrite them. A class is the
    // length of a character that starts with that byte.
    fill_u16_area(img, OFF_BYTE_CLASS, 1);
    set_u16_area(img, OFF_BYTE_CLASS, 0x8F, 3);
    set_u16_area(img, OFF_BYTE_CLASS, 0x81, 2);
    set_u16_area(img, OFF_BYTE_CLASS, 0xFF, CLASS_INVALID);
    set_u16_area(img, OFF_TO_UCS_ROWS, 0x8F, NODE_A);
    set_u16_area(img, OFF_TO_UCS_ROWS, 0x81, NODE_B);
    unsigned char *a = img.data() + NODE_A_OFFSET;
    // First byte 0xA1 and two entries, so A1 and A2 are accepted and both lead to node B.
    write_u16(a, 2), write_u16(a + 2, 0xA1), write_u16(a + 4, NODE_B), write_u16(a + 6, NODE_B);
    unsigned char *b = img.data() + NODE_B_OFFSET;
    // At the last level an entry is a character, here U+3030. Read as a node number it would mean
    // byte 49344, far outside this small image, so a walk that goes one level too deep is noticed.
    write_u16(b, 1), write_u16(b + 2, 0xA1), write_u16(b + 4, 0x3030);  // as a node it would lie outside
    return img;
}

// Any type without a case of its own gets the multi-byte image. Type 0 in a case table row never
// arrives here, because the test turns it into TABLE_SBCS first.
bytes image_of(uint16_t type) {
    switch (type) {
    case TABLE_SBCS: return sbcs_image();
    case TABLE_DBCS:
    case TABLE_SOSI: return two_byte_image(type);
    default: return mbcs_image();
    }
}

// Row number of the first 4-byte unit at or past the end of the image.
uint16_t row_at_end(const bytes &img) { return static_cast<uint16_t>(img.size() / 4); }

// One way to alter a sound image. The change is applied to a fresh image of the given type, and
// loads tells whether the result must still be accepted.
struct load_case {
    const char *what;
    uint16_t type;
    std::function<void(bytes &)> change;
    bool loads;
};

const load_case LOAD_CASES[] = {
    // The header and the file.
    {"unchanged single-byte", TABLE_SBCS, [](bytes &) {}, true},
    {"unchanged double-byte", TABLE_DBCS, [](bytes &) {}, true},
    {"unchanged stateful", TABLE_SOSI, [](bytes &) {}, true},
    {"unchanged multi-byte", TABLE_MBCS, [](bytes &) {}, true},
    {"file of 600 bytes", TABLE_SBCS, [](bytes &i) { i.resize(600); }, false},
    {"empty file", TABLE_SBCS, [](bytes &i) { i.clear(); }, false},
    {"file one byte shorter than image_size", TABLE_SBCS, [](bytes &i) { i.pop_back(); }, false},
    {"image_size 0", TABLE_SBCS, [](bytes &i) { write_u32(i.data(), 0); }, false},
    {"image_size 627", TABLE_SBCS, [](bytes &i) { write_u32(i.data(), 627); }, false},
    {"image_size 0xFFFFFFFF", TABLE_SBCS, [](bytes &i) { write_u32(i.data(), 0xFFFFFFFF); }, false},
    {"wrong magic", TABLE_SBCS, [](bytes &i) { write_u16(i.data() + OFF_TABLE_MAGIC, 0xFEFF); }, false},
    {"wrong version", TABLE_SBCS, [](bytes &i) { write_u16(i.data() + OFF_FORMAT_VERSION, 2); }, false},
    {"file longer than image_size", TABLE_SBCS, [](bytes &i) { i.resize(i.size() + 100, 0xEE); }, true},
    {"unknown type, header only", 0,
     [](bytes &i) {
         // Type 7 has no known areas to check, so a bare header with a matching image_size is
         // enough to load.
         i.resize(HEADER_SIZE);
         set_size(i);
         write_u16(i.data() + OFF_TABLE_TYPE, 7);
     },
     true},
    {"default_subchar without a zero byte (checked at open)", TABLE_SBCS,
     [](bytes &i) { std::fill_n(i.begin() + OFF_DEFAULT_SUBCHAR, DEFAULT_SUBCHAR_FIELD, 0x3F); }, true},
    // Fixed areas inside the image.
    {"single-byte image_size 1654", TABLE_SBCS,
     [](bytes &i) {
         i.resize(1654);
         set_size(i);
         // Row 0 begins at byte 0 and lies wholly inside the shortened image. The refusal can thus
         // only come from the fixed areas, which 1654 bytes do not hold.
         fill_u16_area(i, OFF_FROM_UCS_ROWS, 0);
     },
     false},
    {"stateful image_size 1652, rows in the header", TABLE_SOSI,
     [](bytes &i) {
         i.resize(1652);
         set_size(i);
         // Again all rows are moved to the image start, where they fit. That this loads shows that
         // a stateful table needs no more than 1652 bytes of fixed areas.
         fill_u16_area(i, OFF_FROM_UCS_ROWS, 0);
         fill_u16_area(i, OFF_TO_UCS_ROWS, 0);
     },
     true},
    {"double-byte image_size 2163", TABLE_DBCS,
     [](bytes &i) {
         i.resize(2163);
         set_size(i);
         // With the rows inside the image, the missing last byte of the fixed areas, which end at
         // 2164, is what decides.
         fill_u16_area(i, OFF_FROM_UCS_ROWS, 0);
         fill_u16_area(i, OFF_TO_UCS_ROWS, 0);
     },
     false},
    {"multi-byte image_size 2163", TABLE_MBCS,
     [](bytes &i) {
         i.resize(2163);
         set_size(i);
     },
     false},
    // From-UCS rows.
    {"single-byte from row ending at the image end", TABLE_SBCS,
     [](bytes &i) { set_u16_area(i, OFF_FROM_UCS_ROWS, 0xFF, row_at_end(i) - 64); }, true},
    {"single-byte from row one unit past the end", TABLE_SBCS,
     [](bytes &i) { set_u16_area(i, OFF_FROM_UCS_ROWS, 0xFF, row_at_end(i) - 63); }, false},
    {"double-byte from row past the end", TABLE_DBCS,
     [](bytes &i) { set_u16_area(i, OFF_FROM_UCS_ROWS, 0x12, row_at_end(i) - 127); }, false},
    {"stateful from row past the end", TABLE_SOSI, [](bytes &i) { set_u16_area(i, OFF_FROM_UCS_ROWS, 0, 0xFFFF); },
     false},
    {"multi-byte from row past the end", TABLE_MBCS,
     [](bytes &i) { set_u16_area(i, OFF_FROM_UCS_ROWS, 0x4E, row_at_end(i) - 255); }, false},
    {"from row inside the file but past image_size", TABLE_SBCS,
     [](bytes &i) {
         // The old end is noted before the file grows. The row lies completely in the added 256
         // bytes, but image_size is left as it was, so they do not belong to the image.
         size_t end = i.size();
         i.resize(end + 256);
         set_u16_area(i, OFF_FROM_UCS_ROWS, 0x20, static_cast<uint16_t>(end / 4));
     },
     false},
    // To-UCS rows of double-byte and stateful tables.
    {"double-byte single-byte row past the end", TABLE_DBCS,
     [](bytes &i) { set_u16_area(i, OFF_TO_UCS_ROWS, 0, row_at_end(i)); }, false},
    {"double-byte lead row past the end", TABLE_DBCS,
     [](bytes &i) { set_u16_area(i, OFF_TO_UCS_ROWS, 0x81, row_at_end(i) - 127); }, false},
    {"double-byte: the entry of a single-byte character is not a row", TABLE_DBCS,
     [](bytes &i) { set_u16_area(i, OFF_TO_UCS_ROWS, 0x41, 0xFFFF); }, true},
    {"double-byte byte 0 as a lead byte", TABLE_DBCS, [](bytes &i) { set_u16_area(i, OFF_BYTE_CLASS, 0, 2); }, false},
    {"stateful row of 0x41 past the end", TABLE_SOSI,
     [](bytes &i) { set_u16_area(i, OFF_TO_UCS_ROWS, 0x41, row_at_end(i)); }, false},
    {"stateful row of byte 0 past the end", TABLE_SOSI,
     [](bytes &i) { set_u16_area(i, OFF_TO_UCS_ROWS, 0, row_at_end(i)); }, false},
    {"stateful: the entries of SO and SI are not rows", TABLE_SOSI,
     [](bytes &i) {
         // 0xFFFF would be byte 262140. It does no harm for 0x0E and 0x0F, since these two shift
         // between the modes and never start a character.
         set_u16_area(i, OFF_TO_UCS_ROWS, 0x0E, 0xFFFF);
         set_u16_area(i, OFF_TO_UCS_ROWS, 0x0F, 0xFFFF);
     },
     true},
    // Multi-byte byte classes.
    {"multi-byte byte_class 0", TABLE_MBCS, [](bytes &i) { set_u16_area(i, OFF_BYTE_CLASS, 0x20, 0); }, false},
    {"multi-byte byte_class 33", TABLE_MBCS, [](bytes &i) { set_u16_area(i, OFF_BYTE_CLASS, 0x8F, 33); }, false},
    {"multi-byte byte_class 0xFFFE", TABLE_MBCS, [](bytes &i) { set_u16_area(i, OFF_BYTE_CLASS, 0x8F, 0xFFFE); },
     false},
    {"multi-byte: a byte of class 0xFFFF names no node", TABLE_MBCS,
     [](bytes &i) { set_u16_area(i, OFF_TO_UCS_ROWS, 0xFF, 0xFFFF); }, true},
    // The trie.
    {"first node past the end", TABLE_MBCS, [](bytes &i) { set_u16_area(i, OFF_TO_UCS_ROWS, 0x81, row_at_end(i)); },
     false},
    {"first node's entries run past the end", TABLE_MBCS, [](bytes &i) { write_u16(i.data() + NODE_B_OFFSET, 3); },
     false},
    {"second-level node past the end", TABLE_MBCS, [](bytes &i) { write_u16(i.data() + NODE_A_OFFSET + 6, 0xFFFF); },
     false},
    {"deeper class walks one more level into a value", TABLE_MBCS,
     [](bytes &i) { set_u16_area(i, OFF_BYTE_CLASS, 0x81, 3); }, false},
    {"node with entry_count 0 ends every continuation", TABLE_MBCS,
     [](bytes &i) {
         // With entry_count 0 a node is just its first 4 bytes, so the image may end right there.
         // Byte 0x81 is moved to node A because its old target has been cut off.
         write_u16(i.data() + NODE_A_OFFSET, 0);
         i.resize(NODE_A_OFFSET + 4);  // node B gone; A is the last 4 bytes
         set_size(i);
         set_u16_area(i, OFF_TO_UCS_ROWS, 0x81, NODE_A);
     },
     true},
    {"entries no byte can select are not read", TABLE_MBCS,
     [](bytes &i) {
         // Node B at the very end: first_byte 0xFF leaves one selectable entry of the 0xFFFF.
         write_u16(i.data() + NODE_B_OFFSET, 0xFFFF);
         // A next byte b selects entry b - first_byte, so 0xFF leaves entry 0 alone, which is
         // inside the image. Checking all 65535 entries would run about 128 KB past the end.
         write_u16(i.data() + NODE_B_OFFSET + 2, 0xFF);
     },
     true},
    {"first_byte above 0xFF selects nothing", TABLE_MBCS,
     [](bytes &i) {
         // No byte reaches 0x100, so not even one entry can be selected and the large count does
         // not matter.
         write_u16(i.data() + NODE_B_OFFSET, 0xFFFF);
         write_u16(i.data() + NODE_B_OFFSET + 2, 0x100);
     },
     true},
    {"node naming itself, 32-byte characters", TABLE_MBCS,
     [](bytes &i) {
         // A cycle is walked once per level, not for ever, and stays inside the image.
         write_u16(i.data() + NODE_A_OFFSET + 4, NODE_A);
         write_u16(i.data() + NODE_A_OFFSET + 6, NODE_A);
         // A class of 32 means 31 levels behind the first byte. Both entries lead back to node A,
         // so following each path separately would double the work at every level; a node has to
         // be checked once per level.
         set_u16_area(i, OFF_BYTE_CLASS, 0x8F, 32);
     },
     true},
    {"cycle with an exit that leaves the image after 31 levels", TABLE_MBCS,
     [](bytes &i) {
         write_u16(i.data() + NODE_A_OFFSET + 4, NODE_A);
         // A1 keeps the walk in node A, while A2 names unit 0x7FFF, byte 131068, far past the end.
         // Where another level follows, that entry is taken for a node and the table is refused.
         write_u16(i.data() + NODE_A_OFFSET + 6, 0x7FFF);
         set_u16_area(i, OFF_BYTE_CLASS, 0x8F, 32);
     },
     false},
    // Prefix records.
    {"prefix record past the end", TABLE_MBCS,
     [](bytes &i) { write_u16(i.data() + MBCS_ROW_OFFSET + 4 * 0x30, 0x200); }, false},
    {"prefix_len 31", TABLE_MBCS, [](bytes &i) { write_u16(i.data() + 2164 + OFF_PREFIX_LEN, 31); }, false},
    {"prefix_len 30", TABLE_MBCS, [](bytes &i) { write_u16(i.data() + 2164 + OFF_PREFIX_LEN, 30); }, true},
    {"prefix index 0xFFFF is unmappable, not a record", TABLE_MBCS,
     [](bytes &i) { write_u16(i.data() + MBCS_ROW_OFFSET + 4 * 0x30, 0xFFFF); }, true},
    {"a one-byte code reads no record", TABLE_MBCS,
     [](bytes &i) {
         // The entry for low byte 0x31 holds the code 0x41, a single byte, so its prefix index
         // 0x7000 is never used, although no such record exists.
         unsigned char *e = i.data() + MBCS_ROW_OFFSET + 4 * 0x31;
         write_u16(e, 0x7000);
         write_u16(e + 2, 0x41);
     },
     true},
};

TEST(TableValidation, EveryMalformedFileIsRefusedAndNeverCached) {
    dadeze::testing::temp_table_dir dir;
    int index = 0;
    for (const load_case &c : LOAD_CASES) {
        SCOPED_TRACE(c.what);
        bytes file = image_of(c.type == 0 ? TABLE_SBCS : c.type);
        c.change(file);
        // Every case has its own path. With a shared one, a table loaded by an earlier case would
        // be served from the cache and the new file would not be looked at.
        std::string name = "case" + std::to_string(index++);
        dir.write_file(name, file);
        // Neither marker is a possible result: the pointer must be replaced by a node or by null,
        // and errno must stay at 4321 or become EINVAL.
        table_node *node = reinterpret_cast<table_node *>(1);
        errno = 4321;
        int status = acquire_table(dir.table_path(name).c_str(), &node);
        if (c.loads) {
            EXPECT_EQ(status, ST_OK);
            EXPECT_EQ(errno, 4321);
            if (status == ST_OK) {
                // A count of 1 shows that the file was newly loaded, not found in the cache.
                EXPECT_EQ(node->refcount, 1);
                EXPECT_EQ(release_table(node), 0);
            }
        } else {
            EXPECT_EQ(status, ST_BAD_TABLE);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(node, nullptr);
            // Not cached: the same path loads once the file is sound.
            dir.write_file(name, image_of(c.type == 0 ? TABLE_SBCS : c.type));
            EXPECT_EQ(acquire_table(dir.table_path(name).c_str(), &node), ST_OK);
        }
        // The image check alone agrees, on the bytes that the loader would read.
        if (file.size() >= HEADER_SIZE && image_size(file.data()) <= file.size()) {
            // The size test comes first because image_size reads the header. Files shorter than
            // their own image_size are left out, as the check would be told of bytes that are not
            // there. Surplus bytes of a longer file are not passed on.
            EXPECT_EQ(validate_table_image(file.data(), image_size(file.data())), c.loads);
        }
    }
}

TEST(TableValidation, ImageMustBeExactlyImageSizeBytes) {
    bytes img = sbcs_image();
    EXPECT_TRUE(validate_table_image(img.data(), img.size()));
    // Here image_size stays the same and the length passed in varies: 4 bytes too few, then 4 too
    // many. Both are refused, so a caller must cut surplus file bytes off first, as the loader
    // does.
    EXPECT_FALSE(validate_table_image(img.data(), img.size() - 4)) << "fewer bytes than image_size";
    img.resize(img.size() + 4);
    EXPECT_FALSE(validate_table_image(img.data(), img.size())) << "more bytes than image_size";
    EXPECT_FALSE(validate_table_image(nullptr, 0));
}

TEST(TableValidation, BuiltTablesOfEveryTypePass) {
    using dadeze::build::code_set_description;
    // One description per table type. Together they cover codes of one to four bytes, so the
    // builder and the check have to agree on rows, prefix records and trie nodes.
    std::vector<code_set_description> descriptions(4);
    descriptions[0].table_type = TABLE_SBCS;
    descriptions[0].mappings = {{{0x41}, 0x41}, {{0x80}, 0x20AC}};
    descriptions[1].table_type = TABLE_DBCS;
    descriptions[1].mappings = {{{0x41}, 0x41}, {{0x81, 0x40}, 0x3000}, {{0x9F, 0xFC}, 0x4E00}};
    descriptions[2].table_type = TABLE_MBCS;
    descriptions[2].mappings = {
        {{0x41}, 0x41}, {{0xA1, 0xA1}, 0x3000}, {{0x8F, 0xA2, 0xB1}, 0x4E00}, {{0x84, 0x31, 0xA4, 0x37}, 0xFFFD}};
    descriptions[3].table_type = TABLE_SOSI;
    descriptions[3].mappings = {{{0x40}, 0x20}, {{0x42, 0x81}, 0xFF41}};
    for (const auto &d : descriptions) {
        bytes img = dadeze::testing::build_image(d);
        // Stops here if the builder produced nothing, so that its failure is not mistaken for a
        // refusal by the check.
        ASSERT_FALSE(img.empty()) << "type " << d.table_type;
        EXPECT_TRUE(validate_table_image(img.data(), img.size())) << "type " << d.table_type;
    }
}

}  // namespace

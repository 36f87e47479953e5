// Writes the seed inputs of table_image_fuzz: a tiny table of each type, built with the table
// builder, as the target reads them (flags byte, type byte, image), once exact and once with the
// header repair on and text behind the image. Run it when the table format changes:
//   build/fuzz/fuzz_seed_tables fuzz/corpus/table_image_fuzz
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "table_builder/table_builder.h"
#include "tables/table_format.h"

namespace {

using dadeze::build::code_set_description;
using dadeze::build::mapping;
using dadeze::build::precision;

// Mappings stay in call order. With no precision given, the pair holds both ways, and the one-way
// cases below name theirs.
void add(code_set_description &d, std::vector<unsigned char> bytes, uint16_t ucs, precision p = precision::both) {
    d.mappings.push_back({std::move(bytes), ucs, p});
}

// Gives each of the 128 values 0x00 to 0x7F the same number as byte and as UCS-2 unit, both ways.
void add_ascii(code_set_description &d) {
    for (unsigned c = 0; c < 0x80; ++c) add(d, {static_cast<unsigned char>(c)}, static_cast<uint16_t>(c));
}

code_set_description single_byte() {
    code_set_description d;
    d.table_type = dadeze::TABLE_SBCS;
    d.default_subchar = {0x1A};
    add_ascii(d);
    add(d, {0x80}, 0x20AC);
    add(d, {0xA5}, 0x00A5);
    // One-way because add_ascii already reads 0x41 as U+0041: U+0041 and U+FF21 both write 0x41,
    // but 0x41 reads back only as U+0041.
    add(d, {0x41}, 0xFF21, precision::from_ucs_only);
    add(d, {0xFE}, 0x00FE, precision::to_ucs_only);
    return d;
}

code_set_description double_byte() {
    code_set_description d;
    d.table_type = dadeze::TABLE_DBCS;
    d.default_subchar = {0x81, 0x45};
    add_ascii(d);
    add(d, {0x81, 0x40}, 0x3000);
    add(d, {0x81, 0x45}, 0x30FB);
    add(d, {0x82, 0xA0}, 0x3042);
    // The reverse one-way case: 82 A1 reads as U+3041, while this description gives U+3041 no code
    // to be written as.
    add(d, {0x82, 0xA1}, 0x3041, precision::to_ucs_only);
    add(d, {0x41}, 0xFF21, precision::from_ucs_only);
    return d;
}

// Mixes code lengths in one table: ASCII takes one byte, the codes led by A1 and 8E two, and those
// led by 8F three.
code_set_description multi_byte() {
    code_set_description d;
    d.table_type = dadeze::TABLE_MBCS;
    d.default_subchar = {0xA1, 0xA9};
    add_ascii(d);
    add(d, {0xA1, 0xA1}, 0x3000);
    add(d, {0xA1, 0xA9}, 0xFF1F);
    add(d, {0x8E, 0xB1}, 0xFF71);
    add(d, {0x8F, 0xA2, 0xAF}, 0x02D8);
    add(d, {0x8F, 0xB0, 0xA1}, 0x4E02, precision::to_ucs_only);
    add(d, {0x41}, 0xFF21, precision::from_ucs_only);
    return d;
}

// Leaves out add_ascii, since letters have other codes here (0x41 is not A, 0xC1 is). Byte values
// are shared between lengths: 40 alone is U+0020, while the pair 40 40 is U+3000, so only the
// shift mode tells them apart.
code_set_description stateful() {
    code_set_description d;
    d.table_type = dadeze::TABLE_SOSI;
    d.default_subchar = {0xFE, 0xFE};
    add(d, {0x00}, 0x0000);
    add(d, {0x40}, 0x0020);
    add(d, {0xC1}, 0x0041);
    add(d, {0xC2}, 0x0042);
    add(d, {0x40, 0x40}, 0x3000);
    add(d, {0x44, 0x81}, 0x3042);
    add(d, {0x45, 0x41}, 0x4E00);
    add(d, {0xFE, 0xFE}, 0xFFFD);
    add(d, {0xC1}, 0xFF21, precision::from_ucs_only);
    return d;
}

// Replaces an existing file but creates no directory, so a missing one makes the open fail and the
// result false.
bool write(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seed_tables DIRECTORY\n");
        return 2;
    }
    const struct {
        const char *name;
        code_set_description description;
    } tables[] = {{"sbcs", single_byte()}, {"dbcs", double_byte()}, {"mbcs", multi_byte()}, {"sosi", stateful()}};
    // Text behind the image: ASCII, lead bytes, SO/SI, and UCS-2 of mapped and unmapped values.
    const std::vector<unsigned char> text = {'H',  'i',  0x81, 0x40, 0x82, 0xA0, 0x8F, 0xA2, 0xAF, 0x0E, 0x44,
                                             0x81, 0x0F, 0xC1, 0x00, 0x30, 0x42, 0x30, 0x41, 0x00, 0x43, 0x00};
    for (const auto &table : tables) {
        std::vector<unsigned char> image;
        std::string error;
        // The first failure ends the run with status 1, and seeds already written for earlier
        // tables stay.
        if (!dadeze::build::build_table_image(table.description, &image, &error)) {
            std::fprintf(stderr, "%s: %s\n", table.name, error.c_str());
            return 1;
        }
        // The target computes 1 + byte % 4, so the type is stored less one: type 3 is written as 2
        // and read back as 1 + 2 % 4 = 3.
        const auto type_byte = static_cast<unsigned char>(table.description.table_type - 1);
        // Flags: substitution from UCS (bits 1-2 = 2); the second seed adds the repair bit and map=irv.
        std::vector<unsigned char> exact = {0x04, type_byte};
        exact.insert(exact.end(), image.begin(), image.end());
        // 0x0D is binary 1101: bit 0 asks for the repair, bits 1-2 hold 2 as in the exact seed,
        // and bit 3 turns on map=irv.
        std::vector<unsigned char> repaired = {0x0D, type_byte};
        repaired.insert(repaired.end(), image.begin(), image.end());
        // The repair sets image_size to everything after the two leading bytes, so these 22 bytes
        // count as part of the image. They must come last, because the target takes its text from
        // the input's tail.
        repaired.insert(repaired.end(), text.begin(), text.end());
        const std::string base = std::string(argv[1]) + "/" + table.name;
        if (!write(base + "_exact", exact) || !write(base + "_with_text", repaired)) {
            std::fprintf(stderr, "cannot write %s\n", base.c_str());
            return 1;
        }
    }
    return 0;
}

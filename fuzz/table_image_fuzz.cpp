// Arbitrary bytes as a table file: the load checks must refuse every image that an engine could
// read outside of, and an accepted image must convert any input through all four entries without
// reading or writing outside a buffer.
//
// Input: byte 0 bit 0 set = repair the header (image_size, magic, version and the type from byte 1)
// so that the body checks are reached; the rest is the image, and its tail doubles as text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dadeze/dadeze.h"
#include "support/engine_driver.h"
#include "tables/table_format.h"
#include "tables/table_store.h"

namespace {

void convert_all_ways(converter_handle *h, const uint8_t *text, size_t size, size_t room) {
    std::vector<unsigned char> out(room + 1);
    {
        const unsigned char *in = text;
        size_t inleft = size, outleft = room;
        unsigned char *op = out.data();
        _iconv_from_ucs(h, &in, &inleft, &op, &outleft);
        _iconv_from_ucs(h, nullptr, nullptr, &op, &outleft);
    }
    {
        const unsigned char *in = text;
        size_t inleft = size, outleft = room;
        unsigned char *op = out.data();
        _iconv_to_ucs(h, &in, &inleft, &op, &outleft);
    }
    std::vector<uint16_t> units(size / 2 + 1), uout(room + 1);
    std::memcpy(units.data(), text, size & ~size_t{1});
    for (size_t measuring = 0; measuring < 2; ++measuring) {
        int subst = 0;
        const uint16_t *uin = units.data();
        size_t inleft = size / 2, outleft = measuring ? 0 : room;
        unsigned char *op = out.data();
        _uconv_from_ucs(h, &uin, &inleft, &op, &outleft, &subst);
        const unsigned char *bin = text;
        size_t binleft = size;
        uint16_t *uop = uout.data();
        outleft = measuring ? 0 : room;
        _uconv_to_ucs(h, &bin, &binleft, measuring ? nullptr : &uop, &outleft, &subst);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    bool repair = data[0] & 1;
    uint16_t type = static_cast<uint16_t>(1 + data[1] % 4);
    dadeze::testing::memory_table table;
    table.image.assign(data + 2, data + size);
    if (repair && table.image.size() >= dadeze::HEADER_SIZE) {
        unsigned char *img = table.image.data();
        dadeze::write_u32(img + dadeze::OFF_IMAGE_SIZE, static_cast<uint32_t>(table.image.size()));
        dadeze::write_u16(img + dadeze::OFF_TABLE_MAGIC, dadeze::TABLE_MAGIC);
        dadeze::write_u16(img + dadeze::OFF_FORMAT_VERSION, dadeze::FORMAT_VERSION);
        dadeze::write_u16(img + dadeze::OFF_TABLE_TYPE, type);
    }
    // Exact-size copy: a read past the image is caught by AddressSanitizer.
    table.image.shrink_to_fit();
    if (!dadeze::validate_table_image(table.image.data(), table.image.size())) return 0;

    dadeze::testing::context_options options;
    options.subst_mode = data[0] >> 1 & 3;
    options.map_irv = data[0] >> 3 & 1;
    options.path_flag = data[0] >> 4 & 1;
    options.tilde_flag = data[0] >> 5 & 1;
    options.all_flag = data[0] >> 6 & 1;
    dadeze::conv_context context = dadeze::testing::make_context(table, options);
    converter_handle handle{};
    handle.context = &context;
    handle.from_ucs_order = data[0] & 0x80 ? DZ_ORDER_BIG : DZ_ORDER_SYSTEM;
    size_t text_size = std::min<size_t>(size, 512);
    const uint8_t *text = data + size - text_size;
    convert_all_ways(&handle, text, text_size, 4 * text_size + 64);
    convert_all_ways(&handle, text, text_size, 3);
    return 0;
}
